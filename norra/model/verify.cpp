/*
 * Runs every check on one host layout and gathers the outcome in a single report. Static checks
 * come first: both sides' region slices are flattened into lists, and the protocol, command reads,
 * data transfers and host slices are held against them. The host programs are then placed and run
 * on the model, inputs before outputs, but only if the layout gives a usable command word offset
 * and a host call. Most faults are recorded and the checks go on; an early return comes only where
 * later steps would lack their input.
 */
#include "norra/model/verify.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "norra/model/detail/verify_parts.hpp"

namespace norra_model {

using namespace detail;

// Only the command read returns from inside the switch. The two data directions break out and
// share the sentence below, which words whatever is not ToTile as a transfer to the host.
std::string describe_transfer(const HostTransfer& transfer) {
  switch (transfer.direction) {
    case HostDirection::CommandRead:
      return "command read of tile " + std::to_string(transfer.physical_tile) + " at " +
             hex(transfer.tile_address) + ", host offset " + hex(transfer.host_offset) + ", " +
             std::to_string(transfer.bytes) + " bytes";
    case HostDirection::ToTile:
    case HostDirection::ToHost:
      break;
  }
  return std::string(transfer.direction == HostDirection::ToTile ? "to tile "
                                                                 : "to host from tile ") +
         std::to_string(transfer.physical_tile) + " at " + hex(transfer.tile_address) +
         ", host offset " + hex(transfer.host_offset) + ", " + std::to_string(transfer.bytes) +
         " bytes";
}

namespace {

bool is_command_read(const HostTransfer& transfer) {
  return transfer.direction == HostDirection::CommandRead;
}

}  // namespace

// The XOR keeps different commands apart: 0 gives 0xc0de0000 and 1 gives 0xc0de0001.
std::uint32_t verify_command_word(std::uint32_t command) {
  return 0xc0de'0000U ^ command;
}

// A run that stopped on its page budget does not pass, even with no finding. Warnings and notes do
// not count against the layout, and unlisted_findings needs no test because it only counts what
// lies beyond an already full list.
bool verify_passed(const VerifyReport& report) {
  return report.findings.empty() && report.unfinished.empty();
}

VerifyReport verify_layout(const norra_runtime::ExecutableGraph& graph,
                           const norra_runtime::HostLayout& layout, const VerifyOptions& options) {
  VerifyReport report;
  const Findings findings{report};
  report.bindings = graph.host_inputs.size() + graph.host_outputs.size();
  report.transfers = layout.inputs.size() + layout.outputs.size();
  // Every stored program entry is checked against the layout's transfers, whatever else the
  // layout gets wrong: index_stored runs before each return that comes before the programs run.
  std::optional<StoredPrograms> stored;
  // The `!stored` test lets this be called repeatedly: the full path calls it before the programs
  // run and again through finish, and the entries must not be reported twice.
  const auto index_stored = [&] {
    if (options.stored_programs != nullptr && !stored) {
      stored.emplace(*options.stored_programs, layout, findings);
    }
  };
  const StoredPlacement* claimed = options.stored_placement;
  if (claimed != nullptr && claimed->bindings) {
    check_bindings_table(graph, *claimed->bindings, findings);
  }
  std::vector<std::uint64_t> input_sizes;
  std::vector<std::uint64_t> output_sizes;
  // Both sides are collected before either result is tested, so one run reports the broken region
  // slices of both.
  auto inputs = collect_side(graph.host_inputs, HostSide::Input, findings, input_sizes);
  auto outputs = collect_side(graph.host_outputs, HostSide::Output, findings, output_sizes);
  if (!inputs || !outputs) {
    index_stored();
    return report;
  }
  report.region_slices = inputs->size() + outputs->size();

  // A graph without host bindings has no host exchange at all.
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) {
    // This case has to be settled before check_protocol, which demands exactly one host call and
    // would refuse the empty exchange that is right here.
    if (layout != norra_runtime::HostLayout{}) {
      findings.add("layout",
                   "a graph without host bindings has no host transfers and the empty "
                   "host exchange");
    }
    index_stored();
    return report;
  }

  // Without an offset the remaining static checks still run; only the comparison of each command
  // read's contents and the model run are dropped.
  const auto command_offset = check_protocol(layout, findings);
  // A graph with phases but no host inputs still needs one command read among the input transfers,
  // the trailing one. The output side never has a trailing read.
  check_command_reads(HostSide::Input, layout.inputs, !graph.host_inputs.empty(),
                      !graph.schedule.phases.empty(), command_offset, findings);
  check_command_reads(HostSide::Output, layout.outputs, !graph.host_outputs.empty(), false,
                      command_offset, findings);
  const std::vector<StoredBinding>* rows =
      claimed != nullptr && claimed->bindings ? &*claimed->bindings : nullptr;
  // An empty span switches the origin checks off, so a caller without a stored placement needs no
  // separate path.
  const auto origins = [&](HostSide side) -> std::span<const StoredOrigin> {
    if (claimed == nullptr) return {};
    return norra_runtime::on_side(*claimed, side);
  };
  const auto input_data = check_data_transfers(HostSide::Input, layout.inputs, *inputs,
                                               origins(HostSide::Input), rows, findings);
  const auto output_data = check_data_transfers(HostSide::Output, layout.outputs, *outputs,
                                                origins(HostSide::Output), rows, findings);
  if (!layout.protocol.calls.empty()) {
    const norra_package::HostCall& call = layout.protocol.calls.front();
    // The host runs one phase for the call and one per transfer: the command reads its graph
    // needs and the data transfers of its region slices.
    const std::uint64_t command_reads = (graph.host_inputs.empty() ? 0U : 1U) +
                                        (graph.schedule.phases.empty() ? 0U : 1U) +
                                        (graph.host_outputs.empty() ? 0U : 1U);
    // With inputs, phases and outputs there are 3 command reads, so 4 input packets and 2 output
    // slices need 1 + 3 + 4 + 2 = 10 phases. If either count is missing, its transfers already
    // have a finding and no expected total can be given.
    if (input_data && output_data &&
        call.phases != 1 + command_reads + *input_data + *output_data) {
      findings.add("host call 0 phases",
                   std::to_string(call.phases) + ", expected " +
                       std::to_string(1 + command_reads + *input_data + *output_data) +
                       " (1 for the call + " + std::to_string(command_reads) + " command reads + " +
                       std::to_string(*input_data) + " input packets + " +
                       std::to_string(*output_data) + " output region slices)");
    }
    check_host_slices(HostSide::Input, call.inputs, *inputs, input_sizes,
                      layout.protocol.command_page, findings);
    check_host_slices(HostSide::Output, call.outputs, *outputs, output_sizes,
                      layout.protocol.command_page, findings);
  }

  std::size_t unlisted_warnings = 0;
  std::size_t unlisted_notes = 0;
  warn_overlaps(*inputs, HostSide::Input, report, unlisted_warnings);
  warn_overlaps(*outputs, HostSide::Output, report, unlisted_warnings);
  // Adds the closing lines for warnings and notes that were only counted, so it has to come after
  // everything that can raise those counts.
  const auto finish = [&] {
    index_stored();
    if (unlisted_warnings != 0) {
      report.warnings.push_back("and " + std::to_string(unlisted_warnings) + " more " +
                                (unlisted_warnings == 1 ? "overlap" : "overlaps"));
    }
    if (unlisted_notes != 0) {
      report.notes.push_back("and " + std::to_string(unlisted_notes) + " more " +
                             (unlisted_notes == 1 ? "note" : "notes"));
    }
    // The report is a captured variable, so a plain return would copy it. After the move it must
    // not be used again, which is why each call of finish is itself returned.
    return std::move(report);
  };
  if (!command_offset || layout.protocol.calls.empty()) return finish();

  auto placement = norra_runtime::place_host_programs(graph, layout, options.placement);
  if (!placement) {
    findings.add("program placement", placement.error().message());
    return finish();
  }
  report.placement = std::move(*placement);
  // Asked of the transfers the layout really lists, unlike the count for the phases, which comes
  // from what the graph needs.
  const bool command_reads = std::ranges::any_of(layout.inputs, is_command_read) ||
                             std::ranges::any_of(layout.outputs, is_command_read);
  check_placement(graph, report.placement, *inputs, *outputs, command_reads, findings);
  // The Runner takes a pointer to the index, so the index must be built first; the pointer is null
  // when no stored programs were given.
  index_stored();
  Runner runner{options,        report,           findings,
                unlisted_notes, report.placement, stored ? &*stored : nullptr};
  const norra_package::HostCall& call = layout.protocol.calls.front();
  const std::uint32_t command_word = verify_command_word(call.command);
  // The slice lists are moved away here and below, so any check that reads `inputs` or `outputs`
  // has to stand above.
  const SideInput in{HostSide::Input, std::move(*inputs), call.inputs,
                     layout.inputs,   *command_offset,    command_word};
  verify_inputs(runner, in);
  const SideInput out{HostSide::Output, std::move(*outputs), call.outputs,
                      layout.outputs,   *command_offset,     command_word};
  for (const bool split : {false, true}) verify_outputs(runner, out, split);
  return finish();
}

}  // namespace norra_model
