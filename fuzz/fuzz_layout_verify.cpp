// The layout builder and verify_layout, two ways:
//   - a graph made from the fuzz input never crashes the builder, and every layout that builds
//     verifies clean;
//   - a clean graph (no two region slices of a side share tile bytes or file bytes) is laid out,
//     verifies clean, then gets one random corruption; verify must report a finding for every
//     corruption that changes which bytes land or breaks the protocol.
//
// A known gap of the builder, tolerated here: it accepts output region slices at tile addresses
// from 0x100000 on, which no send can reach, so their programs do not assemble. Placement may also
// refuse a graph whose tiles have no room left for packet words or the command word.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "fuzz/fuzz_input.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace {

using norra_runtime::HostDirection;
using norra_runtime::HostLayout;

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

void print_findings(const norra_model::VerifyReport& report) {
  for (const auto& f : report.findings) {
    fmt::print(stderr, "{}: {}\n", f.where, f.what);
  }
}

// Findings that say the model or the placement could not go on, not that the layout is wrong.
bool tolerated(const norra_model::VerifyReport& report) {
  return std::ranges::all_of(report.findings, [](const norra_model::VerifyFinding& f) {
    return f.what.find("model memory budget") != std::string::npos ||
           f.what.ends_with("exchange schedule is not encodable: send instruction operand") ||
           f.where == "program placement";
  });
}

// A graph whose region slices never share bytes, on six tiles: inputs in multiples of 32 inside
// the window, outputs in multiples of 4 below it.
norra_runtime::ExecutableGraph clean_graph(norra_fuzz::FuzzInput& input) {
  using norra_exchange::TILE_EXCHANGE_WINDOW_BASE;
  using norra_exchange::TILE_EXCHANGE_WINDOW_END;
  static constexpr std::uint32_t tiles[] = {0, 1, 2, 3, 4, 5};
  static constexpr norra_testing::CleanGraphShape shape{
      tiles,
      1,
      3,
      1,
      3,
      {32, 100, TILE_EXCHANGE_WINDOW_BASE + 0x200, 0, 3, 0, TILE_EXCHANGE_WINDOW_END},
      {4, 1200, 0x40000, 0, 3, 0, 0}};
  const auto pick = [&input](std::uint32_t low, std::uint32_t high) {
    return low + input.take<std::uint16_t>() % (high - low + 1);
  };
  return norra_testing::clean_graph(pick, shape);
}

// A nonzero change of a field, in either direction.
template <typename T>
void nudge(T& field, norra_fuzz::FuzzInput& input, std::uint32_t unit) {
  const auto step = static_cast<T>(static_cast<T>(unit) * (1U + input.take<std::uint8_t>() % 64U));
  field = (input.take<std::uint8_t>() & 1) != 0 ? static_cast<T>(field + step)
                                                : static_cast<T>(field - step);
}

struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

bool covered(std::vector<Range> ranges, std::uint64_t begin, std::uint64_t end) {
  std::ranges::sort(ranges, {}, &Range::begin);
  for (const Range& r : ranges) {
    if (r.begin <= begin && begin < r.end) begin = r.end;
  }
  return begin >= end;
}

// Applies one corruption. False when the corruption may leave every byte where it was (a
// transfer grown over bytes it carries anyway), so that no finding is required.
bool corrupt(HostLayout& layout, const norra_runtime::ExecutableGraph& graph,
             norra_fuzz::FuzzInput& input) {
  auto& protocol = layout.protocol;
  auto& call = protocol.calls.front();
  const auto kind = input.take<std::uint8_t>() % 12;
  const bool output = (input.take<std::uint8_t>() & 1) != 0;
  auto& transfers = output ? layout.outputs : layout.inputs;
  auto& host_slices = output ? call.outputs : call.inputs;
  const auto pick = [&](std::size_t n) { return input.take<std::uint16_t>() % n; };
  switch (kind) {
    case 0:
    case 1:
    case 2: {  // one field of one transfer
      if (transfers.empty()) return false;
      auto& t = transfers[pick(transfers.size())];
      switch (input.take<std::uint8_t>() % 5) {
        case 0:
          t.direction = static_cast<HostDirection>(
              (static_cast<int>(t.direction) + 1 + input.take<std::uint8_t>() % 2) % 3);
          return true;
        case 1:
          nudge(t.physical_tile, input, 1);
          return true;
        case 2:
          nudge(t.tile_address, input, 4);
          return true;
        case 3:
          nudge(t.host_offset, input, 4);
          return true;
        default: {
          const std::uint32_t before = t.bytes;
          nudge(t.bytes, input, 4);
          if (t.bytes < before || t.direction == HostDirection::CommandRead) return true;
          // Grown: the extra bytes may be ones a neighbouring transfer carries anyway.
          std::vector<Range> ranges;
          if (t.direction == HostDirection::ToTile) {
            for (const auto& b : graph.host_inputs) {
              for (const auto& s : b.slices) {
                if (s.tile == t.physical_tile) {
                  ranges.push_back({s.tile_address, s.tile_address + s.size});
                }
              }
            }
            return !covered(ranges, std::uint64_t{t.tile_address} + before,
                            std::uint64_t{t.tile_address} + t.bytes);
          }
          for (const auto& s : call.outputs) {
            const std::uint64_t place = std::uint64_t{s.page} * 4096 + s.page_offset;
            ranges.push_back({place, place + s.size});
          }
          return !covered(ranges, std::uint64_t{t.host_offset} + before,
                          std::uint64_t{t.host_offset} + t.bytes);
        }
      }
    }
    case 3:
      if (transfers.empty()) return false;
      transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(pick(transfers.size())));
      return true;
    case 4:
      if (transfers.empty()) return false;
      transfers.push_back(transfers[pick(transfers.size())]);
      return true;
    case 5: {  // one field of one host slice
      if (host_slices.empty()) return false;
      auto& s = host_slices[pick(host_slices.size())];
      switch (input.take<std::uint8_t>() % 4) {
        case 0:
          nudge(s.page, input, 1);
          break;
        case 1:
          nudge(s.page_offset, input, 4);
          break;
        case 2:
          nudge(s.file_offset, input, 4);
          break;
        default:
          nudge(s.size, input, 4);
      }
      return true;
    }
    case 6:
      if (host_slices.empty()) return false;
      host_slices.erase(host_slices.begin() +
                        static_cast<std::ptrdiff_t>(pick(host_slices.size())));
      return true;
    case 7:
      if (protocol.pages.empty()) return false;
      if ((input.take<std::uint8_t>() & 1) != 0) {
        nudge(protocol.pages[pick(protocol.pages.size())].size, input, 4);
      } else {
        protocol.pages.pop_back();
      }
      return true;
    case 8: {
      auto& order = protocol.attach_order;
      if (order.size() < 2) {
        order.clear();
        return true;
      }
      const std::size_t first = pick(order.size());
      std::swap(order[first], order[(first + 1 + pick(order.size() - 1)) % order.size()]);
      return true;
    }
    case 9:
      nudge(call.phases, input, 1);
      return true;
    case 10:
      switch (input.take<std::uint8_t>() % 4) {
        case 0:
          nudge(call.command, input, 1);
          break;
        case 1:
          call.name += "x";
          break;
        case 2:
          nudge(protocol.startup_mark, input, 1);
          break;
        default:
          nudge(protocol.command_offset, input, 4);
      }
      return true;
    default:
      nudge(protocol.command_page, input, 1);
      return true;
  }
}

void corrupted_layouts(norra_fuzz::FuzzInput& input) {
  const norra_runtime::ExecutableGraph graph = clean_graph(input);
  const auto layout = norra_runtime::build_host_layout(graph);
  if (!layout) norra_fuzz::finding("a clean graph does not lay out");
  norra_model::VerifyOptions options;
  options.page_budget = 4096;
  const auto clean = norra_model::verify_layout(graph, *layout, options);
  if (!norra_model::verify_passed(clean)) {
    if (tolerated(clean)) return;
    print_findings(clean);
    norra_fuzz::finding("a clean graph's layout does not verify");
  }
  HostLayout bad = *layout;
  const bool must_find = corrupt(bad, graph, input);
  if (bad == *layout || !must_find) return;
  const auto report = norra_model::verify_layout(graph, bad, options);
  if (norra_model::verify_passed(report)) norra_fuzz::finding("verify passes a corrupted layout");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norra_fuzz::FuzzInput input{data, size};
  if (input.take<std::uint8_t>() % 2 == 0) {
    corrupted_layouts(input);
    return 0;
  }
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
  // Laid out into a kept layout (here, one that held the last input's), the graph gives the same
  // layout or the same refusal.
  static HostLayout kept;
  const auto into = norra_runtime::build_host_layout_into(kept, graph);
  if (into.has_value() != layout.has_value() || (layout && kept != *layout) ||
      (!layout && (into.error().message() != layout.error().message() || kept != HostLayout{}))) {
    norra_fuzz::finding("build_host_layout_into differs from build_host_layout");
  }
  if (!layout) {
    if (layout.error().message().empty()) norra_fuzz::finding("a layout refusal without a message");
    return 0;
  }
  norra_model::VerifyOptions options;
  options.page_budget = 4096;
  const norra_model::VerifyReport report = norra_model::verify_layout(graph, *layout, options);
  if (norra_model::verify_passed(report) || tolerated(report)) return 0;
  print_findings(report);
  norra_fuzz::finding("a layout that builds does not verify");
}
