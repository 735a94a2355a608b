/*
 * Pins down the plan checker itself: it must accept what both planners make and answer a damaged
 * plan with one exact sentence. The damage cases each start from a fresh good_plan() and a copy of
 * REQUEST, change one or both, and compare the whole text. Since plan_property_violation stops at
 * the first broken property, a case must keep the earlier checks satisfied: the count first, then
 * chunk by chunk the start, page, size class and header, and the sum last.
 */
#include "norra/testing/plan_properties.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norra_testing {
namespace {

using norra_exchange::HostTransferChunk;
using norra_exchange::TransferDirection;

constexpr PlanRequest REQUEST{TransferDirection::HostToTile, 5, 0x50000, 4064, 1200};

// Makes a new plan on each call, so a case may damage its copy freely. value() throws if the
// planner refuses, which fails the test before any comparison.
std::vector<HostTransferChunk> good_plan() {
  return norra_exchange::plan_host_to_tile(REQUEST.physical_tile, REQUEST.tile_address,
                                           REQUEST.host_offset, REQUEST.bytes)
      .value();
}

// A chunk of REQUEST's tile with the header made for it.
HostTransferChunk made(std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes) {
  return {
      tile_address, host_offset, bytes,
      norra_exchange::host_to_tile_packet(REQUEST.physical_tile, tile_address, host_offset, bytes)
          .value()};
}

TEST(PlanProperties, HoldForThePlannersPlan) {
  EXPECT_EQ(plan_property_violation(good_plan(), REQUEST), std::nullopt);
  // These are the numbers of the call below, because the checker rebuilds each header from the
  // request. In this direction the header maker gets no tile address, so only the check of each
  // chunk's start covers it.
  const PlanRequest to_host{TransferDirection::TileToHost, 7, 0x1234, 8, 200};
  EXPECT_EQ(plan_property_violation(norra_exchange::plan_tile_to_host(7, 0x1234, 8, 200).value(),
                                    to_host),
            std::nullopt);
}

// Every property can fail, and says which chunk broke it. The plan: 32 bytes at host offset
// 0xfe0, 1024 at 0x1000, 128 at 0x1400 and 16 at 0x1480.
TEST(PlanProperties, EachBrokenPropertyIsNamed) {
  struct Case {
    std::function<void(std::vector<HostTransferChunk>&, PlanRequest&)> breaks;
    std::string text;
  } cases[] = {
      {[](auto& plan, auto&) { plan.clear(); }, "a successful plan has no chunk"},
      {[](auto& plan, auto&) { plan.pop_back(); },
       "the plan has 3 chunks, planned_packet_count says 4"},
      {[](auto& plan, auto&) { plan[1].tile_address += 32; },
       "chunk 1 (tile address 0x50040, host offset 0x1000, 1024 bytes) does not start where the "
       "previous one ended"},
      {[](auto& plan, auto&) { plan[0].host_offset += 4; },
       "chunk 0 (tile address 0x50000, host offset 0xfe4, 32 bytes) does not start where the "
       "previous one ended"},
      {[](auto&, auto& request) { request.host_offset -= 32; },
       "chunk 0 (tile address 0x50000, host offset 0xfe0, 32 bytes) does not start where the "
       "previous one ended"},
      {[](auto& plan, auto& request) {
         // 64 bytes from 0xfe0 end at 0x101f, past the page boundary at 0x1000. Two packets are
         // due, so an empty second chunk keeps the count right; the check stops at chunk 0 and
         // never looks at it.
         request.host_offset = 0xfe0;
         request.bytes = 64;
         plan = {{0x50000, 0xfe0, 64, {}}, {0x50040, 0x1020, 0, {}}};
       },
       "chunk 0 (tile address 0x50000, host offset 0xfe0, 64 bytes) covers bytes of two host "
       "pages"},
      {[](auto& plan, auto& request) {
         request.direction = TransferDirection::TileToHost;  // a largest packet of 256
         request.host_offset = 0;
         request.bytes = 512;
         plan = {{0x50000, 0, 512, {}}};
       },
       "the plan has 1 chunks, planned_packet_count says 2"},
      {[](auto& plan, auto& request) {
         // 32 + 64 bytes instead of 64 + 32: as many chunks, but a Long one off the 64-byte grid.
         request.host_offset = 0;
         request.bytes = 96;
         // The second header can stay empty because the size class is checked before the header.
         plan = {made(0x50000, 0, 32), {0x50020, 32, 64, {}}};
       },
       "chunk 1 (tile address 0x50020, host offset 0x20, 64 bytes) is of no size class or above "
       "the largest packet"},
      {[](auto& plan, auto&) { plan[2].header.word1 ^= 1; },
       "chunk 2 (tile address 0x50420, host offset 0x1400, 128 bytes)'s header is not the one "
       "made for it"},
      {[](auto&, auto& request) { request.physical_tile = 6; },
       "chunk 0 (tile address 0x50000, host offset 0xfe0, 32 bytes)'s header is not the one made "
       "for it"},
      {[](auto& plan, auto& request) {
         // 20 bytes is a Short size too, and the request grows along to 1204, so only the header,
         // still the one made for 16 bytes, is wrong.
         plan.back().bytes = 20;
         request.bytes = 1204;
       },
       "chunk 3 (tile address 0x504a0, host offset 0x1480, 20 bytes)'s header is not the one made "
       "for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<HostTransferChunk> plan = good_plan();
    PlanRequest request = REQUEST;
    c.breaks(plan, request);
    EXPECT_EQ(plan_property_violation(plan, request), c.text);
  }
}

// The bytes do not add up when a plan stops short of its transfer with whole packets.
TEST(PlanProperties, BytesMustAddUpToTheTransfer) {
  const PlanRequest request{TransferDirection::HostToTile, 0, 0x50000, 0, 2048};
  auto plan = norra_exchange::plan_host_to_tile(0, 0x50000, 0, 2048).value();
  // 960 is 15 * 64, a Long packet at the right start with its own header, so the count and the
  // chunk checks pass; only the sum after the loop, 1024 + 960 = 1984, shows the gap.
  plan.back() = norra_exchange::plan_host_to_tile(0, 0x50400, 1024, 960).value().front();
  EXPECT_EQ(plan_property_violation(plan, request),
            "the chunks add up to 1984 bytes, the transfer has 2048");
}

// The last byte decides: 3136 + 960 - 1 = 4095 is still in page 0, while 3968 + 256 - 1 = 4223 is
// in page 1. An empty chunk is refused even at a page start.
TEST(ChunkInOnePage, IsInclusiveOfThePageEnd) {
  struct Case {
    std::uint32_t host_offset, bytes;
    bool inside;
  } cases[] = {
      {0, 4096, true},           {4092, 4, true},         {4092, 8, false},   {4096, 0, false},
      {0xffff'f000, 4096, true}, {0xffff'fffc, 8, false}, {3968, 256, false}, {3968, 128, true},
      {3136, 960, true},         {4096, 64, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_in_one_page(c.host_offset, c.bytes), c.inside)
        << c.host_offset << " " << c.bytes;
    EXPECT_EQ(chunk_in_one_page({0x50000, c.host_offset, c.bytes, {}}), c.inside);
  }
}

}  // namespace
}  // namespace norra_testing
