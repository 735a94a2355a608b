// transfer_packet_count for a caller that counts a layout's transfers in turn: a tile-to-host
// transfer of the shape counted last (the outputs of one tensor per tile) is counted without its
// check, through norra_exchange::detail::TileToHostCounter. Internal to the library's writers and
// statistics, which count every transfer of large layouts.
#pragma once

#include <cstdint>
#include <expected>

#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_runtime::detail {

class TransferPacketCounter {
 public:
  [[nodiscard]] std::expected<std::uint64_t, RuntimeError> operator()(
      const HostTransfer& transfer) {
    if (transfer.direction != HostDirection::ToHost) return 1;
    const auto count = to_host_(transfer.physical_tile, transfer.tile_address, transfer.host_offset,
                                transfer.bytes);
    if (!count) return std::unexpected(RuntimeError(count.error()));
    return *count;
  }

 private:
  norra_exchange::detail::TileToHostCounter to_host_;
};

}  // namespace norra_runtime::detail
