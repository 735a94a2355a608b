// A byte-level model of the host exchange: the host exchange window, the memory of every tile,
// and what happens when a tile runs a host exchange program.
//
// Running a program places its packet words in the tile's memory at `packet_address` and
// executes its instructions in order. Every send (direction 3, towards the host) reads words from
// the tile's memory and hands them to the host side, which reads the stream as packets:
//
//   1, 0                        control words; carry no data
//   2, 0                        xreq words; carry no data
//   tile-to-host header + data  the payload is written into the window at the header's host offset
//   host-to-tile header         a request: the host copies the bytes from the window into the
//                               routed tile's memory at the header's tile address
//   zero-byte read header       closes the tile-to-host packets sent before it
//   one-word send after a request
//                               the tile's receipt of the request's first word (a command read
//                               sends the command word it received this way)
//
// The header words are read here from their bit layout, not through the library's decoder, so
// that the model checks the header makers instead of sharing their reading of the format.
//
// Host-to-tile headers cannot tell tile t from t + 2048 (the route of tiles 2048..4095 lands on a
// bit the opcode sets anyway). The model serves such a request into the tile that runs the program
// when it is one of the two, and otherwise into t; a run records a note when that choice mattered.
//
// Anything the model cannot interpret is a ModelError with its reason; memory is sparse (4 KiB
// pages) and bounded by a page budget, and the work of a run is linear in the program's size.
//
//   Model model;
//   auto run = run_program(model, 5, program, 0x50160);
//   if (!run) std::puts(run.error().message().c_str());
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"

namespace norra_model {

inline constexpr std::uint64_t MODEL_PAGE_BYTES = 4096;

// Pages all memories of one model may hold together: 64 MiB of modelled bytes.
inline constexpr std::uint64_t DEFAULT_PAGE_BUDGET = 16384;

// Why the model stopped: a program it cannot interpret (Program), or its page budget used up
// (Budget), which says nothing about the program, only that the model is too small for the run.
enum class ModelErrorKind : std::uint8_t { Program, Budget };

// Made as an aggregate ({text, kind}); read, as every error type of the library, by message().
struct ModelError {
  std::string text;
  ModelErrorKind kind = ModelErrorKind::Program;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

// One 4 KiB page of a sparse memory; `loaded` marks the bytes that were ever written.
struct MemoryPage {
  std::array<std::uint8_t, MODEL_PAGE_BYTES> bytes{};
  std::bitset<MODEL_PAGE_BYTES> loaded;
};

// A sparse byte memory addressed by 32-bit byte address (host offset or tile address).
struct Memory {
  std::map<std::uint64_t, MemoryPage> pages;  // by address / 4096
};

struct Model {
  Memory window;                          // the host exchange window, by host offset
  std::map<std::uint16_t, Memory> tiles;  // tile memories, by physical tile
  std::uint64_t page_budget = DEFAULT_PAGE_BUDGET;
  std::uint64_t pages_used = 0;
};

// Writes `bytes` at `address` of `memory` (the window or one of model.tiles). Fails when the
// range runs past 2^32 or the model's page budget would be exceeded.
[[nodiscard]] std::expected<void, ModelError> store(Model& model, Memory& memory,
                                                    std::uint32_t address,
                                                    std::span<const std::uint8_t> bytes);

// The byte at `address`, or nothing if it was never written.
[[nodiscard]] std::optional<std::uint8_t> peek(const Memory& memory, std::uint64_t address);

// The memory of `tile`, made empty on first use.
[[nodiscard]] Memory& tile_memory(Model& model, std::uint16_t tile);

enum class ModelPacketKind : std::uint8_t { HostToTile, TileToHost, ZeroByteRead };

// A host packet header as the model reads it. For host-to-tile and zero-byte read headers
// `physical_tile` is the lower of the two tiles the route can mean (below 2048).
struct ModelHeader {
  ModelPacketKind kind;
  bool long_packet;
  std::uint16_t physical_tile;
  std::uint32_t tile_address;  // host-to-tile and zero-byte read only
  std::uint32_t host_offset;   // host-to-tile and tile-to-host only
  std::uint32_t bytes;         // host-to-tile and tile-to-host only
  friend bool operator==(const ModelHeader&, const ModelHeader&) = default;
};

// Reads the two header words, or says why they are no host packet header.
[[nodiscard]] std::expected<ModelHeader, std::string> read_header(
    norra_exchange::HostPacketHeader header);

// A run of bytes a packet wrote: into a tile's memory (a served host-to-tile request) or into
// the window (a tile-to-host packet; `tile` is then the tile that sent it).
struct ByteWrite {
  std::uint16_t tile;
  std::uint32_t address;  // tile address, or host offset for the window
  std::uint32_t bytes;
  friend bool operator==(const ByteWrite&, const ByteWrite&) = default;
};

// What one program run did.
struct ProgramRun {
  std::uint64_t tile_to_host_packets = 0;
  std::uint64_t host_to_tile_requests = 0;
  std::uint64_t close_headers = 0;
  std::uint64_t control_pairs = 0;  // 1, 0
  std::uint64_t xreq_pairs = 0;     // 2, 0
  std::uint64_t bytes_to_host = 0;
  std::uint64_t bytes_to_tile = 0;
  std::vector<std::uint32_t> receipts;   // words of one-word receipt sends, in order
  std::vector<std::string> notes;        // route choices the model made
  std::vector<ByteWrite> tile_writes;    // served host-to-tile requests, in order
  std::vector<ByteWrite> window_writes;  // tile-to-host packets, in order
  friend bool operator==(const ProgramRun&, const ProgramRun&) = default;
};

// Packet headers the host consumed in a run: tile-to-host, host-to-tile and close headers.
[[nodiscard]] std::uint64_t packets_of(const ProgramRun& run);

// Loads `program` on `tile` with its packet words at `packet_address` and runs it to the end.
[[nodiscard]] std::expected<ProgramRun, ModelError> run_program(
    Model& model, std::uint16_t tile, const norra_exchange::TileToHostProgram& program,
    std::uint32_t packet_address);

}  // namespace norra_model
