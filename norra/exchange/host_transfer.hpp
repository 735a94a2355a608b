// Host transfer planning: one transfer between a host offset and a tile address, cut into the
// ordered host packets that carry it, each with its finished header.
//
// A plan never lets a packet cover bytes of two host pages. Inside a page it takes Long packets
// (multiples of 64 bytes, up to the direction's maximum) wherever the host offset is a multiple of
// 64, 32-byte Short packets to reach such an offset, and one Short packet for a tail of at most
// 60 bytes before a page boundary or the end.
//
//   auto plan = plan_host_to_tile(5, 0x50000, 4064, 1200);  // 32 + 1024 + 128 + 16 bytes
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/exchange/refusal.hpp"

namespace norra_exchange {

struct HostTransferChunk {
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
  HostPacketHeader header;

  friend constexpr bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

enum class TransferDirection : std::uint8_t { HostToTile, TileToHost };

// The largest packet planning makes in `direction`.
[[nodiscard]] constexpr std::uint32_t max_packet_bytes(TransferDirection direction) {
  return direction == TransferDirection::HostToTile ? HOST_TO_TILE_MAX_PACKET_BYTES
                                                    : TILE_TO_HOST_MAX_PACKET_BYTES;
}

// A header maker for plan_host_transfer: (tile address, host offset, byte count) of one chunk to
// its header, or the error that ends planning.
using HostPacketMaker = std::function<std::expected<HostPacketHeader, ExchangeError>(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes)>;

// The common loop of both directions, chunk by chunk, with a caller's header maker, in a vector
// reserved once: each chunk's header is packet(tile_address, host_offset, bytes), then both
// addresses advance. It stops at the first refused header with the maker's error, or with
// HostPacket at an address that cannot advance past its chunk (the tile address first). A
// largest packet below 64 bytes is refused with HostPacket; any other is cut down to a multiple
// of 64 for each Long packet.
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes, const HostPacketMaker& packet);

// The number of packets plan_host_to_tile would return, or the error it would return, without
// making the plan: nothing is allocated, and only a transfer near a limit has its headers made
// (the tile exchange window keeps those to a few hundred packets).
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> host_to_tile_packet_count(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// The same for plan_tile_to_host. Only the partial first and last host pages of a transfer that
// reaches past the Short packets' host offset limit have their headers made: whole pages from
// their boundary plan into Long packets, which every host offset takes.
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> tile_to_host_packet_count(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// Either of the two, by direction.
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> packet_count(TransferDirection direction,
                                                                       std::uint16_t physical_tile,
                                                                       std::uint32_t tile_address,
                                                                       std::uint32_t host_offset,
                                                                       std::uint32_t bytes);

// The plans of plan_host_to_tile and plan_tile_to_host handed over one chunk at a time, so that a
// caller showing millions of packets never holds them: emit(chunk) is called for every chunk, in
// plan order, with the chunk those planners would return. The planner's check comes first: a
// refused transfer emits nothing and returns the planner's error; an accepted one returns its
// packet count.
using HostTransferChunkVisit = std::function<void(const HostTransferChunk&)>;
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> for_each_host_to_tile_chunk(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, const HostTransferChunkVisit& emit);
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> for_each_tile_to_host_chunk(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, const HostTransferChunkVisit& emit);
// Either of the two, by direction.
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> for_each_chunk(
    TransferDirection direction, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, const HostTransferChunkVisit& emit);

// Host bytes into a tile's exchange window: packets up to 1024 bytes, every one at a tile address
// that is a multiple of 32 inside [0x50000, 0x54000).
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// Tile bytes to the host: packets up to 256 bytes from any tile address that is a multiple of 4.
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// Either of the two, by direction.
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan(
    TransferDirection direction, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes);

// The plans of plan_host_to_tile and plan_tile_to_host written into the caller's storage rather
// than a new vector, for a caller that plans many transfers into memory it already holds: no
// allocation, and no zeroing of chunks that are about to be written. The result is the plan's
// packet count, or the planner's error. The chunks go to the front of `out` only when all of
// them fit; a count above out.size() means nothing was written, and the count is the storage to
// provide for the next call.
//
//   std::vector<HostTransferChunk> storage(64);
//   auto count = plan_host_to_tile_into(storage, 5, 0x50000, 0x4000, 16384);  // 16 chunks
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> plan_host_to_tile_into(
    std::span<HostTransferChunk> out, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes);
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> plan_tile_to_host_into(
    std::span<HostTransferChunk> out, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes);
// Either of the two, by direction.
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> plan_into(
    TransferDirection direction, std::span<HostTransferChunk> out, std::uint16_t physical_tile,
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes);

// Why plan_host_to_tile refuses the transfer, nullopt exactly when it accepts it: the first rule
// planning meets, in its order. An argument check names the argument ("host offset 0x2 is not a
// multiple of 4"); a refusal inside the chunk-by-chunk loop names the packet it stopped at
// ("host-to-tile packet 16 at host offset 0x4000: tile address 0x54000 is not inside the tile
// exchange window 0x50000..0x54000"). The planner's up-front refusals are explained by running
// that loop, so their reason is the one the loop meets first.
[[nodiscard]] std::optional<Refusal> plan_host_to_tile_refusal(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes);

// The same for plan_tile_to_host.
[[nodiscard]] std::optional<Refusal> plan_tile_to_host_refusal(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes);

// Either of the two, by direction.
[[nodiscard]] std::optional<Refusal> plan_refusal(TransferDirection direction,
                                                  std::uint16_t physical_tile,
                                                  std::uint32_t tile_address,
                                                  std::uint32_t host_offset, std::uint32_t bytes);

// "host-to-tile" or "tile-to-host".
[[nodiscard]] std::string_view direction_name(TransferDirection direction) noexcept;

}  // namespace norra_exchange
