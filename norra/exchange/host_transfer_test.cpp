#include "norra/exchange/host_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/detail/run_writer.hpp"
#include "norra/testing/plan_properties.hpp"

namespace norra_exchange {
namespace {

using detail::HostToTileCounter;
using detail::HostTransferRun;
using detail::HostTransferRuns;
using detail::MAX_PACKET_RUNS;
using detail::TileToHostCounter;

// Even rounds host-to-tile, odd ones tile-to-host.
constexpr TransferDirection DIRECTIONS[] = {TransferDirection::HostToTile,
                                            TransferDirection::TileToHost};

using Plan = std::expected<std::vector<HostTransferChunk>, ExchangeError>;

struct ExpectedChunk {
  std::uint32_t tile_address, host_offset, bytes, word0, word1;
};

void expect_plan(const Plan& plan, const std::vector<ExpectedChunk>& expected) {
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  ASSERT_EQ(plan->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const HostTransferChunk& got = (*plan)[i];
    const ExpectedChunk& want = expected[i];
    EXPECT_EQ(got.tile_address, want.tile_address) << "chunk " << i;
    EXPECT_EQ(got.host_offset, want.host_offset) << "chunk " << i;
    EXPECT_EQ(got.bytes, want.bytes) << "chunk " << i;
    EXPECT_EQ(got.header.word0, want.word0) << "chunk " << i << std::hex << " " << got.header.word0;
    EXPECT_EQ(got.header.word1, want.word1) << "chunk " << i << std::hex << " " << got.header.word1;
  }
}

std::vector<std::uint32_t> chunk_sizes(const Plan& plan) {
  std::vector<std::uint32_t> sizes;
  for (const HostTransferChunk& chunk : plan.value()) sizes.push_back(chunk.bytes);
  return sizes;
}

TEST(PlanHostToTile, CutsAtThePageBoundaryAndCapsAt1024) {
  expect_plan(plan_host_to_tile(5, 0x50000, 4064, 1200),
              {
                  {0x50000, 4064, 32, 0xcc02'8200, 0x8000'3f88},
                  {0x50020, 4096, 1024, 0xec02'8201, 0x8000'0400},
                  {0x50420, 5120, 128, 0xec02'8221, 0x8000'0502},
                  {0x504a0, 5248, 16, 0xcc02'8225, 0x8000'5204},
              });
}

TEST(PlanTileToHost, StepsIn32ByteShortsWhenTheOffsetNeverReaches64) {
  const std::uint32_t word0 = 0x8003'8000;
  expect_plan(plan_tile_to_host(7, 0x1234, 8, 200), {
                                                        {0x1234, 8, 32, word0, 0x8000'0028},
                                                        {0x1254, 40, 32, word0, 0x8000'00a8},
                                                        {0x1274, 72, 32, word0, 0x8000'0128},
                                                        {0x1294, 104, 32, word0, 0x8000'01a8},
                                                        {0x12b4, 136, 32, word0, 0x8000'0228},
                                                        {0x12d4, 168, 40, word0, 0x8000'02aa},
                                                    });
}

TEST(PlanTileToHost, CapsLongPacketsAt256) {
  const Plan plan = plan_tile_to_host(2, 0x40000, 0, 1000);
  EXPECT_EQ(chunk_sizes(plan), (std::vector<std::uint32_t>{256, 256, 256, 192, 40}));
  const std::uint32_t offsets[] = {0, 256, 512, 768, 960};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*plan)[i].host_offset, offsets[i]);
    EXPECT_EQ((*plan)[i].header.word0, i < 4 ? 0xa001'0000u : 0x8001'0000u);
  }
  EXPECT_EQ((*plan)[4].header.word1, 0x0000'0f0au);
}

TEST(PlanHostTransfer, ChunkSizes) {
  struct Case {
    const char* what;
    Plan plan;
    std::vector<std::uint32_t> sizes;
  } cases[] = {
      {"16 KiB fills the window", plan_host_to_tile(0, 0x50000, 0, 16384),
       std::vector<std::uint32_t>(16, 1024)},
      {"last chunk starts at the window's last unit",
       plan_host_to_tile(0, 0x53fe0, 0, 1024),
       {1024}},
      {"32 + 32 across a page boundary", plan_host_to_tile(0, 0x50000, 4064, 64), {32, 32}},
      {"one Short of 40", plan_host_to_tile(0, 0x50000, 4, 40), {40}},
      {"1024-byte Longs, then the tail",
       plan_host_to_tile(0, 0x50000, 0, 5000),
       {1024, 1024, 1024, 1024, 896, 8}},
      {"tile-to-host never above 256", plan_tile_to_host(0, 0, 0, 1024), {256, 256, 256, 256}},
      {"96 bytes: no size class, so 64 and 32", plan_host_to_tile(0, 0x50000, 0, 96), {64, 32}},
      {"160 bytes: no size class, so 128 and 32", plan_tile_to_host(0, 0, 0, 160), {128, 32}},
      {"a Long at the top of the Short range", plan_tile_to_host(0, 0, 0x2000'0000, 128), {128}},
      {"self-check output",
       plan_tile_to_host(0, 0x53000, 64, 4096),
       {256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 192, 64}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.plan.has_value()) << c.what;
    EXPECT_EQ(chunk_sizes(c.plan), c.sizes) << c.what;
  }
  EXPECT_EQ(plan_host_to_tile(0, 0x53fe0, 0, 1024)->front().header.word0 & 0x1ff, 511u);
}

// Each refusal with the rule that makes it: the planner's error is HostPacket for all of them,
// and the reason names the rule.
TEST(PlanHostTransfer, Refusals) {
  constexpr auto to_tile = TransferDirection::HostToTile;
  constexpr auto to_host = TransferDirection::TileToHost;
  struct Case {
    const char* why;
    TransferDirection direction;
    std::uint16_t tile;
    std::uint32_t tile_address, host_offset, bytes;
    RefusalRule rule;
  } cases[] = {
      {"17th chunk would start at 0x54000", to_tile, 0, 0x50000, 0, 16388,
       RefusalRule::TileAddressPastWindow},
      {"4 bytes to the page boundary leave 0x50004", to_tile, 0, 0x50000, 4092, 8,
       RefusalRule::TileAddressOffGrid},
      {"zero bytes", to_tile, 0, 0x50000, 0, 0, RefusalRule::TransferBytesZero},
      {"zero bytes", to_host, 0, 0, 0, 0, RefusalRule::TransferBytesZero},
      {"bytes not a multiple of 4", to_tile, 0, 0x50000, 0, 6, RefusalRule::BytesNotMultipleOf4},
      {"bytes not a multiple of 4", to_host, 0, 0, 0, 6, RefusalRule::BytesNotMultipleOf4},
      {"host offset not a multiple of 4", to_tile, 0, 0x50000, 2, 4,
       RefusalRule::HostOffsetNotMultipleOf4},
      {"host offset not a multiple of 4", to_host, 0, 0, 2, 4,
       RefusalRule::HostOffsetNotMultipleOf4},
      {"tile address not a multiple of 32", to_tile, 0, 0x50004, 0, 4,
       RefusalRule::TileAddressOffGrid},
      {"tile address not a multiple of 4", to_host, 0, 2, 0, 4,
       RefusalRule::TileAddressNotMultipleOf4},
      {"tile above 4095", to_tile, 4096, 0x50000, 0, 4, RefusalRule::TileAboveMax},
      {"tile above 4095", to_host, 4096, 0, 0, 4, RefusalRule::TileAboveMax},
      {"below the exchange window", to_tile, 0, 0x40000, 0, 4, RefusalRule::TileAddressBelowWindow},
      {"tile address cannot advance past 2^32", to_host, 0, 0xffff'fffc, 0, 4,
       RefusalRule::TileAddressOverflow},
      {"host offset cannot advance past 2^32", to_host, 0, 0, 0xffff'ffc0, 64,
       RefusalRule::HostOffsetOverflow},
      {"Short tail too high for its host address field", to_host, 0, 0, 0x2000'0000, 100,
       RefusalRule::ShortHostOffsetTooHigh},
      {"a whole 32-bit range", to_tile, 0, 0x50000, 0, 0xffff'fff0,
       RefusalRule::TileAddressPastWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Plan plan =
        norra_exchange::plan(c.direction, c.tile, c.tile_address, c.host_offset, c.bytes);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), ExchangeError::host_packet());
    const auto why = plan_refusal(c.direction, c.tile, c.tile_address, c.host_offset, c.bytes);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(rule_name(why->rule), rule_name(c.rule)) << why->text;
  }
}

// The header maker's refusal ends planning with that refusal.
TEST(PlanHostTransfer, StopsAtTheFirstRefusedHeader) {
  int calls = 0;
  const Plan plan =
      plan_host_transfer(0, 0, 4096, 1024,
                         [&calls](std::uint32_t, std::uint32_t,
                                  std::uint32_t) -> std::expected<HostPacketHeader, ExchangeError> {
                           if (++calls == 2) return std::unexpected(ExchangeError::address(7));
                           return HostPacketHeader{0, 0};
                         });
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), ExchangeError::address(7));
  EXPECT_EQ(calls, 2);
}

void check_plan_properties(const Plan& plan, std::uint16_t tile, std::uint32_t tile_address,
                           std::uint32_t host_offset, std::uint32_t bytes,
                           TransferDirection direction) {
  const norra_testing::PlanRequest request{direction, tile, tile_address, host_offset, bytes};
  ASSERT_EQ(norra_testing::plan_property_violation(*plan, request), std::nullopt);
  EXPECT_EQ(plan->capacity(), plan->size()) << "a plan reserves exactly once";
}

// Over many generated transfers, every plan is contiguous in both address spaces, conserves bytes,
// keeps each packet inside one page and of a valid size class, and carries the maker's headers.
TEST(PlanHostTransfer, PropertiesOverGeneratedTransfers) {
  std::mt19937 random(20261218);
  const auto next = [&random] { return static_cast<std::uint32_t>(random()); };
  int planned = 0;
  for (int i = 0; i < 40'000; ++i) {
    const TransferDirection direction = DIRECTIONS[i % 2];
    const bool to_tile = direction == TransferDirection::HostToTile;
    const auto tile = static_cast<std::uint16_t>(next() % 4200);
    std::uint32_t host_offset = 4 * static_cast<std::uint32_t>(next() % 6000);
    if (i % 7 == 0) host_offset = 0x1fff'f000 + 4 * (next() % 2048);    // near the Short limit
    if (i % 11 == 0) host_offset = 0xffff'0000 + 4 * (next() % 16384);  // near 2^32
    const std::uint32_t bytes = 4 * static_cast<std::uint32_t>(next() % (i % 5 == 0 ? 5000 : 600));
    const std::uint32_t tile_address = to_tile
                                           ? 0x50000 + 32 * static_cast<std::uint32_t>(next() % 520)
                                           : 4 * static_cast<std::uint32_t>(next() % 0x10'0000);
    const Plan plan = norra_exchange::plan(direction, tile, tile_address, host_offset, bytes);
    if (!plan) {
      EXPECT_EQ(plan.error(), ExchangeError::host_packet());
      continue;
    }
    ++planned;
    check_plan_properties(plan, tile, tile_address, host_offset, bytes, direction);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(planned, 20'000);
}

// A chunk-by-chunk transcription of the planning rules, with every refusal found where the loop
// meets it, and the rule it met. The library refuses doomed transfers up front instead; both must
// agree everywhere, and the library's reason must name the rule the loop meets first.
struct ReferencePlan {
  Plan plan;
  std::optional<RefusalRule> rule;
};

ReferencePlan reference_plan(bool to_tile, std::uint16_t tile, std::uint32_t tile_address,
                             std::uint32_t host_offset, std::uint32_t bytes) {
  const auto refused = [](RefusalRule rule) {
    return ReferencePlan{std::unexpected(ExchangeError::host_packet()), rule};
  };
  if (bytes == 0) return refused(RefusalRule::TransferBytesZero);
  if (bytes % 4 != 0) return refused(RefusalRule::BytesNotMultipleOf4);
  if (to_tile && tile_address % 32 != 0) return refused(RefusalRule::TileAddressOffGrid);
  if (!to_tile && tile_address % 4 != 0) return refused(RefusalRule::TileAddressNotMultipleOf4);
  if (host_offset % 4 != 0) return refused(RefusalRule::HostOffsetNotMultipleOf4);
  const std::uint32_t long_max =
      to_tile ? HOST_TO_TILE_MAX_PACKET_BYTES : TILE_TO_HOST_MAX_PACKET_BYTES;
  std::vector<HostTransferChunk> chunks;
  while (bytes != 0) {
    const std::uint32_t page_bytes = HOST_PAGE_BYTES - host_offset % HOST_PAGE_BYTES;
    const std::uint32_t available = std::min(bytes, page_bytes);
    std::uint32_t count = 32;
    if (host_offset % 64 == 0 && available >= 64) {
      count = std::min(available, long_max) / 64 * 64;
    } else if (available <= 60) {
      count = available;
    }
    const auto header = to_tile ? host_to_tile_packet(tile, tile_address, host_offset, count)
                                : tile_to_host_packet(tile, host_offset, count);
    if (!header) {
      const auto why = to_tile ? host_to_tile_packet_refusal(tile, tile_address, host_offset, count)
                               : tile_to_host_packet_refusal(tile, host_offset, count);
      return {std::unexpected(header.error()), why.value().rule};
    }
    chunks.push_back({tile_address, host_offset, count, *header});
    if (std::uint64_t{tile_address} + count > 0xffff'ffff) {
      return refused(RefusalRule::TileAddressOverflow);
    }
    tile_address += count;
    if (std::uint64_t{host_offset} + count > 0xffff'ffff) {
      return refused(RefusalRule::HostOffsetOverflow);
    }
    host_offset += count;
    bytes -= count;
  }
  return {chunks, std::nullopt};
}

TEST(PlanHostTransfer, AgreesWithAChunkByChunkTranscription) {
  std::mt19937 random(99);
  const auto next = [&random] { return static_cast<std::uint32_t>(random()); };
  int accepted[2] = {0, 0};
  for (int i = 0; i < 30'000; ++i) {
    const TransferDirection direction = DIRECTIONS[i % 2];
    const bool to_tile = direction == TransferDirection::HostToTile;
    const auto tile = static_cast<std::uint16_t>(4090 + next() % 8);
    std::uint32_t tile_address = 0x4ffc0 + 32 * (next() % 540);        // around the exchange window
    if (i % 3 == 0) tile_address = 0xffff'f000 + 4 * (next() % 1024);  // near 2^32
    if (i % 7 == 0) tile_address += 4 * (1 + next() % 7);              // not a multiple of 32
    std::uint32_t host_offset = 4 * (next() % 8192);
    if (i % 5 == 0) host_offset = 0xffff'e000 + 4 * (next() % 2048);  // near 2^32
    if (i % 5 == 1) host_offset = 0x1fff'f000 + 4 * (next() % 2048);  // near the Short limit
    const std::uint32_t bytes = 4 * (next() % (to_tile ? 1500 : 6000)) + (i % 13 == 0 ? 2 : 0);
    const Plan plan = norra_exchange::plan(direction, tile, tile_address, host_offset, bytes);
    const ReferencePlan reference = reference_plan(to_tile, tile, tile_address, host_offset, bytes);
    ASSERT_EQ(plan, reference.plan)
        << to_tile << " " << tile << " " << tile_address << " " << host_offset << " " << bytes;
    accepted[to_tile ? 1 : 0] += plan.has_value() ? 1 : 0;
  }
  EXPECT_GT(accepted[0], 1000);
  EXPECT_GT(accepted[1], 1000);
}

// Long plans, hundreds to hundreds of thousands of chunks in runs of every kind, are the
// transcription's chunk for chunk: from a page boundary, from a multiple of 64 inside a page,
// stepping by 32 bytes from off the 64-byte grid, and up to the Short packets' host offset limit.
TEST(PlanHostTransfer, LongPlansAgreeWithTheTranscription) {
  const struct {
    std::uint32_t host_offset, bytes;
  } cases[] = {
      {0, 0x1'0000},              // 256 Long packets in one run
      {0, 0x1'0000 + 4},          // and a Short tail
      {0, 0x1'0000 - 64},         // one packet fewer, the last of 192 bytes
      {64, 0x10'0000},            // 1 MiB from 64: partial first and last pages
      {0x4004, 0x10'0000 + 60},   // 32-byte steps every page, Short tails
      {0x4020, 0x8'0000 + 1000},  // one 32-byte step, then a multiple of 64
      {0x1ff0'0000, 0x10'0000},   // up to the Short limit
      {0x1fff'f004, 0x12'dffc},   // Short packets below it, then 300 pages of Long ones
      {0x1234'5678, 0x40'0000},   // 4 MiB, 16 Ki Long packets a MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.host_offset << " " << c.bytes);
    const Plan plan = plan_tile_to_host(7, 0x1000, c.host_offset, c.bytes);
    const ReferencePlan reference = reference_plan(false, 7, 0x1000, c.host_offset, c.bytes);
    ASSERT_TRUE(reference.plan.has_value());
    ASSERT_EQ(plan, reference.plan);
    EXPECT_EQ(plan->capacity(), plan->size()) << "a plan reserves exactly once";
    std::vector<HostTransferChunk> storage(plan->size());
    const auto count = plan_tile_to_host_into(storage, 7, 0x1000, c.host_offset, c.bytes);
    ASSERT_EQ(count, plan->size());
    EXPECT_EQ(storage, *plan);
  }
  // Host to tile, the longest the exchange window takes, in 32-byte steps.
  const Plan plan = plan_host_to_tile(7, 0x50000, 0x3004, 0x1000 - 4);
  ASSERT_EQ(plan, reference_plan(true, 7, 0x50000, 0x3004, 0x1000 - 4).plan);
  EXPECT_EQ(plan->size(), 127U);
}

// Every writer of a run of equal chunks writes the same chunks: the long-run writers (the one with
// 16-byte vectors and, where the processor has AVX2, the one with 32-byte ones, whichever the
// planners pick) and the short-run writer, for every length around their groups, from every
// place a chunk can start at against the 32-byte boundary the long-run writers write from
// (chunks before it written one by one), and words that wrap past 2^32; none writes outside the
// run.
TEST(RunWriters, AgreeChunkForChunk) {
  std::mt19937 random(24);
  const HostTransferChunk untouched{1, 2, 3, {4, 5}};
  for (std::uint32_t packets = 1; packets != 100; ++packets) {
    for (std::size_t skip = 0; skip != 8; ++skip) {  // 20 * skip: every multiple of 4 mod 32
      std::array<std::uint32_t, 10> words{};
      for (std::uint32_t& word : words) word = static_cast<std::uint32_t>(random());
      const detail::WordVector lead{words[0], words[1], words[2], words[3]};
      const detail::WordVector lead_step{words[4], words[5], words[6], words[7]};
      const auto write = [&](auto writer) {
        std::vector<HostTransferChunk> out(skip + packets + 1, untouched);
        HostTransferChunk* const end =
            writer(out.data() + skip, packets, lead, lead_step, words[8], words[9]);
        EXPECT_EQ(end, out.data() + skip + packets);
        EXPECT_EQ(out.back(), untouched) << "written past the run";
        for (std::size_t i = 0; i != skip; ++i) EXPECT_EQ(out[i], untouched) << "written before";
        return out;
      };
      SCOPED_TRACE(testing::Message() << packets << " chunks from chunk " << skip);
      const auto expected = write(detail::write_short_run);
      EXPECT_EQ(expected[skip + packets - 1].tile_address, words[0] + (packets - 1) * words[4]);
      EXPECT_EQ(expected[skip + packets - 1].header.word1, words[8] + (packets - 1) * words[9]);
      EXPECT_EQ(write(detail::write_long_run), expected);
      EXPECT_EQ(write(detail::write_any_long_run), expected);
    }
  }
}

// With both directions' largest packets, which divide the host page, no plan has more runs of
// equal packets than MAX_PACKET_RUNS, the bound planning keeps its runs within.
TEST(PacketRuns, AreBoundedForBothDirections) {
  std::mt19937 random(31);
  const auto next = [&random] { return static_cast<std::uint32_t>(random()); };
  std::size_t most = 0;
  for (int i = 0; i < 100'000; ++i) {
    const std::uint32_t long_max =
        i % 2 == 0 ? HOST_TO_TILE_MAX_PACKET_BYTES : TILE_TO_HOST_MAX_PACKET_BYTES;
    const std::uint32_t host_offset = 4 * (next() % (i % 3 == 0 ? 2048 : 0x4000'0000));
    const std::uint32_t bytes = 4 * (1 + next() % (i % 5 == 0 ? 0x10'0000 : 3000));
    std::size_t runs = 0;
    detail::for_each_packet_run(
        host_offset, bytes, long_max,
        [&runs](std::uint32_t /*packets*/, std::uint32_t /*bytes*/) { ++runs; });
    ASSERT_LE(runs, MAX_PACKET_RUNS) << host_offset << " " << bytes << " " << long_max;
    most = std::max(most, runs);
  }
  EXPECT_GE(most, MAX_PACKET_RUNS - 1);
}

// Arguments near the edges that matter to planning: page boundaries, the Short host address
// limit at 0x2000_0000, the end of the 32-bit space and the tile exchange window.
struct Transfer {
  std::uint16_t tile;
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
};

Transfer transfer_near_the_limits(std::mt19937& random) {
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  const std::uint32_t anchors[] = {0,           4096,        0x2000'0000 - 8192,
                                   0x2000'0000, 0xffff'e000, 0x1234'5000};
  const std::uint32_t host_offset = anchors[pick(0, 5)] + 4 * pick(0, 4096) + pick(0, 9) / 9 * 2;
  const std::uint32_t bytes =
      pick(0, 20) == 0 ? pick(0, 9) : 4 * pick(1, pick(0, 1) == 1 ? 64 : 5000);
  const std::uint32_t tile_address = pick(0, 3) == 0
                                         ? 4 * pick(0, 0x4000'0000)
                                         : 0x4ff00 + 32 * pick(0, 0x4200 / 32) + 4 * pick(0, 9) / 9;
  const auto tile = static_cast<std::uint16_t>(pick(0, 30) == 0 ? 4096 : pick(0, 4095));
  return {tile, tile_address, host_offset, bytes};
}

// The counts decide what planning decides, without planning: the same refusal, or the length of
// the plan it accepts.
TEST(PacketCount, IsThePlannersVerdictAndLength) {
  std::mt19937 random(7);
  int accepted[2] = {0, 0};
  int refused[2] = {0, 0};
  for (int round = 0; round < 40'000; ++round) {
    const Transfer t = transfer_near_the_limits(random);
    const TransferDirection direction = DIRECTIONS[round % 2];
    const bool to_tile = direction == TransferDirection::HostToTile;
    SCOPED_TRACE(testing::Message() << to_tile << " " << t.tile << " " << t.tile_address << " "
                                    << t.host_offset << " " << t.bytes);
    const Plan plan =
        norra_exchange::plan(direction, t.tile, t.tile_address, t.host_offset, t.bytes);
    const auto count = packet_count(direction, t.tile, t.tile_address, t.host_offset, t.bytes);
    ASSERT_EQ(count.has_value(), plan.has_value());
    if (plan) {
      ++accepted[to_tile ? 1 : 0];
      EXPECT_EQ(*count, plan->size());
    } else {
      ++refused[to_tile ? 1 : 0];
      EXPECT_EQ(count.error(), plan.error());
    }
  }
  for (int side = 0; side < 2; ++side) {
    EXPECT_GT(accepted[side], 1000) << side;
    EXPECT_GT(refused[side], 1000) << side;
  }
}

// Replays 4,000 shapes (tile address, offset in the host page, size) from `seed`, each on eight
// transfers: the shape as drawn (on even rounds reshaped by `reshape`), then on other host pages
// near the limits -- the Short packets' host offset limit, the end of the address space -- or
// anywhere, sometimes on another tile, routable or not, sometimes with one member of the shape
// moved. Expects `counter` to count each transfer
// as `count` does; returns how many were accepted and refused.
template <typename Counter, typename Count, typename Reshape>
std::pair<int, int> replay_repeated_shapes(Counter& counter, Count count, std::uint32_t seed,
                                           Reshape reshape) {
  std::mt19937 random(seed);
  const auto pick = [&random](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 4'000; ++round) {
    Transfer shape = transfer_near_the_limits(random);
    if (round % 2 == 0) reshape(shape, pick);
    for (int repeat = 0; repeat < 8; ++repeat) {
      Transfer t = shape;
      if (repeat != 0) {
        // Another page near one of the limits, or nearby; sometimes another tile.
        const std::uint32_t pages[] = {0,
                                       1,
                                       0x2000'0000 / 4096 - 2,
                                       0x2000'0000 / 4096 - 1,
                                       0x2000'0000 / 4096,
                                       0xffff'f000 / 4096,
                                       pick(0, 0xfffff)};
        t.host_offset = pages[pick(0, 6)] * 4096 + shape.host_offset % 4096;
        if (pick(0, 1) == 1) {
          t.tile = static_cast<std::uint16_t>(pick(0, 9) == 0 ? 4096 : pick(0, 4095));
        }
        // Sometimes one member of the shape moved: off the 4-byte grid, which no transfer takes,
        // or a size one word longer.
        switch (pick(0, 11)) {
          case 0:
            t.tile_address += 2;
            break;
          case 1:
            t.host_offset += 2;
            break;
          case 2:
            t.bytes += 2;
            break;
          case 3:
            t.bytes += 4;
            break;
          default:
            break;
        }
      }
      SCOPED_TRACE(testing::Message()
                   << t.tile << " " << t.tile_address << " " << t.host_offset << " " << t.bytes);
      const auto expected = count(t.tile, t.tile_address, t.host_offset, t.bytes);
      const auto counted = counter(t.tile, t.tile_address, t.host_offset, t.bytes);
      EXPECT_EQ(counted, expected);
      if (counted != expected) return {accepted, refused};
      ++(expected ? accepted : refused);
    }
  }
  return {accepted, refused};
}

// A counter reused over transfers that repeat a shape (tile address, offset in the host page,
// size) on other host pages and tiles counts each as host_to_tile_packet_count does, near every
// limit: the Short packets' host offset limit, the end of the address space, routable tiles.
TEST(PacketCount, ACounterOfRepeatedShapesCountsEachTransfer) {
  HostToTileCounter counter;
  // Half the shapes inside the tile exchange window, as a layout's are.
  const auto [accepted, refused] = replay_repeated_shapes(
      counter,
      [](std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes) {
        return host_to_tile_packet_count(tile, tile_address, host_offset, bytes);
      },
      29,
      [](Transfer& shape, const auto& pick) {
        shape.tile_address = 0x50000 + 32 * pick(0, 0x3f00 / 32);
        shape.bytes = 4 * pick(1, (0x54000 - shape.tile_address) / 4);
      });
  EXPECT_GT(accepted, 3000);
  EXPECT_GT(refused, 3000);
}

// The same for tile-to-host transfers and tile_to_host_packet_count: half the shapes of at most
// 4 KiB from a multiple of 4, as a layout's outputs are, the others near the limits.
TEST(PacketCount, ATileToHostCounterOfRepeatedShapesCountsEachTransfer) {
  TileToHostCounter counter;
  const auto [accepted, refused] = replay_repeated_shapes(
      counter,
      [](std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes) {
        return tile_to_host_packet_count(tile, tile_address, host_offset, bytes);
      },
      31,
      [](Transfer& shape, const auto& pick) {
        shape.tile_address = 4 * pick(0, 0x4'0000);
        shape.bytes = 4 * pick(1, 1024);
      });
  EXPECT_GT(accepted, 3000);
  EXPECT_GT(refused, 3000);
}

// Two transfers of one shape whose host offsets agree modulo 64 but not within the page: 4096
// bytes from offset 64 cross a page boundary, from 8192 they fill one page. A counter must not
// take the second for a repeat of the first.
TEST(PacketCount, ACounterTellsShapesApartByTheirOffsetInThePage) {
  TileToHostCounter to_host;
  EXPECT_EQ(to_host(0, 0, 64, 4096), 17u);
  EXPECT_EQ(to_host(0, 0, 8192, 4096), 16u);
  EXPECT_EQ(to_host(0, 0, 64 + 8192, 4096), 17u);
  HostToTileCounter to_tile;
  EXPECT_EQ(to_tile(0, 0x50000, 64, 4096), 5u);
  EXPECT_EQ(to_tile(0, 0x50000, 8192, 4096), 4u);
  EXPECT_EQ(to_tile(0, 0x50000, 64 + 8192, 4096), 5u);
}

// The check of a host-to-tile plan at each of its boundaries: what it accepts plans, and what it
// refuses is refused with the rule the chunk-by-chunk loop meets first, also where the check
// finds it up front.
TEST(PlanHostTransfer, HostToTileCheckAtItsBoundaries) {
  struct Case {
    const char* what;
    std::uint16_t tile;
    std::uint32_t tile_address, host_offset, bytes;
    std::optional<RefusalRule> rule;  // nullopt: accepted
  } cases[] = {
      {"the whole window", 0, 0x50000, 0, 16384, std::nullopt},
      {"zero bytes", 0, 0x50000, 0, 0, RefusalRule::TransferBytesZero},
      {"bytes not a multiple of 4", 0, 0x50000, 0, 6, RefusalRule::BytesNotMultipleOf4},
      {"tile address off the 32-byte grid", 0, 0x50010, 0, 4, RefusalRule::TileAddressOffGrid},
      {"host offset not a multiple of 4", 0, 0x50000, 2, 4, RefusalRule::HostOffsetNotMultipleOf4},
      {"the highest tile", 4095, 0x50000, 0, 4, std::nullopt},
      {"a tile above the highest", 4096, 0x50000, 0, 4, RefusalRule::TileAboveMax},
      {"the last chunk could start in the window", 0, 0x50000, 0, 17408,
       RefusalRule::TileAddressPastWindow},
      {"the last chunk would start past the window", 0, 0x50000, 0, 17412,
       RefusalRule::TileAddressPastWindow},
      {"off the grid up to the page end", 0, 0x50000, 4, 4092, std::nullopt},
      {"off the grid past the page end", 0, 0x50000, 4, 4096, RefusalRule::TileAddressOffGrid},
      {"on the grid past the page end", 0, 0x50000, 32, 4096, std::nullopt},
      {"ends below 2^32", 0, 0x50000, 0xffff'ff00, 192, std::nullopt},
      {"ends at 2^32", 0, 0x50000, 0xffff'ff00, 256, RefusalRule::HostOffsetOverflow},
      {"below the window: a header refuses it", 0, 0x40000, 0, 64,
       RefusalRule::TileAddressBelowWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto accepted = detail::accept_transfer<TransferDirection::HostToTile>(
        c.tile, c.tile_address, c.host_offset, c.bytes);
    EXPECT_EQ(accepted.has_value(), !c.rule.has_value());
    const Plan plan = plan_host_to_tile(c.tile, c.tile_address, c.host_offset, c.bytes);
    EXPECT_EQ(plan.has_value(), !c.rule.has_value());
    const auto why = plan_host_to_tile_refusal(c.tile, c.tile_address, c.host_offset, c.bytes);
    ASSERT_EQ(why.has_value(), c.rule.has_value());
    if (why) {
      EXPECT_EQ(rule_name(why->rule), rule_name(*c.rule)) << why->text;
      EXPECT_EQ(plan.error(), ExchangeError::host_packet());
    }
  }
}

// Planning into the caller's storage gives the vector planner's chunks or its error, and writes
// nothing (not even past the end) when the storage is too small.
TEST(PlanInto, IsTheVectorPlanInTheCallersStorage) {
  std::mt19937 random(13);
  constexpr HostTransferChunk untouched{0xdead'beef, 1, 2, {3, 4}};
  int accepted = 0;
  int too_small = 0;
  for (int round = 0; round < 40'000; ++round) {
    const Transfer t = transfer_near_the_limits(random);
    const TransferDirection direction = DIRECTIONS[round % 2];
    const bool to_tile = direction == TransferDirection::HostToTile;
    SCOPED_TRACE(testing::Message() << to_tile << " " << t.tile << " " << t.tile_address << " "
                                    << t.host_offset << " " << t.bytes);
    const Plan plan =
        norra_exchange::plan(direction, t.tile, t.tile_address, t.host_offset, t.bytes);
    // Room for the whole plan, one chunk less, or none; a guard chunk after the room given.
    const std::size_t needed = plan ? plan->size() : 0;
    const std::size_t rooms[] = {needed, needed == 0 ? 0 : needed - 1, 0};
    const std::size_t room = rooms[round % 3];
    std::vector<HostTransferChunk> storage(room + 1, untouched);
    const std::span<HostTransferChunk> out(storage.data(), room);
    const auto count = plan_into(direction, out, t.tile, t.tile_address, t.host_offset, t.bytes);
    ASSERT_EQ(count.has_value(), plan.has_value());
    if (!plan) {
      EXPECT_EQ(count.error(), plan.error());
      continue;
    }
    ASSERT_EQ(*count, plan->size());
    if (room >= needed) {
      ++accepted;
      EXPECT_TRUE(std::ranges::equal(*plan, out.first(needed)));
      EXPECT_EQ(storage[room], untouched);
    } else {
      ++too_small;
      EXPECT_TRUE(
          std::ranges::all_of(storage, [&](const HostTransferChunk& c) { return c == untouched; }));
    }
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(too_small, 1000);
}

// The runs of a tile-to-host plan, each stepped from its first chunk, are the planner's chunks,
// and their count its packet count; a refused transfer gives the planner's error.
TEST(PlanRuns, StepToTheTileToHostPlan) {
  std::mt19937 random(17);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 40'000; ++round) {
    const Transfer t = transfer_near_the_limits(random);
    SCOPED_TRACE(testing::Message()
                 << t.tile << " " << t.tile_address << " " << t.host_offset << " " << t.bytes);
    const Plan plan = plan_tile_to_host(t.tile, t.tile_address, t.host_offset, t.bytes);
    HostTransferRuns runs;
    const auto planned =
        detail::plan_tile_to_host_runs(runs, t.tile, t.tile_address, t.host_offset, t.bytes);
    ASSERT_EQ(planned.has_value(), plan.has_value());
    if (!plan) {
      ++refused;
      EXPECT_EQ(planned.error(), plan.error());
      continue;
    }
    ++accepted;
    ASSERT_LE(runs.count, MAX_PACKET_RUNS);
    std::vector<HostTransferChunk> stepped;
    for (std::size_t r = 0; r != runs.count; ++r) {
      const HostTransferRun& run = runs.runs[r];
      EXPECT_GT(run.packets, 0U);
      for (std::uint32_t i = 0; i != run.packets; ++i) {
        const std::uint32_t offset = i * run.first.bytes;
        stepped.push_back({run.first.tile_address + offset,
                           run.first.host_offset + offset,
                           run.first.bytes,
                           {run.first.header.word0 + i * run.step.word0,
                            run.first.header.word1 + i * run.step.word1}});
      }
    }
    EXPECT_EQ(runs.packets, plan->size());
    EXPECT_EQ(stepped, *plan);
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

// A reason is given exactly when planning refuses, and it names the rule the chunk-by-chunk
// loop meets first, also where the planner refuses up front.
TEST(PlanRefusal, NamesTheRuleTheLoopMeetsFirst) {
  std::mt19937 random(11);
  int refused[2] = {0, 0};
  for (int round = 0; round < 40'000; ++round) {
    Transfer t = transfer_near_the_limits(random);
    const TransferDirection direction = DIRECTIONS[round % 2];
    const bool to_tile = direction == TransferDirection::HostToTile;
    if (round % 3 == 0) t.tile = static_cast<std::uint16_t>(4090 + round % 9);
    SCOPED_TRACE(testing::Message() << to_tile << " " << t.tile << " " << t.tile_address << " "
                                    << t.host_offset << " " << t.bytes);
    const Plan plan =
        norra_exchange::plan(direction, t.tile, t.tile_address, t.host_offset, t.bytes);
    const auto why = plan_refusal(direction, t.tile, t.tile_address, t.host_offset, t.bytes);
    ASSERT_EQ(why.has_value(), !plan.has_value());
    if (plan) continue;
    ++refused[to_tile ? 1 : 0];
    const ReferencePlan reference =
        reference_plan(to_tile, t.tile, t.tile_address, t.host_offset, t.bytes);
    ASSERT_EQ(reference.rule, why->rule) << why->text;
    EXPECT_EQ(exchange_error(why->rule), plan.error());
  }
  EXPECT_GT(refused[0], 1000);
  EXPECT_GT(refused[1], 1000);
}

// The chunk-at-a-time planners hand over exactly the planners' chunks, and nothing at all for a
// transfer the planners refuse.
TEST(ChunkByChunkPlanning, EmitsThePlanOrNothing) {
  std::mt19937 random(11);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 20'000; ++round) {
    const Transfer t = transfer_near_the_limits(random);
    const TransferDirection direction = DIRECTIONS[round % 2];
    const bool to_tile = direction == TransferDirection::HostToTile;
    SCOPED_TRACE(testing::Message() << to_tile << " " << t.tile << " " << t.tile_address << " "
                                    << t.host_offset << " " << t.bytes);
    const Plan plan =
        norra_exchange::plan(direction, t.tile, t.tile_address, t.host_offset, t.bytes);
    std::vector<HostTransferChunk> emitted;
    const auto keep = [&emitted](const HostTransferChunk& chunk) { emitted.push_back(chunk); };
    const auto count =
        for_each_chunk(direction, t.tile, t.tile_address, t.host_offset, t.bytes, keep);
    ASSERT_EQ(count.has_value(), plan.has_value());
    if (plan) {
      ++accepted;
      EXPECT_EQ(*count, plan->size());
      EXPECT_EQ(emitted, *plan);
    } else {
      ++refused;
      EXPECT_EQ(count.error(), plan.error());
      EXPECT_TRUE(emitted.empty());
    }
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

TEST(PacketCount, TileToHostShortPacketsStopAtTheHostAddressLimit) {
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
      // Refused at its first packet, a Short one past the limit: found without planning the
      // other 16 million packets (or reserving room for them).
      {0x2000'0004, 0xdfff'fff0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host_offset << " " << c.bytes);
    EXPECT_EQ(tile_to_host_packet_count(3, 0x100, c.host_offset, c.bytes).has_value(), c.accepted);
    EXPECT_EQ(plan_tile_to_host(3, 0x100, c.host_offset, c.bytes).has_value(), c.accepted);
  }
}

// Below 64 no Long packet fits and 32-byte steps would never end (0 would divide by zero): such
// a largest packet is refused.
TEST(PlanHostTransfer, RefusesALargestPacketBelow64) {
  const auto maker = [](std::uint32_t, std::uint32_t host_offset, std::uint32_t bytes) {
    return tile_to_host_packet(0, host_offset, bytes);
  };
  for (const std::uint32_t long_max : {0u, 4u, 32u, 63u}) {
    const Plan plan = plan_host_transfer(0, 0, 4096, long_max, maker);
    ASSERT_FALSE(plan.has_value()) << long_max;
    EXPECT_EQ(plan.error(), ExchangeError::host_packet());
    EXPECT_EQ(detail::planned_packet_count(0, 4096, long_max), 0u) << long_max;
  }
  EXPECT_EQ(plan_host_transfer(0, 0, 4096, 128, maker)->size(), 32u);
}

// Any other largest packet is cut down to a multiple of 64 for each Long packet.
TEST(PlanHostTransfer, CutsALargestPacketDownToAMultipleOf64) {
  const auto maker = [](std::uint32_t, std::uint32_t host_offset, std::uint32_t bytes) {
    return tile_to_host_packet(0, host_offset, bytes);
  };
  struct Case {
    std::uint32_t long_max, host_offset, bytes;
    std::vector<std::uint32_t> sizes;
  } cases[] = {
      {100, 0, 1000,
       [] {
         std::vector<std::uint32_t> sizes(15, 64);
         sizes.push_back(40);
         return sizes;
       }()},
      {64, 0, 1000,
       [] {
         std::vector<std::uint32_t> sizes(15, 64);
         sizes.push_back(40);
         return sizes;
       }()},
      {1000, 0, 2000, {960, 960, 64, 16}},
      {300, 4064, 600, {32, 256, 256, 56}},
  };
  for (const Case& c : cases) {
    const Plan plan = plan_host_transfer(0x1000, c.host_offset, c.bytes, c.long_max, maker);
    ASSERT_TRUE(plan.has_value()) << c.long_max;
    EXPECT_EQ(chunk_sizes(plan), c.sizes) << c.long_max;
    EXPECT_EQ(plan->capacity(), plan->size()) << c.long_max;
    EXPECT_EQ(detail::planned_packet_count(c.host_offset, c.bytes, c.long_max), plan->size());
  }
}

// With a caller's maker, the maker's own error comes first wherever the loop meets it first,
// also in a transfer that runs past the end of the 32-bit space.
TEST(PlanHostTransfer, TheMakersErrorComesBeforeTheEndOfTheAddressSpace) {
  int calls = 0;
  const auto maker = [&calls](std::uint32_t, std::uint32_t,
                              std::uint32_t) -> std::expected<HostPacketHeader, ExchangeError> {
    if (++calls == 2) return std::unexpected(ExchangeError::address(9));
    return HostPacketHeader{0, 0};
  };
  const Plan refused = plan_host_transfer(0xffff'ff00, 0, 512, 128, maker);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ExchangeError::address(9));
  EXPECT_EQ(calls, 2);
  // Where the advance past 2^32 comes first, it decides.
  calls = 0;
  const Plan wrapped = plan_host_transfer(0xffff'ff80, 0, 512, 128, maker);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error(), ExchangeError::host_packet());
  EXPECT_EQ(calls, 1);
}

// A host-to-tile transfer at a host offset that is a multiple of 32 never fails for alignment
// as long as it stays in the window; one at any other offset fails exactly when it crosses a page.
TEST(PlanHostToTile, AlignmentOfTheHostOffsetDecidesPageCrossings) {
  for (std::uint32_t host_offset = 3968; host_offset < 4096; host_offset += 4) {
    for (std::uint32_t bytes = 4; bytes <= 512; bytes += 4) {
      const Plan plan = plan_host_to_tile(0, 0x50000, host_offset, bytes);
      const bool crosses = host_offset % HOST_PAGE_BYTES + bytes > HOST_PAGE_BYTES;
      EXPECT_EQ(plan.has_value(), host_offset % 32 == 0 || !crosses) << host_offset << " " << bytes;
    }
  }
}

}  // namespace
}  // namespace norra_exchange
