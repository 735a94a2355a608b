// The planner of a host transfer of a layout, by the transfer's direction: a command read is the
// host-to-tile transfer of the command word, so it is planned as host to tile like every ToTile
// transfer; a ToHost transfer is planned tile to host.
#pragma once

#include "norra/exchange/host_transfer.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_runtime {

[[nodiscard]] constexpr norra_exchange::TransferDirection planning_direction(
    HostDirection direction) {
  return direction == HostDirection::ToHost ? norra_exchange::TransferDirection::TileToHost
                                            : norra_exchange::TransferDirection::HostToTile;
}

}  // namespace norra_runtime
