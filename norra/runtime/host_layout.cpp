#include "norra/runtime/host_layout.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/checked.hpp"

namespace norra_runtime {
namespace {

using norra_exchange::hex;
using norra_exchange::HOST_PAGE_BYTES;
using norra_package::Binding;
using norra_package::HostSlice;
using norra_package::RegionSlice;

constexpr const char* BINDING_SIZE_OVERFLOW = "binding size overflow";
constexpr const char* COMMAND_PAGE_OFFSET_OVERFLOW = "command page offset overflow";
constexpr const char* HOST_SLICE_OFFSET_OVERFLOW = "host slice offset overflow";
constexpr const char* HOST_FILE_OFFSET_OVERFLOW = "host file offset overflow";
constexpr const char* HOST_INPUT_SIZE_OVERFLOW = "host input size overflow";
constexpr const char* HOST_OUTPUT_SIZE_OVERFLOW = "host output size overflow";
constexpr const char* HOST_PHASE_COUNT_OVERFLOW = "host phase count overflow";
// Refusals of the window arithmetic that the fixed texts above do not name.
constexpr const char* HOST_OFFSET_ALIGNMENT_OVERFLOW = "host offset alignment overflow";
constexpr const char* HOST_DATA_END_ALIGNMENT_OVERFLOW = "host data end alignment overflow";
constexpr const char* HOST_BINDING_END_OVERFLOW = "host binding end overflow";
constexpr const char* ALIGNMENT_NOT_POWER_OF_TWO = "host alignment is not a power of two";
constexpr const char* HOST_PAGE_SIZE_ZERO = "host page size is zero";
constexpr const char* TOO_MANY_HOST_SLICES = "host layout has too many host slices";
// A layout must be one the tiles can carry out.
constexpr const char* COMMAND_PAGE_OUT_OF_REACH =
    "host bindings end too high for the command read to reach the command page";
constexpr const char* SEND_OUT_OF_REACH =
    "host output region slice lies beyond the tile memory a send reaches";

// Inlined into the walks, where the alignment is a constant and its check folds away.
[[nodiscard, gnu::always_inline]] inline std::expected<std::uint32_t, RuntimeError> align_up_or(
    std::uint32_t value, std::uint32_t alignment, const char* overflow) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) [[unlikely]] {
    return detail::fixed_error(ALIGNMENT_NOT_POWER_OF_TWO);
  }
  const auto raised = checked_add<std::uint32_t>(value, alignment - 1, overflow);
  if (!raised) return std::unexpected(raised.error());
  return *raised & ~(alignment - 1);
}

// Each binding's region slices live in a heap block of their own, so a walk over thousands of
// bindings would wait on memory once per binding. Asking for the slices a few bindings ahead
// overlaps those waits with the work on the current one.
constexpr std::size_t SLICE_PREFETCH_DISTANCE = 4;

void prefetch_slices_ahead(std::span<const Binding> bindings, std::size_t index) {
  if (index + SLICE_PREFETCH_DISTANCE < bindings.size()) {
    __builtin_prefetch(bindings[index + SLICE_PREFETCH_DISTANCE].slices.data());
  }
}

// Host slices append_host_slices cuts from `size` bytes at `host_offset`: one per page touched.
// Sizes past the 32-bit window are clamped; such a range fails before it is cut that far.
std::uint64_t host_slice_count(std::uint32_t host_offset, std::uint64_t size) {
  if (size == 0) return 0;
  const std::uint64_t clamped = std::min<std::uint64_t>(size, std::uint64_t{1} << 33);
  const std::uint64_t last = std::uint64_t{host_offset} + clamped - 1;
  return last / HOST_PAGE_BYTES - host_offset / HOST_PAGE_BYTES + 1;
}

// The size of a binding, or the index of the first region slice whose end passes 64 bits.
[[gnu::always_inline]] inline std::expected<std::uint64_t, std::size_t> binding_extent(
    const Binding& binding) {
  std::uint64_t size = 0;
  for (std::size_t s = 0; s < binding.slices.size(); ++s) {
    const RegionSlice& slice = binding.slices[s];
    if (slice.size > UINT64_MAX - slice.file_offset) return std::unexpected(s);
    size = std::max(size, slice.file_offset + slice.size);
  }
  return size;
}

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

std::span<const Binding> side_bindings(const ExecutableGraph& graph, HostSide side) {
  return side == HostSide::Input ? graph.host_inputs : graph.host_outputs;
}

std::string side_word(HostSide side) {
  return side == HostSide::Input ? "input" : "output";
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
  bool any = false;
};

// Host offset just past one side's bindings, each at the next multiple of 64 from `start`.
std::expected<std::uint32_t, RuntimeError> side_end(std::span<const Binding> bindings,
                                                    std::uint32_t start, HostSide side,
                                                    Farthest& farthest) {
  std::uint32_t cursor = start;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    prefetch_slices_ahead(bindings, b);
    const Binding& binding = bindings[b];
    const auto base = align_up_or(cursor, HOST_BINDING_ALIGNMENT, HOST_OFFSET_ALIGNMENT_OVERFLOW);
    if (!base) {
      return std::unexpected(
          located(base.error(), side, b, binding, std::nullopt,
                  "the binding would start at host offset " + hex(cursor) +
                      " rounded up to a multiple of 64, past the 32-bit window"));
    }
    const auto size = binding_extent(binding);
    if (!size) {
      const RegionSlice& slice = binding.slices[size.error()];
      return std::unexpected(located(
          RuntimeError(BINDING_SIZE_OVERFLOW), side, b, binding, size.error(),
          "file offset " + hex(slice.file_offset) + " + size " + std::to_string(slice.size) +
              " would end at " + sum_hex(slice.file_offset, slice.size) + ", past 64 bits",
          std::nullopt, *base));
    }
    // Texts are made only for a refusal: the walk itself allocates nothing.
    const auto placed_text = [&] {
      return std::to_string(*size) + " bytes placed at host offset " + hex(*base) +
             " would end at " + sum_hex(*base, *size);
    };
    const auto end = checked_add<std::uint64_t>(*base, *size, HOST_BINDING_END_OVERFLOW);
    if (!end) {
      return std::unexpected(located(end.error(), side, b, binding, farthest_slice(binding),
                                     placed_text() + ", past 64 bits", std::nullopt, *base));
    }
    const auto next = narrow<std::uint32_t>(*end);
    if (!next) {
      return std::unexpected(located(next.error(), side, b, binding, farthest_slice(binding),
                                     placed_text() + ", past the 32-bit window", std::nullopt,
                                     *base));
    }
    cursor = *next;
    if (!farthest.any || cursor > farthest.end) farthest = {side, b, *base, cursor, true};
  }
  return cursor;
}

// One region slice where the window places it, checked and counted.
struct PlacedSlice {
  const RegionSlice& slice;
  std::uint32_t host_offset;
  std::uint64_t file_offset;  // in the side's file
  std::uint16_t tile;
  std::uint32_t bytes;
};

// A walk either checks the graph (placing the window, planning every slice, counting what the
// layout will hold) or, once a check of the same graph has passed, fills the layout: then the
// window is known and no slice can be refused for planning or reach, so those checks are left out.
enum class Pass : std::uint8_t { Check, Fill };

// Walks one side's region slices in order: each binding at the next multiple of 64 from host
// offset 64 on, each region slice at its binding's base plus its file offset, the side's file
// offsets running on from binding to binding. Every slice is checked as the layout needs it
// (window arithmetic, narrowing, planning, reach of a send) and counted into `counts`; then
// on_binding and on_slice see it. Their errors, or the walk's own, end the walk located.
template <Pass pass, typename OnBinding, typename OnSlice>
std::expected<void, RuntimeError> walk_side(std::span<const Binding> bindings, HostSide side,
                                            SidePlacement& counts, OnBinding&& on_binding,
                                            OnSlice&& on_slice) {
  const char* file_size_overflow =
      side == HostSide::Input ? HOST_INPUT_SIZE_OVERFLOW : HOST_OUTPUT_SIZE_OVERFLOW;
  std::uint32_t page_cursor = HOST_BINDING_ALIGNMENT;
  std::uint64_t file_cursor = 0;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    prefetch_slices_ahead(bindings, b);
    const Binding& binding = bindings[b];
    std::optional<std::uint32_t> placed_base;  // known once the binding is placed
    const auto at_binding = [&](RuntimeError error, std::optional<std::size_t> slice,
                                std::string detail = {},
                                std::optional<HostTransfer> planned = std::nullopt) {
      return std::unexpected(located(std::move(error), side, b, binding, slice, std::move(detail),
                                     planned, placed_base));
    };
    const auto size = binding_extent(binding);
    if (!size) return at_binding(RuntimeError(BINDING_SIZE_OVERFLOW), std::nullopt);
    const auto page_base =
        align_up_or(page_cursor, HOST_BINDING_ALIGNMENT, HOST_OFFSET_ALIGNMENT_OVERFLOW);
    if (!page_base) return at_binding(page_base.error(), std::nullopt);
    placed_base = *page_base;
    on_binding(BindingPlacement{*page_base, *size});
    for (std::size_t s = 0; s < binding.slices.size(); ++s) {
      const RegionSlice& slice = binding.slices[s];
      const auto offset =
          checked_add<std::uint64_t>(*page_base, slice.file_offset, HOST_SLICE_OFFSET_OVERFLOW);
      if (!offset) return at_binding(offset.error(), s);
      const auto host_offset = narrow<std::uint32_t>(*offset);
      if (!host_offset) {
        return at_binding(host_offset.error(), s,
                          "the region slice would start at host offset " + hex(*offset) +
                              ", past the 32-bit window");
      }
      const auto file_offset =
          checked_add<std::uint64_t>(file_cursor, slice.file_offset, HOST_FILE_OFFSET_OVERFLOW);
      if (!file_offset) return at_binding(file_offset.error(), s);
      // Overlapping region slices may describe far more bytes than the window holds; refuse
      // before cutting rather than let a hostile graph grow the slice list without bound.
      const std::uint64_t host_slices = host_slice_count(*host_offset, slice.size);
      if (host_slices > MAX_HOST_SLICES - counts.host_slices) {
        return at_binding(RuntimeError(TOO_MANY_HOST_SLICES), s,
                          "more than " + std::to_string(MAX_HOST_SLICES) + " host slices");
      }
      // Cutting the slice into host slices advances both offsets past its last byte.
      if (slice.size > UINT32_MAX - *host_offset) {
        return at_binding(RuntimeError(HOST_SLICE_OFFSET_OVERFLOW), s,
                          std::to_string(slice.size) + " bytes from host offset " +
                              hex(*host_offset) + " would end at " +
                              sum_hex(*host_offset, slice.size) + ", past the 32-bit window");
      }
      if (slice.size > UINT64_MAX - *file_offset) {
        return at_binding(RuntimeError(HOST_FILE_OFFSET_OVERFLOW), s);
      }
      const auto tile = narrow<std::uint16_t>(slice.tile);
      if (!tile) {
        return at_binding(tile.error(), s,
                          "tile " + std::to_string(slice.tile) + " does not fit in 16 bits");
      }
      const auto bytes = narrow<std::uint32_t>(slice.size);
      if (!bytes) {
        return at_binding(bytes.error(), s,
                          "size " + std::to_string(slice.size) + " does not fit in 32 bits");
      }
      if constexpr (pass == Pass::Check) {
        const HostTransfer planned{
            side == HostSide::Input ? HostDirection::ToTile : HostDirection::ToHost, *tile,
            slice.tile_address, *host_offset, *bytes};
        const auto packets = side == HostSide::Input
                                 ? norra_exchange::host_to_tile_packet_count(
                                       *tile, slice.tile_address, *host_offset, *bytes)
                                 : norra_exchange::tile_to_host_packet_count(
                                       *tile, slice.tile_address, *host_offset, *bytes);
        if (!packets) return at_binding(RuntimeError(packets.error()), s, {}, planned);
        if (side == HostSide::Output &&
            std::uint64_t{slice.tile_address} + *bytes > norra_exchange::SEND_TILE_ADDRESS_END) {
          return at_binding(
              RuntimeError(SEND_OUT_OF_REACH), s,
              std::to_string(*bytes) + " bytes from tile address " + hex(slice.tile_address) +
                  " end at " + sum_hex(slice.tile_address, *bytes) + ", past tile address " +
                  hex(norra_exchange::SEND_TILE_ADDRESS_END) + " that a send reaches");
        }
        counts.host_slices += host_slices;
        counts.packets += *packets;
        counts.transfers += side == HostSide::Input ? *packets : 1;
      }
      const auto visited = on_slice(PlacedSlice{slice, *host_offset, *file_offset, *tile, *bytes});
      if (!visited) return at_binding(visited.error(), s);
    }
    const auto end = checked_add<std::uint64_t>(*page_base, *size, HOST_BINDING_END_OVERFLOW);
    if (!end) return at_binding(end.error(), std::nullopt);
    const auto next_cursor = narrow<std::uint32_t>(*end);
    if (!next_cursor) return at_binding(next_cursor.error(), std::nullopt);
    page_cursor = *next_cursor;
    const auto next_file = checked_add<std::uint64_t>(file_cursor, *size, file_size_overflow);
    if (!next_file) return at_binding(next_file.error(), std::nullopt);
    file_cursor = *next_file;
  }
  return {};
}

// The window after both sides' bindings are placed: the data pages and the command page.
struct Window {
  std::uint32_t data_page_count;
  std::uint32_t command_host_offset;
};

// Places both sides' bindings and the command page after them.
std::expected<Window, RuntimeError> place_window(const ExecutableGraph& graph) {
  Farthest farthest;
  const auto input_end =
      side_end(graph.host_inputs, HOST_BINDING_ALIGNMENT, HostSide::Input, farthest);
  if (!input_end) return std::unexpected(input_end.error());
  const auto output_end =
      side_end(graph.host_outputs, HOST_BINDING_ALIGNMENT, HostSide::Output, farthest);
  if (!output_end) return std::unexpected(output_end.error());

  // The window's own refusals lie with the binding that ends highest.
  const auto at_farthest = [&](RuntimeError error) {
    const Binding& binding = side_bindings(graph, farthest.side)[farthest.index];
    return std::unexpected(
        located(std::move(error), farthest.side, farthest.index, binding, farthest_slice(binding),
                "the " + side_word(farthest.side) + " bindings end at host offset " +
                    hex(farthest.end) + "; the command page after them would start at " +
                    hex((std::uint64_t{farthest.end} + HOST_PAGE_BYTES - 1) / HOST_PAGE_BYTES *
                        HOST_PAGE_BYTES),
                std::nullopt, farthest.base));
  };
  const auto data_end = align_up_or(std::max({*input_end, *output_end, HOST_PAGE_BYTES}),
                                    HOST_PAGE_BYTES, HOST_DATA_END_ALIGNMENT_OVERFLOW);
  if (!data_end) return at_farthest(data_end.error());
  const std::uint32_t data_page_count = *data_end / HOST_PAGE_BYTES;
  // Both factors are below 2^32, so the 64-bit product is exact; only its narrowing can fail.
  const auto command_host_offset =
      narrow<std::uint32_t>(std::uint64_t{data_page_count} * HOST_PAGE_BYTES);
  if (!command_host_offset) return at_farthest(RuntimeError(COMMAND_PAGE_OFFSET_OVERFLOW));
  if (farthest.end > MAX_HOST_BINDING_END) {
    return at_farthest(RuntimeError(COMMAND_PAGE_OUT_OF_REACH));
  }
  return Window{data_page_count, *command_host_offset};
}

// Places the window (when checking), then walks the inputs' region slices and the outputs',
// checking each. The one walk behind place_host_bindings and build_host_layout.
template <Pass pass, typename OnBinding, typename OnSlice>
std::expected<Window, RuntimeError> walk_window(const ExecutableGraph& graph,
                                                HostPlacement& placement, OnBinding&& on_binding,
                                                OnSlice&& on_slice) {
  Window window{0, 0};
  if constexpr (pass == Pass::Check) {
    const auto placed = place_window(graph);
    if (!placed) return std::unexpected(placed.error());
    window = *placed;
  }
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    SidePlacement& counts = side == HostSide::Input ? placement.inputs : placement.outputs;
    const auto walked = walk_side<pass>(
        side_bindings(graph, side), side, counts,
        [&](const BindingPlacement& placed) { on_binding(side, placed); },
        [&](const PlacedSlice& placed) { return on_slice(side, placed); });
    if (!walked) return std::unexpected(walked.error());
  }
  return window;
}

// Reserve sizes are at most MAX_HOST_SLICES or a count of packets of accepted slices, so they
// fit a size_t; the clamp only keeps the conversion explicit.
std::size_t reserve_size(std::uint64_t count) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX));
}

}  // namespace

std::expected<std::uint32_t, RuntimeError> align_up(std::uint32_t value, std::uint32_t alignment) {
  return align_up_or(value, alignment, HOST_OFFSET_ALIGNMENT_OVERFLOW);
}

std::expected<std::uint64_t, RuntimeError> binding_size(const Binding& binding) {
  const auto size = binding_extent(binding);
  if (!size) return std::unexpected(RuntimeError(BINDING_SIZE_OVERFLOW));
  return *size;
}

std::expected<std::uint32_t, RuntimeError> host_bindings_end(std::span<const Binding> bindings,
                                                             std::uint32_t start) {
  // Without a graph there is no side to name: the bare error.
  Farthest farthest;
  const auto end = side_end(bindings, start, HostSide::Input, farthest);
  if (!end) return std::unexpected(RuntimeError(end.error().message()));
  return *end;
}

namespace {

// Inlined into the layout's fill walk, where the page size is a constant.
[[gnu::always_inline]] inline std::expected<void, RuntimeError> cut_host_slices(
    std::vector<HostSlice>& slices, std::uint32_t host_offset, std::uint64_t file_offset,
    std::uint64_t size, std::uint32_t page_bytes) {
  if (page_bytes == 0) return std::unexpected(RuntimeError(HOST_PAGE_SIZE_ZERO));
  // The window's pages are a power of two in size; a shift and a mask then stand in for a
  // division per piece, which costs more than the rest of the piece together.
  const bool power_of_two = (page_bytes & (page_bytes - 1)) == 0;
  const auto page_shift = static_cast<unsigned>(std::countr_zero(page_bytes));
  while (size != 0) {
    const std::uint32_t page = power_of_two ? host_offset >> page_shift : host_offset / page_bytes;
    const std::uint32_t page_offset =
        power_of_two ? host_offset & (page_bytes - 1) : host_offset % page_bytes;
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size, page_bytes - page_offset));
    slices.push_back({page, page_offset, file_offset, count});
    // Both offsets advance past the last piece too, so a range ending exactly at 2^32 fails.
    const auto next_host =
        checked_add<std::uint32_t>(host_offset, count, HOST_SLICE_OFFSET_OVERFLOW);
    if (!next_host) return std::unexpected(next_host.error());
    const auto next_file =
        checked_add<std::uint64_t>(file_offset, count, HOST_FILE_OFFSET_OVERFLOW);
    if (!next_file) return std::unexpected(next_file.error());
    host_offset = *next_host;
    file_offset = *next_file;
    size -= count;
  }
  return {};
}

}  // namespace

std::expected<void, RuntimeError> append_host_slices(std::vector<HostSlice>& slices,
                                                     std::uint32_t host_offset,
                                                     std::uint64_t file_offset, std::uint64_t size,
                                                     std::uint32_t page_bytes) {
  return cut_host_slices(slices, host_offset, file_offset, size, page_bytes);
}

std::expected<HostTransfer, RuntimeError> command_read_transfer(std::uint32_t host_offset) {
  return HostTransfer{HostDirection::CommandRead, 0, norra_exchange::TILE_EXCHANGE_WINDOW_BASE,
                      host_offset, COMMAND_WORD_BYTES};
}

std::expected<HostPlacement, RuntimeError> place_host_bindings(const ExecutableGraph& graph) {
  HostPlacement placement;
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return placement;
  placement.inputs.bindings.reserve(graph.host_inputs.size());
  placement.outputs.bindings.reserve(graph.host_outputs.size());
  const auto window = walk_window<Pass::Check>(
      graph, placement,
      [&](HostSide side, const BindingPlacement& placed) {
        (side == HostSide::Input ? placement.inputs : placement.outputs).bindings.push_back(placed);
      },
      [](HostSide, const PlacedSlice&) -> std::expected<void, RuntimeError> { return {}; });
  if (!window) return std::unexpected(window.error());
  placement.data_page_count = window->data_page_count;
  placement.command_host_offset = window->command_host_offset;
  return placement;
}

std::expected<LayoutOrigins, RuntimeError> host_transfer_origins(const ExecutableGraph& graph) {
  LayoutOrigins origins;
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return origins;
  HostPlacement counts;
  std::array<std::size_t, 2> binding_count{0, 0};  // bindings seen per side
  std::size_t slice = 0;
  const auto window = walk_window<Pass::Check>(
      graph, counts,
      [&](HostSide side, const BindingPlacement&) {
        ++binding_count[side == HostSide::Input ? 0 : 1];
        slice = 0;
      },
      [&](HostSide side, const PlacedSlice& placed) -> std::expected<void, RuntimeError> {
        const bool input = side == HostSide::Input;
        const TransferOrigin origin{binding_count[input ? 0 : 1] - 1, slice++};
        if (!input) {
          if (origins.outputs.empty()) origins.outputs.push_back({});  // the command read
          origins.outputs.push_back(origin);
          return {};
        }
        // Planning accepted the slice in the check above, so its count is known.
        const auto packets = norra_exchange::host_to_tile_packet_count(
            placed.tile, placed.slice.tile_address, placed.host_offset, placed.bytes);
        if (!packets) return std::unexpected(RuntimeError(packets.error()));
        if (origins.inputs.empty()) origins.inputs.push_back({});  // the command read
        origins.inputs.insert(origins.inputs.end(), reserve_size(*packets), origin);
        return {};
      });
  if (!window) return std::unexpected(window.error());
  // Sides whose bindings hold no slice still open with their command read, as the layout does.
  if (!graph.host_inputs.empty() && origins.inputs.empty()) origins.inputs.push_back({});
  if (!graph.host_outputs.empty() && origins.outputs.empty()) origins.outputs.push_back({});
  if (!graph.schedule.phases.empty()) origins.inputs.push_back({});
  return origins;
}

PageSpan transfer_pages(const HostTransfer& transfer) {
  const std::uint64_t last_byte =
      std::uint64_t{transfer.host_offset} + std::max<std::uint32_t>(transfer.bytes, 1) - 1;
  return {transfer.host_offset / HOST_PAGE_BYTES,
          static_cast<std::uint32_t>(last_byte / HOST_PAGE_BYTES)};
}

std::expected<std::uint64_t, RuntimeError> transfer_packet_count(const HostTransfer& transfer) {
  if (transfer.direction != HostDirection::ToHost) return 1;
  const auto count = norra_exchange::tile_to_host_packet_count(
      transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes);
  if (!count) return std::unexpected(RuntimeError(count.error()));
  return *count;
}

std::expected<HostLayout, RuntimeError> build_host_layout(const ExecutableGraph& graph) {
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return HostLayout{};

  // The walk runs twice: once to check the graph and count what every vector will hold, so that
  // each is reserved exactly and nothing is allocated for a graph that fails, then to fill them
  // (without the checks the first walk has passed).
  HostPlacement counts;
  const auto ignore_binding = [](HostSide, const BindingPlacement&) {};
  const auto window = walk_window<Pass::Check>(
      graph, counts, ignore_binding,
      [](HostSide, const PlacedSlice&) -> std::expected<void, RuntimeError> { return {}; });
  if (!window) return std::unexpected(window.error());
  const auto command_read = command_read_transfer(window->command_host_offset);
  if (!command_read) return std::unexpected(command_read.error());

  const bool has_inputs = !graph.host_inputs.empty();
  const bool has_outputs = !graph.host_outputs.empty();
  const bool has_phases = !graph.schedule.phases.empty();
  HostLayout layout;
  std::vector<HostSlice> input_slices;
  std::vector<HostSlice> output_slices;
  input_slices.reserve(reserve_size(counts.inputs.host_slices));
  output_slices.reserve(reserve_size(counts.outputs.host_slices));
  layout.inputs.reserve(
      reserve_size(counts.inputs.transfers + (has_inputs ? 1U : 0U) + (has_phases ? 1U : 0U)));
  layout.outputs.reserve(reserve_size(counts.outputs.transfers + (has_outputs ? 1U : 0U)));

  if (has_inputs) layout.inputs.push_back(*command_read);
  if (has_outputs) layout.outputs.push_back(*command_read);
  HostPlacement refilled;
  const auto filled = walk_window<Pass::Fill>(
      graph, refilled, ignore_binding,
      [&](HostSide side, const PlacedSlice& placed) -> std::expected<void, RuntimeError> {
        const bool input = side == HostSide::Input;
        const auto appended =
            cut_host_slices(input ? input_slices : output_slices, placed.host_offset,
                            placed.file_offset, placed.slice.size, HOST_PAGE_BYTES);
        if (!appended) return std::unexpected(appended.error());
        if (!input) {
          // The tiles send a whole region slice in one program, so one transfer stands for it.
          layout.outputs.push_back({HostDirection::ToHost, placed.tile, placed.slice.tile_address,
                                    placed.host_offset, placed.bytes});
          return {};
        }
        // One ToTile transfer per planned packet. Once planning accepts the slice, the packets'
        // addresses and sizes follow from the planning rules alone, so no plan (and no header)
        // is made for them.
        std::uint32_t tile_address = placed.slice.tile_address;
        std::uint32_t host_offset = placed.host_offset;
        norra_exchange::for_each_packet_run(
            host_offset, placed.bytes, norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES,
            [&](std::uint32_t packets, std::uint32_t packet_bytes) {
              for (std::uint32_t i = 0; i != packets; ++i) {
                layout.inputs.push_back(
                    {HostDirection::ToTile, placed.tile, tile_address, host_offset, packet_bytes});
                tile_address += packet_bytes;  // inside 32 bits: planning accepted the slice
                host_offset += packet_bytes;
              }
            });
        return {};
      });
  if (!filled) return std::unexpected(filled.error());
  // A schedule with work to run reads the command word once more after the inputs are in.
  if (has_phases) layout.inputs.push_back(*command_read);
  const std::uint32_t data_page_count = window->data_page_count;
  const std::uint32_t command_page = data_page_count;

  const auto with_inputs =
      checked_add<std::size_t>(1, layout.inputs.size(), HOST_PHASE_COUNT_OVERFLOW);
  if (!with_inputs) return std::unexpected(with_inputs.error());
  const auto host_phases =
      checked_add<std::size_t>(*with_inputs, layout.outputs.size(), HOST_PHASE_COUNT_OVERFLOW);
  if (!host_phases) return std::unexpected(host_phases.error());
  const auto phases = narrow<std::uint32_t>(*host_phases);
  if (!phases) return std::unexpected(phases.error());

  norra_package::HostExchange& protocol = layout.protocol;
  protocol.startup_mark = HOST_STARTUP_MARK;
  protocol.command_page = command_page;
  protocol.command_offset = 0;
  protocol.pages.reserve(std::size_t{data_page_count} + 1);
  for (std::uint64_t index = 0; index <= data_page_count; ++index) {
    protocol.pages.push_back({static_cast<std::uint32_t>(index), HOST_PAGE_BYTES});
  }
  protocol.attach_order.reserve(std::size_t{data_page_count} + 1);
  protocol.attach_order.push_back(command_page);
  for (std::uint32_t index = 0; index < data_page_count; ++index) {
    protocol.attach_order.push_back(index);
  }
  protocol.calls.reserve(1);
  protocol.calls.push_back({HOST_CALL_NAME, HOST_CALL_COMMAND, *phases, std::move(input_slices),
                            std::move(output_slices)});
  return layout;
}

}  // namespace norra_runtime
