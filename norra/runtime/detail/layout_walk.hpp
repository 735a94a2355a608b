// The one walk over a graph's host bindings behind every layout function: it places each binding
// in the window, runs every check a layout needs on it and on its region slices, in their order,
// and hands what it places to a sink. The sinks count (place_host_bindings, the sizes of a
// layout's vectors), write a layout's records, or list where its transfers come from.
//
//   struct Sink {
//     static constexpr bool WANTS_PACKETS;  // whether a walk over an accepted graph counts them
//     template <HostSide side> void binding(std::size_t index, const BindingPlacement& placed);
//     template <HostSide side> void slice(const PlacedSlice& placed);  // slices checks accepted
//   };
//   LayoutCounts counts;
//   auto window = walk_layout(graph, sink, counts);
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>

#include "norra/exchange/checked.hpp"
#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/detail/send_reach.hpp"
#include "norra/exchange/error.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_runtime::detail {

// The fixed texts of the window arithmetic's refusals.
inline constexpr const char* BINDING_SIZE_OVERFLOW = "binding size overflow";
inline constexpr const char* HOST_FILE_OFFSET_OVERFLOW = "host file offset overflow";
inline constexpr const char* HOST_OFFSET_ALIGNMENT_OVERFLOW = "host offset alignment overflow";
inline constexpr const char* HOST_BINDING_END_OVERFLOW = "host binding end overflow";

// One region slice where the window places it, accepted by every check of its own.
struct PlacedSlice {
  std::size_t binding;  // index in its side's bindings
  std::size_t index;    // index in the binding's region slices
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint64_t file_offset;  // in the side's file
  std::uint16_t tile;
  std::uint32_t bytes;
  std::uint64_t packets;  // host packets its plan has
};

// The window once both sides' bindings are placed: the data pages and the command page after them.
struct LayoutWindow {
  std::uint32_t data_page_count = 0;
  std::uint32_t command_host_offset = 0;
};

// What the walk counted on one side: host slices, transfers of the region slices (command reads
// not counted: one per packet on the input side, one per region slice on the output side) and
// packets.
struct SideCounts {
  std::uint64_t host_slices = 0;
  std::uint64_t transfers = 0;
  std::uint64_t packets = 0;
};

struct LayoutCounts {
  SideCounts inputs;
  SideCounts outputs;
};

// What can refuse a binding's place, and what can refuse one of its region slices. Each refusal's
// text is made out of line, only when its check fails.
enum class BindingFault : std::uint8_t {
  None,
  BaseOverflow,  // the next multiple of 64 is past the 32-bit window
  SizeOverflow,  // a region slice ends past 64 bits
  EndOverflow,   // the binding ends past 64 bits
  EndNarrow,     // the binding ends past the 32-bit window
};
enum class SliceFault : std::uint8_t {
  None,
  FileOffsetOverflow,  // its offset in the side's file past 64 bits
  TooManyHostSlices,
  FileEndOverflow,  // its end in the side's file past 64 bits
  TileNarrow,       // its tile past 16 bits
  BeyondSend,       // an output slice no send reaches
};

// A binding of the side walked as a refusal names it. Its index is worked out from where it lies
// only when a refusal is made, so that the walk's loop keeps no index for it.
struct BindingAt {
  const norra_package::Binding* first;  // the side's first binding
  const norra_package::Binding* at;
  [[nodiscard]] std::size_t index() const { return static_cast<std::size_t>(at - first); }
};

// The refusals, each made out of line into `out` only when its check fails: kept off the walk's
// loop, whose registers the making of a text would otherwise crowd (measured: 30 instructions a
// binding more). `cursor_or_base` is the cursor for BaseOverflow and the binding's base
// otherwise; `value` the index of the region slice for SizeOverflow and the binding's size for the
// ends.
[[gnu::cold, gnu::noinline]] void keep_binding_fault(std::optional<RuntimeError>& out,
                                                     BindingFault fault, HostSide side,
                                                     BindingAt binding,
                                                     std::uint32_t cursor_or_base,
                                                     std::uint64_t value);
[[gnu::cold, gnu::noinline]] void keep_slice_fault(std::optional<RuntimeError>& out,
                                                   SliceFault fault, HostSide side,
                                                   BindingAt binding, std::size_t slice,
                                                   std::uint32_t base);
// The planner refused the slice's transfer `planned`.
[[gnu::cold, gnu::noinline]] void keep_planning_fault(std::optional<RuntimeError>& out,
                                                      norra_exchange::ExchangeError error,
                                                      HostSide side, BindingAt binding,
                                                      std::size_t slice, std::uint32_t base,
                                                      HostTransfer planned);
// The side's file would end past 64 bits after the binding.
[[gnu::cold, gnu::noinline]] void keep_file_size_fault(std::optional<RuntimeError>& out,
                                                       HostSide side, BindingAt binding,
                                                       std::uint32_t base);
// The window after both sides, which end at `input_end` and `output_end`, or its refusal
// located at the binding that ends highest.
[[nodiscard]] std::expected<LayoutWindow, RuntimeError> place_window(const ExecutableGraph& graph,
                                                                     std::uint32_t input_end,
                                                                     std::uint32_t output_end);
// Host offset just past the bindings when each is placed at the next multiple of 64 from `start`,
// or the refusal of the first that cannot be, without its location.
[[nodiscard]] std::expected<std::uint32_t, RuntimeError> host_bindings_end(
    std::span<const norra_package::Binding> bindings, std::uint32_t start);
// The command read could not reach the command page after the highest binding.
[[nodiscard]] RuntimeError command_page_fault(const ExecutableGraph& graph, std::uint32_t input_end,
                                              std::uint32_t output_end);

// Host slices a range of `size` bytes at `host_offset` is cut into: one per host page touched.
// Sizes past the 32-bit window are clamped; such a range is refused before it is cut that far.
[[nodiscard]] constexpr std::uint64_t host_slice_count(std::uint32_t host_offset,
                                                       std::uint64_t size) {
  if (size == 0) return 0;
  const std::uint64_t clamped = std::min<std::uint64_t>(size, std::uint64_t{1} << 33);
  // The page of the last byte counted from the first page, which is page 0, plus one.
  return (host_offset % norra_exchange::HOST_PAGE_BYTES + clamped - 1) /
             norra_exchange::HOST_PAGE_BYTES +
         1;
}
static_assert(host_slice_count(0, 1) == 1 && host_slice_count(4095, 1) == 1 &&
              host_slice_count(4095, 2) == 2 && host_slice_count(64, 4096) == 2 &&
              host_slice_count(0, 8192) == 2 && host_slice_count(4096, 0) == 0);

// The size of a binding (the largest end of its region slices) into `size`, or false with the
// index of the first region slice whose end passes 64 bits.
[[nodiscard, gnu::always_inline]] inline bool binding_extent(const norra_package::Binding& binding,
                                                             std::uint64_t& size,
                                                             std::size_t& failed) {
  size = 0;
  for (std::size_t s = 0; s < binding.slices.size(); ++s) {
    const norra_package::RegionSlice& slice = binding.slices[s];
    std::uint64_t slice_end = 0;
    if (!norra_exchange::add_into(slice.file_offset, slice.size, slice_end)) {
      failed = s;
      return false;
    }
    size = std::max(size, slice_end);
  }
  return true;
}

// One binding placed from `cursor`: its base, the next multiple of HOST_BINDING_ALIGNMENT; its
// size; and where it ends, inside the 32-bit window. For a refusal, `detail` is the index of the
// region slice for SizeOverflow and the binding's size for the ends. (Plain out-parameters rather
// than a std::expected: GCC keeps an expected's flag in memory in the walk's loop, measured at
// about 20 instructions a binding.)
struct PlacedBinding {
  std::uint32_t base = 0;
  std::uint64_t size = 0;
  std::uint32_t end = 0;
  std::uint64_t detail = 0;
};

[[nodiscard, gnu::always_inline]] inline BindingFault place_binding(
    std::uint32_t cursor, const norra_package::Binding& binding, PlacedBinding& placed) {
  static_assert(std::has_single_bit(HOST_BINDING_ALIGNMENT));
  std::uint32_t raised = 0;
  if (!norra_exchange::add_into(cursor, HOST_BINDING_ALIGNMENT - 1, raised)) {
    placed.base = cursor;
    return BindingFault::BaseOverflow;
  }
  placed.base = raised & ~(HOST_BINDING_ALIGNMENT - 1);
  std::size_t failed = 0;
  if (!binding_extent(binding, placed.size, failed)) {
    placed.detail = failed;
    return BindingFault::SizeOverflow;
  }
  placed.detail = placed.size;
  std::uint64_t end = 0;
  if (!norra_exchange::add_into<std::uint64_t>(placed.base, placed.size, end)) {
    return BindingFault::EndOverflow;
  }
  if (!norra_exchange::narrow_into(end, placed.end)) return BindingFault::EndNarrow;
  return BindingFault::None;
}

// A region slice's place once its own checks pass.
struct CheckedSlice {
  std::uint32_t host_offset = 0;
  std::uint64_t file_offset = 0;  // in the side's file
  std::uint16_t tile = 0;
  std::uint32_t bytes = 0;
  std::uint64_t host_slices = 0;
};

// The checks of one region slice of a placed binding at `base`, the side's file at `file_cursor`
// before the binding and `host_slices` host slices before the slice: the first that fails, in
// order, or None with where the slice lies. The slice lies inside its binding, which
// place_binding has placed inside the 32-bit window, so its host offset, its end and its size fit
// in 32 bits.
[[nodiscard, gnu::always_inline]] inline SliceFault check_slice(
    const norra_package::RegionSlice& slice, std::uint32_t base, std::uint64_t file_cursor,
    std::uint64_t host_slices, CheckedSlice& checked) {
  checked.host_offset = static_cast<std::uint32_t>(base + slice.file_offset);
  if (!norra_exchange::add_into(file_cursor, slice.file_offset, checked.file_offset)) {
    return SliceFault::FileOffsetOverflow;
  }
  // Overlapping region slices may describe far more bytes than the window holds; refuse before
  // cutting rather than let a hostile graph grow the slice list without bound.
  // Cut at its size in 32 bits, which it fits, so that no clamp is left to work out.
  checked.bytes = static_cast<std::uint32_t>(slice.size);
  checked.host_slices = host_slice_count(checked.host_offset, checked.bytes);
  if (checked.host_slices > MAX_HOST_SLICES - host_slices) return SliceFault::TooManyHostSlices;
  // Cutting the slice into host slices advances the file offset past its last byte.
  std::uint64_t file_end = 0;
  if (!norra_exchange::add_into(checked.file_offset, slice.size, file_end)) {
    return SliceFault::FileEndOverflow;
  }
  if (!norra_exchange::narrow_into(slice.tile, checked.tile)) return SliceFault::TileNarrow;
  return SliceFault::None;
}

// Whether a walk checks the graph, or walks again a graph a walk has accepted: then no check can
// fail, and each is declared unreachable so that the compiler drops it (measured: the full-chip
// layout's second walk 25 instructions a transfer fewer).
enum class Walk : std::uint8_t { Check, Accepted };

template <Walk walk>
[[nodiscard, gnu::always_inline]] inline bool fails(bool failed) {
  if constexpr (walk == Walk::Accepted) {
    if (failed) __builtin_unreachable();
    return false;
  }
  return failed;
}

// How the walk over a binding's region slices ended.
enum class SlicesWalked : std::uint8_t { Placed, Refused, Stopped };

// Walks one side: each binding at the next multiple of 64 from host offset 64 on, each region
// slice at its binding's base plus its file offset, the side's file offsets running on from
// binding to binding. A refusal of a binding's place ends the walk at once. The first refusal of a
// region slice (its own checks, then planning) is kept in `fault`, and the walk goes on placing
// the bindings only, that one included: every binding's place comes before any slice's refusal. The
// first output slice that no send reaches is kept in `beyond_send`: that refusal applies only to a
// graph every other rule accepts. Returns the side's end: where its last binding ends, the
// highest, since each binding starts at or past the end of the one before it.
//
// Not inlined into walk_layout: there its registers would be shared with the other side's and the
// window's, and its loop state went to the stack (measured: full-chip layout 76.2 -> 70.4
// instructions a transfer, _into 64.7 -> 59.7).
template <HostSide side, Walk walk, typename Sink>
[[gnu::noinline]] std::optional<std::uint32_t> walk_side(
    std::span<const norra_package::Binding> bindings, Sink& sink, SideCounts& counts,
    std::optional<RuntimeError>& stop, std::optional<RuntimeError>& fault,
    std::optional<RuntimeError>& beyond_send) {
  constexpr bool input = side == HostSide::Input;
  // Counted in locals, which the sink's stores cannot alias, and handed back at the end.
  SideCounts counted;
  // Tensors of one shape are checked once.
  std::conditional_t<input, norra_exchange::detail::HostToTileCounter,
                     norra_exchange::detail::TileToHostCounter>
      count_packets;
  std::uint32_t cursor = HOST_BINDING_ALIGNMENT;
  std::uint64_t file_cursor = 0;
  const norra_package::Binding* const first_binding = bindings.data();
  const norra_package::Binding* const last_binding = first_binding + bindings.size();
  const norra_package::Binding* at_binding = first_binding;
  const auto binding_index = [&] { return static_cast<std::size_t>(at_binding - first_binding); };
  const auto binding_at = [&] { return BindingAt{first_binding, at_binding}; };
  // Places a binding whole from `from` into `placed`, or keeps its refusal in `stop`: each binding
  // after a region slice's refusal, and a binding one of whose slices does not end in the window,
  // to name its refusal. It takes the cursor by value and leaves the caller to move it: a lambda
  // holding the loop's state by reference would keep that state in memory all through the loop.
  const auto place_whole = [&stop](std::uint32_t from, BindingAt binding, PlacedBinding& placed) {
    const BindingFault unplaced = place_binding(from, *binding.at, placed);
    if (unplaced == BindingFault::None) return true;
    keep_binding_fault(stop, unplaced, side, binding, placed.base, placed.detail);
    return false;
  };
  // After a region slice's refusal (on the input side, for the outputs) only the bindings' places
  // are checked: the loop below is left for the one after it, at the binding refused.
  if (walk == Walk::Accepted || !fault.has_value()) {
    for (; at_binding != last_binding; ++at_binding) {
      const norra_package::Binding& binding = *at_binding;
      // The binding is placed slice by slice as its slices are walked: it ends where its farthest
      // slice does, so it ends inside the window exactly when each of its slices does, and the
      // first slice that does not has place_binding name the binding's refusal.
      std::uint32_t raised = 0;
      if (fails<walk>(!norra_exchange::add_into(cursor, HOST_BINDING_ALIGNMENT - 1, raised)))
          [[unlikely]] {
        keep_binding_fault(stop, BindingFault::BaseOverflow, side, binding_at(), cursor, 0);
        return std::nullopt;
      }
      const std::uint32_t base = raised & ~(HOST_BINDING_ALIGNMENT - 1);
      std::uint64_t size = 0;
      // Walks the binding's slices from `first` to `last`, growing `size` to the binding's size:
      // Placed, Refused for a slice refused (kept in `fault`), or Stopped for a binding refused
      // (kept in `stop`). The slices are read into locals: the sink's stores could otherwise alias
      // them.
      const norra_package::RegionSlice* const first = binding.slices.data();
      const auto walk_slices = [&] [[gnu::always_inline]] (
                                   const norra_package::RegionSlice* const last) {
        for (const norra_package::RegionSlice* at = first; at != last; ++at) {
          const norra_package::RegionSlice slice = *at;
          // Worked out where it is used, so that a refusal's index does not hold a register.
          const auto index_of = [&] { return static_cast<std::size_t>(at - first); };
          std::uint64_t slice_end = 0;
          std::uint64_t end = 0;
          std::uint32_t window_end = 0;
          if (fails<walk>(!norra_exchange::add_into(slice.file_offset, slice.size, slice_end) ||
                          !norra_exchange::add_into<std::uint64_t>(base, slice_end, end) ||
                          !norra_exchange::narrow_into(end, window_end))) [[unlikely]] {
            // A slice ending past the window leaves the binding ending past it: placed whole,
            // the binding is refused, and place_binding names why.
            PlacedBinding placed;
            const bool whole = place_whole(cursor, binding_at(), placed);
            static_cast<void>(whole);  // false: a binding ends where its farthest slice does
            return SlicesWalked::Stopped;
          }
          size = std::max(size, slice_end);
          CheckedSlice checked;
          const SliceFault refusal =
              check_slice(slice, base, file_cursor, counted.host_slices, checked);
          if (fails<walk>(refusal != SliceFault::None)) [[unlikely]] {
            keep_slice_fault(fault, refusal, side, binding_at(), index_of(), base);
            return SlicesWalked::Refused;
          }
          // A walk over an accepted graph counts packets only for a sink that asks for them.
          std::uint64_t packets = 0;
          if constexpr (walk == Walk::Check || Sink::WANTS_PACKETS) {
            const auto counted_packets =
                count_packets(checked.tile, slice.tile_address, checked.host_offset, checked.bytes);
            if (fails<walk>(!counted_packets.has_value())) [[unlikely]] {
              const norra_exchange::ExchangeError refusal = counted_packets.error();
              keep_planning_fault(
                  fault, refusal, side, binding_at(), index_of(), base,
                  {input ? HostDirection::ToTile : HostDirection::ToHost, checked.tile,
                   slice.tile_address, checked.host_offset, checked.bytes});
              return SlicesWalked::Refused;
            }
            packets = *counted_packets;
          }
          if constexpr (!input && walk == Walk::Check) {
            // The tiles send the whole slice: every byte of it must lie where a send starts.
            if (!norra_exchange::detail::in_send_reach(slice.tile_address, checked.bytes) &&
                !beyond_send.has_value()) [[unlikely]] {
              keep_slice_fault(beyond_send, SliceFault::BeyondSend, side, binding_at(), index_of(),
                               base);
            }
          }
          if constexpr (walk == Walk::Check) {
            counted.host_slices += checked.host_slices;
            counted.packets += packets;
            counted.transfers += input ? packets : 1;
          }
          sink.template slice<side>(PlacedSlice{binding_index(), index_of(), slice.tile_address,
                                                checked.host_offset, checked.file_offset,
                                                checked.tile, checked.bytes, packets});
        }
        return SlicesWalked::Placed;
      };
      // A binding of one region slice, a tensor held on one tile, is walked with its count known,
      // so that no loop is left of it (measured: 4.5 instructions a transfer fewer on the
      // full-chip layout).
      const SlicesWalked walked = binding.slices.size() == 1
                                      ? walk_slices(first + 1)
                                      : walk_slices(first + binding.slices.size());
      if (walked == SlicesWalked::Stopped) return std::nullopt;
      // The rest of the binding's slices may still end past the window: placed whole, as each
      // binding after it is.
      if (walked == SlicesWalked::Refused) break;
      // Inside the window: every slice's end was.
      cursor = static_cast<std::uint32_t>(base + size);
      sink.template binding<side>(binding_index(), BindingPlacement{base, size});
      std::uint64_t next_file = 0;
      if (fails<walk>(!norra_exchange::add_into(file_cursor, size, next_file))) [[unlikely]] {
        keep_file_size_fault(fault, side, binding_at(), base);
        ++at_binding;
        break;
      }
      file_cursor = next_file;
    }
  }
  if constexpr (walk == Walk::Check) {
    for (; at_binding != last_binding; ++at_binding) {
      PlacedBinding placed;
      if (!place_whole(cursor, binding_at(), placed)) return std::nullopt;
      cursor = placed.end;
      sink.template binding<side>(binding_index(), BindingPlacement{placed.base, placed.size});
    }
  }
  counts = counted;
  return cursor;
}

// Walks both sides, then places the window: the layout's window, or the first refusal. The
// window's own refusals come after every binding's place and before any slice's; a layout every
// rule accepts must still be one the tiles can carry out, so the command read must reach the
// command page and every output slice must lie where a send reaches, checked last.
template <Walk walk = Walk::Check, typename Sink>
std::expected<LayoutWindow, RuntimeError> walk_layout(const ExecutableGraph& graph, Sink& sink,
                                                      LayoutCounts& counts) {
  std::optional<RuntimeError> stop;
  std::optional<RuntimeError> fault;
  std::optional<RuntimeError> beyond_send;
  const auto input_end = walk_side<HostSide::Input, walk>(graph.host_inputs, sink, counts.inputs,
                                                          stop, fault, beyond_send);
  // A side that stops has kept its refusal in `stop`.
  if (!input_end) return std::unexpected(stop.value_or(RuntimeError(BINDING_SIZE_OVERFLOW)));
  const auto output_end = walk_side<HostSide::Output, walk>(
      graph.host_outputs, sink, counts.outputs, stop, fault, beyond_send);
  if (!output_end) return std::unexpected(stop.value_or(RuntimeError(BINDING_SIZE_OVERFLOW)));
  auto window = place_window(graph, *input_end, *output_end);
  if (!window) return window;
  if (fault) return std::unexpected(std::move(*fault));
  if (std::max(*input_end, *output_end) > MAX_HOST_BINDING_END) {
    return std::unexpected(command_page_fault(graph, *input_end, *output_end));
  }
  if (beyond_send) return std::unexpected(std::move(*beyond_send));
  return window;
}

// A sink for a walk that only counts.
struct CountOnly {
  static constexpr bool WANTS_PACKETS = false;
  template <HostSide side>
  void binding(std::size_t /*index*/, const BindingPlacement& /*placed*/) {}
  template <HostSide side>
  void slice(const PlacedSlice& /*placed*/) {}
};

}  // namespace norra_runtime::detail
