// Host transfer planning without building the plan.
//
// The layout builder needs every packet of a host-to-tile region slice (each becomes a transfer)
// but only the verdict for a tile-to-host one, and the coordinator program needs only a packet
// count. Planning proper returns a fresh vector of chunks per call; these walk the same packets
// with the same header makers and the same refusals, so a layout of many slices allocates nothing
// beyond its own result vectors.
#pragma once

#include <cstdint>
#include <expected>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"

namespace norra_runtime {

// Calls emit(chunk) for every chunk plan_host_to_tile would return, in order, or returns the
// error it would return. After an error some chunks may already have been emitted.
template <typename Emit>
[[nodiscard]] std::expected<void, norra_exchange::ExchangeError> for_each_host_to_tile_packet(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, Emit&& emit) {
  const auto checked =
      norra_exchange::check_host_to_tile_transfer(physical_tile, tile_address, host_offset, bytes);
  if (!checked) return std::unexpected(checked.error());
  std::uint32_t remaining = bytes;
  while (remaining != 0) {
    const std::uint32_t count = norra_exchange::next_packet_bytes(
        host_offset, remaining, norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES);
    const auto header =
        norra_exchange::host_to_tile_packet(physical_tile, tile_address, host_offset, count);
    if (!header) return std::unexpected(header.error());
    emit(norra_exchange::HostTransferChunk{tile_address, host_offset, count, *header});
    tile_address += count;  // cannot wrap: the end was checked against 2^32 above
    host_offset += count;
    remaining -= count;
  }
  return {};
}

// Succeeds exactly when plan_tile_to_host accepts the transfer, and fails with its error
// otherwise. Touches only the packets of the first and the last host page of the transfer.
[[nodiscard]] std::expected<void, norra_exchange::ExchangeError> check_tile_to_host_plan(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

}  // namespace norra_runtime
