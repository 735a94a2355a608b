// Replaces the global operator new and delete of the binary it is linked into with malloc and
// free that keep the live heap bytes and their peak, and sample the resident bytes before large
// frees. For single-threaded measurements: the counters are relaxed atomics, and a peak is raised
// by a load and a store rather than a compare-and-swap.
#include "bench/heap_accounting.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace norra_bench {
namespace {

// What glibc's heap keeps in front of each block besides its usable bytes.
constexpr std::size_t BLOCK_HEADER_BYTES = sizeof(std::size_t);

// These counters have constant initial values, so they are ready before any dynamic initializer in
// another translation unit can call operator new.
std::atomic<std::uint64_t> live{0};
std::atomic<std::uint64_t> peak{0};
std::atomic<std::uint64_t> blocks{0};
std::atomic<std::uint64_t> resident_high{0};
std::atomic<bool> sampling{false};

// Compared with a block's usable bytes, header excluded, and inclusive: a request for exactly 4096
// bytes qualifies.
constexpr std::size_t SAMPLED_FREE_BYTES = 4096;

// VmRSS from /proc/self/statm (its second field, in pages), read without allocating.
std::uint64_t read_resident() noexcept {
  const int file = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  // Failure to open or read yields 0, which can never raise the peak in raise_resident_peak,
  // though reset_heap_peak stores it as it comes.
  if (file < 0) return 0;
  char text[128] = {};
  const ssize_t got = read(file, text, sizeof text - 1);
  close(file);
  if (got <= 0) return 0;
  std::size_t i = 0;
  while (i < static_cast<std::size_t>(got) && text[i] != ' ') ++i;
  std::uint64_t pages = 0;
  // The first ++i steps over the space that ended the first field. For "5000 678 ..." the digits
  // give 678 pages, which is 2777088 bytes with 4096-byte pages. Both loops are bounded by the
  // bytes actually read.
  for (++i; i < static_cast<std::size_t>(got) && text[i] >= '0' && text[i] <= '9'; ++i) {
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void raise_resident_peak() noexcept {
  const std::uint64_t now = read_resident();
  if (now > resident_high.load(std::memory_order_relaxed)) {
    resident_high.store(now, std::memory_order_relaxed);
  }
}

// Must be given a live, non-null block. Allocation and free both measure through here, so what a
// block adds to the live count is what it later subtracts. With 64-bit glibc a request for 100
// bytes has 104 usable and counts as 112.
std::uint64_t footprint(void* memory) noexcept {
  return malloc_usable_size(memory) + BLOCK_HEADER_BYTES;
}

void* accounted_allocate(std::size_t size, std::size_t alignment) noexcept {
  // A zero-size new must still return a distinct non-null pointer, which malloc(0) does not
  // guarantee. In the over-aligned case, 100 bytes at alignment 64 become (100 + 63) / 64 * 64 =
  // 128.
  const std::size_t request = size == 0 ? 1 : size;
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* memory =
      alignment <= alignof(std::max_align_t)
          ? std::malloc(request)
          : std::aligned_alloc(alignment, (request + alignment - 1) / alignment * alignment);
  // A failed request leaves every counter untouched.
  if (memory == nullptr) return nullptr;
  // fetch_add returns the value before the addition, so the footprint is added again to get the
  // new live total that the peak is compared with.
  const std::uint64_t now =
      live.fetch_add(footprint(memory), std::memory_order_relaxed) + footprint(memory);
  if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
  blocks.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

// Turns the null result into the exception that the ordinary forms of new must raise; the nothrow
// forms call accounted_allocate directly.
void* accounted_allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* memory = accounted_allocate(size, alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void accounted_free(void* memory) noexcept {
  // Deleting null is legal and was never counted, so it must not lower the counters.
  if (memory == nullptr) return;
  if (sampling.load(std::memory_order_relaxed) &&
      malloc_usable_size(memory) >= SAMPLED_FREE_BYTES) {
    raise_resident_peak();
  }
  // The footprint has to be read before std::free, since the block may not be inspected
  // afterwards.
  live.fetch_sub(footprint(memory), std::memory_order_relaxed);
  blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(memory);
}

}  // namespace

HeapUse heap_use() noexcept {
  return {live.load(std::memory_order_relaxed), peak.load(std::memory_order_relaxed),
          blocks.load(std::memory_order_relaxed)};
}

void reset_heap_peak() noexcept {
  // The peak restarts at the live bytes, not zero, because older blocks still occupy the heap. The
  // live and block counts stay, so later frees of those blocks still balance.
  peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // A plain store rather than raise_resident_peak, so that the mark can also go down.
  resident_high.store(read_resident(), std::memory_order_relaxed);
}

std::uint64_t resident_now() noexcept {
  return read_resident();
}

// Returns the stored mark without taking a new reading; it is 0 until a reset or a sample has run.
std::uint64_t resident_peak() noexcept {
  return resident_high.load(std::memory_order_relaxed);
}

void sample_resident() noexcept {
  raise_resident_peak();
}

// Only switches the check in accounted_free; it takes no sample itself and keeps the recorded
// peak.
void sample_before_frees(bool on) noexcept {
  sampling.store(on, std::memory_order_relaxed);
}

}  // namespace norra_bench

// NOLINTBEGIN(cppcoreguidelines-no-malloc,hicpp-no-malloc,misc-new-delete-overloads)
void* operator new(std::size_t size) {
  return norra_bench::accounted_allocate_or_throw(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return norra_bench::accounted_allocate_or_throw(size, alignof(std::max_align_t));
}
// Alignments up to that of max_align_t still end in plain malloc; only larger ones reach
// aligned_alloc.
void* operator new(std::size_t size, std::align_val_t alignment) {
  return norra_bench::accounted_allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return norra_bench::accounted_allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
// Being noexcept, the nothrow forms report exhaustion by returning null.
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return norra_bench::accounted_allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return norra_bench::accounted_allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t& /*tag*/) noexcept {
  return norra_bench::accounted_allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& /*tag*/) noexcept {
  return norra_bench::accounted_allocate(size, static_cast<std::size_t>(alignment));
}

// Every form of delete ends in accounted_free, because std::free accepts blocks from both malloc
// and aligned_alloc.
void operator delete(void* memory) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete[](void* memory) noexcept {
  norra_bench::accounted_free(memory);
}
// The size passed in is ignored: the counters hold footprints, which are read back from the block
// itself.
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete(void* memory, std::align_val_t /*alignment*/) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete[](void* memory, std::align_val_t /*alignment*/) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete(void* memory, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/,
                       std::align_val_t /*alignment*/) noexcept {
  norra_bench::accounted_free(memory);
}
// The nothrow deletes run when a constructor throws after a nothrow new, so the block is uncounted
// on that path too.
void operator delete(void* memory, const std::nothrow_t& /*tag*/) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete[](void* memory, const std::nothrow_t& /*tag*/) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete(void* memory, std::align_val_t /*alignment*/,
                     const std::nothrow_t& /*tag*/) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete[](void* memory, std::align_val_t /*alignment*/,
                       const std::nothrow_t& /*tag*/) noexcept {
  norra_bench::accounted_free(memory);
}
// NOLINTEND(cppcoreguidelines-no-malloc,hicpp-no-malloc,misc-new-delete-overloads)
