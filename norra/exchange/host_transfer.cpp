#include "norra/exchange/host_transfer.hpp"

namespace norra_exchange {
namespace {

// Packets of one run of `length` bytes from `host_offset` that stays inside one host page.
std::uint64_t page_run_packet_count(std::uint64_t host_offset, std::uint64_t length,
                                    std::uint64_t long_max_bytes) {
  std::uint64_t packets = 0;
  if (host_offset % 64 != 0) {
    if (length <= SHORT_PACKET_MAX_BYTES) return 1;
    if (host_offset % 64 != 32) {
      // 32-byte steps never reach a multiple of 64 from here; they go on while more than 60
      // bytes remain, then one Short packet takes the rest.
      return (length - SHORT_PACKET_MAX_BYTES + 31) / 32 + 1;
    }
    packets = 1;  // one 32-byte step reaches a multiple of 64
    length -= 32;
  }
  packets += length / long_max_bytes;
  std::uint64_t rest = length % long_max_bytes;
  if (rest >= 64) {
    ++packets;
    rest %= 64;
  }
  if (rest != 0) ++packets;
  return packets;
}

}  // namespace

std::uint64_t planned_packet_count(std::uint32_t host_offset, std::uint32_t bytes,
                                   std::uint32_t long_max_bytes) {
  std::uint64_t offset = host_offset;
  std::uint64_t remaining = bytes;
  std::uint64_t packets = 0;
  while (remaining != 0) {
    const std::uint64_t run =
        std::min<std::uint64_t>(remaining, HOST_PAGE_BYTES - offset % HOST_PAGE_BYTES);
    packets += page_run_packet_count(offset, run, long_max_bytes);
    offset += run;
    remaining -= run;
  }
  return packets;
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || tile_address % HOST_PACKET_ALIGNMENT != 0 ||
      host_offset % 4 != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  // Every chunk must start inside the exchange window, so the last one starts below its end and
  // carries at most one packet's bytes. Refusing longer transfers (and any tile the headers
  // cannot route) up front gives the same HostPacket the per-chunk headers would, without
  // reserving room for chunks that are never made.
  if (std::uint64_t{tile_address} + bytes >
          std::uint64_t{TILE_EXCHANGE_WINDOW_END} + HOST_TO_TILE_MAX_PACKET_BYTES ||
      physical_tile > MAX_PHYSICAL_TILE) {
    return std::unexpected(ExchangeError::host_packet());
  }
  return plan_host_transfer(
      tile_address, host_offset, bytes, HOST_TO_TILE_MAX_PACKET_BYTES,
      [physical_tile](std::uint32_t chunk_tile_address, std::uint32_t chunk_host_offset,
                      std::uint32_t chunk_bytes) {
        return host_to_tile_packet(physical_tile, chunk_tile_address, chunk_host_offset,
                                   chunk_bytes);
      });
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  if (physical_tile > MAX_PHYSICAL_TILE) return std::unexpected(ExchangeError::host_packet());
  return plan_host_transfer(
      tile_address, host_offset, bytes, TILE_TO_HOST_MAX_PACKET_BYTES,
      [physical_tile](std::uint32_t /*tile_address*/, std::uint32_t chunk_host_offset,
                      std::uint32_t chunk_bytes) {
        return tile_to_host_packet(physical_tile, chunk_host_offset, chunk_bytes);
      });
}

}  // namespace norra_exchange
