#include "norra/runtime/host_layout.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/exchange/refusal.hpp"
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
  // The binding whose slices are asked for next is asked for first, twice as far ahead, so that
  // reading where its slices lie does not wait either.
  if (index + 2 * SLICE_PREFETCH_DISTANCE < bindings.size()) {
    __builtin_prefetch(&bindings[index + 2 * SLICE_PREFETCH_DISTANCE].slices);
  }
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

// Walks one side's region slices in order: each binding at the next multiple of 64 from host
// offset 64 on, each region slice at its binding's base plus its file offset, the side's file
// offsets running on from binding to binding. Every slice is checked as the layout needs it
// (window arithmetic, narrowing, planning) and counted into `counts`; then on_binding and
// on_slice see it. Their errors, or the walk's own, end the walk located. The first output slice
// that a send cannot reach is kept in `beyond_send` rather than ending the walk: that refusal
// applies only to a graph that every other rule accepts.
template <typename OnBinding, typename OnSlice>
std::expected<void, RuntimeError> walk_side(std::span<const Binding> bindings, HostSide side,
                                            SidePlacement& counts,
                                            std::optional<RuntimeError>& beyond_send,
                                            OnBinding&& on_binding, OnSlice&& on_slice) {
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
      const HostTransfer planned{
          side == HostSide::Input ? HostDirection::ToTile : HostDirection::ToHost, *tile,
          slice.tile_address, *host_offset, *bytes};
      const auto packets = side == HostSide::Input
                               ? norra_exchange::host_to_tile_packet_count(
                                     *tile, slice.tile_address, *host_offset, *bytes)
                               : norra_exchange::tile_to_host_packet_count(
                                     *tile, slice.tile_address, *host_offset, *bytes);
      if (!packets) return at_binding(RuntimeError(packets.error()), s, {}, planned);
      if (side == HostSide::Output && !beyond_send &&
          std::uint64_t{slice.tile_address} + *bytes > norra_exchange::SEND_TILE_ADDRESS_END) {
        beyond_send =
            at_binding(RuntimeError(SEND_OUT_OF_REACH), s,
                       std::to_string(*bytes) + " bytes from tile address " +
                           hex(slice.tile_address) + " end at " +
                           sum_hex(slice.tile_address, *bytes) + ", past tile address " +
                           hex(norra_exchange::SEND_TILE_ADDRESS_END) + " that a send reaches")
                .error();
      }
      counts.host_slices += host_slices;
      counts.packets += *packets;
      counts.transfers += side == HostSide::Input ? *packets : 1;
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

// The window's own refusals lie with the binding that ends highest.
RuntimeError at_farthest(const ExecutableGraph& graph, const Farthest& farthest,
                         RuntimeError error) {
  const Binding& binding = side_bindings(graph, farthest.side)[farthest.index];
  return located(std::move(error), farthest.side, farthest.index, binding, farthest_slice(binding),
                 "the " + side_word(farthest.side) + " bindings end at host offset " +
                     hex(farthest.end) + "; the command page after them would start at " +
                     hex((std::uint64_t{farthest.end} + HOST_PAGE_BYTES - 1) / HOST_PAGE_BYTES *
                         HOST_PAGE_BYTES),
                 std::nullopt, farthest.base);
}

// The window after both sides' bindings are placed: the data pages and the command page.
struct Window {
  std::uint32_t data_page_count;
  std::uint32_t command_host_offset;
};

// Places both sides' bindings and the command page after them; `farthest` is left naming the
// binding that ends highest.
std::expected<Window, RuntimeError> place_window(const ExecutableGraph& graph, Farthest& farthest) {
  const auto input_end =
      side_end(graph.host_inputs, HOST_BINDING_ALIGNMENT, HostSide::Input, farthest);
  if (!input_end) return std::unexpected(input_end.error());
  const auto output_end =
      side_end(graph.host_outputs, HOST_BINDING_ALIGNMENT, HostSide::Output, farthest);
  if (!output_end) return std::unexpected(output_end.error());

  const auto data_end = align_up_or(std::max({*input_end, *output_end, HOST_PAGE_BYTES}),
                                    HOST_PAGE_BYTES, HOST_DATA_END_ALIGNMENT_OVERFLOW);
  if (!data_end) return std::unexpected(at_farthest(graph, farthest, data_end.error()));
  const std::uint32_t data_page_count = *data_end / HOST_PAGE_BYTES;
  // Both factors are below 2^32, so the 64-bit product is exact; only its narrowing can fail.
  const auto command_host_offset =
      narrow<std::uint32_t>(std::uint64_t{data_page_count} * HOST_PAGE_BYTES);
  if (!command_host_offset) {
    return std::unexpected(
        at_farthest(graph, farthest, RuntimeError(COMMAND_PAGE_OFFSET_OVERFLOW)));
  }
  return Window{data_page_count, *command_host_offset};
}

// Places the window, then walks the inputs' region slices and the outputs', checking each, then
// holds the layout to what the tiles can carry out. The one walk behind place_host_bindings, and
// behind build_host_layout for a graph its quick verdict does not accept.
template <typename OnBinding, typename OnSlice>
std::expected<Window, RuntimeError> walk_window(const ExecutableGraph& graph,
                                                HostPlacement& placement, OnBinding&& on_binding,
                                                OnSlice&& on_slice) {
  Farthest farthest;
  const auto window = place_window(graph, farthest);
  if (!window) return std::unexpected(window.error());
  std::optional<RuntimeError> beyond_send;
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    SidePlacement& counts = side == HostSide::Input ? placement.inputs : placement.outputs;
    const auto walked = walk_side(
        side_bindings(graph, side), side, counts, beyond_send,
        [&](const BindingPlacement& placed) { on_binding(side, placed); },
        [&](const PlacedSlice& placed) { return on_slice(side, placed); });
    if (!walked) return std::unexpected(walked.error());
  }
  // What every rule above accepts must still be a layout the tiles can carry out: the command
  // read must reach the command page, and every output slice must lie where a send reaches.
  // These come last, so a graph those rules refuse keeps their refusal.
  if (farthest.end > MAX_HOST_BINDING_END) {
    return std::unexpected(at_farthest(graph, farthest, RuntimeError(COMMAND_PAGE_OUT_OF_REACH)));
  }
  if (beyond_send) return std::unexpected(std::move(*beyond_send));
  return *window;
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

// Whether a cut checks that the host and file offsets can advance past each piece, or follows a
// check that has shown the whole range fits.
enum class Advance : std::uint8_t { Checked, Unchecked };

// Hands emit(slice) the host slices of `size` bytes from `host_offset`, cut at every multiple of
// page_bytes. Inlined into the layout's fill, where the page size is a constant and the range is
// known to fit.
template <Advance advance, typename Emit>
[[gnu::always_inline]] inline std::expected<void, RuntimeError> cut_host_slices(
    std::uint32_t host_offset, std::uint64_t file_offset, std::uint64_t size,
    std::uint32_t page_bytes, Emit&& emit) {
  if (page_bytes == 0) return std::unexpected(RuntimeError(HOST_PAGE_SIZE_ZERO));
  // Only the first piece can start inside its page: every later one starts the next page.
  std::uint32_t page = host_offset / page_bytes;
  std::uint32_t page_offset = host_offset % page_bytes;
  for (; size != 0; ++page, page_offset = 0) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size, page_bytes - page_offset));
    emit(HostSlice{page, page_offset, file_offset, count});
    if constexpr (advance == Advance::Checked) {
      // Both offsets advance past the last piece too, so a range ending exactly at 2^32 fails.
      const auto next_host =
          checked_add<std::uint32_t>(host_offset, count, HOST_SLICE_OFFSET_OVERFLOW);
      if (!next_host) return std::unexpected(next_host.error());
      const auto next_file =
          checked_add<std::uint64_t>(file_offset, count, HOST_FILE_OFFSET_OVERFLOW);
      if (!next_file) return std::unexpected(next_file.error());
      host_offset = *next_host;
      file_offset = *next_file;
    } else {
      file_offset += count;
    }
    size -= count;
  }
  return {};
}

}  // namespace

std::expected<void, RuntimeError> append_host_slices(std::vector<HostSlice>& slices,
                                                     std::uint32_t host_offset,
                                                     std::uint64_t file_offset, std::uint64_t size,
                                                     std::uint32_t page_bytes) {
  return cut_host_slices<Advance::Checked>(
      host_offset, file_offset, size, page_bytes,
      [&slices](const HostSlice& slice) { slices.push_back(slice); });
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
  const auto window = walk_window(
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

PageSpan transfer_pages(const HostTransfer& transfer) {
  const std::uint64_t last_byte =
      std::uint64_t{transfer.host_offset} + std::max<std::uint32_t>(transfer.bytes, 1) - 1;
  return {transfer.host_offset / HOST_PAGE_BYTES,
          static_cast<std::uint32_t>(last_byte / HOST_PAGE_BYTES)};
}

std::expected<std::uint64_t, RuntimeError> transfer_packet_count(const HostTransfer& transfer) {
  return TransferPacketCounter{}(transfer);
}

namespace {

// What a layout holds, known before any of it is made: the transfers of the region slices on each
// side (command reads not counted), their host slices, and the window.
struct LayoutCounts {
  std::uint64_t input_transfers = 0;
  std::uint64_t output_transfers = 0;
  std::uint64_t input_host_slices = 0;
  std::uint64_t output_host_slices = 0;
  Window window{0, 0};
};

// The counts of a graph the checking walk accepts, or its located refusal.
std::expected<LayoutCounts, RuntimeError> checked_counts(const ExecutableGraph& graph) {
  HostPlacement placement;
  const auto window = walk_window(
      graph, placement, [](HostSide, const BindingPlacement&) {},
      [](HostSide, const PlacedSlice&) -> std::expected<void, RuntimeError> { return {}; });
  if (!window) return std::unexpected(window.error());
  return LayoutCounts{placement.inputs.transfers, placement.outputs.transfers,
                      placement.inputs.host_slices, placement.outputs.host_slices, *window};
}

// A record as little-endian 64-bit words: 16 bytes as two, 32 as four.
template <std::size_t N>
struct Words {
  std::array<std::uint64_t, N> word;
};
using RecordWords = Words<2>;
// Two words in one 16-byte vector register.
using WordPair [[gnu::vector_size(16)]] = std::uint64_t;

// Where a walk writes the records of one vector.
enum class Destination : std::uint8_t {
  // A buffer of 4 KiB, which stays in the L1 cache, appended to a vector with room reserved for
  // every record a buffer at a time. Written into the vector directly, the records would need it
  // resized first, which zeroes every record and so doubles the memory traffic of a large layout;
  // push_back keeps the vector's end in memory, a store and a dependent load per record.
  Staged,
  // The elements a kept vector already holds, overwritten in place; the vector grows only when
  // they run out, and is cut to the records written at the end.
  InPlace,
};

// Writes records through a pointer the caller keeps in a local (`at = records.put(at, record)`),
// so that it stays in a register; the writer is asked for more room only when the pointer reaches
// the end of the room it has.
template <typename T, Destination destination>
class RecordWriter {
 public:
  static constexpr std::size_t STAGE_CAPACITY = 4096 / sizeof(T);
  static constexpr std::size_t WORDS = sizeof(T) / sizeof(std::uint64_t);
  using RecordAsWords = Words<WORDS>;

  explicit RecordWriter(std::vector<T>& out) : out_(out) {
    if constexpr (destination == Destination::Staged) {
      room_end_ = stage_.data() + STAGE_CAPACITY;
    } else {
      room_end_ = out_.data() + out_.size();
    }
  }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter() = default;

  [[nodiscard]] T* begin() noexcept {
    if constexpr (destination == Destination::Staged) {
      return stage_.data();
    } else {
      return out_.data();
    }
  }

  // Writes `record` at `at` and returns where the next record goes.
  [[nodiscard, gnu::always_inline]] T* put(T* at, const T& record) {
    if (at == room_end_) [[unlikely]] {
      at = make_room(at, 1);
    }
    *at = record;
    return at + 1;
  }

  // Writes `count` records from `first`, each the one before plus `step`, both taken as two
  // 64-bit words: the fields of a run of equal packets all move by a fixed step, so each record
  // is two adds and two stores, its words kept in registers that survive the call for room.
  [[nodiscard, gnu::always_inline]] T* put_steps(T* at, std::uint32_t count, RecordWords first,
                                                 RecordWords step) {
    static_assert(sizeof(RecordWords) == sizeof(T) && std::is_trivially_copyable_v<T>);
    for (; count != 0; --count) {
      if (at == room_end_) [[unlikely]] {
        at = make_room(at, 1);
      }
      std::memcpy(static_cast<void*>(at), &first, sizeof first);
      first.word[0] += step.word[0];
      first.word[1] += step.word[1];
      ++at;
    }
    return at;
  }

  // Writes the `count` (at most STAGE_CAPACITY) records of `relative`, each with `origin` added
  // word by word: the records of a region slice, made once for its shape, moved to where it lies.
  // Two words at a time, as 16-byte vectors: a load, an add and a store each. The origin's
  // vectors are made from its words in registers: stored as words and read back as a vector, they
  // would wait for the stores to leave the store buffer, once per slice.
  [[nodiscard, gnu::always_inline]] T* put_moved(T* at, const RecordAsWords* relative,
                                                 std::size_t count, RecordAsWords origin) {
    static_assert(sizeof(RecordAsWords) == sizeof(T) && std::is_trivially_copyable_v<T>);
    static_assert(WORDS == 2 || WORDS == 4);
    if (count > static_cast<std::size_t>(room_end_ - at)) [[unlikely]] {
      at = make_room(at, count);
    }
    const WordPair low = {origin.word[0], origin.word[1]};
    const WordPair high =
        WORDS == 4 ? WordPair{origin.word[WORDS - 2], origin.word[WORDS - 1]} : WordPair{0, 0};
    const auto* from = reinterpret_cast<const unsigned char*>(relative);
    auto* to = reinterpret_cast<unsigned char*>(at);
    for (std::size_t r = 0; r < count; ++r, from += sizeof(T), to += sizeof(T)) {
      WordPair pair;
      std::memcpy(&pair, from, sizeof pair);
      pair += low;
      std::memcpy(to, &pair, sizeof pair);
      if constexpr (WORDS == 4) {
        std::memcpy(&pair, from + sizeof pair, sizeof pair);
        pair += high;
        std::memcpy(to + sizeof pair, &pair, sizeof pair);
      }
    }
    return at + count;
  }

  // Leaves the vector holding every record written, up to `end`.
  void finish(T* end) {
    if constexpr (destination == Destination::Staged) {
      out_.insert(out_.end(), stage_.data(), end);
    } else {
      out_.resize(static_cast<std::size_t>(end - out_.data()));
    }
  }

 private:
  // Room for `count` more records from `at`: the stage appended and begun again, or the kept
  // vector grown (its new elements zeroed, only while it is smaller than any layout before).
  [[gnu::noinline]] T* make_room(T* at, std::size_t count) {
    if constexpr (destination == Destination::Staged) {
      out_.insert(out_.end(), stage_.data(), at);
      return stage_.data();
    } else {
      const auto written = static_cast<std::size_t>(at - out_.data());
      out_.resize(std::max({written + count, 2 * out_.size(), STAGE_CAPACITY}));
      room_end_ = out_.data() + out_.size();
      return out_.data() + written;
    }
  }

  struct NoStage {};
  std::vector<T>& out_;
  T* room_end_ = nullptr;
  // Written before it is read; never value-initialised.
  std::conditional_t<destination == Destination::Staged, std::array<T, STAGE_CAPACITY>, NoStage>
      stage_;
};

// A HostTransfer as two words: direction, tile and tile address; host offset and bytes.
static_assert(sizeof(HostTransfer) == sizeof(RecordWords) &&
              offsetof(HostTransfer, direction) == 0 &&
              offsetof(HostTransfer, physical_tile) == 2 &&
              offsetof(HostTransfer, tile_address) == 4 &&
              offsetof(HostTransfer, host_offset) == 8 && offsetof(HostTransfer, bytes) == 12 &&
              std::endian::native == std::endian::little);
constexpr unsigned TILE_SHIFT = 16;  // the tile's two bytes follow the direction and a pad byte
constexpr unsigned HIGH_HALF_SHIFT = 32;

RecordWords transfer_words(const HostTransfer& transfer) {
  return {{static_cast<std::uint64_t>(transfer.direction) |
               std::uint64_t{transfer.physical_tile} << TILE_SHIFT |
               std::uint64_t{transfer.tile_address} << HIGH_HALF_SHIFT,
           transfer.host_offset | std::uint64_t{transfer.bytes} << HIGH_HALF_SHIFT}};
}

// A HostSlice as four words: the page (and four bytes of padding, written as zero), the offset in
// the page, the file offset and the size.
using HostSliceWords = Words<4>;
static_assert(sizeof(HostSlice) == sizeof(HostSliceWords) && offsetof(HostSlice, page) == 0 &&
              sizeof(HostSlice::page) == 4 && offsetof(HostSlice, page_offset) == 8 &&
              offsetof(HostSlice, file_offset) == 16 && offsetof(HostSlice, size) == 24);

HostSliceWords host_slice_words(const HostSlice& slice) {
  return {{slice.page, slice.page_offset, slice.file_offset, slice.size}};
}

// The step from one packet's transfer to the next in a run of `packet_bytes` packets: both
// addresses move on by the packet, and stay inside 32 bits where planning accepted the slice.
RecordWords packet_step(std::uint32_t packet_bytes) {
  return {{std::uint64_t{packet_bytes} << HIGH_HALF_SHIFT, packet_bytes}};
}

// The records of a region slice of one shape (its offset in the host page and its size) as they
// would be at tile 0, tile address 0, in page 0 and at file offset 0. A tensor cut the same way on
// every tile has the same shape in every binding, and the packets and host slices of a slice
// depend on its host offset only within the page: the records of the next slice of that shape are
// these with its tile, addresses, page and file offset added, word by word (no field carries into
// the next: each sum is the field of a record the checks accepted).
class SliceShape {
 public:
  static constexpr std::size_t MAX_TRANSFERS = 64;
  static constexpr std::size_t MAX_PIECES = 8;

  // Makes the shape of a slice of `bytes` at `page_offset` in its page the one held, unless it
  // is already. Whether its records fit the arrays below says whether it can be used.
  template <HostSide side>
  [[gnu::always_inline]] bool hold(std::uint32_t page_offset, std::uint32_t bytes) {
    if (page_offset != page_offset_ || bytes != bytes_) [[unlikely]] {
      make<side>(page_offset, bytes);
    }
    return fits_;
  }

  [[nodiscard]] const HostSliceWords* pieces() const { return pieces_.data(); }
  [[nodiscard]] std::size_t piece_count() const { return piece_count_; }
  [[nodiscard]] const RecordWords* transfers() const { return transfers_.data(); }
  [[nodiscard]] std::size_t transfer_count() const { return transfer_count_; }

 private:
  template <HostSide side>
  [[gnu::noinline]] void make(std::uint32_t page_offset, std::uint32_t bytes) {
    page_offset_ = page_offset;
    bytes_ = bytes;
    fits_ = host_slice_count(page_offset, bytes) <= MAX_PIECES;
    if constexpr (side == HostSide::Input) {
      fits_ = fits_ && norra_exchange::planned_packet_count(
                           page_offset, bytes, norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES) <=
                           MAX_TRANSFERS;
    }
    if (!fits_) return;
    piece_count_ = 0;
    const auto cut = cut_host_slices<Advance::Unchecked>(
        page_offset, 0, bytes, HOST_PAGE_BYTES,
        [&](const HostSlice& piece) { pieces_[piece_count_++] = host_slice_words(piece); });
    static_cast<void>(cut);  // a page size of 4096 and a range inside 32 bits: nothing to refuse
    transfer_count_ = 0;
    if constexpr (side == HostSide::Input) {
      std::uint32_t delta = 0;  // from the slice's first byte, in both address spaces
      norra_exchange::detail::for_each_packet_run(
          page_offset, bytes, norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES,
          [&](std::uint32_t packets, std::uint32_t packet_bytes) {
            for (std::uint32_t p = 0; p < packets; ++p, delta += packet_bytes) {
              transfers_[transfer_count_++] =
                  transfer_words({HostDirection::ToTile, 0, delta, delta, packet_bytes});
            }
          });
    } else {
      transfers_[transfer_count_++] = transfer_words({HostDirection::ToHost, 0, 0, 0, bytes});
    }
  }

  std::uint32_t page_offset_ = UINT32_MAX;  // no offset in a page: no shape held yet
  std::uint32_t bytes_ = 0;
  bool fits_ = false;
  std::size_t piece_count_ = 0;
  std::size_t transfer_count_ = 0;
  std::array<HostSliceWords, MAX_PIECES> pieces_{};
  std::array<RecordWords, MAX_TRANSFERS> transfers_{};
};

// The records of one side being written: its transfers and its host slices.
template <Destination destination>
class SideRecords {
 public:
  SideRecords(std::vector<HostTransfer>& transfers, std::vector<HostSlice>& slices,
              std::size_t transfers_before)
      : transfer_writer_(transfers), slice_writer_(slices) {
    transfers_ =
        transfer_writer_.begin() + (destination == Destination::InPlace ? transfers_before : 0);
    slices_ = slice_writer_.begin();
  }

  // Writes the records of an accepted region slice: its host slices, and its transfers (one
  // ToHost transfer for an output slice, since the tiles send a whole region slice in one
  // program; one ToTile transfer per planned packet for an input slice).
  template <HostSide side>
  [[gnu::always_inline]] void put_slice(const RegionSlice& slice, std::uint16_t tile,
                                        std::uint32_t host_offset, std::uint64_t file_offset,
                                        std::uint32_t bytes) {
    if (shape_.hold<side>(host_offset % HOST_PAGE_BYTES, bytes)) {
      slices_ = slice_writer_.put_moved(slices_, shape_.pieces(), shape_.piece_count(),
                                        {{host_offset / HOST_PAGE_BYTES, 0, file_offset, 0}});
      transfers_ =
          transfer_writer_.put_moved(transfers_, shape_.transfers(), shape_.transfer_count(),
                                     {{std::uint64_t{tile} << TILE_SHIFT |
                                           std::uint64_t{slice.tile_address} << HIGH_HALF_SHIFT,
                                       host_offset}});
      return;
    }
    // The checks have shown that the slice's host and file offsets advance past it, so the cut
    // cannot fail.
    const auto cut = cut_host_slices<Advance::Unchecked>(
        host_offset, file_offset, bytes, HOST_PAGE_BYTES,
        [&](const HostSlice& piece) { slices_ = slice_writer_.put(slices_, piece); });
    static_cast<void>(cut);
    if constexpr (side == HostSide::Output) {
      transfers_ = transfer_writer_.put(
          transfers_, {HostDirection::ToHost, tile, slice.tile_address, host_offset, bytes});
    } else {
      // Once planning accepts the slice, the packets' addresses and sizes follow from the
      // planning rules alone, so no plan (and no header) is made for them.
      std::uint32_t tile_address = slice.tile_address;
      std::uint32_t packet_offset = host_offset;
      norra_exchange::detail::for_each_packet_run(
          host_offset, bytes, norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES,
          [&](std::uint32_t packets, std::uint32_t packet_bytes) {
            transfers_ = transfer_writer_.put_steps(
                transfers_, packets,
                transfer_words(
                    {HostDirection::ToTile, tile, tile_address, packet_offset, packet_bytes}),
                packet_step(packet_bytes));
            // Both stay inside 32 bits: planning accepted the slice.
            tile_address += packets * packet_bytes;
            packet_offset += packets * packet_bytes;
          });
    }
  }

  // Leaves both vectors holding what was written.
  void finish() {
    transfer_writer_.finish(transfers_);
    slice_writer_.finish(slices_);
  }

 private:
  RecordWriter<HostTransfer, destination> transfer_writer_;
  RecordWriter<HostSlice, destination> slice_writer_;
  HostTransfer* transfers_ = nullptr;
  HostSlice* slices_ = nullptr;
  SliceShape shape_;
};

// For a walk that only counts.
struct NoRecords {
  template <HostSide side>
  void put_slice(const RegionSlice& /*slice*/, std::uint16_t /*tile*/,
                 std::uint32_t /*host_offset*/, std::uint64_t /*file_offset*/,
                 std::uint32_t /*bytes*/) {}
};

// Whether a walk over a side checks it or follows checks that have accepted it.
enum class Verdict : std::uint8_t { Check, Accepted };

// One side's counts for the quick verdict, and where its last binding ends.
struct QuickSide {
  std::uint64_t transfers = 0;
  std::uint64_t host_slices = 0;
  std::uint32_t end = HOST_BINDING_ALIGNMENT;
};

// The quick walk over one side: each binding at the next multiple of 64, each region slice at its
// binding's base plus its file offset, its records handed to `records`. With Verdict::Check it is
// the quick verdict: the side's counts when every check of the checking walk passes for it, none
// when one might fail. Each check is asked only yes or no, so nothing is made for a refusal here:
// a graph this does not accept goes through the checking walk, which finds the fault and locates
// it. The verdict holds every binding to end at or below MAX_HOST_BINDING_END, as the window holds
// the highest one; below that no host offset, binding end or command page leaves 32 bits, so of
// the window arithmetic only a slice's end inside its binding and the side's file offsets are
// left to check. A slice's records are handed over only after its own checks have passed, and
// the host slices are held to MAX_HOST_SLICES slice by slice, so that no more is written than an
// accepted side could hold.
template <HostSide side, Verdict verdict, typename Records>
std::optional<QuickSide> quick_side(std::span<const Binding> bindings, Records& records) {
  static_assert(MAX_HOST_BINDING_END % HOST_BINDING_ALIGNMENT == 0);
  constexpr bool check = verdict == Verdict::Check;
  QuickSide counts;
  norra_exchange::detail::HostToTileCounter count_packets;  // tensors of one shape are counted once
  std::uint32_t cursor = HOST_BINDING_ALIGNMENT;            // never above MAX_HOST_BINDING_END
  std::uint64_t file_cursor = 0;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    prefetch_slices_ahead(bindings, b);
    const std::uint32_t base =
        (cursor + HOST_BINDING_ALIGNMENT - 1) & ~(HOST_BINDING_ALIGNMENT - 1);
    const std::uint64_t room = MAX_HOST_BINDING_END - base;
    std::uint64_t size = 0;
    for (const RegionSlice& slice : bindings[b].slices) {
      if constexpr (check) {
        if (slice.size > UINT64_MAX - slice.file_offset) return std::nullopt;
      }
      const std::uint64_t slice_end = slice.file_offset + slice.size;
      if constexpr (check) {
        if (slice_end > room || slice.tile > UINT16_MAX) return std::nullopt;
      }
      size = std::max(size, slice_end);
      // Inside the room left below MAX_HOST_BINDING_END, so inside 32 bits.
      const auto host_offset = static_cast<std::uint32_t>(base + slice.file_offset);
      const auto bytes = static_cast<std::uint32_t>(slice.size);
      const auto tile = static_cast<std::uint16_t>(slice.tile);
      if constexpr (check) {
        if constexpr (side == HostSide::Input) {
          const auto packets = count_packets(tile, slice.tile_address, host_offset, bytes);
          if (!packets) return std::nullopt;
          counts.transfers += *packets;
        } else {
          // Past its up-front checks a tile-to-host plan can refuse only a Short header at a
          // host offset too high to encode, and no slice here reaches that high.
          static_assert(MAX_HOST_BINDING_END <= norra_exchange::SHORT_PACKET_HOST_OFFSET_END);
          if (std::uint64_t{slice.tile_address} + bytes > norra_exchange::SEND_TILE_ADDRESS_END ||
              !norra_exchange::detail::accepts_transfer<
                  norra_exchange::TransferDirection::TileToHost>(tile, slice.tile_address,
                                                                 host_offset, bytes)) {
            return std::nullopt;
          }
          ++counts.transfers;
        }
        // At most a window's pages per slice, so the sum cannot wrap.
        counts.host_slices += host_slice_count(host_offset, bytes);
        if (counts.host_slices > MAX_HOST_SLICES) return std::nullopt;
      }
      records.template put_slice<side>(slice, tile, host_offset, file_cursor + slice.file_offset,
                                       bytes);
    }
    cursor = static_cast<std::uint32_t>(base + size);
    if constexpr (check) {
      if (size > UINT64_MAX - file_cursor) return std::nullopt;
    }
    file_cursor += size;
  }
  counts.end = cursor;
  return counts;
}

// The window of the two sides' quick walks.
Window quick_window(const QuickSide& inputs, const QuickSide& outputs) {
  // Both ends are at most MAX_HOST_BINDING_END, so the command page lies well inside 32 bits.
  const std::uint32_t data_end = std::max({inputs.end, outputs.end, HOST_PAGE_BYTES});
  const std::uint32_t data_page_count = (data_end + HOST_PAGE_BYTES - 1) / HOST_PAGE_BYTES;
  return Window{data_page_count, data_page_count * HOST_PAGE_BYTES};
}

// The quick verdict on a graph: its counts and window when the checking walk would accept it.
std::optional<LayoutCounts> quick_counts(const ExecutableGraph& graph) {
  NoRecords none;
  const auto inputs = quick_side<HostSide::Input, Verdict::Check>(graph.host_inputs, none);
  if (!inputs) return std::nullopt;
  const auto outputs = quick_side<HostSide::Output, Verdict::Check>(graph.host_outputs, none);
  if (!outputs) return std::nullopt;
  return LayoutCounts{inputs->transfers, outputs->transfers, inputs->host_slices,
                      outputs->host_slices, quick_window(*inputs, *outputs)};
}

// The counts of a graph: the quick verdict's, or, for a graph it does not accept, the checking
// walk's, with its located refusal.
std::expected<LayoutCounts, RuntimeError> layout_counts(const ExecutableGraph& graph) {
  if (auto quick = quick_counts(graph)) return *quick;
  return checked_counts(graph);
}

// The host phases of the call: the startup, a command read that opens each side, a transfer per
// region slice's packet or send, and one more read of the command word after the inputs are in
// for a schedule with work to run.
std::expected<std::uint32_t, RuntimeError> host_phase_count(const ExecutableGraph& graph,
                                                            std::uint64_t input_transfers,
                                                            std::uint64_t output_transfers) {
  const std::uint64_t input_count = input_transfers + (graph.host_inputs.empty() ? 0U : 1U) +
                                    (graph.schedule.phases.empty() ? 0U : 1U);
  const std::uint64_t output_count = output_transfers + (graph.host_outputs.empty() ? 0U : 1U);
  const auto with_inputs = checked_add<std::uint64_t>(1, input_count, HOST_PHASE_COUNT_OVERFLOW);
  if (!with_inputs) return std::unexpected(with_inputs.error());
  const auto host_phases =
      checked_add<std::uint64_t>(*with_inputs, output_count, HOST_PHASE_COUNT_OVERFLOW);
  if (!host_phases) return std::unexpected(host_phases.error());
  return narrow<std::uint32_t>(*host_phases);
}

// The window's pages of the protocol: the data pages, the command page after them, and the attach
// order that puts the command page first.
void set_protocol_pages(norra_package::HostExchange& protocol, std::uint32_t data_page_count) {
  const std::uint32_t command_page = data_page_count;
  protocol.startup_mark = HOST_STARTUP_MARK;
  protocol.command_page = command_page;
  protocol.command_offset = 0;
  protocol.pages.resize(std::size_t{data_page_count} + 1);
  for (std::uint32_t index = 0; index <= data_page_count; ++index) {
    protocol.pages[index] = {index, HOST_PAGE_BYTES};
  }
  protocol.attach_order.resize(std::size_t{data_page_count} + 1);
  protocol.attach_order[0] = command_page;
  for (std::uint32_t index = 0; index < data_page_count; ++index) {
    protocol.attach_order[std::size_t{index} + 1] = index;
  }
}

}  // namespace

std::expected<HostLayout, RuntimeError> build_host_layout(const ExecutableGraph& graph) {
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return HostLayout{};

  // Two walks: one checks the graph and counts what every vector will hold, so that each is made
  // once at its exact size and nothing is allocated for a graph that fails; the other fills
  // them. The check is first a quick verdict that makes no refusal; only a graph it does not
  // accept goes through the checking walk, which finds the first fault and locates it.
  const auto counted = layout_counts(graph);
  if (!counted) return std::unexpected(counted.error());
  const LayoutCounts& counts = *counted;
  const auto command_read = command_read_transfer(counts.window.command_host_offset);
  if (!command_read) return std::unexpected(command_read.error());
  const auto phases = host_phase_count(graph, counts.input_transfers, counts.output_transfers);
  if (!phases) return std::unexpected(phases.error());

  const bool has_inputs = !graph.host_inputs.empty();
  const bool has_outputs = !graph.host_outputs.empty();
  const bool has_phases = !graph.schedule.phases.empty();
  HostLayout layout;
  std::vector<HostSlice> input_slices;
  std::vector<HostSlice> output_slices;
  input_slices.reserve(reserve_size(counts.input_host_slices));
  output_slices.reserve(reserve_size(counts.output_host_slices));
  layout.inputs.reserve(
      reserve_size(counts.input_transfers + (has_inputs ? 1U : 0U) + (has_phases ? 1U : 0U)));
  layout.outputs.reserve(reserve_size(counts.output_transfers + (has_outputs ? 1U : 0U)));
  // A side opens with a read of the command word.
  if (has_inputs) layout.inputs.push_back(*command_read);
  if (has_outputs) layout.outputs.push_back(*command_read);
  {
    SideRecords<Destination::Staged> records(layout.inputs, input_slices, 0);
    static_cast<void>(quick_side<HostSide::Input, Verdict::Accepted>(graph.host_inputs, records));
    records.finish();
  }
  {
    SideRecords<Destination::Staged> records(layout.outputs, output_slices, 0);
    static_cast<void>(quick_side<HostSide::Output, Verdict::Accepted>(graph.host_outputs, records));
    records.finish();
  }
  // A schedule with work to run reads the command word once more after the inputs are in.
  if (has_phases) layout.inputs.push_back(*command_read);

  set_protocol_pages(layout.protocol, counts.window.data_page_count);
  layout.protocol.calls.reserve(1);
  layout.protocol.calls.push_back({HOST_CALL_NAME, HOST_CALL_COMMAND, *phases,
                                   std::move(input_slices), std::move(output_slices)});
  return layout;
}

std::expected<void, RuntimeError> build_host_layout_into(HostLayout& layout,
                                                         const ExecutableGraph& graph) {
  norra_package::HostExchange& protocol = layout.protocol;
  const auto clear = [&] {
    layout.inputs.clear();
    layout.outputs.clear();
    protocol.startup_mark = 0;
    protocol.command_page = 0;
    protocol.command_offset = 0;
    protocol.pages.clear();
    protocol.attach_order.clear();
    protocol.calls.clear();
  };
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) {
    clear();
    return {};
  }
  protocol.calls.resize(1);
  norra_package::HostCall& call = protocol.calls[0];

  // One walk: the quick verdict, writing as it goes into the storage the layout holds. The
  // command reads depend on the window, known only once both sides are walked, so the inputs'
  // first transfer is written after them.
  const bool has_inputs = !graph.host_inputs.empty();
  const bool has_outputs = !graph.host_outputs.empty();
  const auto walk = [&]() -> std::optional<LayoutCounts> {
    const std::size_t opening_inputs = has_inputs ? 1 : 0;
    const std::size_t opening_outputs = has_outputs ? 1 : 0;
    layout.inputs.resize(std::max(layout.inputs.size(), opening_inputs));
    layout.outputs.resize(std::max(layout.outputs.size(), opening_outputs));
    std::optional<QuickSide> inputs;
    {
      SideRecords<Destination::InPlace> records(layout.inputs, call.inputs, opening_inputs);
      inputs = quick_side<HostSide::Input, Verdict::Check>(graph.host_inputs, records);
      records.finish();
    }
    if (!inputs) return std::nullopt;
    std::optional<QuickSide> outputs;
    {
      SideRecords<Destination::InPlace> records(layout.outputs, call.outputs, opening_outputs);
      outputs = quick_side<HostSide::Output, Verdict::Check>(graph.host_outputs, records);
      records.finish();
    }
    if (!outputs) return std::nullopt;
    return LayoutCounts{inputs->transfers, outputs->transfers, inputs->host_slices,
                        outputs->host_slices, quick_window(*inputs, *outputs)};
  };
  std::optional<LayoutCounts> counts = walk();
  if (!counts) {
    // Refused by the quick verdict: the checking walk finds and locates the fault, or, where the
    // quick verdict was only unsure, accepts and counts the graph for the two-walk build.
    clear();
    auto built = build_host_layout(graph);
    if (!built) return std::unexpected(built.error());
    layout = std::move(*built);
    return {};
  }
  const auto command_read = command_read_transfer(counts->window.command_host_offset);
  if (!command_read) {
    clear();
    return std::unexpected(command_read.error());
  }
  const auto phases = host_phase_count(graph, counts->input_transfers, counts->output_transfers);
  if (!phases) {
    clear();
    return std::unexpected(phases.error());
  }
  if (has_inputs) layout.inputs[0] = *command_read;
  if (has_outputs) layout.outputs[0] = *command_read;
  if (!graph.schedule.phases.empty()) layout.inputs.push_back(*command_read);
  set_protocol_pages(protocol, counts->window.data_page_count);
  call.name = HOST_CALL_NAME;
  call.command = HOST_CALL_COMMAND;
  call.phases = *phases;
  return {};
}

std::expected<LayoutOrigins, RuntimeError> host_transfer_origins(const ExecutableGraph& graph) {
  LayoutOrigins origins;
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return origins;
  // Sized once, as the layout's own vectors are: the origins of a large layout are as many as its
  // transfers, and growing them by doubling would hold up to twice that at once.
  const auto counted = layout_counts(graph);
  if (!counted) return std::unexpected(counted.error());
  const bool has_inputs = !graph.host_inputs.empty();
  const bool has_phases = !graph.schedule.phases.empty();
  origins.inputs.reserve(
      reserve_size(counted->input_transfers + (has_inputs ? 1U : 0U) + (has_phases ? 1U : 0U)));
  origins.outputs.reserve(
      reserve_size(counted->output_transfers + (graph.host_outputs.empty() ? 0U : 1U)));
  HostPlacement counts;
  std::array<std::size_t, 2> binding_count{0, 0};  // bindings seen per side
  std::size_t slice = 0;
  const auto window = walk_window(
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

std::optional<std::string> layout_refusal_why(const RuntimeError& error) {
  const std::optional<LayoutLocation>& location = error.location();
  if (!location) return std::nullopt;
  if (!location->detail.empty()) return location->detail;
  if (!location->planned) return std::nullopt;
  const HostTransfer& t = *location->planned;
  auto refusal = norra_exchange::plan_refusal(
      t.direction == HostDirection::ToHost ? norra_exchange::TransferDirection::TileToHost
                                           : norra_exchange::TransferDirection::HostToTile,
      t.physical_tile, t.tile_address, t.host_offset, t.bytes);
  if (!refusal) return std::nullopt;
  return std::move(refusal->text);
}

}  // namespace norra_runtime
