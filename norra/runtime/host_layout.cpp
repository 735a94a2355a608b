// The layout builder's public functions: each is the one walk over the bindings
// (detail/layout_walk.hpp) with a sink that counts, writes the records (detail/layout_records.hpp)
// or lists where the transfers come from.
#include "norra/runtime/host_layout.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/exchange/refusal.hpp"
#include "norra/runtime/checked.hpp"
#include "norra/runtime/detail/layout_records.hpp"
#include "norra/runtime/detail/layout_walk.hpp"
#include "norra/runtime/detail/transfer_packet_counter.hpp"
#include "norra/runtime/planning_direction.hpp"

namespace norra_runtime {
namespace {

using detail::LayoutCounts;
using detail::LayoutWindow;
using detail::PlacedSlice;
using norra_exchange::HOST_PAGE_BYTES;
using norra_package::HostSlice;

constexpr const char* HOST_PHASE_COUNT_OVERFLOW = "host phase count overflow";

// Reserve sizes are at most MAX_HOST_SLICES or a count of packets of accepted slices, so they
// fit a size_t; the clamp only keeps the conversion explicit.
std::size_t reserve_size(std::uint64_t count) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX));
}

// The host phases of the call: the startup, a command read that opens each side, a transfer per
// region slice's packet or send, and one more read of the command word after the inputs are in
// for a schedule with work to run.
std::expected<std::uint32_t, RuntimeError> host_phase_count(const ExecutableGraph& graph,
                                                            const LayoutCounts& counts) {
  const std::uint64_t input_count = counts.inputs.transfers +
                                    (graph.host_inputs.empty() ? 0U : 1U) +
                                    (graph.schedule.phases.empty() ? 0U : 1U);
  const std::uint64_t output_count =
      counts.outputs.transfers + (graph.host_outputs.empty() ? 0U : 1U);
  const auto with_inputs = checked_add<std::uint64_t>(1, input_count, HOST_PHASE_COUNT_OVERFLOW);
  if (!with_inputs) return std::unexpected(with_inputs.error());
  const auto host_phases =
      checked_add<std::uint64_t>(*with_inputs, output_count, HOST_PHASE_COUNT_OVERFLOW);
  if (!host_phases) return std::unexpected(host_phases.error());
  return narrow<std::uint32_t>(*host_phases);
}

// The window's pages of the protocol: the data pages, the command page after them, and the attach
// order that puts the command page first.
void set_protocol_pages(norra_package::HostExchange& protocol, std::uint32_t data_page_count) {
  const std::uint32_t command_page = data_page_count;
  protocol.startup_mark = HOST_STARTUP_MARK;
  protocol.command_page = command_page;
  protocol.command_offset = 0;
  protocol.pages.resize(std::size_t{data_page_count} + 1);
  std::uint32_t index = 0;
  for (norra_package::HostPage& page : protocol.pages) page = {index++, HOST_PAGE_BYTES};
  protocol.attach_order.resize(std::size_t{data_page_count} + 1);
  protocol.attach_order[0] = command_page;
  for (std::uint32_t index = 0; index < data_page_count; ++index) {
    protocol.attach_order[std::size_t{index} + 1] = index;
  }
}

// What a walk that accepts a graph leaves to finish its layout: the command read and the phases.
struct Finish {
  HostTransfer command_read;
  std::uint32_t phases;
};

std::expected<Finish, RuntimeError> finish_of(const ExecutableGraph& graph,
                                              const LayoutWindow& window,
                                              const LayoutCounts& counts) {
  const auto command_read = command_read_transfer(window.command_host_offset);
  if (!command_read) return std::unexpected(command_read.error());
  const auto phases = host_phase_count(graph, counts);
  if (!phases) return std::unexpected(phases.error());
  return Finish{*command_read, *phases};
}

// Transfers a side holds: its region slices', a command read that opens it, and for the inputs
// of a schedule with work to run one more.
std::uint64_t input_transfer_count(const ExecutableGraph& graph, const LayoutCounts& counts) {
  return counts.inputs.transfers + (graph.host_inputs.empty() ? 0U : 1U) +
         (graph.schedule.phases.empty() ? 0U : 1U);
}
std::uint64_t output_transfer_count(const ExecutableGraph& graph, const LayoutCounts& counts) {
  return counts.outputs.transfers + (graph.host_outputs.empty() ? 0U : 1U);
}

// The sink of place_host_bindings: every binding's place.
struct PlacementSink {
  static constexpr bool WANTS_PACKETS = false;
  HostPlacement& placement;
  template <HostSide side>
  void binding(std::size_t /*index*/, const BindingPlacement& placed) {
    on_side(placement, side).bindings.push_back(placed);
  }
  template <HostSide side>
  void slice(const PlacedSlice& /*placed*/) {}
};

// The sink of the origin walk: a run of one origin per input slice (its packets) and per output
// slice (one), each side opened by its command read; the inputs end with the command read of a
// schedule with work to run, handed over before the first output run. `visit(side, origin,
// count)`. The first origin whose index does not fit is kept as the refusal; the walk runs on,
// handing over nothing more.
template <typename Visit>
struct OriginSink {
  static constexpr bool WANTS_PACKETS = true;
  const ExecutableGraph& graph;
  const Visit& visit;
  std::optional<RuntimeError> refused;
  bool inputs_opened = false;
  bool inputs_closed = false;
  bool outputs_opened = false;

  template <HostSide side>
  void binding(std::size_t /*index*/, const BindingPlacement& /*placed*/) {}
  template <HostSide side>
  void slice(const PlacedSlice& placed) {
    if (refused) return;
    const auto origin = TransferOrigin::of(placed.binding, placed.index);
    if (!origin) {
      refused = origin.error();
      return;
    }
    if constexpr (side == HostSide::Input) {
      if (!inputs_opened) visit(side, TransferOrigin{}, 1);  // the command read
      inputs_opened = true;
      if (placed.packets != 0) visit(side, *origin, placed.packets);
    } else {
      close_inputs();
      if (!outputs_opened) visit(side, TransferOrigin{}, 1);
      outputs_opened = true;
      visit(side, *origin, 1);
    }
  }
  // Sides whose bindings hold no slice still open with their command read, as the layout does.
  void close_inputs() {
    if (inputs_closed) return;
    inputs_closed = true;
    if (!graph.host_inputs.empty() && !inputs_opened) visit(HostSide::Input, TransferOrigin{}, 1);
    if (!graph.schedule.phases.empty()) visit(HostSide::Input, TransferOrigin{}, 1);
  }
  void finish() {
    if (refused) return;
    close_inputs();
    if (!graph.host_outputs.empty() && !outputs_opened) {
      visit(HostSide::Output, TransferOrigin{}, 1);
    }
  }
};

// The origin walk over `graph` handing its runs to `visit`, or its refusal; a walk that refuses
// may have handed over some runs.
template <typename Visit>
std::expected<void, RuntimeError> walk_origins(const ExecutableGraph& graph, const Visit& visit,
                                               LayoutCounts& counts) {
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return {};
  OriginSink<Visit> sink{graph, visit, std::nullopt};
  const auto window = detail::walk_layout(graph, sink, counts);
  if (!window) return std::unexpected(window.error());
  if (sink.refused) return std::unexpected(std::move(*sink.refused));
  sink.finish();
  return {};
}

}  // namespace

std::expected<TransferOrigin, RuntimeError> TransferOrigin::of(std::size_t binding,
                                                               std::optional<std::size_t> slice) {
  // The index as held, or none past MAX_INDEX (NONE itself is the one above it).
  const auto held = [](std::size_t value) -> std::optional<std::uint32_t> {
    const std::optional<std::uint32_t> narrowed = norra_exchange::narrow<std::uint32_t>(value);
    if (!narrowed || *narrowed == NONE) return std::nullopt;
    return narrowed;
  };
  const std::optional<std::uint32_t> held_binding = held(binding);
  const std::optional<std::uint32_t> held_slice = slice ? held(*slice) : NONE;
  if (!held_binding || !held_slice) {
    return std::unexpected(
        RuntimeError("transfer origin overflow: binding " + std::to_string(binding) +
                     (slice ? ", region slice " + std::to_string(*slice) : std::string()) +
                     " (an origin holds indexes up to " + std::to_string(MAX_INDEX) + ")"));
  }
  TransferOrigin origin;
  origin.binding_ = *held_binding;
  origin.slice_ = *held_slice;
  return origin;
}

std::expected<HostTransfer, RuntimeError> command_read_transfer(std::uint32_t host_offset) {
  return HostTransfer{HostDirection::CommandRead, 0, norra_exchange::TILE_EXCHANGE_WINDOW_BASE,
                      host_offset, COMMAND_WORD_BYTES};
}

std::expected<HostPlacement, RuntimeError> place_host_bindings(const ExecutableGraph& graph) {
  HostPlacement placement;
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return placement;
  placement.inputs.bindings.reserve(graph.host_inputs.size());
  placement.outputs.bindings.reserve(graph.host_outputs.size());
  PlacementSink sink{placement};
  LayoutCounts counts;
  const auto window = detail::walk_layout(graph, sink, counts);
  if (!window) return std::unexpected(window.error());
  for (auto [side, counted] : {std::pair{&placement.inputs, &counts.inputs},
                               std::pair{&placement.outputs, &counts.outputs}}) {
    side->host_slices = counted->host_slices;
    side->transfers = counted->transfers;
    side->packets = counted->packets;
  }
  placement.data_page_count = window->data_page_count;
  placement.command_host_offset = window->command_host_offset;
  return placement;
}

std::expected<HostLayout, RuntimeError> build_host_layout(const ExecutableGraph& graph) {
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return HostLayout{};

  // The walk twice: checking and counting, so that each vector is made once at its exact size and
  // nothing is allocated for a graph that fails; then writing, the graph known to be accepted.
  LayoutCounts counts;
  detail::CountOnly count_only;
  const auto window = detail::walk_layout(graph, count_only, counts);
  if (!window) return std::unexpected(window.error());
  const auto finish = finish_of(graph, *window, counts);
  if (!finish) return std::unexpected(finish.error());

  const bool has_inputs = !graph.host_inputs.empty();
  const bool has_outputs = !graph.host_outputs.empty();
  HostLayout layout;
  std::vector<HostSlice> input_slices;
  std::vector<HostSlice> output_slices;
  input_slices.reserve(reserve_size(counts.inputs.host_slices));
  output_slices.reserve(reserve_size(counts.outputs.host_slices));
  layout.inputs.reserve(reserve_size(input_transfer_count(graph, counts)));
  layout.outputs.reserve(reserve_size(output_transfer_count(graph, counts)));
  // A side opens with a read of the command word.
  if (has_inputs) layout.inputs.push_back(finish->command_read);
  if (has_outputs) layout.outputs.push_back(finish->command_read);
  {
    detail::LayoutRecords<detail::Destination::Staged> records(layout.inputs, input_slices,
                                                               layout.outputs, output_slices, 0, 0);
    LayoutCounts again;
    const auto written = detail::walk_layout<detail::Walk::Accepted>(graph, records, again);
    records.finish();
    if (!written) return std::unexpected(written.error());  // accepted above: never taken
  }
  // A schedule with work to run reads the command word once more after the inputs are in.
  if (!graph.schedule.phases.empty()) layout.inputs.push_back(finish->command_read);

  set_protocol_pages(layout.protocol, window->data_page_count);
  layout.protocol.calls.reserve(1);
  layout.protocol.calls.push_back({HOST_CALL_NAME, HOST_CALL_COMMAND, finish->phases,
                                   std::move(input_slices), std::move(output_slices)});
  return layout;
}

std::expected<void, RuntimeError> build_host_layout_into(HostLayout& layout,
                                                         const ExecutableGraph& graph) {
  norra_package::HostExchange& protocol = layout.protocol;
  const auto clear = [&] {
    layout.inputs.clear();
    layout.outputs.clear();
    protocol.startup_mark = 0;
    protocol.command_page = 0;
    protocol.command_offset = 0;
    protocol.pages.clear();
    protocol.attach_order.clear();
    protocol.calls.clear();
  };
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) {
    clear();
    return {};
  }
  protocol.calls.resize(1);
  norra_package::HostCall& call = protocol.calls[0];

  // The walk once, writing as it goes into the storage the layout holds. The command reads depend
  // on the window, known only once both sides are walked, so each side's first transfer is
  // written after them.
  const std::size_t opening_inputs = graph.host_inputs.empty() ? 0 : 1;
  const std::size_t opening_outputs = graph.host_outputs.empty() ? 0 : 1;
  layout.inputs.resize(std::max(layout.inputs.size(), opening_inputs));
  layout.outputs.resize(std::max(layout.outputs.size(), opening_outputs));
  LayoutCounts counts;
  std::expected<LayoutWindow, RuntimeError> window;
  {
    detail::LayoutRecords<detail::Destination::InPlace> records(
        layout.inputs, call.inputs, layout.outputs, call.outputs, opening_inputs, opening_outputs);
    window = detail::walk_layout(graph, records, counts);
    records.finish();
  }
  if (!window) {
    clear();
    return std::unexpected(window.error());
  }
  const auto finish = finish_of(graph, *window, counts);
  if (!finish) {
    clear();
    return std::unexpected(finish.error());
  }
  if (opening_inputs != 0) layout.inputs[0] = finish->command_read;
  if (opening_outputs != 0) layout.outputs[0] = finish->command_read;
  if (!graph.schedule.phases.empty()) layout.inputs.push_back(finish->command_read);
  set_protocol_pages(protocol, window->data_page_count);
  call.name = HOST_CALL_NAME;
  call.command = HOST_CALL_COMMAND;
  call.phases = finish->phases;
  return {};
}

std::expected<TransferOriginWalk, RuntimeError> TransferOriginWalk::of(
    const ExecutableGraph& graph) {
  TransferOriginWalk walk(graph);
  LayoutCounts counts;
  const auto nothing = [](HostSide, TransferOrigin, std::uint64_t) {};
  const auto walked = walk_origins(graph, nothing, counts);
  if (!walked) return std::unexpected(walked.error());
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return walk;
  walk.input_transfers_ = input_transfer_count(graph, counts);
  walk.output_transfers_ = output_transfer_count(graph, counts);
  return walk;
}

std::expected<void, RuntimeError> TransferOriginWalk::for_each(const Visit& visit) const {
  LayoutCounts counts;
  return walk_origins(*graph_, visit, counts);
}

std::expected<LayoutOrigins, RuntimeError> host_transfer_origins(const ExecutableGraph& graph) {
  const auto walk = TransferOriginWalk::of(graph);
  if (!walk) return std::unexpected(walk.error());
  // Sized once, as the layout's own vectors are: the origins of a large layout are as many as its
  // transfers, and growing them by doubling would hold up to twice that at once.
  LayoutOrigins origins;
  origins.inputs.reserve(reserve_size(walk->transfers(HostSide::Input)));
  origins.outputs.reserve(reserve_size(walk->transfers(HostSide::Output)));
  const auto listed =
      walk->for_each([&](HostSide side, TransferOrigin origin, std::uint64_t count) {
        std::vector<TransferOrigin>& list = on_side(origins, side);
        list.insert(list.end(), reserve_size(count), origin);
      });
  if (!listed) return std::unexpected(listed.error());  // walked by `of`: never taken
  return origins;
}

PageSpan transfer_pages(const HostTransfer& transfer) {
  const std::uint64_t last_byte =
      std::uint64_t{transfer.host_offset} + std::max<std::uint32_t>(transfer.bytes, 1) - 1;
  return {transfer.host_offset / HOST_PAGE_BYTES,
          static_cast<std::uint32_t>(last_byte / HOST_PAGE_BYTES)};
}

std::expected<std::uint64_t, RuntimeError> transfer_packet_count(const HostTransfer& transfer) {
  return detail::TransferPacketCounter{}(transfer);
}

std::optional<std::string> layout_refusal_why(const RuntimeError& error) {
  const std::optional<LayoutLocation>& location = error.location();
  if (!location) return std::nullopt;
  if (!location->detail.empty()) return location->detail;
  if (!location->planned) return std::nullopt;
  const HostTransfer& t = *location->planned;
  auto refusal = norra_exchange::plan_refusal(planning_direction(t.direction), t.physical_tile,
                                              t.tile_address, t.host_offset, t.bytes);
  if (!refusal) return std::nullopt;
  return std::move(refusal->text);
}

}  // namespace norra_runtime
