#include "tools/norra-host/explain.hpp"

#include <utility>

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/refusal.hpp"
#include "norra/runtime/planning_direction.hpp"

namespace norra_host {

namespace nx = norra_exchange;
namespace nr = norra_runtime;

namespace {

[[nodiscard]] std::optional<std::string> text_of(std::optional<nx::Refusal> refusal) {
  if (!refusal) return std::nullopt;
  // The parameter is this function's own copy, so its text can be moved out.
  return std::move(refusal->text);
}

}  // namespace

std::expected<std::uint64_t, nx::ExchangeError> for_each_plan_chunk(
    const nr::HostTransfer& transfer, const PlanChunkVisit& visit) {
  return nx::for_each_chunk(nr::planning_direction(transfer.direction), transfer.physical_tile,
                            transfer.tile_address, transfer.host_offset, transfer.bytes, visit);
}

std::optional<std::string> explain_plan(const nr::HostTransfer& t) {
  return text_of(nx::plan_refusal(nr::planning_direction(t.direction), t.physical_tile,
                                  t.tile_address, t.host_offset, t.bytes));
}

std::expected<nx::TileToHostProgram, nr::RuntimeError> assemble(const ProgramRequest& r) {
  if (r.role == nr::HostProgramRole::Coordinator && r.header_count) {
    auto program = nx::assemble_tile_to_host_coordinator_program(r.packet_address, *r.header_count);
    if (!program) return std::unexpected(nr::RuntimeError(program.error()));
    return std::move(*program);
  }
  return nr::assemble_host_program(r.transfer, r.role, r.packet_address, r.command_address,
                                   r.zero_read_address);
}

std::optional<std::string> explain_program(const ProgramRequest& r) {
  if (r.role == nr::HostProgramRole::Coordinator && r.header_count) {
    return text_of(nx::tile_to_host_coordinator_program_refusal(r.packet_address, *r.header_count));
  }
  auto why = nr::host_program_refusal(r.transfer, r.role, r.packet_address, r.command_address,
                                      r.zero_read_address);
  if (!why) return std::nullopt;
  return std::move(why->text);
}

}  // namespace norra_host
