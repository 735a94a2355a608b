#include "norra/runtime/graph_warnings.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "norra/exchange/checked.hpp"
#include "norra/exchange/hex.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/echo.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_runtime {
namespace {

using norra_exchange::hex;
using norra_exchange::TILE_EXCHANGE_WINDOW_END;
using norra_package::Binding;
using norra_package::RegionSlice;

struct Side {
  std::span<const Binding> bindings;
  HostSide which;  // host_inputs or host_outputs
};

// Every warning goes out through one place, which also remembers whether the caller had enough.
class Reporter {
 public:
  explicit Reporter(const std::function<bool(const GraphWarning&)>& visit) : visit_(visit) {}

  [[nodiscard]] bool stopped() const { return stopped_; }

  void report(GraphWarningKind kind, const Side& side, std::size_t binding,
              std::optional<std::size_t> slice, const std::string& what) {
    if (stopped_) return;
    GraphWarning warning{kind,    side.which,
                         binding, side.bindings[binding].name,
                         slice,   where(side, binding, slice) + ": " + what};
    stopped_ = !visit_(warning);
  }

  // `host input "x" (binding 0), region slice 1`.
  [[nodiscard]] std::string where(const Side& side, std::size_t binding,
                                  std::optional<std::size_t> slice) {
    std::string text = std::string("host ") + host_side_name(side.which) + " ";
    text += echoed(side, binding);
    text += " (binding " + std::to_string(binding) + ")";
    if (slice) text += ", region slice " + std::to_string(*slice);
    return text;
  }

 private:
  // A binding's name as warnings echo it (cut when long, see quote_text), made the first time a
  // warning names the binding: warnings about every region slice of a binding with a long name
  // neither repeat the whole name nor walk it again.
  const std::string& echoed(const Side& side, std::size_t binding) {
    auto& names = echoed_[side.which == HostSide::Output ? 1 : 0];
    if (names.empty()) names.resize(side.bindings.size());
    std::optional<std::string>& name = names[binding];
    if (!name) name = quote_text(side.bindings[binding].name);
    return *name;
  }

  const std::function<bool(const GraphWarning&)>& visit_;
  bool stopped_ = false;
  std::array<std::vector<std::optional<std::string>>, 2> echoed_;  // inputs, outputs
};

std::uint64_t slice_end(const RegionSlice& slice) {
  // Region slices whose sums overflow are refused by the layout; clamp so the checks stay sound.
  return norra_exchange::saturating_add(slice.file_offset, slice.size);
}

// The same clamp for the slice's end in tile memory.
std::uint64_t tile_end(const RegionSlice& slice) {
  return norra_exchange::saturating_add<std::uint64_t>(slice.tile_address, slice.size);
}

void past_window(const Side& side, Reporter& reporter) {
  // Reads from a tile may come from anywhere a send reaches.
  if (side.which == HostSide::Output) return;
  for (std::size_t b = 0; b < side.bindings.size(); ++b) {
    const auto& slices = side.bindings[b].slices;
    for (std::size_t s = 0; s < slices.size() && !reporter.stopped(); ++s) {
      const RegionSlice& slice = slices[s];
      const std::uint64_t end = tile_end(slice);
      if (slice.size == 0 || end <= TILE_EXCHANGE_WINDOW_END) continue;
      reporter.report(GraphWarningKind::PastExchangeWindow, side, b, s,
                      "its last byte at tile address " + hex(end - 1) +
                          " lies past the tile exchange window end " +
                          hex(TILE_EXCHANGE_WINDOW_END) + " (tile " + std::to_string(slice.tile) +
                          ")");
    }
  }
}

// One region slice's bytes in one tile's memory; an empty slice's range is empty (end == begin).
// A side holds one per region slice, so it is kept small: the slice it belongs to is its position.
struct TileRange {
  std::uint32_t tile;
  std::uint32_t begin;
  std::uint64_t end;
};

// Positions of the non-empty `ranges` ordered by tile, then by start, then by position (the side's
// order). A tile is 16 bits wherever the layout accepts it, so one counting pass groups them; a
// graph naming a wider tile has those ranges sorted after the others. Within a tile the ranges are
// most often in order already (a tensor laid out along the tile's memory, or many at one address);
// only a tile whose ranges are not is sorted.
std::vector<std::size_t> by_tile_and_start(const std::vector<TileRange>& ranges) {
  constexpr std::size_t WIDE = std::size_t{UINT16_MAX} + 1;  // the bucket of wider tiles
  const auto bucket = [](const TileRange& range) {
    return range.tile > UINT16_MAX ? WIDE : std::size_t{range.tile};
  };
  const auto empty = [](const TileRange& range) { return range.end == range.begin; };
  std::size_t buckets = 0;  // past the highest bucket used
  std::size_t count = 0;
  for (const TileRange& range : ranges) {
    if (empty(range)) continue;
    buckets = std::max(buckets, bucket(range) + 1);
    ++count;
  }
  std::vector<std::size_t> starts(buckets + 1, 0);
  for (const TileRange& range : ranges) {
    if (!empty(range)) ++starts[bucket(range) + 1];
  }
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!empty(ranges[i])) order[starts[bucket(ranges[i])]++] = i;
  }
  // Each bucket now ends where the next begins, so the wide bucket starts where bucket
  // WIDE - 1 now ends.
  if (buckets > WIDE) {
    const auto wide = order.begin() + static_cast<std::ptrdiff_t>(starts[WIDE - 1]);
    std::sort(wide, order.end(), [&ranges](std::size_t a, std::size_t b) {
      return std::pair{ranges[a].tile, a} < std::pair{ranges[b].tile, b};
    });
  }
  const auto by_start = [&ranges](std::size_t a, std::size_t b) {
    return std::pair{ranges[a].begin, a} < std::pair{ranges[b].begin, b};
  };
  for (auto first = order.begin(); first != order.end();) {
    const std::uint32_t tile = ranges[*first].tile;
    const auto last =
        std::find_if(first, order.end(), [&](std::size_t i) { return ranges[i].tile != tile; });
    if (!std::is_sorted(first, last, by_start)) std::sort(first, last, by_start);
    first = last;
  }
  return order;
}

void overlaps(const Side& side, Reporter& reporter) {
  // One range per region slice in the side's order (binding, then slice), so a position compares
  // as that order does; `first[b]` is the position of binding b's first slice.
  std::size_t slice_count = 0;
  for (const Binding& binding : side.bindings) slice_count += binding.slices.size();
  std::vector<TileRange> ranges;
  ranges.reserve(slice_count);
  std::vector<std::size_t> first;
  first.reserve(side.bindings.size() + 1);
  for (const Binding& binding : side.bindings) {
    first.push_back(ranges.size());
    for (const RegionSlice& slice : binding.slices) {
      const std::uint64_t end = slice.size == 0 ? slice.tile_address : tile_end(slice);
      ranges.push_back({slice.tile, slice.tile_address, end});
    }
  }
  first.push_back(ranges.size());
  // Sweep each tile's ranges by start, keeping the range that reaches furthest so far: a range
  // that starts before that end shares bytes with it. Each step finds at most one pair, (later,
  // earlier) in the side's order, and no pair twice.
  const std::vector<std::size_t> order = by_tile_and_start(ranges);
  const auto sweep = [&](const auto& found) {
    const TileRange* furthest = nullptr;
    std::size_t furthest_at = 0;
    for (const std::size_t at : order) {
      const TileRange& range = ranges[at];
      if (furthest != nullptr && furthest->tile == range.tile && range.begin < furthest->end) {
        found(std::max(at, furthest_at), std::min(at, furthest_at));
      }
      if (furthest == nullptr || furthest->tile != range.tile || range.end > furthest->end) {
        furthest = &range;
        furthest_at = at;
      }
    }
  };
  // The pairs grouped by their later position without being held as pairs: the sweep once to
  // count each position's earlier partners, once more to place them; then each group's partners
  // in order.
  std::vector<std::size_t> ends(ranges.size() + 1, 0);  // group p ends at ends[p + 1]
  sweep([&](std::size_t later, std::size_t /*earlier*/) { ++ends[later + 1]; });
  for (std::size_t p = 1; p < ends.size(); ++p) ends[p] += ends[p - 1];
  std::vector<std::size_t> earlier(ends.back());
  sweep([&](std::size_t later, std::size_t partner) { earlier[ends[later]++] = partner; });
  // Each group's partners now end where the next group's begin: group p is ends[p - 1]..ends[p].
  const auto binding_of = [&](std::size_t at) {
    return static_cast<std::size_t>(std::ranges::upper_bound(first, at) - first.begin()) - 1;
  };
  // Report each pair at the slice that comes later in the side's order, in that order.
  for (std::size_t later = 0; later < ranges.size(); ++later) {
    const auto group_begin =
        earlier.begin() + static_cast<std::ptrdiff_t>(later == 0 ? 0 : ends[later - 1]);
    const auto group_end = earlier.begin() + static_cast<std::ptrdiff_t>(ends[later]);
    if (group_begin == group_end) continue;
    std::sort(group_begin, group_end);
    const TileRange& a = ranges[later];
    const std::size_t a_binding = binding_of(later);
    for (auto partner = group_begin; partner != group_end; ++partner) {
      if (reporter.stopped()) return;
      const TileRange& b = ranges[*partner];
      const std::size_t b_binding = binding_of(*partner);
      const std::uint64_t from = std::max(a.begin, b.begin);
      const std::uint64_t to = std::min(a.end, b.end);
      reporter.report(
          GraphWarningKind::OverlappingSlices, side, a_binding, later - first[a_binding],
          "tile " + std::to_string(a.tile) + " bytes " + hex(from) + ".." + hex(to) +
              " are also those of " + reporter.where(side, b_binding, *partner - first[b_binding]));
    }
  }
}

// Walks a binding's file ranges in order of offset and adds up the stretches none of them reaches.
// Nothing can be missing after the last one, because the binding's size is its largest slice end.
void gaps(const Side& side, Reporter& reporter) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
  for (std::size_t b = 0; b < side.bindings.size() && !reporter.stopped(); ++b) {
    covered.clear();
    for (const RegionSlice& slice : side.bindings[b].slices) {
      if (slice.size != 0) covered.emplace_back(slice.file_offset, slice_end(slice));
    }
    std::ranges::sort(covered);
    // Starting at 0 also counts a hole before the first range. For 0..64 and 192..256, reached is
    // 64 when begin is 192, so missing becomes 128.
    std::uint64_t reached = 0;
    std::uint64_t missing = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first;
    for (const auto& [begin, end] : covered) {
      if (begin > reached) {
        missing += begin - reached;
        if (!first) first = std::pair{reached, begin};
      }
      // A range nested in an earlier one must not pull reached back, or covered bytes would count
      // as missing.
      reached = std::max(reached, end);
    }
    if (!first) continue;
    reporter.report(GraphWarningKind::BindingGaps, side, b, std::nullopt,
                    std::to_string(missing) + " bytes of its file lie in no region slice (the " +
                        "first from file offset " + hex(first->first) + " to " +
                        hex(first->second) + ")");
  }
}

// Per binding: its dtype unknown, or its dtype and shape at odds with its region slices.
void dtype_checks(const Side& side, Reporter& reporter) {
  for (std::size_t b = 0; b < side.bindings.size() && !reporter.stopped(); ++b) {
    const Binding& binding = side.bindings[b];
    const std::optional<std::uint64_t> element = dtype_bytes(binding.dtype);
    if (!element) {
      reporter.report(GraphWarningKind::UnknownDtype, side, b, std::nullopt,
                      "dtype " + quote_text(binding.dtype) +
                          " is not an element type this system knows (" +
                          std::string(known_dtypes()) + ")");
      continue;
    }
    const auto size = binding_size(binding);
    if (!size) continue;                              // a size the layout refuses anyway
    std::optional<std::uint64_t> expected = element;  // none past 2^64
    for (const std::uint32_t extent : binding.shape) {
      if (expected) expected = norra_exchange::checked_mul<std::uint64_t>(*expected, extent);
    }
    if (expected == *size) continue;
    std::string shape;
    for (const std::uint32_t extent : binding.shape) {
      shape += (shape.empty() ? "" : ", ") + std::to_string(extent);
    }
    std::string what = "dtype " + binding.dtype;
    what += " and shape [" + shape + "] give ";
    what += expected ? std::to_string(*expected) + " bytes" : "more than 2^64 bytes";
    what += ", but its region slices end at " + std::to_string(*size);
    reporter.report(GraphWarningKind::SizeMismatch, side, b, std::nullopt, what);
  }
}

}  // namespace

std::string_view graph_warning_name(GraphWarningKind kind) {
  switch (kind) {
    case GraphWarningKind::PastExchangeWindow:
      return "past-exchange-window";
    case GraphWarningKind::OverlappingSlices:
      return "overlapping-slices";
    case GraphWarningKind::BindingGaps:
      return "binding-gaps";
    case GraphWarningKind::SizeMismatch:
      return "size-mismatch";
    case GraphWarningKind::UnknownDtype:
      return "unknown-dtype";
  }
  return "unknown";
}

namespace {

// The element types of the graph compiler, with their bytes per element. known_dtypes() lists
// them in this order.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 13> DTYPE_SIZES{{
    {"bool", 1},
    {"u8", 1},
    {"i8", 1},
    {"u16", 2},
    {"i16", 2},
    {"f16", 2},
    {"bf16", 2},
    {"u32", 4},
    {"i32", 4},
    {"f32", 4},
    {"u64", 8},
    {"i64", 8},
    {"f64", 8},
}};

}  // namespace

std::optional<std::uint64_t> dtype_bytes(std::string_view dtype) {
  const auto* found =
      std::ranges::find(DTYPE_SIZES, dtype, &std::pair<std::string_view, std::uint64_t>::first);
  if (found == DTYPE_SIZES.end()) return std::nullopt;
  return found->second;
}

std::string_view known_dtypes() {
  static const std::string list = [] {
    std::string text;
    for (const auto& [name, bytes] : DTYPE_SIZES) {
      if (!text.empty()) text += ", ";
      text += name;
    }
    return text;
  }();
  return list;
}

void for_each_graph_warning(const ExecutableGraph& graph,
                            const std::function<bool(const GraphWarning&)>& visit) {
  Reporter reporter(visit);
  for (const Side side :
       {Side{graph.host_inputs, HostSide::Input}, Side{graph.host_outputs, HostSide::Output}}) {
    past_window(side, reporter);
    overlaps(side, reporter);
    gaps(side, reporter);
    dtype_checks(side, reporter);
  }
}

}  // namespace norra_runtime
