// Host packet headers: the two words that open every packet between the host and a tile.
//
// Three kinds are made here: host-to-tile (host bytes written into a tile's exchange window),
// tile-to-host (tile bytes written to a host offset; the header names no tile address) and the
// zero-byte read, a host-to-tile header with no host address and length, which closes a
// tile-to-host packet sequence.
//
// word0, host-to-tile and zero-byte read:
//   |31 30 29|28|27 26|25 ............ 15|14 .. 10| 9 |8 ............... 0|
//   | 1  1  L| 0| 1  1|  tile << 15 (route)|   0    | 1 | exchange address  |
//   L is 1 for Long packets. The route of tiles 2048..4095 reaches bit 26, which the opcode sets
//   anyway, so these headers cannot tell tile t from t + 2048.
// word0, tile-to-host:
//   |31|30|29|28 27|26 ............ 15|14 ........ 0|
//   | 1| 0| L|  0  |  tile << 15 (route)|      0     |
// word1, host-to-tile and tile-to-host:
//   |31        |30 ...................... 4|3 ..... 0|
//   |tile bit 0| host offset / unit         | length  |
//   unit and length count 4 bytes (Short) or 64 bytes (Long); a 1024-byte Long packet has length 0.
// word1, zero-byte read: the route bit alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "norra/exchange/error.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/exchange/refusal.hpp"

namespace norra_exchange {

struct HostPacketHeader {
  std::uint32_t word0;
  std::uint32_t word1;

  friend constexpr bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};

enum class HostPacketSize : std::uint8_t { Short = 0, Long = 1 };

inline constexpr std::uint32_t HOST_TO_TILE_SHORT_OPCODE = 0xcc00'0200;
inline constexpr std::uint32_t HOST_TO_TILE_LONG_OPCODE = 0xec00'0200;
inline constexpr std::uint32_t ZERO_BYTE_READ_OPCODE = HOST_TO_TILE_SHORT_OPCODE;
inline constexpr std::uint32_t TILE_TO_HOST_SHORT_OPCODE = 0x8000'0000;
inline constexpr std::uint32_t TILE_TO_HOST_LONG_OPCODE = 0xa000'0000;

// word0 opcode bits that tell the kinds apart: every header sets bit 31, host-to-tile and
// zero-byte read headers set bit 30, Long packets of either direction set bit 29.
inline constexpr std::uint32_t HOST_PACKET_OPCODE_BIT = 0x8000'0000;
inline constexpr std::uint32_t HOST_TO_TILE_OPCODE_BIT = 0x4000'0000;
inline constexpr std::uint32_t LONG_PACKET_OPCODE_BIT =
    HOST_TO_TILE_LONG_OPCODE ^ HOST_TO_TILE_SHORT_OPCODE;
static_assert(LONG_PACKET_OPCODE_BIT == (TILE_TO_HOST_LONG_OPCODE ^ TILE_TO_HOST_SHORT_OPCODE));
static_assert((HOST_TO_TILE_SHORT_OPCODE & TILE_TO_HOST_LONG_OPCODE) == HOST_PACKET_OPCODE_BIT);
static_assert((HOST_TO_TILE_SHORT_OPCODE & HOST_TO_TILE_OPCODE_BIT) != 0 &&
              (TILE_TO_HOST_LONG_OPCODE & HOST_TO_TILE_OPCODE_BIT) == 0);

// word0 bits a header of each kind leaves clear.
inline constexpr std::uint32_t HOST_TO_TILE_ZERO_BIT28 = 0x1000'0000;
inline constexpr std::uint32_t HOST_TO_TILE_ZERO_LOW_BITS = 0x7c00;  // bits 10..14
inline constexpr std::uint32_t HOST_TO_TILE_ZERO_BITS =
    HOST_TO_TILE_ZERO_BIT28 | HOST_TO_TILE_ZERO_LOW_BITS;
inline constexpr std::uint32_t TILE_TO_HOST_ZERO_HIGH_BITS = 0x1800'0000;  // bits 27..28
inline constexpr std::uint32_t TILE_TO_HOST_ZERO_LOW_BITS = 0x7fff;        // bits 0..14
inline constexpr std::uint32_t TILE_TO_HOST_ZERO_BITS =
    TILE_TO_HOST_ZERO_HIGH_BITS | TILE_TO_HOST_ZERO_LOW_BITS;

inline constexpr unsigned HOST_ROUTE_SHIFT = 15;
// The route bits a header's word0 gives back, after the shift: a host-to-tile or zero-byte read
// header keeps the tile's low 11 bits (bit 26 belongs to its opcode), so tiles t and
// t + HOST_TO_TILE_ROUTE_PERIOD share its words; a tile-to-host header keeps 12.
inline constexpr std::uint32_t HOST_TO_TILE_ROUTE_MASK = 0x7ff;
inline constexpr std::uint32_t HOST_TO_TILE_ROUTE_PERIOD = HOST_TO_TILE_ROUTE_MASK + 1;
inline constexpr std::uint32_t TILE_TO_HOST_ROUTE_MASK = 0xfff;
inline constexpr unsigned EXCHANGE_ADDRESS_SHIFT = 5;  // tile address unit: 32 bytes
inline constexpr std::uint32_t EXCHANGE_ADDRESS_MASK = 0x1ff;
inline constexpr unsigned HOST_ROUTE_WORD1_SHIFT = 31;
inline constexpr std::uint32_t HOST_ROUTE_WORD1_BIT = std::uint32_t{1} << HOST_ROUTE_WORD1_SHIFT;
inline constexpr unsigned HOST_ADDRESS_SHIFT = 4;  // word1: host address above the length
inline constexpr std::uint32_t HOST_LENGTH_MASK = 0xf;
// word1 below the route bit: the host address and the length.
inline constexpr std::uint32_t HOST_ADDRESS_LENGTH_MASK = ~HOST_ROUTE_WORD1_BIT;
inline constexpr std::uint32_t HOST_ADDRESS_LENGTH_MAX = HOST_ADDRESS_LENGTH_MASK;
inline constexpr unsigned SHORT_UNIT_SHIFT = 2;  // 4-byte units
inline constexpr unsigned LONG_UNIT_SHIFT = 6;   // 64-byte units
// A Short header's host address field takes every host offset below this; a Long one takes all.
inline constexpr std::uint32_t SHORT_PACKET_HOST_OFFSET_END = 0x2000'0000;

namespace detail {

// The checks of the header makers, each giving the rule a field breaks. The public operations
// below map a fault to HostPacket; the *_refusal functions keep it.

[[nodiscard]] constexpr std::expected<void, Fault> check_host_tile(std::uint16_t physical_tile) {
  if (physical_tile > MAX_PHYSICAL_TILE) {
    return std::unexpected(Fault{RefusalRule::TileAboveMax, physical_tile});
  }
  return {};
}

[[nodiscard]] constexpr std::expected<HostPacketSize, Fault> packet_size_class(
    std::uint32_t host_offset, std::uint32_t bytes) {
  if (bytes >= 4 && bytes <= SHORT_PACKET_MAX_BYTES && host_offset % 4 == 0 && bytes % 4 == 0) {
    return HostPacketSize::Short;
  }
  if (bytes >= 64 && bytes <= LONG_PACKET_MAX_BYTES && host_offset % 64 == 0 && bytes % 64 == 0) {
    return HostPacketSize::Long;
  }
  return std::unexpected(Fault{RefusalRule::NoSizeClass, bytes});
}

// The host address and length bits of word1 before the range check, in 64 bits: (host offset /
// unit) << 4 | length, where a 1024-byte Long packet has length 0.
[[nodiscard]] constexpr std::uint64_t address_length_field(std::uint32_t host_offset,
                                                           std::uint32_t bytes,
                                                           HostPacketSize size) {
  const unsigned shift = size == HostPacketSize::Long ? LONG_UNIT_SHIFT : SHORT_UNIT_SHIFT;
  const std::uint32_t units = bytes >> shift;
  const std::uint32_t length =
      size == HostPacketSize::Long && bytes == LONG_PACKET_MAX_BYTES ? 0 : units;
  return static_cast<std::uint64_t>(host_offset >> shift) << HOST_ADDRESS_SHIFT | length;
}

// Only a Short packet's field can overflow: it counts the host offset in 4-byte units.
[[nodiscard]] constexpr std::expected<std::uint32_t, Fault> checked_address_length(
    std::uint32_t host_offset, std::uint32_t bytes, HostPacketSize size) {
  const std::uint64_t field = address_length_field(host_offset, bytes, size);
  if (field > HOST_ADDRESS_LENGTH_MAX) {
    return std::unexpected(Fault{RefusalRule::ShortHostOffsetTooHigh, host_offset});
  }
  return static_cast<std::uint32_t>(field);
}

}  // namespace detail

[[nodiscard]] constexpr std::expected<void, ExchangeError> validate_host_tile(
    std::uint16_t physical_tile) {
  if (auto tile = detail::check_host_tile(physical_tile); !tile) {
    return std::unexpected(exchange_error(tile.error().rule));
  }
  return {};
}

// The size class that carries `bytes` from `host_offset`, or HostPacket when none does.
[[nodiscard]] constexpr std::expected<HostPacketSize, ExchangeError> host_packet_size(
    std::uint32_t host_offset, std::uint32_t bytes) {
  const auto size = detail::packet_size_class(host_offset, bytes);
  if (!size) return std::unexpected(exchange_error(size.error().rule));
  return *size;
}

// The host address and length bits of word1. `size` must be the class host_packet_size gave for
// the same host offset and byte count; bytes are not checked against it again.
[[nodiscard]] constexpr std::expected<std::uint32_t, ExchangeError> host_address_length(
    std::uint32_t host_offset, std::uint32_t bytes, HostPacketSize size) {
  const auto field = detail::checked_address_length(host_offset, bytes, size);
  if (!field) return std::unexpected(exchange_error(field.error().rule));
  return *field;
}

// Route bits of word0: the tile number from bit 15 up (bit 15 is its lowest bit).
[[nodiscard]] constexpr std::uint32_t host_route_word0(std::uint16_t physical_tile) {
  const std::uint32_t tile = physical_tile;
  return (tile >> 1) << (HOST_ROUTE_SHIFT + 1) | (tile & 1) << HOST_ROUTE_SHIFT;
}

// Route bit of word1: the tile's lowest bit, in bit 31.
[[nodiscard]] constexpr std::uint32_t host_route_word1(std::uint16_t physical_tile) {
  return (static_cast<std::uint32_t>(physical_tile) & 1) << HOST_ROUTE_WORD1_SHIFT;
}

namespace detail {

// The 32-byte unit of a tile address counted from the window base; the address must lie in the
// window.
[[nodiscard]] constexpr std::uint32_t exchange_address_unit(std::uint32_t tile_address) {
  return (tile_address - TILE_EXCHANGE_WINDOW_BASE) >> EXCHANGE_ADDRESS_SHIFT;
}

// The 32-byte unit of a tile address inside the exchange window: at or above its base, on the
// 32-byte grid, below its end, checked in that order.
[[nodiscard]] constexpr std::expected<std::uint32_t, Fault> exchange_address(
    std::uint32_t tile_address) {
  if (tile_address < TILE_EXCHANGE_WINDOW_BASE) {
    return std::unexpected(Fault{RefusalRule::TileAddressBelowWindow, tile_address});
  }
  if (tile_address % HOST_PACKET_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::TileAddressOffGrid, tile_address});
  }
  const std::uint32_t unit = exchange_address_unit(tile_address);
  if (tile_address >= TILE_EXCHANGE_WINDOW_END) {
    return std::unexpected(Fault{RefusalRule::TileAddressPastWindow, tile_address});
  }
  return unit;
}

// The words of the headers from fields that have been checked. The makers below check, then
// call these; planning calls them directly for transfers none of whose headers can be refused.
[[nodiscard]] constexpr HostPacketHeader host_to_tile_words(std::uint16_t physical_tile,
                                                            std::uint32_t exchange_address,
                                                            std::uint32_t address_length,
                                                            HostPacketSize size) {
  const std::uint32_t opcode =
      size == HostPacketSize::Long ? HOST_TO_TILE_LONG_OPCODE : HOST_TO_TILE_SHORT_OPCODE;
  return {opcode | host_route_word0(physical_tile) | exchange_address,
          host_route_word1(physical_tile) | address_length};
}

[[nodiscard]] constexpr HostPacketHeader tile_to_host_words(std::uint16_t physical_tile,
                                                            std::uint32_t address_length,
                                                            HostPacketSize size) {
  const std::uint32_t opcode =
      size == HostPacketSize::Long ? TILE_TO_HOST_LONG_OPCODE : TILE_TO_HOST_SHORT_OPCODE;
  return {opcode | host_route_word0(physical_tile),
          host_route_word1(physical_tile) | address_length};
}

}  // namespace detail

namespace detail {

// The header makers' checks and words, with the fault of the first check that fails.
[[nodiscard]] constexpr std::expected<HostPacketHeader, Fault> make_host_to_tile_header(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  if (auto tile = check_host_tile(physical_tile); !tile) return std::unexpected(tile.error());
  const auto unit = exchange_address(tile_address);
  if (!unit) return std::unexpected(unit.error());
  const auto size = packet_size_class(host_offset, bytes);
  if (!size) return std::unexpected(size.error());
  const auto address_length = checked_address_length(host_offset, bytes, *size);
  if (!address_length) return std::unexpected(address_length.error());
  return host_to_tile_words(physical_tile, *unit, *address_length, *size);
}

[[nodiscard]] constexpr std::expected<HostPacketHeader, Fault> make_tile_to_host_header(
    std::uint16_t physical_tile, std::uint32_t host_offset, std::uint32_t bytes) {
  if (auto tile = check_host_tile(physical_tile); !tile) return std::unexpected(tile.error());
  const auto size = packet_size_class(host_offset, bytes);
  if (!size) return std::unexpected(size.error());
  const auto address_length = checked_address_length(host_offset, bytes, *size);
  if (!address_length) return std::unexpected(address_length.error());
  return tile_to_host_words(physical_tile, *address_length, *size);
}

[[nodiscard]] constexpr std::expected<HostPacketHeader, Fault> make_zero_byte_read_header(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address) {
  if (auto tile = check_host_tile(physical_tile); !tile) return std::unexpected(tile.error());
  const auto unit = exchange_address(dummy_tile_address);
  if (!unit) return std::unexpected(unit.error());
  return HostPacketHeader{ZERO_BYTE_READ_OPCODE | host_route_word0(physical_tile) | *unit,
                          host_route_word1(physical_tile)};
}

// The header or the error an operation returns for its fault.
[[nodiscard]] constexpr std::expected<HostPacketHeader, ExchangeError> header_or_error(
    const std::expected<HostPacketHeader, Fault>& header) {
  if (!header) return std::unexpected(exchange_error(header.error().rule));
  return *header;
}

}  // namespace detail

[[nodiscard]] constexpr std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  return detail::header_or_error(
      detail::make_host_to_tile_header(physical_tile, tile_address, host_offset, bytes));
}

[[nodiscard]] constexpr std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(
    std::uint16_t physical_tile, std::uint32_t host_offset, std::uint32_t bytes) {
  return detail::header_or_error(
      detail::make_tile_to_host_header(physical_tile, host_offset, bytes));
}

[[nodiscard]] constexpr std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address) {
  return detail::header_or_error(
      detail::make_zero_byte_read_header(physical_tile, dummy_tile_address));
}

// Why each maker refuses its arguments; nullopt exactly when it accepts them.
[[nodiscard]] std::optional<Refusal> host_to_tile_packet_refusal(std::uint16_t physical_tile,
                                                                 std::uint32_t tile_address,
                                                                 std::uint32_t host_offset,
                                                                 std::uint32_t bytes);
[[nodiscard]] std::optional<Refusal> tile_to_host_packet_refusal(std::uint16_t physical_tile,
                                                                 std::uint32_t host_offset,
                                                                 std::uint32_t bytes);
[[nodiscard]] std::optional<Refusal> zero_byte_read_packet_refusal(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address);

// The fields of the largest tile and address never reach the bits the opcodes leave clear.
static_assert(((HOST_TO_TILE_LONG_OPCODE | host_route_word0(MAX_PHYSICAL_TILE) |
                EXCHANGE_ADDRESS_MASK) &
               HOST_TO_TILE_ZERO_BITS) == 0);
static_assert(((TILE_TO_HOST_LONG_OPCODE | host_route_word0(MAX_PHYSICAL_TILE)) &
               TILE_TO_HOST_ZERO_BITS) == 0);
static_assert((host_route_word0(MAX_PHYSICAL_TILE) >> HOST_ROUTE_SHIFT) == TILE_TO_HOST_ROUTE_MASK);

static_assert(host_address_length(SHORT_PACKET_HOST_OFFSET_END - 4, 60, HostPacketSize::Short));
static_assert(!host_address_length(SHORT_PACKET_HOST_OFFSET_END, 4, HostPacketSize::Short));
static_assert(host_address_length(0xffff'ffc0, 1024, HostPacketSize::Long));
static_assert(host_to_tile_packet(5, 0x50020, 4096, 1024).value() ==
              HostPacketHeader{0xec02'8201, 0x8000'0400});
static_assert(tile_to_host_packet(7, 256, 256).value() ==
              HostPacketHeader{0xa003'8000, 0x8000'0044});
static_assert(zero_byte_read_packet(3, 0x50000).value() ==
              HostPacketHeader{0xcc01'8200, 0x8000'0000});

}  // namespace norra_exchange
