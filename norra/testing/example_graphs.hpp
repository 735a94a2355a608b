// Graphs that several tests, the fuzzers' seeds and the tool share, written once.
//
// example_graph() is also the tool's built-in example: `norra-host layout` lays it out when it is
// given no file, so a new user sees several bindings, a binding that crosses a host page, packets
// cut at the page boundary and both directions at once.
#pragma once

#include <utility>

#include "norra/compiler/schedule.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_testing {

// Host inputs x and y, host output z and a schedule of one phase on 8 tiles. x: 6000 bytes on
// tile 3, which runs from page 0 into page 1 and covers the default packet address; y: two
// 96-byte halves on tiles 5 and 6 whose host offsets are not multiples of 64, so planning takes
// 32-byte steps; z: one output of 2048 bytes on tile 7.
[[nodiscard]] inline norra_package::Binding example_x() {
  return {"x", "f32", {1500}, {{3, 0x50000, 0, 6000}}};
}
[[nodiscard]] inline norra_package::Binding example_y() {
  return {"y", "f32", {2, 24}, {{5, 0x50100, 0, 96}, {6, 0x50100, 96, 96}}};
}
[[nodiscard]] inline norra_package::Binding example_z() {
  return {"z", "f32", {512}, {{7, 0x52000, 0, 2048}}};
}

[[nodiscard]] inline norra_runtime::ExecutableGraph example_graph() {
  norra_compiler::Schedule schedule{};
  schedule.tile_count = 8;
  schedule.phases.push_back({norra_compiler::Phase::Exchange{}});
  return {std::move(schedule), {}, {}, {example_x(), example_y()}, {example_z()}};
}

// The self-check's binding: 4096 bytes on tile 0 that need several packets each way, start 64
// bytes into the first host page (so the planner has to cut packets at the page boundary) and
// whose tile range ends exactly at the end of the tile exchange window.
[[nodiscard]] inline norra_package::Binding selfcheck_binding() {
  return {"payload", "u8", {4096}, {{0, 0x53000, 0, 4096}}};
}

// The self-check's graph: selfcheck_binding() as the only host input and the only host output,
// and a schedule of no phase on 1472 tiles.
[[nodiscard]] inline norra_runtime::ExecutableGraph selfcheck_graph() {
  norra_compiler::Schedule schedule{};
  schedule.tile_count = 1472;
  return {std::move(schedule), {}, {}, {selfcheck_binding()}, {selfcheck_binding()}};
}

}  // namespace norra_testing
