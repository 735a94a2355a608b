// How the benchmark binaries hold heap memory while they measure.
//
// Warm: freed memory stays with the process, so a workload and its floor write into pages the
// process already holds, as a long-running caller would. Cold: every large block goes back to
// the kernel when it is freed and comes back as fresh, faulting pages on the next allocation.
//
//   int main(int argc, char** argv) {
//     norra_bench::keep_freed_memory();  // first thing: warm for the whole run
//     ...
//   }
#pragma once

#include <cstdint>
#include <string_view>

namespace norra_bench {

// Warm: no block is handed to mmap and the heap's free top is never trimmed, so nothing freed
// is returned to the kernel. Call it at the start of main (or before a warm measurement).
void keep_freed_memory();

// Cold: blocks of 128 KiB and more are mapped on allocation and unmapped on free, the heap's
// free top is trimmed past 128 KiB, and what the heap holds free now is returned at once.
void return_freed_memory();

// The process's resident memory in bytes: "VmRSS:" (now) or "VmHWM:" (the kernel's high-water
// mark) of /proc/self/status; 0 if the field is missing.
[[nodiscard]] std::uint64_t resident_bytes(std::string_view field);

}  // namespace norra_bench
