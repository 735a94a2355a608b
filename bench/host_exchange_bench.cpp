// Benchmarks of the host exchange, each beside its floor (see workloads.hpp), with a summary of
// every workload's ratio to its floor and of the memory the large-window layout allocates.
//
// Every workload and floor runs twice: warm (freed memory stays with the process, the targets'
// setting) and cold (large blocks go back to the kernel on every free). Beside the warm floor
// runs a plain memcpy of the same record bytes between two buffers the process holds, so the
// floor's bytes per second can be read against the machine's copy speed.
//
//   build/release/bench/norra_bench                       # all of it, with default run times
//   build/release/bench/norra_bench --benchmark_filter=plan
//
// Ratios compare the fastest repetition of a workload with the fastest of its floor, so that they
// hold on a noisy machine.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/counting_allocator.hpp"
#include "bench/targets.hpp"
#include "bench/timing.hpp"
#include "bench/warm_memory.hpp"
#include "bench/workloads.hpp"

namespace norra_bench {
namespace {

using norra_exchange::TileToHostProgram;
using norra_runtime::ExecutableGraph;
using norra_runtime::HostLayout;

// One workload and its floor: what one iteration processes, and the ratio it must stay within.
struct Pair {
  std::string name;
  std::string item;         // what an item is: chunk, transfer, word
  double items = 0;         // per iteration
  double bytes = 0;         // binding bytes per iteration
  double record_bytes = 0;  // bytes of the result records per iteration
  double target = 0;        // 0: a refused request, shown without a ratio (it has no floor)
  std::function<void()> library;
  std::function<void()> floor;
  benchmark::TimeUnit unit = benchmark::kNanosecond;
  std::size_t result_block = 0;  // a vector plan's: the bytes of the one block each side allocates
};

constexpr std::string_view LIBRARY_SUFFIX = "/library";
constexpr std::string_view FLOOR_SUFFIX = "/floor";
constexpr std::string_view MEMCPY_SUFFIX = "/memcpy";
constexpr std::string_view WARM_SUFFIX = "/warm";
constexpr std::string_view COLD_SUFFIX = "/cold";

enum class Memory : std::uint8_t { Warm, Cold };

// Blocks held off the heap while a plan's benchmark runs, so that the block both of its sides
// allocate again and again does not straddle a page. Here a store across a page boundary costs
// about 15 ns (a 340-byte memcpy to 0xf90 in a page takes 17 to 20 ns, elsewhere 3 to 4), so
// where the heap put that one block decided a plan's and its floor's times by more than the
// planning did. Blocks that straddle are taken (and kept) until malloc hands one that does not,
// and that one is freed for the benchmark's sides to get back.
class PageInsideBlock {
 public:
  explicit PageInsideBlock(std::size_t bytes) {
    constexpr int tries = 64;
    if (bytes == 0 || bytes > MEMORY_PAGE_BYTES) return;
    for (int i = 0; i != tries; ++i) {
      void* block = std::malloc(bytes);  // NOLINT(cppcoreguidelines-no-malloc)
      if (block == nullptr) return;
      if (memory_page_offset(block) + bytes <= MEMORY_PAGE_BYTES) {
        std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
        return;
      }
      held_.push_back(block);
    }
  }
  PageInsideBlock(const PageInsideBlock&) = delete;
  PageInsideBlock& operator=(const PageInsideBlock&) = delete;
  ~PageInsideBlock() {
    for (void* block : held_) std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
  }

 private:
  std::vector<void*> held_;
};

// Runs `body` once per iteration and reports items, bytes and allocations per iteration.
void run_pair_side(benchmark::State& state, const Pair& pair, const std::function<void()>& body,
                   Memory memory) {
  if (memory == Memory::Warm) {
    keep_freed_memory();
  } else {
    return_freed_memory();
  }
  const PageInsideBlock block(pair.result_block);
  const AllocationCount before = allocation_count();
  for (auto _ : state) body();
  const AllocationCount after = allocation_count();
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(pair.items * iterations));
  state.SetBytesProcessed(static_cast<std::int64_t>(pair.bytes * iterations));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(after.calls - before.calls),
                                                benchmark::Counter::kAvgIterations);
  state.counters["alloc_bytes"] =
      benchmark::Counter(static_cast<double>(after.bytes - before.bytes),
                         benchmark::Counter::kAvgIterations, benchmark::Counter::kIs1024);
  keep_freed_memory();
}

// A plain memcpy of a pair's record bytes between two buffers the process already holds.
void run_memcpy(benchmark::State& state, std::size_t bytes) {
  keep_freed_memory();
  std::vector<std::byte> source(bytes, std::byte{1});
  std::vector<std::byte> destination(bytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<double>(bytes) *
                                                    static_cast<double>(state.iterations())));
}

// Keeps the fastest repetition of every benchmark, in seconds per iteration, while the console
// reporter prints as usual.
using RatioReporter = norra_bench::BestReporter;

std::string si(double value, std::string_view unit) {
  constexpr std::pair<double, const char*> scales[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}};
  for (const auto& [scale, prefix] : scales) {
    if (value >= scale) return fmt::format("{:.2f} {}{}", value / scale, prefix, unit);
  }
  return fmt::format("{:.2f} {}", value, unit);
}

std::string duration(double seconds) {
  if (seconds >= 1e-3) return fmt::format("{:.2f} ms", seconds * 1e3);
  if (seconds >= 1e-6) return fmt::format("{:.2f} us", seconds * 1e6);
  return fmt::format("{:.1f} ns", seconds * 1e9);
}

// Fixtures, built once before anything is timed.
struct Fixtures {
  std::vector<PlanRecords> plan_records;
  // Storage the caller holds for each planning workload, room for the whole plan.
  std::vector<PagePlacedChunks> plan_storage;
  ExecutableGraph full_chip = full_chip_graph();
  ExecutableGraph large_window = large_window_graph();
  HostLayout full_chip_layout;
  HostLayout large_window_layout;
  std::vector<ProgramRequest> complete_requests;
  std::vector<ProgramRequest> split_requests;
  std::vector<TileToHostProgram> complete_references;
  std::vector<TileToHostProgram> split_references;
  // The layouts the caller keeps for laying out into, one per side of each pair.
  HostLayout layout_storage;
  HostLayout layout_floor_storage;
  // The program the caller keeps for assembling into.
  TileToHostProgram program_storage;
};

HostLayout layout_or_exit(const ExecutableGraph& graph, std::string_view name) {
  auto layout = norra_runtime::build_host_layout(graph);
  if (!layout) {
    fmt::print(stderr, "{}: build_host_layout failed: {}\n", name, layout.error().message());
    std::exit(EXIT_FAILURE);
  }
  return std::move(*layout);
}

std::vector<TileToHostProgram> programs_or_exit(const std::vector<ProgramRequest>& requests,
                                                std::string_view name) {
  std::vector<TileToHostProgram> programs;
  programs.reserve(requests.size());
  for (const ProgramRequest& request : requests) {
    auto program = run_program(request);
    if (!program) {
      fmt::print(stderr, "{}: assembly failed: {}\n", name, program.error().message());
      std::exit(EXIT_FAILURE);
    }
    programs.push_back(std::move(*program));
  }
  return programs;
}

double program_words(const std::vector<TileToHostProgram>& programs) {
  std::uint64_t words = 0;
  for (const TileToHostProgram& program : programs) {
    words += program.instructions.size() + program.packet_words.size();
  }
  return static_cast<double>(words);
}

double transfer_bytes(const std::vector<ProgramRequest>& requests) {
  std::uint64_t bytes = 0;
  for (const ProgramRequest& request : requests) bytes += request.transfer.bytes;
  return static_cast<double>(bytes);
}

std::vector<Pair> make_pairs(Fixtures& fixtures) {
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < std::size(PLAN_WORKLOADS); ++i) {
    const PlanWorkload& workload = PLAN_WORKLOADS[i];
    const PlanRecords& records = fixtures.plan_records[i];
    const double target = records.refused ? 0.0 : VECTOR_PLAN_TARGET;
    pairs.push_back({std::string(workload.name), "chunk",
                     static_cast<double>(records.chunks.size()),
                     static_cast<double>(workload.bytes),
                     static_cast<double>(records.chunks.size() * sizeof(records.chunks[0])), target,
                     [&workload] {
                       auto plan = run_plan(workload);
                       benchmark::DoNotOptimize(plan);
                     },
                     [&records] {
                       auto plan = plan_floor(records);
                       benchmark::DoNotOptimize(plan);
                     },
                     benchmark::kNanosecond,
                     records.refused ? 0 : records.reserved * sizeof(records.chunks[0])});
  }
  // The same plans into storage the caller holds, beside a copy into that storage.
  for (std::size_t i = 0; i < std::size(PLAN_WORKLOADS); ++i) {
    const PlanWorkload& workload = PLAN_WORKLOADS[i];
    const PlanRecords& records = fixtures.plan_records[i];
    const std::span<norra_exchange::HostTransferChunk> storage = fixtures.plan_storage[i].chunks();
    const std::string_view suffix = workload.name.substr(workload.name.find('/'));
    const double target = records.refused ? 0.0 : VECTOR_PLAN_TARGET;
    pairs.push_back(
        {fmt::format("{}_into{}", workload.name.substr(0, workload.name.find('/')), suffix),
         "chunk", static_cast<double>(records.chunks.size()), static_cast<double>(workload.bytes),
         static_cast<double>(records.chunks.size() * sizeof(records.chunks[0])), target,
         [&workload, storage] {
           auto count = run_plan_into(workload, storage);
           benchmark::DoNotOptimize(count);
           benchmark::ClobberMemory();
         },
         [&records, storage] {
           auto count = plan_into_floor(records, storage);
           benchmark::DoNotOptimize(count);
           benchmark::ClobberMemory();
         },
         benchmark::kNanosecond});
  }
  // A layout workload beside its floor, both given as what one iteration does.
  const auto layout_pair = [](std::string name, const ExecutableGraph& graph,
                              const HostLayout& reference, double target,
                              std::function<void()> library, std::function<void()> floor) {
    return Pair{std::move(name),
                "transfer",
                static_cast<double>(reference.inputs.size() + reference.outputs.size()),
                static_cast<double>(binding_bytes(graph)),
                static_cast<double>(layout_record_bytes(reference)),
                target,
                std::move(library),
                std::move(floor),
                benchmark::kMillisecond};
  };
  // The full chip's records fit the caches, so its floor copies them; the large window's 41 MB
  // do not, and a copy would read as many bytes as it writes, which the builder never reads: its
  // floor writes them only (layout_write_floor).
  enum class Floor : std::uint8_t { Copy, WriteOnly };
  const auto layout_pairs = [&](std::string_view name, const ExecutableGraph& graph,
                                const HostLayout& reference, double target, Floor floor) {
    pairs.push_back(layout_pair(
        fmt::format("build_host_layout/{}", name), graph, reference, target,
        [&graph] {
          auto layout = norra_runtime::build_host_layout(graph);
          benchmark::DoNotOptimize(layout);
        },
        [&reference, floor] {
          auto layout =
              floor == Floor::Copy ? layout_floor(reference) : layout_write_floor(reference);
          benchmark::DoNotOptimize(layout);
        }));
  };
  // The same layouts into a layout the caller keeps, beside a copy into the one it keeps (or the
  // records written there, for the large window).
  const auto layout_into_pairs = [&](std::string_view name, const ExecutableGraph& graph,
                                     const HostLayout& reference, double target, Floor floor) {
    HostLayout& kept = fixtures.layout_storage;
    HostLayout& kept_floor = fixtures.layout_floor_storage;
    pairs.push_back(layout_pair(
        fmt::format("build_host_layout_into/{}", name), graph, reference, target,
        [&graph, &kept] {
          auto done = norra_runtime::build_host_layout_into(kept, graph);
          benchmark::DoNotOptimize(done);
          benchmark::DoNotOptimize(kept.inputs.data());
        },
        [&reference, &kept_floor, floor] {
          if (floor == Floor::Copy) {
            layout_into_floor(kept_floor, reference);
          } else {
            layout_into_write_floor(kept_floor, reference);
          }
          benchmark::DoNotOptimize(kept_floor.inputs.data());
        }));
  };
  layout_pairs("full_chip", fixtures.full_chip, fixtures.full_chip_layout, FULL_CHIP_LAYOUT_TARGET,
               Floor::Copy);
  layout_pairs("large_window", fixtures.large_window, fixtures.large_window_layout,
               LARGE_WINDOW_LAYOUT_TARGET, Floor::WriteOnly);
  layout_into_pairs("full_chip", fixtures.full_chip, fixtures.full_chip_layout,
                    FULL_CHIP_LAYOUT_TARGET, Floor::Copy);
  layout_into_pairs("large_window", fixtures.large_window, fixtures.large_window_layout,
                    LARGE_WINDOW_LAYOUT_TARGET, Floor::WriteOnly);
  const auto assembly_pair = [](std::string name, const std::vector<ProgramRequest>& requests,
                                const std::vector<TileToHostProgram>& references) {
    return Pair{std::move(name),
                "word",
                program_words(references),
                transfer_bytes(requests),
                static_cast<double>(program_record_bytes(references)),
                ASSEMBLY_TARGET,
                [&requests] {
                  for (const ProgramRequest& request : requests) {
                    auto program = run_program(request);
                    benchmark::DoNotOptimize(program);
                  }
                },
                [&references] {
                  for (const TileToHostProgram& reference : references) {
                    auto program = program_floor(reference);
                    benchmark::DoNotOptimize(program);
                  }
                },
                benchmark::kMicrosecond};
  };
  pairs.push_back(assembly_pair("assemble_host_program/full_chip_complete",
                                fixtures.complete_requests, fixtures.complete_references));
  pairs.push_back(assembly_pair("assemble_host_program/full_chip_outputs_split",
                                fixtures.split_requests, fixtures.split_references));
  // The same programs into one program the caller keeps: past the first pass nothing is
  // allocated, on either side.
  const auto assembly_into_pair = [&fixtures](std::string name,
                                              const std::vector<ProgramRequest>& requests,
                                              const std::vector<TileToHostProgram>& references) {
    TileToHostProgram& program = fixtures.program_storage;
    return Pair{std::move(name),
                "word",
                program_words(references),
                transfer_bytes(requests),
                static_cast<double>(program_record_bytes(references)),
                ASSEMBLY_TARGET,
                [&requests, &program] {
                  for (const ProgramRequest& request : requests) {
                    auto done = run_program_into(program, request);
                    benchmark::DoNotOptimize(done);
                    benchmark::DoNotOptimize(program.packet_words.data());
                  }
                },
                [&references, &program] {
                  for (const TileToHostProgram& reference : references) {
                    program_into_floor(program, reference);
                    benchmark::DoNotOptimize(program.packet_words.data());
                  }
                },
                benchmark::kMicrosecond};
  };
  pairs.push_back(assembly_into_pair("assemble_host_program_into/full_chip_complete",
                                     fixtures.complete_requests, fixtures.complete_references));
  pairs.push_back(assembly_into_pair("assemble_host_program_into/full_chip_outputs_split",
                                     fixtures.split_requests, fixtures.split_references));
  return pairs;
}

double best_of(const RatioReporter& reporter, const Pair& pair, std::string_view side,
               std::string_view memory = {}) {
  return reporter.best(pair.name + std::string(side) + std::string(memory));
}

void print_summary(const std::vector<Pair>& pairs, const RatioReporter& reporter) {
  fmt::print("\n{:<46} {:>10} {:>10} {:>7} {:>6} {:<16} {:>10} {:>10} {:>7} {:>11} {:>11}\n",
             "workload", "library", "floor", "warm", "target", "", "library", "floor", "cold (pf)",
             "floor B/s", "memcpy B/s");
  for (const Pair& pair : pairs) {
    const double library = best_of(reporter, pair, LIBRARY_SUFFIX, WARM_SUFFIX);
    const double floor = best_of(reporter, pair, FLOOR_SUFFIX, WARM_SUFFIX);
    const double cold_library = best_of(reporter, pair, LIBRARY_SUFFIX, COLD_SUFFIX);
    const double cold_floor = best_of(reporter, pair, FLOOR_SUFFIX, COLD_SUFFIX);
    const double copy = best_of(reporter, pair, MEMCPY_SUFFIX);
    if (library != library || floor != floor) continue;  // filtered out
    if (pair.target == 0) {
      fmt::print("{:<46} {:>10} {:>10} {:>7} {:>6} {:<16} {:>10}\n", pair.name, duration(library),
                 "-", "-", "-", "refused: no floor", duration(cold_library));
      continue;
    }
    const double ratio = library / floor;
    const std::string verdict =
        ratio <= pair.target ? "met"
                             : fmt::format("missed by {:.0f}%", (ratio / pair.target - 1) * 100);
    fmt::print(
        "{:<46} {:>10} {:>10} {:>6.2f}x {:>5.1f}x {:<16} {:>10} {:>10} {:>6.2f}x {:>11} {:>11}\n",
        pair.name, duration(library), duration(floor), ratio, pair.target, verdict,
        duration(cold_library), duration(cold_floor), cold_library / cold_floor,
        si(pair.record_bytes / floor, "B/s"), si(pair.record_bytes / copy, "B/s"));
  }
  fmt::print(
      "(warm: freed memory stays with the process; cold (pf): large blocks return to the kernel "
      "on every free, so both sides pay page faults, which the cold ratio mostly measures; B/s: "
      "bytes of the result records per second; the large window's floor writes its records and "
      "reads nothing)\n");
}

// Heap bytes build_host_layout requests for `graph`, against the bytes of the vectors it returns.
void print_memory(std::string_view name, const ExecutableGraph& graph) {
  const AllocationCount before = allocation_count();
  auto layout = norra_runtime::build_host_layout(graph);
  const AllocationCount after = allocation_count();
  if (!layout) return;
  const std::uint64_t allocated = after.bytes - before.bytes;
  const std::uint64_t returned = layout_vector_bytes(*layout);
  const double ratio = static_cast<double>(allocated) / static_cast<double>(returned);
  fmt::print(
      "{:<48} {:>12} allocated in {:>6} calls, {:>12} returned: {:.3f}x (target {:.1f}x) {}\n",
      fmt::format("memory/build_host_layout/{}", name), allocated, after.calls - before.calls,
      returned, ratio, MEMORY_TARGET, ratio <= MEMORY_TARGET ? "met" : "missed");
}

// The time to read a graph's region slices once, beside the warm floor of its layout: the floor
// copies finished records and reads no graph, while a layout reads it in each of its two walks.
void print_graph_read(std::string_view name, const ExecutableGraph& graph,
                      const std::vector<Pair>& pairs, const RatioReporter& reporter) {
  const auto pair =
      std::ranges::find(pairs, fmt::format("build_host_layout/{}", name), &Pair::name);
  if (pair == pairs.end()) return;
  const double floor = best_of(reporter, *pair, FLOOR_SUFFIX, WARM_SUFFIX);
  if (floor != floor) return;  // filtered out
  constexpr int REPETITIONS = 5;
  constexpr double MIN_SECONDS = 0.1;
  const double seconds = best_seconds(
      REPETITIONS, MIN_SECONDS, [&graph] { benchmark::DoNotOptimize(read_region_slices(graph)); });
  fmt::print("{:<48} {:>10} to read every region slice once: {:.2f}x of the warm floor\n",
             fmt::format("read/build_host_layout/{}", name), duration(seconds), seconds / floor);
}

// Google Benchmark's defaults run far longer than these ratios need; keep a full run short
// unless the command line says otherwise.
std::vector<char*> with_default_flags(int argc, char** argv, std::vector<std::string>& storage) {
  const auto given = [&](std::string_view flag) {
    return std::any_of(argv + 1, argv + argc,
                       [&](const char* arg) { return std::string_view(arg).starts_with(flag); });
  };
  storage.clear();
  if (!given("--benchmark_min_time")) storage.emplace_back("--benchmark_min_time=0.2");
  if (!given("--benchmark_repetitions")) storage.emplace_back("--benchmark_repetitions=5");
  std::vector<char*> args(argv, argv + argc);
  for (std::string& flag : storage) args.push_back(flag.data());
  return args;
}

}  // namespace
}  // namespace norra_bench

int main(int argc, char** argv) {
  using namespace norra_bench;
  keep_freed_memory();
  std::vector<std::string> storage;
  std::vector<char*> args = with_default_flags(argc, argv, storage);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return EXIT_FAILURE;

  Fixtures fixtures;
  for (const PlanWorkload& workload : PLAN_WORKLOADS) {
    fixtures.plan_records.push_back(plan_records(workload));
    fixtures.plan_storage.push_back(plan_storage(fixtures.plan_records.back()));
  }
  fixtures.full_chip_layout = layout_or_exit(fixtures.full_chip, "full chip");
  fixtures.large_window_layout = layout_or_exit(fixtures.large_window, "large window");
  const auto placement =
      norra_runtime::place_host_programs(fixtures.full_chip, fixtures.full_chip_layout);
  if (!placement) {
    fmt::print(stderr, "full chip: place_host_programs failed: {}\n", placement.error().message());
    return EXIT_FAILURE;
  }
  fixtures.complete_requests = complete_programs(fixtures.full_chip_layout, *placement);
  fixtures.split_requests = split_programs(fixtures.full_chip_layout, *placement);
  fixtures.complete_references = programs_or_exit(fixtures.complete_requests, "complete");
  fixtures.split_references = programs_or_exit(fixtures.split_requests, "split");

  const std::vector<Pair> pairs = make_pairs(fixtures);
  for (const Pair& pair : pairs) {
    const auto add = [&pair](const std::string& name, auto run) {
      benchmark::RegisterBenchmark(name.c_str(), run)->Unit(pair.unit);
    };
    for (const auto& [memory, memory_suffix] :
         {std::pair{Memory::Warm, WARM_SUFFIX}, std::pair{Memory::Cold, COLD_SUFFIX}}) {
      for (const auto& [suffix, body] :
           {std::pair{LIBRARY_SUFFIX, &pair.library}, std::pair{FLOOR_SUFFIX, &pair.floor}}) {
        add(pair.name + std::string(suffix) + std::string(memory_suffix),
            [&pair, body = body, memory = memory](benchmark::State& state) {
              run_pair_side(state, pair, *body, memory);
            });
      }
      if (memory == Memory::Warm && pair.target != 0) {  // a refused plan has no records
        add(pair.name + std::string(MEMCPY_SUFFIX), [&pair](benchmark::State& state) {
          run_memcpy(state, static_cast<std::size_t>(pair.record_bytes));
        });
      }
    }
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  print_summary(pairs, reporter);
  fmt::print("\n");
  print_memory("full_chip", fixtures.full_chip);
  print_memory("large_window", fixtures.large_window);
  print_graph_read("full_chip", fixtures.full_chip, pairs, reporter);
  print_graph_read("large_window", fixtures.large_window, pairs, reporter);
  return EXIT_SUCCESS;
}
