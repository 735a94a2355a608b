// The layout builder, verify_layout, the window copies and run_call, on graphs made from the fuzz
// input:
//   - a graph made from the fuzz input never crashes the builder, and every layout that builds
//     verifies clean;
//   - a clean graph (no two region slices of a side share tile bytes or file bytes) is laid out,
//     verifies clean, then gets one random corruption; verify must report a finding for every
//     corruption that changes which bytes land or breaks the protocol;
//   - a clean graph's layout stages its input file into the window and collects its output file
//     from it alike at 1, 2 and 8 threads, whole or per binding; the wide form replicates the
//     graph over hundreds of tiles so that the copies are large enough to be shared by threads;
//   - a clean graph whose outputs read back the tile bytes its inputs wrote (bindings in reverse
//     order, slices in another order) gets every input byte back from run_call.
//
// Placement may refuse a graph whose tiles have no room left for packet words or the command
// word; the builder refuses output region slices no send can reach.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "fuzz/clean_graphs.hpp"
#include "fuzz/fuzz_input.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/model/run_call.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_window.hpp"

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

// The graph `copies` times over, copy r on tiles 6r to 6r + 5: each region slice becomes `copies`
// slices one after another in its binding's file, so the graph stays clean.
void replicate(norra_runtime::ExecutableGraph& graph, std::uint32_t copies) {
  for (auto* side : {&graph.host_inputs, &graph.host_outputs}) {
    for (norra_package::Binding& binding : *side) {
      std::vector<norra_package::RegionSlice> slices;
      slices.reserve(binding.slices.size() * copies);
      for (const norra_package::RegionSlice& s : binding.slices) {
        for (std::uint32_t r = 0; r < copies; ++r) {
          slices.push_back({s.tile + norra_fuzz::CLEAN_TILES * r, s.tile_address,
                            s.file_offset * copies + r * s.size, s.size});
        }
      }
      binding.slices = std::move(slices);
    }
  }
}

// Bytes that say where they are (a byte copied to the wrong place shows), from a buffer kept
// between runs: megabytes of them are needed per run, and a loop under the fuzzer's coverage
// hooks would take longer than the copies it checks.
std::span<const std::byte> patterned(std::uint64_t size, bool second) {
  static std::vector<std::byte> buffers[2];
  std::vector<std::byte>& buffer = buffers[second ? 1 : 0];
  if (buffer.size() < size) {
    const std::uint64_t old = buffer.size();
    buffer.resize(size);
    for (std::uint64_t i = old; i < size; ++i) {
      std::uint64_t x = (i + 1) * 0x9e3779b97f4a7c15ULL ^ (second ? 0x5bd1e995ULL : 0);
      x ^= x >> 29;
      buffer[i] = static_cast<std::byte>(x ^ (x >> 8));
    }
  }
  return std::span<const std::byte>(buffer).first(size);
}

bool same(std::span<const std::byte> a, std::span<const std::byte> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The file cut into one span per binding, by the sizes placement gives the bindings.
template <typename Byte>
std::vector<std::span<Byte>> binding_spans(std::span<Byte> file,
                                           const norra_runtime::SidePlacement& side) {
  std::vector<std::span<Byte>> spans;
  std::uint64_t at = 0;
  for (const norra_runtime::BindingPlacement& b : side.bindings) {
    spans.push_back(file.subspan(at, b.size));
    at += b.size;
  }
  return spans;
}

// Stages the input file and collects the output file of a layout at 1, 2 and 8 threads, from
// one file and from one span per binding: every way leaves the same window and the same file.
void copies_agree(const norra_runtime::ExecutableGraph& graph, const HostLayout& layout) {
  const auto& protocol = layout.protocol;
  const auto placement = norra_runtime::place_host_bindings(graph);
  const auto input_bytes = norra_runtime::host_input_file_bytes(protocol);
  const auto output_bytes = norra_runtime::host_output_file_bytes(protocol);
  if (!placement || !input_bytes || !output_bytes) {
    norra_fuzz::finding("a layout that builds has no file sizes or placement");
  }
  const std::uint64_t window_bytes = norra_runtime::host_window_bytes(protocol);
  const std::span<const std::byte> input = patterned(*input_bytes, false);
  const std::span<const std::byte> full_window = patterned(window_bytes, true);
  const auto input_spans = binding_spans(input, placement->inputs);

  std::vector<std::byte> staged(window_bytes, std::byte{0x5a});
  if (!norra_runtime::stage_inputs(protocol, input, staged, 1)) {
    norra_fuzz::finding("a layout that builds does not stage its input file");
  }
  std::vector<std::byte> collected(*output_bytes, std::byte{0x77});
  if (!norra_runtime::collect_outputs(protocol, full_window, collected, 1)) {
    norra_fuzz::finding("a layout that builds does not collect its output file");
  }
  // Refilled rather than allocated per copy: fresh megabytes cost more in page faults than the
  // copies themselves.
  std::vector<std::byte> window(window_bytes);
  std::vector<std::byte> file(*output_bytes);
  for (const std::uint32_t threads : {1U, 2U, 8U}) {
    for (const bool per_binding : {false, true}) {
      std::memset(window.data(), 0x5a, window.size());
      const auto in = per_binding
                          ? norra_runtime::stage_inputs(protocol, input_spans, window, threads)
                          : norra_runtime::stage_inputs(protocol, input, window, threads);
      if (!in || !same(window, staged)) {
        norra_fuzz::finding(in ? "staging at several threads differs from the serial copy"
                               : "staging at several threads refuses what the serial copy takes");
      }
      std::memset(file.data(), 0x77, file.size());
      const auto out_spans = binding_spans(std::span<std::byte>(file), placement->outputs);
      const auto out =
          per_binding ? norra_runtime::collect_outputs(protocol, full_window, out_spans, threads)
                      : norra_runtime::collect_outputs(protocol, full_window, file, threads);
      if (!out || !same(file, collected)) {
        norra_fuzz::finding(out ? "collecting at several threads differs from the serial copy"
                                : "collecting at several threads refuses what the serial copy "
                                  "takes");
      }
    }
  }
}

// A clean graph's inputs laid over hundreds of tiles, so that its copies run on several threads.
void wide_copies(norra_fuzz::FuzzInput& input) {
  norra_runtime::ExecutableGraph graph = norra_fuzz::clean_graph(input, true);
  std::uint64_t bytes = 0;
  for (const auto* side : {&graph.host_inputs, &graph.host_outputs}) {
    for (const auto& b : *side) {
      for (const auto& s : b.slices) bytes += s.size;
    }
  }
  // Enough bytes for 2 threads or for 8, as far as the tiles go.
  const std::uint64_t wanted = ((input.take<std::uint8_t>() & 1) != 0 ? 9 : 3) *
                               norra_runtime::MIN_HOST_WINDOW_BYTES_PER_THREAD;
  const std::uint64_t most = (norra_exchange::MAX_PHYSICAL_TILE + 1) / norra_fuzz::CLEAN_TILES;
  replicate(graph, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                       (wanted + bytes) / std::max<std::uint64_t>(bytes, 1), 1, most)));
  const auto layout = norra_runtime::build_host_layout(graph);
  if (!layout) {
    fmt::print(stderr, "{}\n", layout.error().message());
    norra_fuzz::finding("a wide clean graph does not lay out");
  }
  copies_agree(graph, *layout);
}

// A clean graph whose outputs are its inputs in reverse order, each binding's slices rotated:
// run_call returns every input byte a region slice covers, and zeros in the files' gaps.
void mirrored_call(norra_fuzz::FuzzInput& input) {
  norra_runtime::ExecutableGraph graph = norra_fuzz::clean_graph(input);
  graph.host_outputs.assign(graph.host_inputs.rbegin(), graph.host_inputs.rend());
  for (std::size_t b = 0; b < graph.host_outputs.size(); ++b) {
    auto& output = graph.host_outputs[b];
    output.name = "out" + std::to_string(b);
    if (!output.slices.empty()) {
      const auto first =
          static_cast<std::ptrdiff_t>(input.take<std::uint8_t>() % output.slices.size());
      std::ranges::rotate(output.slices, output.slices.begin() + first);
    }
  }
  const auto layout = norra_runtime::build_host_layout(graph);
  const auto placement = norra_runtime::place_host_bindings(graph);
  if (!layout || !placement) norra_fuzz::finding("a mirrored clean graph does not lay out");
  const auto input_bytes = norra_runtime::host_input_file_bytes(layout->protocol);
  const std::span<const std::byte> file =
      patterned(input_bytes.value_or(0), (input.take<std::uint8_t>() & 1) != 0);
  // Each input binding's bytes that its slices cover, the rest zeros; then in reverse order.
  std::vector<std::vector<std::byte>> bindings;
  std::uint64_t at = 0;
  auto place = placement->inputs.bindings.begin();
  for (const norra_package::Binding& binding : graph.host_inputs) {
    const std::uint64_t size = (place++)->size;
    std::vector<std::byte> bytes(size, std::byte{0});
    for (const auto& s : binding.slices) {
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at + s.file_offset),
                  static_cast<std::ptrdiff_t>(s.size),
                  bytes.begin() + static_cast<std::ptrdiff_t>(s.file_offset));
    }
    bindings.push_back(std::move(bytes));
    at += size;
  }
  std::vector<std::byte> expected;
  for (const auto& bytes : std::views::reverse(bindings)) {
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  norra_model::RunCallOptions options;
  options.page_budget = 4096;
  const auto output = norra_model::run_call(graph, *layout, file, options);
  if (!output) {
    if (output.error().message().find("model memory budget") != std::string::npos) return;
    fmt::print(stderr, "{}\n", output.error().message());
    norra_fuzz::finding("run_call refuses a mirrored clean graph");
  }
  if (!same(*output, expected)) {
    norra_fuzz::finding("run_call does not bring the mirrored bytes back");
  }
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
  const norra_runtime::ExecutableGraph graph = norra_fuzz::clean_graph(input);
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
  copies_agree(graph, *layout);
  HostLayout bad = *layout;
  const bool must_find = corrupt(bad, graph, input);
  if (bad == *layout || !must_find) return;
  const auto report = norra_model::verify_layout(graph, bad, options);
  if (norra_model::verify_passed(report)) norra_fuzz::finding("verify passes a corrupted layout");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norra_fuzz::FuzzInput input{data, size};
  switch (input.take<std::uint8_t>() % 4) {
    case 0:
      corrupted_layouts(input);
      return 0;
    case 2:
      // Each run copies megabytes at three thread counts, so one input in eight goes wide.
      if ((input.take<std::uint8_t>() & 1) != 0) {
        wide_copies(input);
      } else {
        mirrored_call(input);
      }
      return 0;
    default:
      break;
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
