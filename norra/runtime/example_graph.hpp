// A small graph that shows what a host layout holds: several bindings, a binding that crosses a
// host page, packets cut at the page boundary and both directions at once. `norra-host` lays it
// out when it is given no graph file, and the tests share it.
#pragma once

#include <utility>

#include "norra/compiler/schedule.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_runtime {

// Host inputs x and y, host output z and a schedule of one phase on 8 tiles. x: 6000 bytes on
// tile 3, which runs from page 0 into page 1 and covers the default packet address; y: two
// 96-byte halves on tiles 5 and 6 whose host offsets are not multiples of 64, so planning takes
// 32-byte steps; z: one output of 2048 bytes on tile 7.
[[nodiscard]] inline ExecutableGraph example_graph() {
  norra_compiler::Schedule schedule{};
  schedule.tile_count = 8;
  schedule.phases.push_back({norra_compiler::Phase::Exchange{}});
  return {std::move(schedule),
          {},
          {},
          {{"x", "f32", {1500}, {{3, 0x50000, 0, 6000}}},
           {"y", "f32", {2, 24}, {{5, 0x50100, 0, 96}, {6, 0x50100, 96, 96}}}},
          {{"z", "f32", {512}, {{7, 0x52000, 0, 2048}}}}};
}

}  // namespace norra_runtime
