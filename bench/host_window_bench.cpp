// Staging and collecting through the host exchange window, each beside a floor of plain memcpy
// of the same total bytes, on warm memory: the buffers are allocated and touched once, before any
// timing, and freed memory stays with the process.
//
//   build/release/bench/norra_host_window_bench
//   build/release/bench/norra_host_window_bench --benchmark_filter=full_chip
//
// The floor of a parallel form copies the same bytes on the same number of threads (the calling
// thread and the others started for the iteration) in equal shares. Bandwidth ratios compare the
// fastest repetition of each side.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.hpp"
#include "bench/warm_memory.hpp"
#include "bench/workloads.hpp"
#include "norra/runtime/host_window.hpp"

namespace norra_bench {
namespace {

using norra_runtime::HostLayout;

// The fastest repetition of every benchmark, in seconds per iteration.
using BestReporter = norra_bench::BestReporter;

// `bytes` of `from` into `to` on `threads` threads in equal shares, the calling thread included.
void shared_memcpy(std::byte* to, const std::byte* from, std::size_t bytes, std::uint32_t threads) {
  const std::size_t share = bytes / threads;
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    for (std::uint32_t t = 1; t < threads; ++t) {
      const std::size_t begin = t * share;
      const std::size_t size = t + 1 == threads ? bytes - begin : share;
      workers.emplace_back([=] { std::memcpy(to + begin, from + begin, size); });
    }
    std::memcpy(to, from, share);
  }
}

struct Pair {
  std::string name;
  double bytes = 0;
  double target = 0;  // the least bandwidth ratio to the floor
  std::function<void()> library;
  std::function<void()> floor;
};

std::vector<std::byte> touched(std::uint64_t size, std::uint8_t value) {
  return std::vector<std::byte>(size, std::byte{value});
}

HostLayout layout_or_exit(const norra_runtime::ExecutableGraph& graph, const char* name) {
  auto layout = norra_runtime::build_host_layout(graph);
  if (!layout) {
    fmt::print(stderr, "{}: {}\n", name, layout.error().message());
    std::exit(EXIT_FAILURE);
  }
  return *std::move(layout);
}

void or_exit(const std::expected<void, norra_runtime::RuntimeError>& result) {
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().message());
    std::exit(EXIT_FAILURE);
  }
}

// One workload's buffers: its layout, its window and one file that serves both sides.
struct Fixture {
  HostLayout layout;
  std::vector<std::byte> window;
  std::vector<std::byte> file;
  std::uint64_t file_bytes = 0;
};

Fixture fixture(const norra_runtime::ExecutableGraph& graph, const char* name) {
  Fixture made{layout_or_exit(graph, name), {}, {}, 0};
  made.window = touched(norra_runtime::host_window_bytes(made.layout.protocol), 0x11);
  made.file_bytes = norra_runtime::host_input_file_bytes(made.layout.protocol).value();
  made.file = touched(made.file_bytes, 0x22);
  return made;
}

std::vector<Pair> make_pairs(Fixture& chip, Fixture& large) {
  std::vector<Pair> pairs;
  const auto add = [&](Fixture& f, const std::string& workload, double target,
                       std::uint32_t threads) {
    const auto& protocol = f.layout.protocol;
    const std::string suffix = threads == 1 ? "" : fmt::format("/threads:{}", threads);
    pairs.push_back({"stage_inputs/" + workload + suffix, static_cast<double>(f.file_bytes), target,
                     [&f, &protocol, threads] {
                       or_exit(norra_runtime::stage_inputs(protocol, f.file, f.window, threads));
                       benchmark::ClobberMemory();
                     },
                     [&f, threads] {
                       shared_memcpy(f.window.data() + 64, f.file.data(), f.file_bytes, threads);
                       benchmark::ClobberMemory();
                     }});
    pairs.push_back({"collect_outputs/" + workload + suffix, static_cast<double>(f.file_bytes),
                     target,
                     [&f, &protocol, threads] {
                       or_exit(norra_runtime::collect_outputs(protocol, f.window, f.file, threads));
                       benchmark::ClobberMemory();
                     },
                     [&f, threads] {
                       shared_memcpy(f.file.data(), f.window.data() + 64, f.file_bytes, threads);
                       benchmark::ClobberMemory();
                     }});
  };
  add(large, "1GiB_window", 0.85, 1);
  add(chip, "full_chip", 0.6, 1);
  for (const std::uint32_t threads : {2U, 4U, 8U}) {
    add(large, "1GiB_window", threads == 8 ? 0.8 : 0.0, threads);
  }
  return pairs;
}

void print_summary(const std::vector<Pair>& pairs, const BestReporter& reporter) {
  fmt::print("\n{:<40} {:>10} {:>10} {:>11} {:>11} {:>7} {:>7}\n", "workload", "library", "floor",
             "library B/s", "floor B/s", "ratio", "target");
  for (const Pair& pair : pairs) {
    const double library = reporter.best(pair.name + "/library");
    const double floor = reporter.best(pair.name + "/floor");
    if (library != library || floor != floor) continue;  // filtered out
    const double ratio = floor / library;
    std::string target = "-";
    std::string verdict;
    if (pair.target > 0) {
      target = fmt::format("{:.2f}x", pair.target);
      verdict = ratio >= pair.target ? "met" : "missed";
    }
    fmt::print("{:<40} {:>8.3f}ms {:>8.3f}ms {:>9.2f}GB {:>9.2f}GB {:>6.2f}x {:>7} {}\n", pair.name,
               library * 1e3, floor * 1e3, pair.bytes / library / 1e9, pair.bytes / floor / 1e9,
               ratio, target, verdict);
  }
}

}  // namespace
}  // namespace norra_bench

int main(int argc, char** argv) {
  using namespace norra_bench;
  keep_freed_memory();  // warm: no iteration pays for fresh pages

  std::vector<std::string> storage{"--benchmark_repetitions=5", "--benchmark_min_time=0.2"};
  std::vector<char*> args(argv, argv + argc);
  for (std::string& flag : storage) {
    const std::string name = flag.substr(0, flag.find('='));
    if (std::none_of(argv + 1, argv + argc,
                     [&](const char* arg) { return std::string(arg).starts_with(name); })) {
      args.push_back(flag.data());
    }
  }
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return EXIT_FAILURE;

  Fixture chip = fixture(full_chip_graph(), "full chip");
  Fixture large = fixture(large_window_graph(), "large window");
  const std::vector<Pair> pairs = make_pairs(chip, large);
  for (const Pair& pair : pairs) {
    for (const auto& [suffix, body] :
         {std::pair{"/library", &pair.library}, std::pair{"/floor", &pair.floor}}) {
      benchmark::RegisterBenchmark((pair.name + suffix).c_str(),
                                   [&pair, body = body](benchmark::State& state) {
                                     for (auto _ : state) (*body)();
                                     state.SetBytesProcessed(static_cast<std::int64_t>(
                                         pair.bytes * static_cast<double>(state.iterations())));
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_summary(pairs, reporter);
  return EXIT_SUCCESS;
}
