// Runs of bytes of one memory, [begin, end): what program placement keeps clear and what verify
// allows programs to write. Kept sorted and merged so that a lookup is one binary search.
//
//   std::vector<ByteRange> taken = {{0x50100, 0x50200}, {0x50180, 0x50300}};
//   merge_byte_ranges(taken);                                  // {{0x50100, 0x50300}}
//   first_uncovered(taken, 0x50000, 0x50400);                  // {0x50000, 0x50100}
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace norra_runtime {

struct ByteRange {
  std::uint64_t begin;
  std::uint64_t end;
};

// Sorts by begin and merges: afterwards no two ranges touch or overlap.
inline void merge_byte_ranges(std::vector<ByteRange>& ranges) {
  std::ranges::sort(ranges, {}, &ByteRange::begin);
  std::size_t kept = 0;
  for (const ByteRange& range : ranges) {
    if (kept != 0 && range.begin <= ranges[kept - 1].end) {
      ranges[kept - 1].end = std::max(ranges[kept - 1].end, range.end);
    } else {
      ranges[kept++] = range;
    }
  }
  ranges.resize(kept);
}

// The first part of [begin, end) that no range of `ranges` (merged) covers, or nothing.
[[nodiscard]] inline std::optional<ByteRange> first_uncovered(const std::vector<ByteRange>& ranges,
                                                              std::uint64_t begin,
                                                              std::uint64_t end) {
  if (begin >= end) return std::nullopt;
  auto after = std::ranges::upper_bound(ranges, begin, {}, &ByteRange::begin);
  if (after != ranges.begin() && std::prev(after)->end > begin) {
    begin = std::prev(after)->end;  // covered up to there
    if (begin >= end) return std::nullopt;
  }
  const std::uint64_t gap_end = after == ranges.end() ? end : std::min(end, after->begin);
  return ByteRange{begin, gap_end};
}

}  // namespace norra_runtime
