// Plans and programs as the tool's commands name them, and why one was refused. The exchange
// library answers every unencodable packet with the single error HostPacket (and every
// unreachable send with one Schedule error); the reason comes from the library's *_refusal
// functions, which name the rule that failed, the field and its value:
//   host-to-tile packet 1 at host offset 0x1000: tile address 0x50004 is not a multiple of 32:
//   host packets address tile memory in 32-byte units
// Every explain_* returns nullopt exactly when the library accepts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/host_program.hpp"

namespace norra_host {

enum class PlanDirection : std::uint8_t { HostToTile, TileToHost };

struct TransferRequest {
  PlanDirection direction;
  std::uint16_t physical_tile;
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
};

// "host-to-tile" or "tile-to-host".
[[nodiscard]] std::string_view direction_text(PlanDirection direction);

// Plans the transfer with plan_host_to_tile or plan_tile_to_host.
[[nodiscard]] std::expected<std::vector<norra_exchange::HostTransferChunk>,
                            norra_exchange::ExchangeError>
plan(const TransferRequest& transfer);

// Why planning refuses the transfer.
[[nodiscard]] std::optional<std::string> explain_plan(const TransferRequest& transfer);

enum class ProgramKind : std::uint8_t { CommandRead, ToTile, ToHost, Coordinator, Source };

// Everything one assembler may need; each kind reads only its own fields:
//   CommandRead: packet_address, command_address, transfer.host_offset
//   ToTile:      transfer, packet_address
//   ToHost, Source: transfer, packet_address, zero_read_address
//   Coordinator: packet_address and header_count, or the transfer to count its packets
struct ProgramRequest {
  ProgramKind kind;
  TransferRequest transfer;
  std::uint32_t packet_address;
  std::uint32_t command_address;
  std::uint32_t zero_read_address;
  std::optional<std::uint64_t> header_count;
};

// Assembles through the runtime's choice of assembler (assemble_host_program); a coordinator given
// its header count directly with the coordinator assembler.
[[nodiscard]] std::expected<norra_exchange::TileToHostProgram, norra_runtime::RuntimeError>
assemble(const ProgramRequest& request);

// Why the assembler refuses the request: the runtime's host_program_refusal, or the coordinator
// assembler's reason for a given header count.
[[nodiscard]] std::optional<std::string> explain_program(const ProgramRequest& request);

}  // namespace norra_host
