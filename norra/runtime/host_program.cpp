#include "norra/runtime/host_program.hpp"

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"

namespace norra_runtime {
namespace {

using norra_exchange::ExchangeError;
using norra_exchange::TileToHostProgram;

constexpr const char* ROLE_MISMATCH = "host program role does not match transfer direction";

[[nodiscard]] std::expected<TileToHostProgram, RuntimeError> lift(
    std::expected<TileToHostProgram, ExchangeError> program) {
  if (!program) return std::unexpected(RuntimeError(program.error()));
  return std::move(*program);
}

// The coordinator sends only the xreq words, which lie after the packet headers; it needs the
// number of packets the transfer plans into, not the packets themselves.
[[nodiscard]] std::expected<TileToHostProgram, RuntimeError> assemble_coordinator(
    const HostTransfer& transfer, std::uint32_t packet_address) {
  const auto header_count = norra_exchange::tile_to_host_packet_count(
      transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes);
  if (!header_count) return std::unexpected(RuntimeError(header_count.error()));
  return lift(
      norra_exchange::assemble_tile_to_host_coordinator_program(packet_address, *header_count));
}

}  // namespace

std::expected<TileToHostProgram, RuntimeError> assemble_host_program(
    HostTransfer transfer, HostProgramRole role, std::uint32_t packet_address,
    std::uint32_t command_address, std::uint32_t zero_read_address) {
  switch (transfer.direction) {
    case HostDirection::CommandRead:
      if (role != HostProgramRole::Complete) return std::unexpected(RuntimeError(ROLE_MISMATCH));
      // A command read needs only where the command word lies; the tile and length are fixed.
      return lift(norra_exchange::assemble_host_command_read_program(
          packet_address, command_address, transfer.host_offset));
    case HostDirection::ToTile:
      if (role != HostProgramRole::Complete) return std::unexpected(RuntimeError(ROLE_MISMATCH));
      return lift(norra_exchange::assemble_host_to_tile_program(
          transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
          packet_address));
    case HostDirection::ToHost:
      switch (role) {
        case HostProgramRole::Complete:
          return lift(norra_exchange::assemble_tile_to_host_program(
              transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
              packet_address, zero_read_address));
        case HostProgramRole::Coordinator:
          return assemble_coordinator(transfer, packet_address);
        case HostProgramRole::Source:
          return lift(norra_exchange::assemble_tile_to_host_source_program(
              transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
              packet_address, zero_read_address));
      }
      break;
  }
  // Only values outside the enumerations, which no caller can make without a cast, get here.
  return std::unexpected(RuntimeError(ROLE_MISMATCH));
}

std::expected<std::uint64_t, RuntimeError> host_packet_size(const HostTransfer& transfer) {
  const auto program =
      assemble_host_program(transfer, HostProgramRole::Complete, DEFAULT_PACKET_ADDRESS,
                            DEFAULT_COMMAND_ADDRESS, DEFAULT_ZERO_READ_ADDRESS);
  if (!program) return std::unexpected(program.error());
  return std::uint64_t{4} * program->packet_words.size();
}

}  // namespace norra_runtime
