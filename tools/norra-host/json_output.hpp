// The documents `plan`, `program` and `decode` write to stdout with --json, from the same plans,
// programs and decodings as their text, through norra_io's writers. A failed write throws
// WriteError (output.hpp); nothing is held but one packet of a plan, one program or the words
// given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/io/json.hpp"
#include "tools/norra-host/explain.hpp"

namespace norra_host {

// The plan of `transfer` as a plan document; a refused plan writes nothing and returns the
// planner's error (as write_plan does).
[[nodiscard]] std::expected<void, norra_exchange::ExchangeError> write_plan_json(
    const norra_runtime::HostTransfer& transfer);

// An assembled program as a program document: what `request` asked for (the fields its program
// is made from) and the disassembly.
void write_program_json(std::string_view kind_name, const ProgramRequest& request,
                        const norra_exchange::TileToHostProgram& program);

// A decode document: the header (already known to decode) and the instruction words.
void write_decode_json(const std::optional<norra_exchange::HostPacketHeader>& header,
                       std::span<const std::uint32_t> words);

}  // namespace norra_host
