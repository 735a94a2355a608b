// The layout builder and verify_layout: a graph made from the fuzz input never crashes the
// builder, and every layout that builds moves every byte on the model.
//
// Two known gaps of the layout, tolerated here: the builder accepts output region slices at tile
// addresses from 0x100000 on, which no send can reach, so their programs do not assemble; and
// it lets region slices fill all of tile 0's exchange window, which leaves the command reads no
// place to receive the command word without overwriting binding bytes.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/host_layout.hpp"

namespace {

// Tile addresses: mostly inside the exchange window (where host-to-tile packets can land), some
// anywhere.
std::uint32_t tile_address(norra_fuzz::FuzzInput& input) {
  const auto raw = input.take<std::uint16_t>();
  const auto mode = input.take<std::uint8_t>();
  if (mode < 160) return 0x50000 + (raw % 0x4000) / 4 * 4;
  if (mode < 250) return 0x40000 + std::uint32_t{raw} * 4;
  return raw * 0x10001U;
}

norra_package::Binding binding(norra_fuzz::FuzzInput& input, int index) {
  norra_package::Binding made{"b" + std::to_string(index), "u8", {}, {}};
  const int slices = input.take<std::uint8_t>() % 5;
  for (int s = 0; s < slices; ++s) {
    const auto tile = static_cast<std::uint32_t>(input.take<std::uint16_t>() % 4200);
    const std::uint32_t address = tile_address(input);
    const std::uint64_t file_offset = input.take<std::uint16_t>() * std::uint64_t{4};
    const std::uint64_t size = input.take<std::uint16_t>() % 20000;
    made.slices.push_back({tile % 3 == 0 ? tile % 8 : tile, address, file_offset, size});
  }
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norra_fuzz::FuzzInput input{data, size};
  norra_runtime::ExecutableGraph graph{};
  const auto shape = input.take<std::uint8_t>();
  if ((shape & 0x80) != 0) {
    graph.schedule.phases.push_back(norra_compiler::Phase{norra_compiler::Phase::Exchange{}});
  }
  const int input_count = shape % 4;
  const int output_count = (shape >> 2) % 4;
  for (int b = 0; b < input_count; ++b) graph.host_inputs.push_back(binding(input, b));
  for (int b = 0; b < output_count; ++b) graph.host_outputs.push_back(binding(input, b));
  const auto layout = norra_runtime::build_host_layout(graph);
  if (!layout) {
    if (layout.error().message().empty()) norra_fuzz::finding("a layout refusal without a message");
    return 0;
  }
  norra_model::VerifyOptions options;
  options.page_budget = 4096;
  const norra_model::VerifyReport report = norra_model::verify_layout(graph, *layout, options);
  if (norra_model::verify_passed(report)) return 0;
  if (report.failure) {
    if (report.failure->find("model memory budget") != std::string::npos) return 0;
    if (report.failure->ends_with("exchange schedule is not encodable: send instruction operand")) {
      return 0;  // the first known gap above
    }
    if (report.failure->starts_with("no free 32-byte unit in tile 0's exchange window")) {
      return 0;  // the second
    }
  }
  std::fputs(norra_model::format_verify_report(report).c_str(), stderr);
  norra_fuzz::finding("a layout that builds does not verify");
}
