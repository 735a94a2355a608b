#include "tools/norra-host/explain.hpp"

#include <vector>

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/refusal.hpp"

namespace norra_host {

namespace nx = norra_exchange;

namespace {

[[nodiscard]] nx::TransferDirection library_direction(PlanDirection direction) {
  return direction == PlanDirection::HostToTile ? nx::TransferDirection::HostToTile
                                                : nx::TransferDirection::TileToHost;
}

[[nodiscard]] std::optional<std::string> text_of(std::optional<nx::Refusal> refusal) {
  if (!refusal) return std::nullopt;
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

std::expected<nx::TileToHostProgram, nx::ExchangeError> assemble(const ProgramRequest& r) {
  const TransferRequest& t = r.transfer;
  switch (r.kind) {
    case ProgramKind::CommandRead:
      return nx::assemble_host_command_read_program(r.packet_address, r.command_address,
                                                    t.host_offset);
    case ProgramKind::ToTile:
      return nx::assemble_host_to_tile_program(t.physical_tile, t.tile_address, t.host_offset,
                                               t.bytes, r.packet_address);
    case ProgramKind::ToHost:
      return nx::assemble_tile_to_host_program(t.physical_tile, t.tile_address, t.host_offset,
                                               t.bytes, r.packet_address, r.zero_read_address);
    case ProgramKind::Source:
      return nx::assemble_tile_to_host_source_program(t.physical_tile, t.tile_address,
                                                      t.host_offset, t.bytes, r.packet_address,
                                                      r.zero_read_address);
    case ProgramKind::Coordinator:
      break;
  }
  if (r.header_count) {
    return nx::assemble_tile_to_host_coordinator_program(r.packet_address, *r.header_count);
  }
  // Like the runtime: count the transfer's packets without planning them.
  const auto count =
      nx::tile_to_host_packet_count(t.physical_tile, t.tile_address, t.host_offset, t.bytes);
  if (!count) return std::unexpected(count.error());
  return nx::assemble_tile_to_host_coordinator_program(r.packet_address, *count);
}

std::optional<std::string> explain_program(const ProgramRequest& r) {
  const TransferRequest& t = r.transfer;
  switch (r.kind) {
    case ProgramKind::CommandRead:
      return text_of(nx::host_command_read_program_refusal(r.packet_address, r.command_address,
                                                           t.host_offset));
    case ProgramKind::ToTile:
      return text_of(nx::host_to_tile_program_refusal(t.physical_tile, t.tile_address,
                                                      t.host_offset, t.bytes, r.packet_address));
    case ProgramKind::ToHost:
      return text_of(nx::tile_to_host_program_refusal(t.physical_tile, t.tile_address,
                                                      t.host_offset, t.bytes, r.packet_address,
                                                      r.zero_read_address));
    case ProgramKind::Source:
      return text_of(
          nx::tile_to_host_source_program_refusal(t.physical_tile, t.tile_address, t.host_offset,
                                                  t.bytes, r.packet_address, r.zero_read_address));
    case ProgramKind::Coordinator:
      break;
  }
  if (r.header_count) {
    return text_of(nx::tile_to_host_coordinator_program_refusal(r.packet_address, *r.header_count));
  }
  if (auto why = explain_plan(t)) return why;
  const auto count =
      nx::tile_to_host_packet_count(t.physical_tile, t.tile_address, t.host_offset, t.bytes);
  if (!count) return std::nullopt;  // not reached: the plan's reason covers every refusal
  return text_of(nx::tile_to_host_coordinator_program_refusal(r.packet_address, *count));
}

}  // namespace norra_host
