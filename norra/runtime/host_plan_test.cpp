/*
 * Compares the walkers with the planners that return whole chunk vectors, using those planners as
 * the reference. Two tests draw 20000 transfers each from a seeded generator and put both sides
 * through the same arguments; a third checks hand-picked transfers near the host address limit and
 * the end of the 32-bit space against fixed answers.
 */
#include "norra/runtime/host_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace norra_runtime {
namespace {

using norra_exchange::HostTransferChunk;

// Arguments near the edges that matter to planning: page boundaries, the Short host address
// limit at 0x2000_0000, the end of the 32-bit space and the tile exchange window.
struct Transfer {
  std::uint16_t tile;
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
};

Transfer random_transfer(std::mt19937& random) {
  // Both bounds are inclusive, so pick(0, 5) reaches all six anchors.
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  const std::uint32_t anchors[] = {0,           4096,        0x2000'0000 - 8192,
                                   0x2000'0000, 0xffff'e000, 0x1234'5000};
  // The last term is 2 for one draw in ten and 0 otherwise, so some offsets are not multiples of
  // 4. From 0xffff'e000 the sum can pass 2^32 and wrap to a low offset.
  const std::uint32_t host_offset = anchors[pick(0, 5)] + 4 * pick(0, 4096) + pick(0, 9) / 9 * 2;
  // About one draw in 21 gives 0 to 9 bytes, which includes empty and odd lengths. The rest are
  // multiples of 4, up to 256 or up to 20000 bytes, so both single-page and multi-page transfers
  // occur.
  const std::uint32_t bytes =
      pick(0, 20) == 0 ? pick(0, 9) : 4 * pick(1, pick(0, 1) == 1 ? 64 : 5000);
  const std::uint32_t tile_address = pick(0, 3) == 0
                                         ? 4 * pick(0, 0x4000'0000)
                                         : 0x50000 + 32 * pick(0, 0x2000 / 32) + 4 * pick(0, 9) / 9;
  const auto tile = static_cast<std::uint16_t>(pick(0, 30) == 0 ? 4096 : pick(0, 4095));
  return {tile, tile_address, host_offset, bytes};
}

TEST(HostPlanWalk, HostToTileEmitsExactlyThePlannedChunks) {
  std::mt19937 random(7);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    const Transfer t = random_transfer(random);
    SCOPED_TRACE(testing::Message()
                 << t.tile << " " << t.tile_address << " " << t.host_offset << " " << t.bytes);
    const auto plan =
        norra_exchange::plan_host_to_tile(t.tile, t.tile_address, t.host_offset, t.bytes);
    std::vector<HostTransferChunk> walked;
    const auto walk = for_each_host_to_tile_packet(
        t.tile, t.tile_address, t.host_offset, t.bytes,
        [&](const HostTransferChunk& chunk) { walked.push_back(chunk); });
    // Must be an ASSERT: the lines below read error() or dereference the plan on the strength of
    // both sides agreeing.
    ASSERT_EQ(walk.has_value(), plan.has_value());
    // Chunks emitted before a refusal are not compared, since the walk may stop partway.
    if (!plan) {
      EXPECT_EQ(walk.error(), plan.error());
      continue;
    }
    ++accepted;
    EXPECT_EQ(walked, *plan);
  }
  // Keeps the test from passing on refusals alone, which would compare no chunks.
  EXPECT_GT(accepted, 1000);
}

TEST(HostPlanWalk, TileToHostVerdictIsThePlannersVerdict) {
  std::mt19937 random(11);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    const Transfer t = random_transfer(random);
    SCOPED_TRACE(testing::Message()
                 << t.tile << " " << t.tile_address << " " << t.host_offset << " " << t.bytes);
    const auto plan =
        norra_exchange::plan_tile_to_host(t.tile, t.tile_address, t.host_offset, t.bytes);
    const auto verdict = check_tile_to_host_plan(t.tile, t.tile_address, t.host_offset, t.bytes);
    ASSERT_EQ(verdict.has_value(), plan.has_value());
    if (plan) {
      ++accepted;
    } else {
      ++refused;
      EXPECT_EQ(verdict.error(), plan.error());
    }
  }
  // Both outcomes must be common, or agreement would say little about one of them.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

TEST(HostPlanWalk, TileToHostShortPacketsStopAtTheHostAddressLimit) {
  struct Case {
    std::uint32_t host_offset;
    std::uint32_t bytes;
    bool accepted;
  } cases[] = {
      {0x2000'0000 - 4096, 8192, true},   // whole pages: Long packets only
      {0x2000'0000 - 4096, 8196, false},  // a 4-byte Short tail at 0x2000_1000
      {0x2000'0000 - 4, 4, true},         // the last Short offset below the limit
      {0x2000'0000 - 4, 8, false},        // runs into the next page with a Short packet
      {0x2000'0040, 0x1000'0000, true},   // Long all the way, across many pages
      {0x2000'0040, 0x1000'0004, false},
      {0xffff'f000, 4032, true},   // Long packets up to 0xffff_ffc0
      {0xffff'f000, 4096, false},  // would end at 2^32
  };
  // The 0x1000'0000-byte case reaches the page skip: 4032 bytes lead to 0x2000_1000, 0x0fff_f000
  // are skipped, and 64 remain at 0x3000_0000. Four bytes more leave 68, no longer a multiple of
  // 64.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host_offset << " " << c.bytes);
    // Checking each side against the table also catches a mistake both share, which the random
    // comparison cannot see.
    EXPECT_EQ(check_tile_to_host_plan(3, 0x100, c.host_offset, c.bytes).has_value(), c.accepted);
    EXPECT_EQ(norra_exchange::plan_tile_to_host(3, 0x100, c.host_offset, c.bytes).has_value(),
              c.accepted);
  }
}

}  // namespace
}  // namespace norra_runtime
