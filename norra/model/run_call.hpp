// run_call: one call of a graph, simulated end to end on the byte-level model, as the host and
// the tiles would carry it out.
//
//   1. the graph's initial buffers are preloaded into the tile memories (words little-endian);
//   2. the input file is staged into a window with the runtime's stage_inputs, and the call's
//      command word written with write_command;
//   3. every input program runs, in layout order, then every output program: complete programs,
//      each at the place the runtime's program placement gives its tile;
//   4. the output file is read from the window with collect_outputs.
// The model has no compute phase: what an output binding reads is what its tile bytes hold after
// the inputs arrived, so a graph whose output region slices lie on the bytes of its input region
// slices returns its inputs, and bytes that only an initial buffer filled return that buffer.
//
// Every byte run_call holds counts against the page budget (the staging window, the output file
// and the model's memories), so no graph or input makes it hold more. An output that reads tile
// bytes nothing wrote is refused rather than invented; bytes of the output file that no region
// slice covers (a binding with gaps) are zeros.
//
//   auto layout = norra_runtime::build_host_layout(graph);
//   auto output = layout ? run_call(graph, *layout, input_file) : ...;
//   if (!output) std::puts(output.error().message().c_str());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "norra/model/model.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_model {

struct RunCallProgress {
  std::string_view stage;  // "inputs", "outputs"
  std::uint64_t done;      // programs run so far in this stage
  std::uint64_t total;     // programs of this stage
};

struct RunCallOptions {
  std::uint64_t page_budget = DEFAULT_PAGE_BUDGET;  // 4 KiB pages for everything the call holds
  // Called at the start and end of each stage and every `progress_every` programs in between.
  std::function<void(const RunCallProgress&)> progress;
  std::uint64_t progress_every = 4096;
};

// Whether the host side of a call of this protocol fits in `page_budget` (its window and its
// output file, which run_call counts first), so that a caller can refuse a call too large for the
// model before it reads an input file of that size. The error is the one run_call would give.
[[nodiscard]] std::expected<void, ModelError> check_call_budget(
    const norra_package::HostExchange& protocol, std::uint64_t page_budget = DEFAULT_PAGE_BUDGET);

// The output file of one call of `graph` laid out as `layout`, given its input file (the host
// input bindings one after another), or the first step that failed and why.
[[nodiscard]] std::expected<std::vector<std::byte>, ModelError> run_call(
    const norra_runtime::ExecutableGraph& graph, const norra_runtime::HostLayout& layout,
    std::span<const std::byte> input_file, const RunCallOptions& options = {});

// The same call from a window the caller staged itself (stage_inputs, or its own copy of the
// input bytes, and write_command): steps 1, 3 and 4 on `window`, which holds at least
// host_window_bytes(layout.protocol) bytes (the rest is not read). The model runs on a copy: the
// caller's window is not changed. A window too short for the protocol's pages is refused.
//
//   std::vector<std::byte> window(norra_runtime::host_window_bytes(layout->protocol));
//   if (stage_inputs(layout->protocol, bindings, window) && write_command(layout->protocol, 0,
//   window))
//     auto output = run_call_from_window(graph, *layout, window);
[[nodiscard]] std::expected<std::vector<std::byte>, ModelError> run_call_from_window(
    const norra_runtime::ExecutableGraph& graph, const norra_runtime::HostLayout& layout,
    std::span<const std::byte> window, const RunCallOptions& options = {});

}  // namespace norra_model
