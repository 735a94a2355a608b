// Limits of the host half of the exchange: the host page, the tile exchange window and the
// packet size classes. Field widths of the instruction and header words stay with those formats.
#pragma once

#include <cstdint>

namespace norra_exchange {

// Tile addresses and host offsets are 32-bit: no byte of a tile memory or of the host exchange
// window lies at or past this.
inline constexpr std::uint64_t ADDRESS_SPACE_END = std::uint64_t{1} << 32;

// One host page of the host exchange window. No planned packet covers bytes on both sides of a
// multiple of this in host offset.
inline constexpr std::uint32_t HOST_PAGE_BYTES = 4096;

// Host-to-tile and zero-byte read packets address tile memory in units of this many bytes.
inline constexpr std::uint32_t HOST_PACKET_ALIGNMENT = 32;

// The highest physical tile a host packet header can route to.
inline constexpr std::uint16_t MAX_PHYSICAL_TILE = 4095;

// The tile memory that host-to-tile packets can write: 16 KiB, 512 units of 32 bytes.
inline constexpr std::uint32_t TILE_EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t TILE_EXCHANGE_WINDOW_END = 0x54000;

// Size classes: Short packets carry 4..60 bytes in steps of 4, Long ones 64..1024 in steps of 64.
inline constexpr std::uint32_t SHORT_PACKET_MAX_BYTES = 60;
inline constexpr std::uint32_t LONG_PACKET_MAX_BYTES = 1024;

// The largest packet planning makes in each direction. Tile-to-host stays at 256 bytes although
// the header format could say 1024.
inline constexpr std::uint32_t HOST_TO_TILE_MAX_PACKET_BYTES = 1024;
inline constexpr std::uint32_t TILE_TO_HOST_MAX_PACKET_BYTES = 256;

}  // namespace norra_exchange
