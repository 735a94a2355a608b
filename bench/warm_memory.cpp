#include "bench/warm_memory.hpp"

#include <malloc.h>

#include <fstream>
#include <limits>
#include <string>

namespace norra_bench {
namespace {

// glibc's own initial thresholds; fixing them also turns off its sliding mmap threshold, which
// would otherwise make a run's memory warmer or colder depending on what it freed before.
constexpr int COLD_THRESHOLD_BYTES = 128 * 1024;
constexpr int DEFAULT_MMAP_MAX = 65536;

}  // namespace

void keep_freed_memory() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

void return_freed_memory() {
  mallopt(M_MMAP_MAX, DEFAULT_MMAP_MAX);
  mallopt(M_MMAP_THRESHOLD, COLD_THRESHOLD_BYTES);
  mallopt(M_TRIM_THRESHOLD, COLD_THRESHOLD_BYTES);
  malloc_trim(0);
}

std::uint64_t resident_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace norra_bench
