// Runs one planning workload, or its floor, a given number of times: the program that
// bench/callgrind.sh counts instructions of. Two runs that differ only in the repeat count
// differ by exactly the instructions of the extra plans, start-up and teardown cancelling out.
// The two layout workloads run here too, for a profile by function of build_host_layout alone,
// and build_host_layout/short_packets: a layout whose input slices are cut into 32-byte packets.
//
//   norra_plan_repeat plan_host_to_tile/16KiB_page_aligned 1000 [floor]
//   norra_plan_repeat build_host_layout/full_chip 100
//   norra_plan_repeat assemble_host_program/full_chip_complete 10 [floor]
#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norra/runtime/executable_graph.hpp"

#include "bench/workloads.hpp"

namespace {

// One input binding a tile, each a page from host offset 64 on: 4 bytes, then 4028 bytes from 4 mod
// 32 (125 packets, most of 32 bytes: more than the layout's records keep for a slice's shape, so
// each is cut afresh), then 64 bytes to the page's end.
norra_runtime::ExecutableGraph short_packets_graph() {
  constexpr std::uint32_t tiles = 1472;
  std::vector<norra_package::Binding> inputs;
  inputs.reserve(tiles);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    inputs.push_back(
        {"short" + std::to_string(tile),
         "u8",
         {4096},
         {{tile, 0x50000, 0, 4}, {tile, 0x51000, 4, 4028}, {tile, 0x52000, 4032, 64}}});
  }
  return norra_runtime::ExecutableGraph{{{}, {}, {}, tiles, {}}, {}, {}, std::move(inputs), {}};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norra_bench;
  using norra_exchange::TileToHostProgram;
  if (argc < 3) {
    std::fputs("usage: norra_plan_repeat WORKLOAD REPEATS [floor]\n", stderr);
    return EXIT_FAILURE;
  }
  const std::string_view name = argv[1];
  const long repeats = std::strtol(argv[2], nullptr, 10);
  const bool floor = argc > 3 && std::string_view(argv[3]) == "floor";
  const auto repeat_layout = [&](const norra_runtime::ExecutableGraph& graph) {
    std::size_t transfers = 0;
    for (long i = 0; i < repeats; ++i) {
      const auto layout = norra_runtime::build_host_layout(graph);
      transfers += layout ? layout->inputs.size() + layout->outputs.size() : 0;
    }
    fmt::print("{}\n", transfers);
    return EXIT_SUCCESS;
  };
  // The assembly workloads: every program of the full-chip layout, repeated; their floor copies
  // programs assembled once beforehand.
  const auto repeat_programs = [&](const auto& make_requests) {
    const norra_runtime::ExecutableGraph graph = full_chip_graph();
    const auto layout = norra_runtime::build_host_layout(graph);
    if (!layout) return EXIT_FAILURE;
    const auto placement = norra_runtime::place_host_programs(graph, *layout);
    if (!placement) return EXIT_FAILURE;
    const std::vector<ProgramRequest> requests = make_requests(*layout, *placement);
    std::vector<TileToHostProgram> references;
    if (floor) {
      references.reserve(requests.size());
      for (const ProgramRequest& request : requests) {
        auto program = run_program(request);
        if (!program) return EXIT_FAILURE;
        references.push_back(std::move(*program));
      }
    }
    std::size_t words = 0;
    for (long i = 0; i < repeats; ++i) {
      if (floor) {
        for (const TileToHostProgram& reference : references) {
          const TileToHostProgram program = program_floor(reference);
          words += program.instructions.size() + program.packet_words.size();
        }
        continue;
      }
      for (const ProgramRequest& request : requests) {
        const auto program = run_program(request);
        words += program ? program->instructions.size() + program->packet_words.size() : 0;
      }
    }
    // The programs of one repeat follow, for the script's per-program figure.
    fmt::print("{} {}\n", words, requests.size());
    return EXIT_SUCCESS;
  };
  if (name == "assemble_host_program/full_chip_complete") {
    return repeat_programs(complete_programs);
  }
  if (name == "assemble_host_program/full_chip_outputs_split") {
    return repeat_programs(split_programs);
  }
  // The same into one layout the caller keeps.
  const auto repeat_layout_into = [&](const norra_runtime::ExecutableGraph& graph) {
    norra_runtime::HostLayout layout;
    std::size_t transfers = 0;
    for (long i = 0; i < repeats; ++i) {
      const auto built = norra_runtime::build_host_layout_into(layout, graph);
      transfers += built ? layout.inputs.size() + layout.outputs.size() : 0;
    }
    fmt::print("{}\n", transfers);
    return EXIT_SUCCESS;
  };
  if (name == "build_host_layout/full_chip") return repeat_layout(full_chip_graph());
  if (name == "build_host_layout/large_window") return repeat_layout(large_window_graph());
  if (name == "build_host_layout/short_packets") return repeat_layout(short_packets_graph());
  if (name == "build_host_layout_into/full_chip") return repeat_layout_into(full_chip_graph());
  if (name == "build_host_layout_into/large_window") {
    return repeat_layout_into(large_window_graph());
  }
  for (const PlanWorkload& workload : PLAN_WORKLOADS) {
    // "plan_host_to_tile_into/..." is the same plan into storage the caller holds.
    const std::string_view direction = workload.name.substr(0, workload.name.find('/'));
    const std::string_view rest = workload.name.substr(direction.size());
    const bool into = name.size() == workload.name.size() + 5 && name.starts_with(direction) &&
                      name.substr(direction.size(), 5) == "_into" &&
                      name.substr(direction.size() + 5) == rest;
    if (workload.name != name && !into) continue;
    const PlanRecords records = plan_records(workload);
    PagePlacedChunks placed_storage = plan_storage(records);
    const std::span<norra_exchange::HostTransferChunk> storage = placed_storage.chunks();
    std::size_t chunks = 0;
    for (long i = 0; i < repeats; ++i) {
      if (into) {
        const auto count =
            floor ? plan_into_floor(records, storage) : run_plan_into(workload, storage);
        chunks += count ? *count : 0;
        continue;
      }
      const Plan plan = floor ? plan_floor(records) : run_plan(workload);
      chunks += plan ? plan->size() : 0;
    }
    // The chunks of one plan, for the script's per-chunk figure; printing the sum keeps the
    // plans from being optimised away.
    fmt::print("{} {}\n", records.chunks.size(), chunks);
    return EXIT_SUCCESS;
  }
  fmt::print(stderr, "norra_plan_repeat: no workload {}\n", name);
  return EXIT_FAILURE;
}
