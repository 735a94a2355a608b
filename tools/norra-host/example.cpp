#include "tools/norra-host/example.hpp"

namespace norra_host {

norra_runtime::ExecutableGraph example_graph() {
  using norra_package::Binding;
  // x: 6000 bytes on tile 3, which runs from page 0 into page 1; y: two 96-byte halves on tiles 5
  // and 6 whose host offsets are not multiples of 64, so planning takes 32-byte steps; z: one
  // output of 2048 bytes on tile 7.
  const Binding x{"x", "f32", {1500}, {{3, 0x50000, 0, 6000}}};
  const Binding y{"y", "f32", {2, 24}, {{5, 0x50100, 0, 96}, {6, 0x50100, 96, 96}}};
  const Binding z{"z", "f32", {512}, {{7, 0x52000, 0, 2048}}};

  norra_compiler::Schedule schedule{};
  schedule.tile_count = 8;
  schedule.phases.push_back({norra_compiler::Phase::Exchange{}});
  return {schedule, {}, {}, {x, y}, {z}};
}

}  // namespace norra_host
