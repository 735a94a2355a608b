#include "norra/runtime/host_plan.hpp"

namespace norra_runtime {
namespace {

using norra_exchange::ExchangeError;
using norra_exchange::HOST_PAGE_BYTES;

// Planning advances both addresses past the last chunk, so an end at or beyond 2^32 is refused.
bool ends_inside_address_space(std::uint32_t tile_address, std::uint32_t host_offset,
                               std::uint32_t bytes) {
  constexpr std::uint64_t address_space_end = std::uint64_t{1} << 32;
  return std::uint64_t{tile_address} + bytes < address_space_end &&
         std::uint64_t{host_offset} + bytes < address_space_end;
}

}  // namespace

std::expected<void, ExchangeError> check_host_to_tile_arguments(std::uint16_t physical_tile,
                                                                std::uint32_t tile_address,
                                                                std::uint32_t host_offset,
                                                                std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || tile_address % norra_exchange::HOST_PACKET_ALIGNMENT != 0 ||
      host_offset % 4 != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  // The last chunk must start inside the window, so a longer transfer fails at some header.
  if (std::uint64_t{tile_address} + bytes >
          std::uint64_t{norra_exchange::TILE_EXCHANGE_WINDOW_END} +
              norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES ||
      physical_tile > norra_exchange::MAX_PHYSICAL_TILE) {
    return std::unexpected(ExchangeError::host_packet());
  }
  if (!ends_inside_address_space(tile_address, host_offset, bytes)) {
    return std::unexpected(ExchangeError::host_packet());
  }
  return {};
}

std::expected<void, ExchangeError> check_tile_to_host_plan(std::uint16_t physical_tile,
                                                           std::uint32_t tile_address,
                                                           std::uint32_t host_offset,
                                                           std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  const auto tile = norra_exchange::validate_host_tile(physical_tile);
  if (!tile) return std::unexpected(tile.error());
  if (!ends_inside_address_space(tile_address, host_offset, bytes)) {
    return std::unexpected(ExchangeError::host_packet());
  }
  // Below the Short packets' host offset limit no header of a routable tile can be refused, so
  // the transfer is accepted without making any.
  if (std::uint64_t{host_offset} + bytes <= norra_exchange::SHORT_PACKET_HOST_OFFSET_END) {
    return {};
  }
  std::uint32_t remaining = bytes;
  while (remaining != 0) {
    // A whole page that starts on its boundary plans into Long packets of 256 bytes at multiples
    // of 64; a tile-to-host header takes those at every host offset once the tile is valid. Only
    // the partial first and last pages can hold Short packets, whose host address field refuses
    // offsets from 0x2000_0000 on, so only their packets need their headers made.
    if (host_offset % HOST_PAGE_BYTES == 0 && remaining > HOST_PAGE_BYTES) {
      const std::uint32_t whole_pages = (remaining - 1) / HOST_PAGE_BYTES * HOST_PAGE_BYTES;
      host_offset += whole_pages;
      remaining -= whole_pages;
      continue;
    }
    const std::uint32_t count = norra_exchange::next_packet_bytes(
        host_offset, remaining, norra_exchange::TILE_TO_HOST_MAX_PACKET_BYTES);
    const auto header = norra_exchange::tile_to_host_packet(physical_tile, host_offset, count);
    if (!header) return std::unexpected(header.error());
    host_offset += count;
    remaining -= count;
  }
  return {};
}

}  // namespace norra_runtime
