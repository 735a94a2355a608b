// Replaces the global operator new and delete of the binary it is linked into with malloc and
// free that keep the live heap bytes and their peak. Single-threaded use: the counters are plain
// relaxed atomics, and the peak is raised by a compare-free store.
#include "bench/heap_accounting.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace norra_bench {
namespace {

// What glibc's heap keeps in front of each block besides its usable bytes.
constexpr std::size_t BLOCK_HEADER_BYTES = sizeof(std::size_t);

std::atomic<std::uint64_t> live{0};
std::atomic<std::uint64_t> peak{0};
std::atomic<std::uint64_t> blocks{0};

std::uint64_t footprint(void* memory) noexcept {
  return malloc_usable_size(memory) + BLOCK_HEADER_BYTES;
}

void* accounted_allocate(std::size_t size, std::size_t alignment) noexcept {
  const std::size_t request = size == 0 ? 1 : size;
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* memory =
      alignment <= alignof(std::max_align_t)
          ? std::malloc(request)
          : std::aligned_alloc(alignment, (request + alignment - 1) / alignment * alignment);
  if (memory == nullptr) return nullptr;
  const std::uint64_t now =
      live.fetch_add(footprint(memory), std::memory_order_relaxed) + footprint(memory);
  if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
  blocks.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

void* accounted_allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* memory = accounted_allocate(size, alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void accounted_free(void* memory) noexcept {
  if (memory == nullptr) return;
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
  peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace norra_bench

// NOLINTBEGIN(cppcoreguidelines-no-malloc,hicpp-no-malloc,misc-new-delete-overloads)
void* operator new(std::size_t size) {
  return norra_bench::accounted_allocate_or_throw(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return norra_bench::accounted_allocate_or_throw(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return norra_bench::accounted_allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return norra_bench::accounted_allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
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

void operator delete(void* memory) noexcept {
  norra_bench::accounted_free(memory);
}
void operator delete[](void* memory) noexcept {
  norra_bench::accounted_free(memory);
}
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
