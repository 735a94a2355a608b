// What the runtime is given to run (a schedule and its host bindings) and the host transfers
// that the host layout makes of it.
#pragma once

#include <cstdint>
#include <vector>

#include "norra/compiler/schedule.hpp"
#include "norra/package/host_exchange.hpp"

namespace norra_runtime {

// Tile memory contents to preload.
struct InitialBuffer {
  std::uint16_t tile;
  std::uint32_t address;
  std::vector<std::uint32_t> words;
  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

struct ExecutableGraph {
  norra_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  std::vector<norra_package::Binding> outputs;       // not used by the host layout
  std::vector<norra_package::Binding> host_inputs;   // bytes the host sends to the tiles
  std::vector<norra_package::Binding> host_outputs;  // bytes the tiles send to the host
  friend bool operator==(const ExecutableGraph&, const ExecutableGraph&) = default;
};

enum class HostDirection : std::uint8_t {
  CommandRead = 0,  // a tile reads the host's command word
  ToTile = 1,       // host bytes to a tile
  ToHost = 2,       // tile bytes to the host
};

// One transfer between the host exchange window and one tile. Small; passed by value.
struct HostTransfer {
  HostDirection direction;
  std::uint16_t physical_tile;
  std::uint32_t tile_address;
  std::uint32_t host_offset;  // page index * HOST_PAGE_BYTES + offset within the page
  std::uint32_t bytes;
  friend bool operator==(const HostTransfer&, const HostTransfer&) = default;
};

}  // namespace norra_runtime
