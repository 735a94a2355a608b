// The refusals of the walk over a layout's bindings (norra/runtime/detail/layout_walk.hpp), each
// located at the side, binding and region slice it names and made only when its check fails; the
// window after the bindings; and the public functions that place bindings without a layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/checked.hpp"
#include "norra/runtime/detail/layout_walk.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_runtime {
namespace {

using norra_exchange::hex;
using norra_exchange::HOST_PAGE_BYTES;
using norra_package::Binding;
using norra_package::RegionSlice;

constexpr const char* COMMAND_PAGE_OFFSET_OVERFLOW = "command page offset overflow";
constexpr const char* HOST_INPUT_SIZE_OVERFLOW = "host input size overflow";
constexpr const char* HOST_OUTPUT_SIZE_OVERFLOW = "host output size overflow";
constexpr const char* HOST_DATA_END_ALIGNMENT_OVERFLOW = "host data end alignment overflow";
constexpr const char* TOO_MANY_HOST_SLICES = "host layout has too many host slices";
// A layout must be one the tiles can carry out.
constexpr const char* COMMAND_PAGE_OUT_OF_REACH =
    "host bindings end too high for the command read to reach the command page";
constexpr const char* SEND_OUT_OF_REACH =
    "host output region slice lies beyond the tile memory a send reaches";

// The first region slice that reaches a binding's end, or none for a binding without slices.
std::optional<std::size_t> farthest_slice(const Binding& binding) {
  std::optional<std::size_t> farthest;
  std::uint64_t end = 0;
  for (std::size_t s = 0; s < binding.slices.size(); ++s) {
    const RegionSlice& slice = binding.slices[s];
    const std::uint64_t slice_end = slice.file_offset + slice.size;  // sized without overflow
    if (!farthest || slice_end > end) {
      farthest = s;
      end = slice_end;
    }
  }
  return farthest;
}

// The true value of a + b in hex, carried into a 65th bit where the 64-bit sum wraps: a refusal
// shows where a range would really end, never the wrapped offset.
std::string sum_hex(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t low = a + b;  // wraps by design; the carry is added back below
  if (low >= a) return hex(low);
  std::string digits = hex(low).substr(2);
  return "0x1" + std::string(16 - digits.size(), '0') + digits;
}

// Attaches the place of a refusal to it.
RuntimeError located(RuntimeError error, HostSide side, std::size_t index, const Binding& binding,
                     std::optional<std::size_t> slice, std::string detail,
                     std::optional<HostTransfer> planned = std::nullopt,
                     std::optional<std::uint32_t> base = std::nullopt) {
  return std::move(error).at({side, index, binding.name, slice, std::move(detail), planned, base});
}

// The binding that ends highest in the window (inputs first, the first of equals): the one that
// decides the data pages and so where the command page lies.
struct Farthest {
  HostSide side = HostSide::Input;
  std::size_t index = 0;
  std::uint32_t base = 0;
  std::uint32_t end = 0;
};

// The farthest binding of a graph whose sides the walk placed, ending at `input_end` and
// `output_end`. Each binding starts at or past the end of the one before it, so a side's bindings
// end ever higher: the first of the side that ends highest to end where the side does, found by
// placing that side's bindings again (each placed already, so none is refused). Only a refusal of
// the window asks.
Farthest farthest_binding(const ExecutableGraph& graph, std::uint32_t input_end,
                          std::uint32_t output_end) {
  const bool inputs = !graph.host_inputs.empty() && input_end >= output_end;
  const HostSide side = inputs ? HostSide::Input : HostSide::Output;
  const std::uint32_t side_end = inputs ? input_end : output_end;
  const std::span<const Binding> bindings = host_bindings(graph, side);
  std::uint32_t cursor = HOST_BINDING_ALIGNMENT;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    detail::PlacedBinding placed;
    if (detail::place_binding(cursor, bindings[b], placed) != detail::BindingFault::None) break;
    if (placed.end == side_end) return {side, b, placed.base, placed.end};
    cursor = placed.end;
  }
  return {side, 0, HOST_BINDING_ALIGNMENT, side_end};  // not reached: the walk placed them all
}

// The window's own refusals lie with the binding that ends highest.
RuntimeError at_farthest(const ExecutableGraph& graph, std::uint32_t input_end,
                         std::uint32_t output_end, RuntimeError error) {
  const Farthest farthest = farthest_binding(graph, input_end, output_end);
  const Binding& binding = host_bindings(graph, farthest.side)[farthest.index];
  return located(std::move(error), farthest.side, farthest.index, binding, farthest_slice(binding),
                 std::string("the ") + host_side_name(farthest.side) +
                     " bindings end at host offset " + hex(farthest.end) +
                     "; the command page after them would start at " +
                     hex((std::uint64_t{farthest.end} + HOST_PAGE_BYTES - 1) / HOST_PAGE_BYTES *
                         HOST_PAGE_BYTES),
                 std::nullopt, farthest.base);
}

}  // namespace

namespace detail {

namespace {

RuntimeError binding_fault(BindingFault fault, HostSide side, std::size_t index,
                           const Binding& binding, std::uint32_t cursor_or_base,
                           std::uint64_t value) {
  const std::uint32_t base = cursor_or_base;
  const auto placed_text = [&] {
    return std::to_string(value) + " bytes placed at host offset " + hex(base) + " would end at " +
           sum_hex(base, value);
  };
  switch (fault) {
    case BindingFault::BaseOverflow:
      return located(RuntimeError(HOST_OFFSET_ALIGNMENT_OVERFLOW), side, index, binding,
                     std::nullopt,
                     "the binding would start at host offset " + hex(cursor_or_base) +
                         " rounded up to a multiple of 64, past the 32-bit window");
    case BindingFault::SizeOverflow: {
      const auto s = static_cast<std::size_t>(value);
      const RegionSlice& slice = binding.slices[s];
      return located(RuntimeError(BINDING_SIZE_OVERFLOW), side, index, binding, s,
                     "file offset " + hex(slice.file_offset) + " + size " +
                         std::to_string(slice.size) + " would end at " +
                         sum_hex(slice.file_offset, slice.size) + ", past 64 bits",
                     std::nullopt, base);
    }
    case BindingFault::EndOverflow:
      return located(RuntimeError(HOST_BINDING_END_OVERFLOW), side, index, binding,
                     farthest_slice(binding), placed_text() + ", past 64 bits", std::nullopt, base);
    case BindingFault::None:
    case BindingFault::EndNarrow:
      break;
  }
  return located(RuntimeError::narrowing(), side, index, binding, farthest_slice(binding),
                 placed_text() + ", past the 32-bit window", std::nullopt, base);
}

RuntimeError slice_fault(SliceFault fault, HostSide side, std::size_t index, const Binding& binding,
                         std::size_t s, std::uint32_t base) {
  const RegionSlice& slice = binding.slices[s];
  const auto at_slice = [&](RuntimeError error, std::string detail = {}) {
    return located(std::move(error), side, index, binding, s, std::move(detail), std::nullopt,
                   base);
  };
  switch (fault) {
    case SliceFault::FileOffsetOverflow:
      return at_slice(RuntimeError(HOST_FILE_OFFSET_OVERFLOW));
    case SliceFault::TooManyHostSlices:
      return at_slice(RuntimeError(TOO_MANY_HOST_SLICES),
                      "more than " + std::to_string(MAX_HOST_SLICES) + " host slices");
    case SliceFault::FileEndOverflow:
      return at_slice(RuntimeError(HOST_FILE_OFFSET_OVERFLOW));
    case SliceFault::TileNarrow:
      return at_slice(RuntimeError::narrowing(),
                      "tile " + std::to_string(slice.tile) + " does not fit in 16 bits");
    case SliceFault::None:
    case SliceFault::BeyondSend:
      break;
  }
  return at_slice(RuntimeError(SEND_OUT_OF_REACH),
                  std::to_string(slice.size) + " bytes from tile address " +
                      hex(slice.tile_address) + " end at " +
                      sum_hex(slice.tile_address, slice.size) + ", past tile address " +
                      hex(norra_exchange::SEND_TILE_ADDRESS_END) + " that a send reaches");
}

}  // namespace

void keep_binding_fault(std::optional<RuntimeError>& out, BindingFault fault, HostSide side,
                        BindingAt binding, std::uint32_t cursor_or_base, std::uint64_t value) {
  out = binding_fault(fault, side, binding.index(), *binding.at, cursor_or_base, value);
}

void keep_slice_fault(std::optional<RuntimeError>& out, SliceFault fault, HostSide side,
                      BindingAt binding, std::size_t slice, std::uint32_t base) {
  out = slice_fault(fault, side, binding.index(), *binding.at, slice, base);
}

void keep_planning_fault(std::optional<RuntimeError>& out, norra_exchange::ExchangeError error,
                         HostSide side, BindingAt binding, std::size_t slice, std::uint32_t base,
                         HostTransfer planned) {
  out = located(RuntimeError(error), side, binding.index(), *binding.at, slice, {}, planned, base);
}

void keep_file_size_fault(std::optional<RuntimeError>& out, HostSide side, BindingAt binding,
                          std::uint32_t base) {
  out = located(
      RuntimeError(side == HostSide::Input ? HOST_INPUT_SIZE_OVERFLOW : HOST_OUTPUT_SIZE_OVERFLOW),
      side, binding.index(), *binding.at, std::nullopt, {}, std::nullopt, base);
}

std::expected<LayoutWindow, RuntimeError> place_window(const ExecutableGraph& graph,
                                                       std::uint32_t input_end,
                                                       std::uint32_t output_end) {
  const auto raised =
      checked_add<std::uint32_t>(std::max({input_end, output_end, HOST_PAGE_BYTES}),
                                 HOST_PAGE_BYTES - 1, HOST_DATA_END_ALIGNMENT_OVERFLOW);
  if (!raised) return std::unexpected(at_farthest(graph, input_end, output_end, raised.error()));
  const std::uint32_t data_page_count = *raised / HOST_PAGE_BYTES;
  // Both factors are below 2^32, so the 64-bit product is exact; only its narrowing can fail.
  const auto command_host_offset =
      narrow<std::uint32_t>(std::uint64_t{data_page_count} * HOST_PAGE_BYTES);
  if (!command_host_offset) {
    return std::unexpected(
        at_farthest(graph, input_end, output_end, RuntimeError(COMMAND_PAGE_OFFSET_OVERFLOW)));
  }
  return LayoutWindow{data_page_count, *command_host_offset};
}

RuntimeError command_page_fault(const ExecutableGraph& graph, std::uint32_t input_end,
                                std::uint32_t output_end) {
  return at_farthest(graph, input_end, output_end, RuntimeError(COMMAND_PAGE_OUT_OF_REACH));
}

}  // namespace detail

std::expected<std::uint64_t, RuntimeError> binding_size(const Binding& binding) {
  std::uint64_t size = 0;
  std::size_t failed = 0;
  if (!detail::binding_extent(binding, size, failed)) {
    return std::unexpected(RuntimeError(detail::BINDING_SIZE_OVERFLOW));
  }
  return size;
}

namespace detail {

std::expected<std::uint32_t, RuntimeError> host_bindings_end(std::span<const Binding> bindings,
                                                             std::uint32_t start) {
  // Without a graph there is no side to name: the bare error.
  std::uint32_t cursor = start;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    PlacedBinding placed;
    const BindingFault unplaced = place_binding(cursor, bindings[b], placed);
    if (unplaced != BindingFault::None) {
      return std::unexpected(RuntimeError(
          binding_fault(unplaced, HostSide::Input, b, bindings[b], placed.base, placed.detail)
              .message()));
    }
    cursor = placed.end;
  }
  return cursor;
}

}  // namespace detail
}  // namespace norra_runtime
