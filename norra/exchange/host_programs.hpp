// Host exchange programs: the short tile programs that carry out one host transfer.
//
// Every assembler returns a TileToHostProgram: the tile's instruction words, and the packet
// words its send instructions read from tile memory (word i at packet_address + 4 * i). Every
// send of these programs uses direction 3, and packet_address must be a multiple of 8.
//
//   auto program = assemble_tile_to_host_program(5, 0x53000, 0x40, 512, 0x50160, 0x50020);
//   // 23 instructions: the coordinator sequence (6), then the source sequence (17);
//   // 8 packet words: two headers, the close header, the xreq words 2, 0.
//
// A tile-to-host transfer of n packets lays its packet words out as
//   packet_address + 8 * i        header of packet i (i < n)
//   packet_address + 8 * n        close header, a zero-byte read
//   packet_address + 8 * (n + 1)  the xreq words 2, 0 (the "xreq address")
// and the split programs keep that layout: the source program holds the first 2n + 2 words, the
// coordinator program zeros in their place followed by the xreq words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/refusal.hpp"

namespace norra_exchange {

// Fixed instruction words of the sequences, named by where they stand in them.
inline constexpr std::uint32_t EXCHANGE_OPEN_WORD = 0x4180'000f;  // third word: host-to-tile,
                                                                  // command read, coordinator
inline constexpr std::uint32_t SENDS_DONE_WORD = 0x4180'0000;     // after the request or close send
inline constexpr std::uint32_t SOURCE_OPEN_WORD = 0x4180'0001;    // second word of the source
inline constexpr std::uint32_t COMMAND_WAIT_WORD = 0x4180'0003;   // command read: before the delay
inline constexpr std::uint32_t TILE_TO_HOST_DONE_WORD = 0x4180'0007;  // coordinator and source
inline constexpr std::uint32_t SEQUENCE_END_WORD = 0x43a0'0000;       // last word of every sequence

// The send direction of every send of these programs.
inline constexpr std::uint32_t HOST_SEND_DIRECTION = 3;

// Packet words of the host-to-tile and command read programs: the lead words 1, 0, two words no
// send reads, then the request header 16 bytes past packet_address.
inline constexpr std::uint32_t LEAD_WORD0 = 1;
inline constexpr std::uint32_t LEAD_WORD1 = 0;
// The command read brings one 32-bit word.
inline constexpr std::uint32_t COMMAND_WORD_BYTES = 4;
// The two words the coordinator sends from the xreq address.
inline constexpr std::uint32_t XREQ_WORD0 = 2;
inline constexpr std::uint32_t XREQ_WORD1 = 0;
// Packet words are read in pairs starting at multiples of 8 bytes.
inline constexpr std::uint32_t PACKET_ADDRESS_ALIGNMENT = 8;

// Sizes of the fixed-length programs and sequences.
inline constexpr std::size_t HOST_TO_TILE_INSTRUCTION_COUNT = 11;
inline constexpr std::size_t COMMAND_READ_INSTRUCTION_COUNT = 14;
inline constexpr std::size_t REQUEST_PACKET_WORD_COUNT = 6;  // host-to-tile and command read
inline constexpr std::size_t COORDINATOR_INSTRUCTION_COUNT = 6;

struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;
  std::vector<std::uint32_t> packet_words;
  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

// A host-to-tile transfer that fits in exactly one packet: 11 instructions, 6 packet words.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address);

// Packet words of a tile-to-host transfer: every header, the close header and, with
// include_xreq, the xreq words 2, 0.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_packet_words(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t dummy_tile_address, bool include_xreq);

// The source sequence: sends each chunk's header and payload, then the close header.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
tile_to_host_source_instructions(std::span<const HostTransferChunk> chunks,
                                 std::uint32_t packet_address);

// The address of the xreq words of a transfer of `header_count` packets, packet_address +
// 8 * (header_count + 1). Refuses a packet_address that is not a multiple of 8 with HostPacket,
// then a sum that does not fit in 32 bits with Schedule ("send instruction operand"): such an
// address lies far beyond the reach of any send, and a wrapped one would send the wrong words.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> tile_to_host_xreq_address(
    std::uint32_t packet_address, std::uint64_t header_count);

// The coordinator sequence: sends the two xreq words at xreq_address.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
tile_to_host_coordinator_instructions(std::uint32_t xreq_address);

// A whole tile-to-host transfer in one program: coordinator then source sequence.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address);

// The coordinating half of a split tile-to-host transfer of `header_count` packets.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError>
assemble_tile_to_host_coordinator_program(std::uint32_t packet_address, std::uint64_t header_count);

// The sending half of a split tile-to-host transfer.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_source_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address);

// The read of the host's command word into destination_address: 14 instructions, 6 packet words.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_host_command_read_program(
    std::uint32_t packet_address, std::uint32_t destination_address, std::uint32_t host_offset);

// The assemblers above writing into `program` rather than a new value, with the same checks and
// words: its two vectors are resized to the program's words and written over, so a caller that
// assembles many programs into one keeps their storage and allocates only when a program is
// longer than any before it. After a refusal both vectors are empty.
//
//   TileToHostProgram program;  // kept: allocates only for the longest program so far
//   for (std::uint32_t offset : {0x0u, 0x400u, 0x800u}) {
//     if (assemble_host_to_tile_program_into(program, 5, 0x50400, offset, 256, 0x50160)) {
//       send(program.instructions, program.packet_words);
//     }
//   }
[[nodiscard]] std::expected<void, ExchangeError> assemble_host_to_tile_program_into(
    TileToHostProgram& program, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t packet_address);
[[nodiscard]] std::expected<void, ExchangeError> assemble_tile_to_host_program_into(
    TileToHostProgram& program, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t packet_address,
    std::uint32_t dummy_tile_address);
[[nodiscard]] std::expected<void, ExchangeError> assemble_tile_to_host_coordinator_program_into(
    TileToHostProgram& program, std::uint32_t packet_address, std::uint64_t header_count);
[[nodiscard]] std::expected<void, ExchangeError> assemble_tile_to_host_source_program_into(
    TileToHostProgram& program, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t packet_address,
    std::uint32_t dummy_tile_address);
[[nodiscard]] std::expected<void, ExchangeError> assemble_host_command_read_program_into(
    TileToHostProgram& program, std::uint32_t packet_address, std::uint32_t destination_address,
    std::uint32_t host_offset);

// Why each assembler refuses its arguments, nullopt exactly when it accepts them: the first rule
// the assembler meets, in its order. A refused plan gives the plan's reason
// (plan_host_to_tile_refusal, plan_tile_to_host_refusal); then come the assembler's own checks,
// each naming the field, its value and the limit, for example
//   "the xreq words at tile address 0x100008 is beyond the reach of a send: ..."
[[nodiscard]] std::optional<Refusal> host_to_tile_program_refusal(std::uint16_t physical_tile,
                                                                  std::uint32_t tile_address,
                                                                  std::uint32_t host_offset,
                                                                  std::uint32_t bytes,
                                                                  std::uint32_t packet_address);
[[nodiscard]] std::optional<Refusal> tile_to_host_program_refusal(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address);
[[nodiscard]] std::optional<Refusal> tile_to_host_coordinator_program_refusal(
    std::uint32_t packet_address, std::uint64_t header_count);
[[nodiscard]] std::optional<Refusal> tile_to_host_source_program_refusal(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address);
[[nodiscard]] std::optional<Refusal> host_command_read_program_refusal(
    std::uint32_t packet_address, std::uint32_t destination_address, std::uint32_t host_offset);

}  // namespace norra_exchange
