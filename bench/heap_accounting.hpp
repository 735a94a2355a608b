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

// Starts a new high-water mark at the bytes live now, and a new resident peak.
void reset_heap_peak() noexcept;

// The process's resident bytes (VmRSS, exact) now, and the most of them seen since
// reset_heap_peak() by sample_resident() and, while sampling is on, before every free of a block
// of 4 KiB or more: resident memory falls only when the heap returns pages, which it does when
// such a block is freed, so the samples catch each peak a run reaches. (The kernel's own
// high-water mark, VmHWM, is taken from counters that may lag by whole batches of pages.)
[[nodiscard]] std::uint64_t resident_now() noexcept;
[[nodiscard]] std::uint64_t resident_peak() noexcept;
void sample_resident() noexcept;
void sample_before_frees(bool on) noexcept;

}  // namespace norra_bench
