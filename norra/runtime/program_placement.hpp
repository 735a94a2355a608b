// Where the tile programs of a host layout keep their data: each tile's packet words, and the
// tile-0 address at which the command reads receive the host's command word.
//
// A program's packet words and the command word are written into tile memory, so they must not
// land on bytes of the graph's host bindings or on the words it preloads. Every tile that runs a
// program of the layout gets one place for its packet words, large enough for the largest program
// it runs (its programs run one after another, so they share it): DEFAULT_PACKET_ADDRESS when that
// is free of the tile's binding bytes, otherwise the lowest free place that every send can still
// reach. The command word goes to DEFAULT_COMMAND_ADDRESS when that is free on tile 0, otherwise to
// the lowest free 32-byte unit of tile 0's exchange window that is clear of tile 0's packet words
// too.
//
//   auto placement = place_host_programs(graph, layout);
//   if (!placement) std::puts(placement.error().message().c_str());
//   auto program = assemble_host_program(transfer, role,
//                                        packet_address_of(*placement, transfer.physical_tile),
//                                        placement->command_address, DEFAULT_ZERO_READ_ADDRESS);
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "norra/exchange/instructions.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"

namespace norra_runtime {

// The packet words of every program one tile runs.
struct TilePacketPlace {
  std::uint16_t tile;
  std::uint32_t packet_address;
  std::uint64_t packet_bytes;  // of the largest program the tile runs
  friend bool operator==(const TilePacketPlace&, const TilePacketPlace&) = default;
};

// Where a caller would like the programs' data: the placement keeps the packet words and the
// command word there wherever that is free of binding bytes, and moves them only where it is not.
// The close header of a tile-to-host program names zero_read_address but no byte lands there, so
// it is kept as given.
struct PlacementPreferences {
  std::uint32_t packet_address = DEFAULT_PACKET_ADDRESS;
  std::uint32_t command_address = DEFAULT_COMMAND_ADDRESS;
  std::uint32_t zero_read_address = DEFAULT_ZERO_READ_ADDRESS;
  friend bool operator==(const PlacementPreferences&, const PlacementPreferences&) = default;
};

struct ProgramPlacement {
  std::vector<TilePacketPlace> tiles;  // ascending by tile; every tile that runs a program
  std::uint32_t command_address = DEFAULT_COMMAND_ADDRESS;
  PlacementPreferences preferred;  // what the placement started from
  friend bool operator==(const ProgramPlacement&, const ProgramPlacement&) = default;
};

// The places of the layout's programs, clear of every byte of the graph's host input and host
// output region slices and initial buffers on their tiles: each at its preferred address when that
// is free, else at the lowest free one. Transfers whose programs cannot be sized (they do not plan)
// take no room: assembling them fails anyway. Refused with a RuntimeError naming the tile when a
// tile has no free place.
[[nodiscard]] std::expected<ProgramPlacement, RuntimeError> place_host_programs(
    const ExecutableGraph& graph, const HostLayout& layout,
    const PlacementPreferences& preferred = {});

// The packet address of `tile`'s programs; the preferred packet address for a tile the placement
// does not list.
[[nodiscard]] std::uint32_t packet_address_of(const ProgramPlacement& placement,
                                              std::uint16_t tile);

}  // namespace norra_runtime
