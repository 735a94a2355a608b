// Generated graphs whose region slices never share bytes: on each side, every tile's slices lie
// one after another (with gaps), and every binding's slices one after another in its file (with
// gaps). Such a graph lays out and verifies clean, so a test or a fuzzer can corrupt its layout and
// demand a finding.
//
// The draws come from `pick(low, high)`, a number in [low, high]: a seeded engine in the tests
// (SeededPick), the fuzz input in the fuzzers. The shape says how large and where.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "norra/compiler/schedule.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_testing {

// The region slices of one side, in units of `unit` bytes.
struct CleanSideShape {
  std::uint32_t unit;             // sizes, gaps and file gaps are multiples of it
  std::uint32_t max_units;        // a slice has 1 to max_units units
  std::uint32_t first_address;    // where each tile's first slice may start
  std::uint32_t max_first_shift;  // ... or up to this many units later
  std::uint32_t max_gap;          // units between two slices of a tile
  std::uint32_t max_file_gap;     // units between two slices of a binding in its file
  std::uint32_t address_end;      // a slice that would end past it is left out (0: no end)
  // A binding's last slice may be up to this many bytes (fewer than a unit) longer, in steps of
  // tail_step bytes, so that it ends off the unit grid (0: never). The tile's next slice still
  // starts on the grid.
  std::uint32_t max_tail = 0;
  std::uint32_t tail_step = 0;
};

// The tests' draws: uniform numbers in [low, high] from a seeded engine, the same on every run.
class SeededPick {
 public:
  explicit SeededPick(std::uint64_t seed) : engine_(seed) {}

  std::uint32_t operator()(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(engine_);
  }

  // The engine itself, for what a test draws besides numbers (a shuffle, a seed, bytes).
  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

struct CleanGraphShape {
  std::span<const std::uint32_t> tiles;      // each slice's tile is one of these
  std::uint32_t min_bindings, max_bindings;  // per side
  std::uint32_t min_slices, max_slices;      // per binding, before any is left out
  CleanSideShape input, output;
};

template <typename Pick>
[[nodiscard]] norra_runtime::ExecutableGraph clean_graph(Pick&& pick,
                                                         const CleanGraphShape& shape) {
  norra_runtime::ExecutableGraph graph{};
  if (pick(0, 1) == 1) {
    graph.schedule.phases.push_back(norra_compiler::Phase{norra_compiler::Phase::Exchange{}});
  }
  for (const bool input : {true, false}) {
    const CleanSideShape& side = input ? shape.input : shape.output;
    std::map<std::uint32_t, std::uint32_t> cursor;  // next free tile address, per tile
    const std::uint32_t bindings = pick(shape.min_bindings, shape.max_bindings);
    for (std::uint32_t b = 0; b < bindings; ++b) {
      norra_package::Binding made{(input ? "in" : "out") + std::to_string(b), "u8", {}, {}};
      std::uint64_t file_offset = 0;
      const std::uint32_t slices = pick(shape.min_slices, shape.max_slices);
      for (std::uint32_t s = 0; s < slices; ++s) {
        const std::uint32_t tile =
            shape.tiles[pick(0, static_cast<std::uint32_t>(shape.tiles.size() - 1))];
        file_offset += std::uint64_t{side.unit} * pick(0, side.max_file_gap);
        const std::uint32_t units = pick(1, side.max_units);
        const std::uint32_t tail = side.max_tail != 0 && s + 1 == slices
                                       ? side.tail_step * pick(0, side.max_tail / side.tail_step)
                                       : 0;
        const std::uint32_t size = side.unit * units + tail;
        std::uint32_t& next =
            cursor.try_emplace(tile, side.first_address + side.unit * pick(0, side.max_first_shift))
                .first->second;
        if (side.address_end != 0 && std::uint64_t{next} + size > side.address_end) continue;
        made.slices.push_back({tile, next, file_offset, size});
        // Past a tail, on to the next unit: the tile's next slice starts on the grid.
        next += side.unit * (units + (tail != 0 ? 1 : 0) + pick(0, side.max_gap));
        file_offset += size;
      }
      (input ? graph.host_inputs : graph.host_outputs).push_back(std::move(made));
    }
  }
  return graph;
}

}  // namespace norra_testing
