#include "norra/runtime/layout_statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/testing/example_graphs.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_runtime {
namespace {

namespace nx = norra_exchange;

// Several bindings per side on several tiles, sizes and file offsets that cross host pages,
// input host offsets on the 32-byte grid and output ones on the 4-byte grid (so the small-packet
// path is taken), gaps between region slices.
ExecutableGraph generated_graph(std::mt19937& random) {
  static constexpr std::uint32_t tiles[] = {0, 1, 2, 3, 7, 100, 2047, 2048, 4095};
  static constexpr norra_testing::CleanGraphShape shape{
      tiles, 0, 3, 1, 4, {32, 150, 0x50000, 0, 3, 40, 0x54000}, {4, 2500, 0x40000, 64, 8, 300, 0}};
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  return norra_testing::clean_graph(pick, shape);
}

struct Stated {
  HostLayout layout;
  ProgramPlacement placement;
  LayoutStatistics statistics;
};

Stated state(const ExecutableGraph& graph) {
  auto layout = build_host_layout(graph);
  EXPECT_TRUE(layout) << layout.error().message();
  auto placement = place_host_programs(graph, *layout);
  EXPECT_TRUE(placement) << placement.error().message();
  auto statistics = layout_statistics(graph, *layout, *placement);
  EXPECT_TRUE(statistics) << statistics.error().message();
  return {std::move(*layout), std::move(*placement), std::move(*statistics)};
}

// The plain sum of what the layout's transfers and the library's packet counts say.
LinkCounts summed(const std::vector<const HostTransfer*>& transfers) {
  LinkCounts counts;
  for (const HostTransfer* t : transfers) {
    const auto packets = transfer_packet_count(*t);
    EXPECT_TRUE(packets);
    ++counts.transfers;
    counts.packets += *packets;
    counts.payload_bytes += t->bytes;
  }
  counts.header_bytes = counts.packets * 8;
  return counts;
}

void expect_counts(const LinkCounts& got, const LinkCounts& want, const char* what) {
  EXPECT_EQ(got.transfers, want.transfers) << what;
  EXPECT_EQ(got.packets, want.packets) << what;
  EXPECT_EQ(got.payload_bytes, want.payload_bytes) << what;
  EXPECT_EQ(got.header_bytes, want.header_bytes) << what;
  EXPECT_EQ(got.short_packets + got.long_packets, got.packets) << what;
  EXPECT_EQ(got.efficiency_ppm, link_efficiency_ppm(want.payload_bytes, want.header_bytes)) << what;
}

// A histogram holds every packet of its direction once, each size with its class.
void expect_histogram(const std::vector<PacketSizeCount>& sizes, const LinkCounts& counts) {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t short_packets = 0;
  for (const PacketSizeCount& size : sizes) {
    packets += size.packets;
    bytes += std::uint64_t{size.bytes} * size.packets;
    if (size.size_class == nx::HostPacketSize::Short) short_packets += size.packets;
    EXPECT_EQ(size.size_class, size.bytes <= nx::SHORT_PACKET_MAX_BYTES ? nx::HostPacketSize::Short
                                                                        : nx::HostPacketSize::Long);
  }
  EXPECT_TRUE(std::ranges::is_sorted(sizes, {}, &PacketSizeCount::bytes));
  EXPECT_EQ(packets, counts.packets);
  EXPECT_EQ(bytes, counts.payload_bytes);
  EXPECT_EQ(short_packets, counts.short_packets);
}

TEST(LayoutStatisticsProperty, GeneratedGraphsAddUpToThePlainSums) {
  std::mt19937 random(25);
  std::uint64_t packets = 0;
  for (int round = 0; round < 120; ++round) {
    const ExecutableGraph graph = generated_graph(random);
    const Stated stated = state(graph);
    const LayoutStatistics& s = stated.statistics;

    std::vector<const HostTransfer*> to_tile;
    std::vector<const HostTransfer*> to_host;
    std::vector<const HostTransfer*> command_reads;
    for (const auto* side : {&stated.layout.inputs, &stated.layout.outputs}) {
      for (const HostTransfer& t : *side) {
        (t.direction == HostDirection::ToHost ? to_host : to_tile).push_back(&t);
        if (t.direction == HostDirection::CommandRead) command_reads.push_back(&t);
      }
    }
    std::vector<const HostTransfer*> all = to_tile;
    all.insert(all.end(), to_host.begin(), to_host.end());
    expect_counts(s.link.to_tile, summed(to_tile), "to tile");
    expect_counts(s.link.to_host, summed(to_host), "to host");
    expect_counts(s.link.total, summed(all), "total");
    expect_histogram(s.link.to_tile_sizes, s.link.to_tile);
    expect_histogram(s.link.to_host_sizes, s.link.to_host);

    // Bindings (with the command reads, which belong to none) and tiles each conserve the totals.
    LinkCounts bindings = summed(command_reads);
    for (const BindingStatistics& b : s.bindings) {
      bindings.transfers += b.link.transfers;
      bindings.packets += b.link.packets;
      bindings.payload_bytes += b.link.payload_bytes;
    }
    EXPECT_EQ(bindings.transfers, s.link.total.transfers);
    EXPECT_EQ(bindings.packets, s.link.total.packets);
    EXPECT_EQ(bindings.payload_bytes, s.link.total.payload_bytes);
    EXPECT_EQ(s.bindings.size(), graph.host_inputs.size() + graph.host_outputs.size());
    LinkCounts tiles;
    std::uint64_t programs = 0;
    std::uint64_t program_bytes = 0;
    for (const TileStatistics& t : s.tiles) {
      tiles.packets += t.link.packets;
      tiles.payload_bytes += t.link.payload_bytes;
      programs += t.programs;
      program_bytes += t.packet_bytes + t.command_bytes;
      EXPECT_EQ(t.packet_address, packet_address_of(stated.placement, t.tile));
      EXPECT_GE(t.split_instructions, t.complete_instructions);
    }
    EXPECT_TRUE(std::ranges::is_sorted(s.tiles, {}, &TileStatistics::tile));
    EXPECT_EQ(tiles.packets, s.link.total.packets);
    EXPECT_EQ(tiles.payload_bytes, s.link.total.payload_bytes);
    EXPECT_EQ(programs, s.link.total.transfers);
    EXPECT_EQ(program_bytes, s.program_bytes);
    EXPECT_EQ(s.tiles.size(), stated.placement.tiles.size());

    // Pages: each side's bytes are its host slices'; the window is used or unused, never both.
    std::uint64_t input_bytes = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t used = 0;
    for (const PageStatistics& page : s.pages) {
      input_bytes += page.input_bytes;
      output_bytes += page.output_bytes;
      used += page.used_bytes;
      EXPECT_LE(std::max(page.input_bytes, page.output_bytes), page.used_bytes);
      EXPECT_LE(page.used_bytes,
                std::min<std::uint64_t>(page.input_bytes + page.output_bytes, nx::HOST_PAGE_BYTES));
    }
    std::uint64_t slice_inputs = 0;
    std::uint64_t slice_outputs = 0;
    if (!stated.layout.protocol.calls.empty()) {
      for (const auto& slice : stated.layout.protocol.calls[0].inputs) slice_inputs += slice.size;
      for (const auto& slice : stated.layout.protocol.calls[0].outputs) slice_outputs += slice.size;
    }
    EXPECT_EQ(input_bytes, slice_inputs);
    EXPECT_EQ(output_bytes, slice_outputs);
    EXPECT_EQ(s.pages.size(), s.data_pages);
    EXPECT_EQ(used + s.window_unused_bytes, s.window_bytes);

    // Offenders: the worst first, and none left out that is worse than the last listed.
    for (const auto* offenders : {&s.binding_offenders, &s.tile_offenders}) {
      EXPECT_LE(offenders->size(), MAX_LAYOUT_OFFENDERS);
      for (std::size_t i = 1; i < offenders->size(); ++i) {
        EXPECT_LE((*offenders)[i - 1].link.efficiency_ppm, (*offenders)[i].link.efficiency_ppm);
      }
      for (const LayoutOffender& o : *offenders) EXPECT_FALSE(o.reason.empty());
    }
    if (s.binding_offenders.size() == MAX_LAYOUT_OFFENDERS) {
      for (const BindingStatistics& b : s.bindings) {
        if (b.link.packets == 0) continue;
        EXPECT_GE(b.link.efficiency_ppm, s.binding_offenders.back().link.efficiency_ppm);
      }
    }
    packets += s.link.total.packets;
  }
  EXPECT_GT(packets, 10'000U);
}

// The built-in example, figure by figure: x is 6000 bytes from host offset 0x40 on tile 3
// (crossing into page 1), y two 96-byte halves on tiles 5 and 6 at host offsets 0x17c0 and
// 0x1820, z 2048 bytes from host offset 0x40 on tile 7, and three command reads on tile 0 (two
// among the inputs, one among the outputs).
TEST(LayoutStatistics, BuiltInExample) {
  const ExecutableGraph graph = norra_testing::example_graph();
  const Stated stated = state(graph);
  const LayoutStatistics& s = stated.statistics;
  // x: 0x40..0x1000 is 3 Long of 1024 and one of 960, then 1968 bytes in page 1 from its
  // boundary: 1024, 896 and a Short 48. y: 0x17c0 is on the grid, a Long 64 and a Short 32;
  // 0x1820 takes a Short 32 to reach 0x1840, then a Long 64. The command reads: Short 4 each.
  EXPECT_EQ(s.link.to_tile.transfers, 14U);
  EXPECT_EQ(s.link.to_tile.packets, 14U);
  EXPECT_EQ(s.link.to_tile.payload_bytes, 6000U + 192U + 12U);
  EXPECT_EQ(s.link.to_tile.short_packets, 6U);
  EXPECT_EQ(s.link.to_tile.long_packets, 8U);
  EXPECT_EQ(s.link.to_tile_sizes,
            (std::vector<PacketSizeCount>{{4, nx::HostPacketSize::Short, 3},
                                          {32, nx::HostPacketSize::Short, 2},
                                          {48, nx::HostPacketSize::Short, 1},
                                          {64, nx::HostPacketSize::Long, 2},
                                          {896, nx::HostPacketSize::Long, 1},
                                          {960, nx::HostPacketSize::Long, 1},
                                          {1024, nx::HostPacketSize::Long, 4}}));
  // z: 2048 bytes in Long packets of 256.
  EXPECT_EQ(s.link.to_host.transfers, 1U);
  EXPECT_EQ(s.link.to_host.packets, 8U);
  EXPECT_EQ(s.link.to_host.long_packets, 8U);
  EXPECT_EQ(s.link.to_host_sizes,
            (std::vector<PacketSizeCount>{{256, nx::HostPacketSize::Long, 8}}));
  EXPECT_EQ(s.link.total.header_bytes, 22U * 8U);
  EXPECT_EQ(s.link.total.efficiency_ppm, 979'117U);  // 8252 / (8252 + 176)
  EXPECT_EQ(efficiency_text(s.link.total.efficiency_ppm), "97.9%");

  ASSERT_EQ(s.bindings.size(), 3U);
  EXPECT_EQ(s.bindings[1].name, "y");
  EXPECT_EQ(s.bindings[1].link.packets, 4U);
  EXPECT_EQ(s.bindings[1].link.short_packets, 2U);
  ASSERT_FALSE(s.binding_offenders.empty());
  EXPECT_EQ(s.binding_offenders.front().name, "y");
  EXPECT_EQ(s.binding_offenders.front().reason,
            "1 region slice starts 32 bytes off the 64-byte grid and takes a 32-byte Short packet "
            "first; 1 region slice ends in a Short tail");

  // Tiles 0 (command read), 3, 5, 6, 7; the command word is tile 0's.
  ASSERT_EQ(s.tiles.size(), 5U);
  EXPECT_EQ(s.tiles[0].tile, 0U);
  EXPECT_EQ(s.tiles[0].command_bytes, 4U);
  EXPECT_EQ(s.command_bytes, 4U);
  EXPECT_EQ(s.tiles[4].tile, 7U);
  // z's complete program is the coordinator sequence followed by the source sequence.
  EXPECT_EQ(s.tiles[4].complete_instructions, s.tiles[4].split_instructions);
  EXPECT_EQ(s.tiles[0].complete_instructions, 3U * 14U);

  // Two data pages; x and z share page 0 from 0x40.
  EXPECT_EQ(s.data_pages, 2U);
  ASSERT_EQ(s.pages.size(), 2U);
  EXPECT_EQ(s.pages[0].input_bytes, 4096U - 64U);
  EXPECT_EQ(s.pages[0].output_bytes, 2048U);
  EXPECT_EQ(s.pages[0].used_bytes, 4096U - 64U);
  EXPECT_EQ(s.window_unused_bytes, 2U * 4096U - (4096U - 64U) - (6000U - 4032U + 192U));
}

TEST(LayoutStatistics, EfficiencyIsExactAndBounded) {
  struct Case {
    std::uint64_t payload, header;
    std::uint32_t ppm;
    const char* text;
  };
  const Case cases[] = {{0, 0, 1'000'000, "100.0%"},
                        {1024, 8, 992'248, "99.2%"},
                        {4, 8, 333'333, "33.3%"},
                        {0, 8, 0, "0.0%"},
                        {std::uint64_t{1} << 60, std::uint64_t{1} << 60, 500'000, "50.0%"},
                        {UINT64_MAX, UINT64_MAX, 500'000, "50.0%"},
                        {UINT64_MAX, 0, 1'000'000, "100.0%"}};
  for (const Case& c : cases) {
    EXPECT_EQ(link_efficiency_ppm(c.payload, c.header), c.ppm) << c.payload << " " << c.header;
    EXPECT_EQ(efficiency_text(c.ppm), c.text);
  }
}

TEST(LayoutStatistics, LinkStatisticsOfTheLayoutAloneAgree) {
  const ExecutableGraph graph = norra_testing::example_graph();
  const Stated stated = state(graph);
  const auto link = link_statistics(stated.layout);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, stated.statistics.link);
}

TEST(LayoutStatistics, RefusesATransferThatDoesNotPlan) {
  HostLayout layout;
  layout.outputs.push_back({HostDirection::ToHost, 1, 0x40000, 0x42, 64});
  const auto link = link_statistics(layout);
  ASSERT_FALSE(link);
  EXPECT_FALSE(link.error().message().empty());
}

}  // namespace
}  // namespace norra_runtime
