/*
 * Pins the bit layout of host packet headers through the public makers and their refusal twins.
 * Fixed tables check literal words and the rule behind each refusal, smaller tests probe the size
 * class, the word1 field and the route bits at their limits, and a seeded random run takes
 * accepted headers apart field by field. The tests share no state. Expected values are literals or
 * are recomputed here without the header's constants, so a changed constant there shows up as a
 * failure.
 */
#include "norra/exchange/host_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>

namespace norra_exchange {
namespace {

// The fourth row fills every field at once: tile 4095 gives 0x07ff8000, address 0x53fe0 is unit
// 0x1ff, and offset 0x1ffffffc with 60 bytes gives 0x7ffffff0 | 15, which the route bit completes
// to 0xffffffff.
TEST(HostPacketHeaders, GoldenWords) {
  struct Case {
    std::expected<HostPacketHeader, ExchangeError> header;
    std::uint32_t word0, word1;
  } cases[] = {
      {host_to_tile_packet(0, 0x50000, 0, 4), 0xcc00'0200, 0x0000'0001},
      {host_to_tile_packet(1, 0x50000, 64, 64), 0xec00'8200, 0x8000'0011},
      {host_to_tile_packet(5, 0x50020, 4096, 1024), 0xec02'8201, 0x8000'0400},
      {host_to_tile_packet(4095, 0x53fe0, 0x1fff'fffc, 60), 0xcfff'83ff, 0xffff'ffff},
      {host_to_tile_packet(5, 0x50000, 0x2000'0000, 64), 0xec02'8200, 0x8000'0001 | 0x0800'0000},
      {host_to_tile_packet(0, 0x50000, 0, 960), 0xec00'0200, 0x0000'000f},
      {tile_to_host_packet(0, 0, 4), 0x8000'0000, 0x0000'0001},
      {tile_to_host_packet(7, 256, 256), 0xa003'8000, 0x8000'0044},
      {tile_to_host_packet(4095, 0xffff'ffc0, 64), 0xa7ff'8000, 0xbfff'fff1},
      {tile_to_host_packet(2, 0, 1024), 0xa001'0000, 0x0000'0000},
      {zero_byte_read_packet(3, 0x50000), 0xcc01'8200, 0x8000'0000},
      {zero_byte_read_packet(0, 0x50020), 0xcc00'0201, 0x0000'0000},
  };
  for (const Case& c : cases) {
    // Must be an ASSERT: the lines below read through the expected, which is undefined when it
    // holds an error.
    ASSERT_TRUE(c.header.has_value()) << std::hex << c.word0;
    EXPECT_EQ(c.header->word0, c.word0) << std::hex << c.header->word0;
    EXPECT_EQ(c.header->word1, c.word1) << std::hex << c.header->word1;
  }
}

// Each refusal with the rule its reason names; the makers' error is HostPacket for all of them.
TEST(HostPacketHeaders, Refusals) {
  using R = RefusalRule;
  // Each row passes the same arguments to a maker and to its refusal function, so the table also
  // checks that the two agree. Change both calls together.
  struct Case {
    const char* why;
    std::expected<HostPacketHeader, ExchangeError> header;
    std::optional<Refusal> reason;
    RefusalRule rule;
  } cases[] = {
      {"tile above 4095", host_to_tile_packet(4096, 0x50000, 0, 4),
       host_to_tile_packet_refusal(4096, 0x50000, 0, 4), R::TileAboveMax},
      {"tile above 4095", tile_to_host_packet(4096, 0, 4), tile_to_host_packet_refusal(4096, 0, 4),
       R::TileAboveMax},
      {"tile above 4095", zero_byte_read_packet(4096, 0x50000),
       zero_byte_read_packet_refusal(4096, 0x50000), R::TileAboveMax},
      {"tile address at the window end", host_to_tile_packet(0, 0x54000, 0, 4),
       host_to_tile_packet_refusal(0, 0x54000, 0, 4), R::TileAddressPastWindow},
      {"tile address below the window", host_to_tile_packet(0, 0x4ffe0, 0, 4),
       host_to_tile_packet_refusal(0, 0x4ffe0, 0, 4), R::TileAddressBelowWindow},
      {"tile address not a multiple of 32", host_to_tile_packet(0, 0x50010, 0, 4),
       host_to_tile_packet_refusal(0, 0x50010, 0, 4), R::TileAddressOffGrid},
      {"dummy address outside the window", zero_byte_read_packet(0, 0x54000),
       zero_byte_read_packet_refusal(0, 0x54000), R::TileAddressPastWindow},
      {"dummy address misaligned", zero_byte_read_packet(0, 0x50010),
       zero_byte_read_packet_refusal(0, 0x50010), R::TileAddressOffGrid},
      {"Short host address reaches bit 31", host_to_tile_packet(5, 0x50000, 0x2000'0000, 4),
       host_to_tile_packet_refusal(5, 0x50000, 0x2000'0000, 4), R::ShortHostOffsetTooHigh},
      {"Short host address reaches bit 31", tile_to_host_packet(5, 0x2000'0000, 60),
       tile_to_host_packet_refusal(5, 0x2000'0000, 60), R::ShortHostOffsetTooHigh},
      {"60 bytes at an odd offset", host_to_tile_packet(0, 0x50000, 2, 60),
       host_to_tile_packet_refusal(0, 0x50000, 2, 60), R::NoSizeClass},
      {"64 bytes at offset 32", tile_to_host_packet(0, 32, 64),
       tile_to_host_packet_refusal(0, 32, 64), R::NoSizeClass},
      {"zero bytes", tile_to_host_packet(0, 0, 0), tile_to_host_packet_refusal(0, 0, 0),
       R::NoSizeClass},
      {"above 1024 bytes", tile_to_host_packet(0, 0, 1088), tile_to_host_packet_refusal(0, 0, 1088),
       R::NoSizeClass},
      {"not a multiple of 64 above 60", tile_to_host_packet(0, 0, 100),
       tile_to_host_packet_refusal(0, 0, 100), R::NoSizeClass},
      {"96 bytes: a multiple of 32, not of 64", host_to_tile_packet(0, 0x50000, 0, 96),
       host_to_tile_packet_refusal(0, 0x50000, 0, 96), R::NoSizeClass},
      {"160 bytes: a multiple of 32, not of 64", tile_to_host_packet(0, 0, 160),
       tile_to_host_packet_refusal(0, 0, 160), R::NoSizeClass},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.header.has_value()) << c.why;
    EXPECT_EQ(c.header.error(), ExchangeError::host_packet()) << c.why;
    ASSERT_TRUE(c.reason.has_value()) << c.why;
    // The error is the same for every row, so only this comparison tells which check refused the
    // arguments.
    EXPECT_EQ(rule_name(c.reason->rule), rule_name(c.rule)) << c.why << ": " << c.reason->text;
  }
}

TEST(HostPacketSize, Classes) {
  // An expected equals a plain value only when it holds one, so these comparisons also check that
  // the arguments are accepted.
  EXPECT_EQ(host_packet_size(0, 4), HostPacketSize::Short);
  EXPECT_EQ(host_packet_size(4, 60), HostPacketSize::Short);
  EXPECT_EQ(host_packet_size(64, 64), HostPacketSize::Long);
  EXPECT_EQ(host_packet_size(0, 1024), HostPacketSize::Long);
  // A multiple of 4 at or below 60 bytes is Short even at a 64-aligned offset.
  EXPECT_EQ(host_packet_size(0, 32), HostPacketSize::Short);
  EXPECT_FALSE(host_packet_size(0, 2).has_value());
  EXPECT_FALSE(host_packet_size(0, 0).has_value());
  // 64 bytes are too many for Short, and offset 32 is off the 64-byte grid that Long needs.
  EXPECT_FALSE(host_packet_size(32, 64).has_value());
  EXPECT_FALSE(host_packet_size(2, 60).has_value());
}

TEST(HostAddressLength, LongLengthFieldWrapsAt1024) {
  // 1024 / 64 is 16, which would need a fifth length bit and spill into the host address, so it is
  // stored as 0; 960 bytes give 15, the largest length that fits.
  EXPECT_EQ(host_address_length(0, 1024, HostPacketSize::Long), 0u);
  EXPECT_EQ(host_address_length(0, 960, HostPacketSize::Long), 15u);
  EXPECT_EQ(host_address_length(64, 64, HostPacketSize::Long), 0x11u);
  EXPECT_EQ(host_address_length(0x1fff'fffc, 60, HostPacketSize::Short), 0x7fff'ffffu);
  // 0x20000000 / 4 shifted up by 4 is 0x80000000, which would land on the route bit.
  EXPECT_FALSE(host_address_length(0x2000'0000, 4, HostPacketSize::Short).has_value());
  // Long packets fit at every host offset that is a multiple of 64.
  EXPECT_EQ(host_address_length(0xffff'ffc0, 64, HostPacketSize::Long), 0x3fff'fff1u);
}

TEST(HostRoute, TileNumberFromBit15) {
  // Runs past tile 4095 because the route functions do not check the tile. The counter is 32 bits
  // wide since a 16-bit one would wrap after 0xffff and never end the loop.
  for (std::uint32_t tile = 0; tile <= 0xffff; ++tile) {
    const auto t = static_cast<std::uint16_t>(tile);
    ASSERT_EQ(host_route_word0(t), tile << 15);
    ASSERT_EQ(host_route_word1(t), (tile & 1) << 31);
  }
}

// Host-to-tile routes of tiles 2048..4095 reach bit 26, which the opcode sets anyway, so t and
// t + 2048 give identical words there; tile-to-host headers keep them apart.
TEST(HostRoute, HostToTileHeadersCannotTellTilesApart2048Apart) {
  for (std::uint16_t tile = 0; tile < 2048; tile += 97) {
    const auto high = static_cast<std::uint16_t>(tile + 2048);
    EXPECT_EQ(host_to_tile_packet(tile, 0x50000, 64, 64),
              host_to_tile_packet(high, 0x50000, 64, 64));
    EXPECT_EQ(zero_byte_read_packet(tile, 0x50020), zero_byte_read_packet(high, 0x50020));
    // Tile 2048 shifted by 15 is 0x04000000, a bit the tile-to-host opcodes leave clear, so word0
    // differs; word1 cannot, as both tiles have the same lowest bit.
    EXPECT_NE(tile_to_host_packet(tile, 64, 64), tile_to_host_packet(high, 64, 64));
  }
}

// The fields of generated headers sit where the format puts them.
TEST(HostPacketHeaders, FieldsOverGeneratedPackets) {
  // The fixed seed repeats the same packets on each run; adding or reordering draws below changes
  // them all.
  std::mt19937 random(7);
  const auto next = [&random] { return static_cast<std::uint32_t>(random()); };
  for (int i = 0; i < 20'000; ++i) {
    const auto tile = static_cast<std::uint16_t>(next() % 4096);
    const std::uint32_t unit = next() % 512;
    const bool is_long = next() % 2 == 0;
    const std::uint32_t bytes = is_long ? 64 * (1 + next() % 16) : 4 * (1 + next() % 15);
    // Short offsets stay below 0x20000000, the largest being 0x1ffffffc, so that no generated
    // packet is refused; Long offsets may be any multiple of 64.
    const std::uint32_t host_offset = is_long ? (next() & ~63u) : (next() % 0x2000'0000) & ~3u;
    const auto to_tile = host_to_tile_packet(tile, 0x50000 + 32 * unit, host_offset, bytes);
    const auto to_host = tile_to_host_packet(tile, host_offset, bytes);
    ASSERT_TRUE(to_tile.has_value() && to_host.has_value());
    const unsigned shift = is_long ? 6 : 2;
    const std::uint32_t length = bytes == 1024 ? 0 : bytes >> shift;
    EXPECT_EQ(to_tile->word0 & 0x1ff, unit);
    EXPECT_EQ(to_tile->word0 >> 29 & 1, is_long ? 1u : 0u);
    EXPECT_EQ(to_tile->word1 & 0xf, length);
    // After the shift the route bit sits at bit 27, and the 27-bit mask drops it.
    EXPECT_EQ(to_tile->word1 >> 4 & 0x7ff'ffff, host_offset >> shift);
    EXPECT_EQ(to_tile->word1, to_host->word1);
    // Comparing the whole word also checks that bits 0 to 14, 27 and 28 stay clear.
    EXPECT_EQ(to_host->word0, (is_long ? 0xa000'0000u : 0x8000'0000u) | std::uint32_t{tile} << 15);
  }
}

}  // namespace
}  // namespace norra_exchange
