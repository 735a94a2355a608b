// Host exchange programs: the short tile programs that carry out one host transfer.
//
// Every assembler returns a TileToHostProgram: the tile's instruction words, and the packet
// words its send instructions read from tile memory (word i at packet_address + 4 * i).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_transfer.hpp"

namespace norra_exchange {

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

// The coordinator sequence: sends the two xreq words at xreq_address.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
tile_to_host_coordinator_instructions(std::uint32_t xreq_address);

// A whole tile-to-host transfer in one program: coordinator then source sequence.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address);

// The coordinating half of a split tile-to-host transfer of `header_count` packets.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError>
assemble_tile_to_host_coordinator_program(std::uint32_t packet_address,
                                          std::uint64_t header_count);

// The sending half of a split tile-to-host transfer.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_source_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address);

// The read of the host's command word into destination_address: 14 instructions, 6 packet words.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_host_command_read_program(
    std::uint32_t packet_address, std::uint32_t destination_address, std::uint32_t host_offset);

}  // namespace norra_exchange
