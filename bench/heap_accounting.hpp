// A global allocator for one benchmark binary that keeps the heap bytes the process holds live
// and their high-water mark: every block counts its usable size plus the heap's 8-byte header,
// so the figures are what the blocks take of the heap, slack and rounding included.
//
//   reset_heap_peak();
//   auto graph = read_graph_file(path);
//   const HeapUse use = heap_use();  // use.peak - before.live: the most the read held at once
#pragma once

#include <cstdint>

namespace norra_bench {

struct HeapUse {
  std::uint64_t live;    // bytes of the blocks allocated and not yet freed
  std::uint64_t peak;    // the most `live` has been since the last reset_heap_peak()
  std::uint64_t blocks;  // blocks allocated and not yet freed
};

[[nodiscard]] HeapUse heap_use() noexcept;

// Starts a new high-water mark at the bytes live now.
void reset_heap_peak() noexcept;

}  // namespace norra_bench
