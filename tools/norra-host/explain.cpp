/*
 * Turns the tool's request records into calls to the exchange library and the runtime, in pairs
 * that take the same request: plan with explain_plan, assemble with explain_program. Both halves
 * of a pair choose their library function by the same test and hand over the same values, which is
 * what keeps a reason in step with a refusal. Nothing is kept between calls, so the halves may run
 * in either order.
 */
#include "tools/norra-host/explain.hpp"

#include <utility>
#include <vector>

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/refusal.hpp"

namespace norra_host {

namespace nx = norra_exchange;
namespace nr = norra_runtime;

namespace {

// Whatever is not HostToTile becomes TileToHost, the same split plan makes, so a plan and its
// explanation agree on the direction.
[[nodiscard]] nx::TransferDirection library_direction(PlanDirection direction) {
  return direction == PlanDirection::HostToTile ? nx::TransferDirection::HostToTile
                                                : nx::TransferDirection::TileToHost;
}

[[nodiscard]] std::optional<std::string> text_of(std::optional<nx::Refusal> refusal) {
  if (!refusal) return std::nullopt;
  // The parameter is this function's own copy, so its text can be moved out.
  return std::move(refusal->text);
}

}  // namespace

std::string_view direction_text(PlanDirection direction) {
  return nx::direction_name(library_direction(direction));
}

std::expected<std::vector<nx::HostTransferChunk>, nx::ExchangeError> plan(
    const TransferRequest& t) {
  return t.direction == PlanDirection::HostToTile
             ? nx::plan_host_to_tile(t.physical_tile, t.tile_address, t.host_offset, t.bytes)
             : nx::plan_tile_to_host(t.physical_tile, t.tile_address, t.host_offset, t.bytes);
}

std::optional<std::string> explain_plan(const TransferRequest& t) {
  return text_of(nx::plan_refusal(library_direction(t.direction), t.physical_tile, t.tile_address,
                                  t.host_offset, t.bytes));
}

namespace {

// The runtime's transfer and role for a program kind; every kind but a coordinator given its
// header count goes through the runtime's choice of assembler.
[[nodiscard]] nr::HostTransfer runtime_transfer(const ProgramRequest& r) {
  const TransferRequest& t = r.transfer;
  // The direction follows from the kind alone; t.direction is not read. ToHost, Coordinator and
  // Source all keep this default.
  nr::HostDirection direction = nr::HostDirection::ToHost;
  if (r.kind == ProgramKind::CommandRead) direction = nr::HostDirection::CommandRead;
  if (r.kind == ProgramKind::ToTile) direction = nr::HostDirection::ToTile;
  return {direction, t.physical_tile, t.tile_address, t.host_offset, t.bytes};
}

[[nodiscard]] nr::HostProgramRole runtime_role(ProgramKind kind) {
  if (kind == ProgramKind::Coordinator) return nr::HostProgramRole::Coordinator;
  if (kind == ProgramKind::Source) return nr::HostProgramRole::Source;
  return nr::HostProgramRole::Complete;
}

}  // namespace

std::expected<nx::TileToHostProgram, nr::RuntimeError> assemble(const ProgramRequest& r) {
  // A coordinator without a header count goes on to the runtime, which gets the transfer instead.
  // explain_program repeats this test; change both together.
  if (r.kind == ProgramKind::Coordinator && r.header_count) {
    auto program = nx::assemble_tile_to_host_coordinator_program(r.packet_address, *r.header_count);
    // The exchange error is wrapped so that both routes return a RuntimeError.
    if (!program) return std::unexpected(nr::RuntimeError(program.error()));
    return std::move(*program);
  }
  return nr::assemble_host_program(runtime_transfer(r), runtime_role(r.kind), r.packet_address,
                                   r.command_address, r.zero_read_address);
}

std::optional<std::string> explain_program(const ProgramRequest& r) {
  if (r.kind == ProgramKind::Coordinator && r.header_count) {
    return text_of(nx::tile_to_host_coordinator_program_refusal(r.packet_address, *r.header_count));
  }
  auto why = nr::host_program_refusal(runtime_transfer(r), runtime_role(r.kind), r.packet_address,
                                      r.command_address, r.zero_read_address);
  if (!why) return std::nullopt;
  return std::move(why->text);
}

}  // namespace norra_host
