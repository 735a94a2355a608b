// Graphs that several tests and the fuzzers' seeds share, written once. example_graph() is the
// runtime's example (norra/runtime/example_graph.hpp), which the tool also lays out.
#pragma once

#include <utility>

#include "norra/compiler/schedule.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/example_graph.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_testing {

// The bindings of norra_runtime::example_graph(), one by one: x and y are its host inputs, z its
// host output.
[[nodiscard]] inline norra_package::Binding example_x() {
  return norra_runtime::example_graph().host_inputs.at(0);
}
[[nodiscard]] inline norra_package::Binding example_y() {
  return norra_runtime::example_graph().host_inputs.at(1);
}
[[nodiscard]] inline norra_package::Binding example_z() {
  return norra_runtime::example_graph().host_outputs.at(0);
}

using norra_runtime::example_graph;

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
