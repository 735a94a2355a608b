// Host program assembly: which assembler builds the tile program of one host transfer in one
// program role, and the size of a transfer's complete program's packet words.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/refusal.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_runtime {

enum class HostProgramRole : std::uint8_t {
  Complete = 0,     // the whole transfer in one program
  Coordinator = 1,  // the coordinating half of a split tile-to-host transfer
  Source = 2,       // the sending half of a split tile-to-host transfer
};

// The role's name in listings and layout documents: "complete", "coordinator", "source".
[[nodiscard]] constexpr std::string_view host_program_role_name(HostProgramRole role) {
  switch (role) {
    case HostProgramRole::Complete:
      return "complete";
    case HostProgramRole::Coordinator:
      return "coordinator";
    case HostProgramRole::Source:
      return "source";
  }
  return "unknown";
}

// The tile addresses host_packet_size assembles at.
inline constexpr std::uint32_t DEFAULT_PACKET_ADDRESS = 0x50160;
inline constexpr std::uint32_t DEFAULT_COMMAND_ADDRESS = 0x50000;
inline constexpr std::uint32_t DEFAULT_ZERO_READ_ADDRESS = 0x50020;

[[nodiscard]] std::expected<norra_exchange::TileToHostProgram, RuntimeError> assemble_host_program(
    HostTransfer transfer, HostProgramRole role, std::uint32_t packet_address,
    std::uint32_t command_address, std::uint32_t zero_read_address);

// The same into the caller's program, whose vectors keep their storage from one program to the
// next (see norra_exchange::assemble_tile_to_host_program_into); after a refusal both are empty.
[[nodiscard]] std::expected<void, RuntimeError> assemble_host_program_into(
    norra_exchange::TileToHostProgram& program, const HostTransfer& transfer, HostProgramRole role,
    std::uint32_t packet_address, std::uint32_t command_address, std::uint32_t zero_read_address);

// Why assemble_host_program refuses a request, from the same choice of assembler and the same
// checks in the same order. `reason` is the exchange library's reason when planning or an
// assembler refuses (the rule, the refused field's value and its text); a role the transfer's
// direction has no program for breaks no exchange rule and has none. `text` is the reason's text,
// or the message "host program role does not match transfer direction".
struct HostProgramRefusal {
  std::optional<norra_exchange::Refusal> reason;
  std::string text;
  friend bool operator==(const HostProgramRefusal&, const HostProgramRefusal&) = default;
};

// nullopt exactly when assemble_host_program with the same arguments gives a program.
//   host_program_refusal({ToHost, 0, 0, 0, 0}, Coordinator, 0x50160, 0x50000, 0x50020)->text
//   == "the transfer has 0 bytes; it needs at least 4"
[[nodiscard]] std::optional<HostProgramRefusal> host_program_refusal(
    const HostTransfer& transfer, HostProgramRole role, std::uint32_t packet_address,
    std::uint32_t command_address, std::uint32_t zero_read_address);

// The arguments of assemble_host_program (and host_program_refusal) that the program of a
// direction and role is made from, from the same choice of assembler; the packet address always
// is. A command read takes only the host offset of the command word and the command address (its
// tile, tile address and length are fixed); a coordinator takes the transfer only to count its
// packets. A role the direction has no program for takes nothing.
struct HostProgramInputs {
  bool transfer = false;     // physical_tile, tile_address, host_offset and bytes
  bool host_offset = false;  // the transfer's host offset, also where `transfer` is false
  bool command_address = false;
  bool zero_read_address = false;
  friend bool operator==(const HostProgramInputs&, const HostProgramInputs&) = default;
};
[[nodiscard]] HostProgramInputs host_program_inputs(HostDirection direction, HostProgramRole role);

// Bytes of the packet words of the transfer's complete program at the default addresses.
[[nodiscard]] std::expected<std::uint64_t, RuntimeError> host_packet_size(
    const HostTransfer& transfer);

}  // namespace norra_runtime
