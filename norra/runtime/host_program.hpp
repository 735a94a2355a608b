// Host program assembly: which assembler builds the tile program of one host transfer in one
// program role, and the size of a transfer's complete program's packet words.
#pragma once

#include <cstdint>
#include <expected>

#include "norra/exchange/host_programs.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_runtime {

enum class HostProgramRole : std::uint8_t {
  Complete = 0,     // the whole transfer in one program
  Coordinator = 1,  // the coordinating half of a split tile-to-host transfer
  Source = 2,       // the sending half of a split tile-to-host transfer
};

// The tile addresses host_packet_size assembles at.
inline constexpr std::uint32_t DEFAULT_PACKET_ADDRESS = 0x50160;
inline constexpr std::uint32_t DEFAULT_COMMAND_ADDRESS = 0x50000;
inline constexpr std::uint32_t DEFAULT_ZERO_READ_ADDRESS = 0x50020;

[[nodiscard]] std::expected<norra_exchange::TileToHostProgram, RuntimeError> assemble_host_program(
    HostTransfer transfer, HostProgramRole role, std::uint32_t packet_address,
    std::uint32_t command_address, std::uint32_t zero_read_address);

// Bytes of the packet words of the transfer's complete program at the default addresses.
[[nodiscard]] std::expected<std::uint64_t, RuntimeError> host_packet_size(
    const HostTransfer& transfer);

}  // namespace norra_runtime
