// A counting global allocator for the benchmark binary: every operator new of the process adds
// its request to two counters, so a benchmark can say how much a call allocates.
//
//   const AllocationCount before = allocation_count();
//   auto layout = build_host_layout(graph);
//   const std::uint64_t bytes = allocation_count().bytes - before.bytes;
#pragma once

#include <cstdint>

namespace norra_bench {

struct AllocationCount {
  std::uint64_t calls;  // operator new calls so far
  std::uint64_t bytes;  // bytes requested by them
};

[[nodiscard]] AllocationCount allocation_count() noexcept;

}  // namespace norra_bench
