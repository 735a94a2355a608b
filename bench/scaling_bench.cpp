// How the cost of the host exchange grows with its size: planning, laying out and assembling
// from 1 to 1,000,000 transfers, and the tool's `layout --json` path end to end (reading the
// graph's JSON, placing and laying it out, writing the layout document with its details to
// /dev/null), each timed as the best of a few repetitions in warm memory.
// Time per transfer should stay flat; a step up would show work that grows faster than the
// transfers do. Prints CSV on stdout (scripts/bench.sh draws it):
//
//   workload,transfers,seconds,ns_per_transfer
//   plan_tile_to_host,1000,2.1e-06,2.1
//
//   build/release/bench/norra_scaling --write-graph N FILE  # only writes the tool's graph of N
//                                                           # region slices, for timing norra-host
#include <fmt/core.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/timing.hpp"
#include "bench/warm_memory.hpp"
#include "bench/workloads.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/io/json.hpp"

namespace norra_bench {
namespace {

using norra_package::Binding;
using norra_runtime::ExecutableGraph;

constexpr std::uint64_t SIZES[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000};
constexpr int REPETITIONS = 5;
constexpr double MIN_REPETITION_SECONDS = 0.02;  // long enough for the clock to resolve it
constexpr std::uint32_t SLICE_BYTES = 256;  // 1,000,000 of them stay below 512 MiB of host offsets
constexpr std::uint32_t SLICES_PER_BINDING = 16;  // a binding is one host page of bytes

// Seconds per call of `body`, with this program's repetitions.
template <typename Body>
double best_seconds(Body&& body) {
  return norra_bench::best_seconds(REPETITIONS, MIN_REPETITION_SECONDS, std::forward<Body>(body));
}

// `slices` region slices of 256 bytes at the start of the tile exchange window, on the tiles in
// turn, sixteen to a binding: one or two ToTile transfers each, as the slice meets a page boundary.
ExecutableGraph input_graph(std::uint64_t slices) {
  ExecutableGraph graph{{{}, {}, {}, FULL_CHIP_TILES, {}}, {}, {}, {}, {}};
  for (std::uint64_t first = 0; first < slices; first += SLICES_PER_BINDING) {
    const std::uint64_t count = std::min<std::uint64_t>(SLICES_PER_BINDING, slices - first);
    Binding binding{"input" + std::to_string(first / SLICES_PER_BINDING),
                    "u8",
                    {static_cast<std::uint32_t>(count * SLICE_BYTES)},
                    {}};
    for (std::uint64_t k = 0; k < count; ++k) {
      binding.slices.push_back({static_cast<std::uint32_t>((first + k) % FULL_CHIP_TILES),
                                norra_exchange::TILE_EXCHANGE_WINDOW_BASE, k * SLICE_BYTES,
                                SLICE_BYTES});
    }
    graph.host_inputs.push_back(std::move(binding));
  }
  return graph;
}

void print_row(const char* workload, std::uint64_t transfers, double seconds) {
  fmt::print("{},{},{:.6g},{:.4g}\n", workload, transfers, seconds,
             seconds * 1e9 / static_cast<double>(transfers));
}

}  // namespace
}  // namespace norra_bench

int main(int argc, char** argv) {
  using namespace norra_bench;
  keep_freed_memory();
  if (argc == 4 && std::string_view(argv[1]) == "--write-graph") {
    std::ofstream out(argv[3], std::ios::binary);
    if (!norra_io::write_json(out, input_graph(std::stoull(argv[2])), 0) || !out.flush()) {
      fmt::print(stderr, "cannot write {}\n", argv[3]);
      return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
  }
  if (argc != 1) {
    fmt::print(stderr, "usage: {} [--write-graph N FILE]\n", argv[0]);
    return EXIT_FAILURE;
  }
  fmt::print("workload,transfers,seconds,ns_per_transfer\n");
  for (const std::uint64_t n : SIZES) {
    // One tile-to-host plan of n packets of the largest size.
    const auto bytes =
        static_cast<std::uint32_t>(n * norra_exchange::TILE_TO_HOST_MAX_PACKET_BYTES);
    const double plan = best_seconds([&] {
      auto chunks = norra_exchange::plan_tile_to_host(5, 0, 0, bytes);
      if (!chunks || chunks->size() != n) std::exit(EXIT_FAILURE);
    });
    print_row("plan_tile_to_host", n, plan);

    const ExecutableGraph graph = input_graph(n);
    auto reference = norra_runtime::build_host_layout(graph);
    if (!reference) {
      fmt::print(stderr, "scaling: build_host_layout failed: {}\n", reference.error().message());
      return EXIT_FAILURE;
    }
    const double layout = best_seconds([&] {
      auto built = norra_runtime::build_host_layout(graph);
      if (!built) std::exit(EXIT_FAILURE);
    });
    print_row("build_host_layout", reference->inputs.size(), layout);

    const auto placement = norra_runtime::place_host_programs(graph, *reference);
    if (!placement) {
      fmt::print(stderr, "scaling: place_host_programs failed: {}\n", placement.error().message());
      return EXIT_FAILURE;
    }
    const std::vector<ProgramRequest> requests = complete_programs(*reference, *placement);
    const double assembly = best_seconds([&] {
      for (const ProgramRequest& request : requests) {
        auto program = run_program(request);
        if (!program) {
          fmt::print(stderr, "scaling: assembly failed: {}\n", program.error().message());
          std::exit(EXIT_FAILURE);
        }
      }
    });
    print_row("assemble_host_program", requests.size(), assembly);

    // What `norra-host layout --json GRAPH >/dev/null` does once the file is read.
    const std::string text = norra_io::to_json_text(graph);
    std::ofstream null_out("/dev/null", std::ios::binary);
    const double tool = best_seconds([&] {
      const auto read = norra_io::parse_graph(text, "graph.json");
      if (!read) std::exit(EXIT_FAILURE);
      const auto placement = norra_runtime::place_host_bindings(*read);
      const auto built = norra_runtime::build_host_layout(*read);
      const auto origins = norra_runtime::TransferOriginWalk::of(*read);
      if (!placement || !built || !origins) std::exit(EXIT_FAILURE);
      const norra_io::LayoutDetails details{*read, *placement, *origins};
      if (!norra_io::write_layout_document(null_out, *built, nullptr, 2, &details)) {
        std::exit(EXIT_FAILURE);
      }
      null_out.flush();
    });
    print_row("norra_host_layout_json", reference->inputs.size() + reference->outputs.size(), tool);
  }
  return EXIT_SUCCESS;
}
