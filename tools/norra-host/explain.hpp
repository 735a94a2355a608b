// Plans and programs as the tool's commands ask for them, and why one was refused. The exchange
// library answers every unencodable packet with the single error HostPacket (and every
// unreachable send with one Schedule error); the reason comes from the library's *_refusal
// functions, which name the rule that failed, the field and its value:
//   host-to-tile packet 1 at host offset 0x1000: tile address 0x50004 is not a multiple of 32:
//   host packets address tile memory in 32-byte units
// Every explain_* returns nullopt exactly when the library accepts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/host_program.hpp"

namespace norra_host {

// Walks the packets the planner of the transfer's direction (norra_runtime::planning_direction)
// cuts it into, one at a time; the packet count, or the planner's refusal.
using PlanChunkVisit = std::function<void(const norra_exchange::HostTransferChunk&)>;
[[nodiscard]] std::expected<std::uint64_t, norra_exchange::ExchangeError> for_each_plan_chunk(
    const norra_runtime::HostTransfer& transfer, const PlanChunkVisit& visit);

// Why planning refuses the transfer (planned in its norra_runtime::planning_direction).
[[nodiscard]] std::optional<std::string> explain_plan(const norra_runtime::HostTransfer& transfer);

// Everything one assembler may need. The program of a transfer and role reads only the fields
// norra_runtime::host_program_inputs names; a coordinator given `header_count` reads that in place
// of its transfer.
struct ProgramRequest {
  norra_runtime::HostTransfer transfer;
  norra_runtime::HostProgramRole role;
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
