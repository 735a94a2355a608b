#include "norra/runtime/host_plan.hpp"

namespace norra_runtime {

using norra_exchange::ExchangeError;
using norra_exchange::HOST_PAGE_BYTES;

std::expected<void, ExchangeError> check_tile_to_host_plan(std::uint16_t physical_tile,
                                                           std::uint32_t tile_address,
                                                           std::uint32_t host_offset,
                                                           std::uint32_t bytes) {
  const auto checked =
      norra_exchange::check_tile_to_host_transfer(physical_tile, tile_address, host_offset, bytes);
  if (!checked) return std::unexpected(checked.error());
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
