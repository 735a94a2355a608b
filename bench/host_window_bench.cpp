// Staging and collecting through the host exchange window, each beside a floor of plain memcpy
// of the same total bytes, on warm memory: the buffers are allocated and touched once, before any
// timing, and freed memory stays with the process.
//
//   build/release/bench/norra_host_window_bench
//   build/release/bench/norra_host_window_bench --benchmark_filter=full_chip
//
// The floor of a parallel form copies the same bytes on the same number of threads (the calling
// thread and the others started for the iteration) in equal shares. A layout whose slices overlap
// copies more bytes than its file holds; its floor copies as many (the file into the window, or
// back, once per file's worth). Bandwidth ratios compare the fastest repetition of each side.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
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

// One workload's buffers: its layout, its window and one file that serves both sides, and the
// bytes one side's copy moves (the sum of its host slices: more than the file where slices
// overlap).
struct Fixture {
  HostLayout layout;
  std::vector<std::byte> window;
  std::vector<std::byte> file;
  std::uint64_t file_bytes = 0;
  std::uint64_t copy_bytes = 0;
};

Fixture fixture(const norra_runtime::ExecutableGraph& graph, const char* name) {
  Fixture made{layout_or_exit(graph, name), {}, {}, 0, 0};
  made.window = touched(norra_runtime::host_window_bytes(made.layout.protocol), 0x11);
  made.file_bytes = norra_runtime::host_input_file_bytes(made.layout.protocol).value();
  made.file = touched(made.file_bytes, 0x22);
  for (const auto& slice : made.layout.protocol.calls.at(0).inputs) made.copy_bytes += slice.size;
  return made;
}

// The floor of a side: memcpy of the bytes its copy moves, on the same number of threads, between
// the same buffers (a file's worth at a time; the window's bytes from offset 64 on, where the
// layout puts the first binding).
void floor_copy(std::byte* to, const std::byte* from, const Fixture& f, std::uint32_t threads) {
  for (std::uint64_t done = 0; done < f.copy_bytes; done += f.file_bytes) {
    shared_memcpy(to, from, std::min(f.file_bytes, f.copy_bytes - done), threads);
  }
}

// Workloads: the largest window the builder accepts, one binding after another (no slice shares
// a byte with another, so the copy is one run); the full chip; and the 4-deep large window, whose
// slices overlap in the window (staging) and in the file (collecting).
std::vector<Pair> make_pairs(Fixture& largest, Fixture& chip, Fixture& deep) {
  std::vector<Pair> pairs;
  const auto add = [&](Fixture& f, const std::string& workload, double target,
                       std::uint32_t threads) {
    const auto& protocol = f.layout.protocol;
    const std::string suffix = threads == 1 ? "" : fmt::format("/threads:{}", threads);
    pairs.push_back({"stage_inputs/" + workload + suffix, static_cast<double>(f.copy_bytes), target,
                     [&f, &protocol, threads] {
                       or_exit(norra_runtime::stage_inputs(protocol, f.file, f.window, threads));
                       benchmark::ClobberMemory();
                     },
                     [&f, threads] {
                       floor_copy(f.window.data() + 64, f.file.data(), f, threads);
                       benchmark::ClobberMemory();
                     }});
    pairs.push_back({"collect_outputs/" + workload + suffix, static_cast<double>(f.copy_bytes),
                     target,
                     [&f, &protocol, threads] {
                       or_exit(norra_runtime::collect_outputs(protocol, f.window, f.file, threads));
                       benchmark::ClobberMemory();
                     },
                     [&f, threads] {
                       floor_copy(f.file.data(), f.window.data() + 64, f, threads);
                       benchmark::ClobberMemory();
                     }});
  };
  add(largest, "largest_window", 0.95, 1);
  for (const std::uint32_t threads : {2U, 4U, 8U}) {
    add(largest, "largest_window", threads == 8 ? 0.9 : 0.0, threads);
  }
  add(chip, "full_chip", 0.6, 1);
  add(deep, "overlapping_4_deep", 0.0, 1);
  add(deep, "overlapping_4_deep", 0.7, 8);
  return pairs;
}

// Rounds of one library call and one floor call right after each other: on a machine whose
// memory bandwidth others share, the load moves between two benchmarks run a second apart, but
// much less between two calls in a row, so the ratio of each round is steadier than that of the
// two sides' best times.
constexpr int PAIRED_ROUNDS = 15;

// The median, lowest and highest of the rounds' ratios (floor time over library time).
struct PairedRatio {
  double median = 0;
  double low = 0;
  double high = 0;
};

PairedRatio paired_ratio(const Pair& pair) {
  const auto seconds = [](const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (int round = 0; round < PAIRED_ROUNDS; ++round) {
    const double library = seconds(pair.library);
    ratios.push_back(seconds(pair.floor) / library);
  }
  std::ranges::sort(ratios);
  return {ratios[ratios.size() / 2], ratios.front(), ratios.back()};
}

void print_summary(const std::vector<Pair>& pairs, const BestReporter& reporter) {
  fmt::print("\n{:<44} {:>10} {:>10} {:>11} {:>11} {:>7} {:>7} {:<7} {:>20}\n", "workload",
             "library", "floor", "library B/s", "floor B/s", "ratio", "target", "",
             "paired: median (range)");
  for (const Pair& pair : pairs) {
    const double library = reporter.best(pair.name + "/library");
    const double floor = reporter.best(pair.name + "/floor");
    if (library != library || floor != floor) continue;  // filtered out
    const double ratio = floor / library;
    const PairedRatio paired = paired_ratio(pair);
    std::string target = "-";
    std::string verdict;
    if (pair.target > 0) {
      target = fmt::format("{:.2f}x", pair.target);
      verdict = ratio >= pair.target ? "met" : "missed";
    }
    fmt::print(
        "{:<44} {:>8.3f}ms {:>8.3f}ms {:>9.2f}GB {:>9.2f}GB {:>6.2f}x {:>7} {:<7} {:>6.2f}x "
        "({:.2f}x to {:.2f}x)\n",
        pair.name, library * 1e3, floor * 1e3, pair.bytes / library / 1e9, pair.bytes / floor / 1e9,
        ratio, target, verdict, paired.median, paired.low, paired.high);
  }
  fmt::print(
      "(ratio: the floor's best time over the library's; paired: {} rounds of one call of "
      "each right after the other)\n",
      PAIRED_ROUNDS);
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

  // The largest window is the largest: one binding more is refused.
  const auto refused = norra_runtime::build_host_layout(largest_window_graph(1));
  if (refused) {
    fmt::print(stderr, "largest window: a layout with one binding more was accepted\n");
    return EXIT_FAILURE;
  }
  fmt::print("largest_window: {} bindings of {} bytes; one more is refused: {}\n",
             LARGEST_WINDOW_BINDINGS, LARGEST_WINDOW_BINDING_BYTES, refused.error().message());
  Fixture largest = fixture(largest_window_graph(), "largest window");
  Fixture chip = fixture(full_chip_graph(), "full chip");
  Fixture deep = fixture(large_window_graph(), "overlapping 4 deep");
  const std::vector<Pair> pairs = make_pairs(largest, chip, deep);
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
