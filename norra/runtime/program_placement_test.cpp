#include "norra/runtime/program_placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "norra/exchange/limits.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_runtime {
namespace {

using norra_package::Binding;
using norra_package::RegionSlice;

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "u8", {}, std::move(slices)};
}

ExecutableGraph graph_of(std::vector<Binding> inputs, std::vector<Binding> outputs,
                         bool with_phase) {
  norra_compiler::Schedule schedule{};
  if (with_phase) {
    schedule.phases.push_back(norra_compiler::Phase{norra_compiler::Phase::Exchange{}});
  }
  return ExecutableGraph{schedule, {}, {}, std::move(inputs), std::move(outputs)};
}

ExecutableGraph with_initial_buffers(ExecutableGraph graph, std::vector<InitialBuffer> buffers) {
  graph.initial_buffers = std::move(buffers);
  return graph;
}

struct Placed {
  ExecutableGraph graph;
  HostLayout layout;
  std::expected<ProgramPlacement, RuntimeError> placement;
};

Placed place(ExecutableGraph graph) {
  auto layout = build_host_layout(graph);
  EXPECT_TRUE(layout.has_value()) << layout.error().message();
  HostLayout built = layout.value_or(HostLayout{});
  auto placement = place_host_programs(graph, built);
  return {std::move(graph), std::move(built), std::move(placement)};
}

bool overlaps(std::uint64_t begin, std::uint64_t size, std::uint64_t other, std::uint64_t length) {
  return begin < other + length && other < begin + size;
}

// Whether [begin, begin + size) on `tile` meets a byte of any host binding of the graph.
bool meets_binding_bytes(const ExecutableGraph& graph, std::uint16_t tile, std::uint64_t begin,
                         std::uint64_t size) {
  for (const auto* side : {&graph.host_inputs, &graph.host_outputs}) {
    for (const Binding& b : *side) {
      for (const RegionSlice& s : b.slices) {
        if (s.tile == tile && overlaps(begin, size, s.tile_address, s.size)) return true;
      }
    }
  }
  return false;
}

TEST(ProgramPlacement, KeepsTheDefaultsWhereTheyAreFree) {
  const Placed p = place(graph_of({binding("a", {{4, 0x52000, 0, 256}})},
                                  {binding("b", {{0, 0x53000, 0, 512}})}, true));
  ASSERT_TRUE(p.placement.has_value()) << p.placement.error().message();
  // Tile 0 runs the command reads (24 bytes) and a two-packet output (32 bytes); tile 4 its one
  // host-to-tile program.
  EXPECT_EQ(p.placement->tiles, (std::vector<TilePacketPlace>{{0, DEFAULT_PACKET_ADDRESS, 32},
                                                              {4, DEFAULT_PACKET_ADDRESS, 24}}));
  EXPECT_EQ(p.placement->command_address, DEFAULT_COMMAND_ADDRESS);
}

TEST(ProgramPlacement, MovesAwayFromBindingBytes) {
  struct Case {
    const char* name;
    ExecutableGraph graph;
    std::uint16_t tile;
    std::uint32_t packet_address;
    std::uint32_t command_address;
  } cases[] = {
      // x covers 0x50000..0x51770 on tile 3: the lowest free place is the bottom of memory.
      {"input over the default packet address",
       graph_of({binding("x", {{3, 0x50000, 0, 6000}})}, {}, false), 3, 0, DEFAULT_COMMAND_ADDRESS},
      // An output binding counts as much as an input one, and the command word moves to the
      // first free 32-byte unit after the bytes at 0x50000.
      {"output over both defaults on tile 0",
       graph_of({}, {binding("o", {{0, 0x50000, 0, 0x200}})}, false), 0, 0, 0x50200},
      // Memory from 0 up to 0x50000 is taken: the packet words go right after the bytes.
      {"everything below the default taken",
       graph_of({}, {binding("low", {{2, 0, 0, 0x50180}})}, false), 2, 0x50180,
       DEFAULT_COMMAND_ADDRESS},
      // The command word stays clear of tile 0's packet words too: they went to 0 here, and
      // the command word to the first 32-byte unit past the input bytes.
      {"command word beside input bytes on tile 0",
       graph_of({binding("a", {{0, 0x50000, 0, 256}})}, {}, true), 0, DEFAULT_PACKET_ADDRESS,
       0x50100},
      // Preloaded words are taken like binding bytes: eight words on tile 3 at the default
      // packet address send the packet words to the bottom of memory...
      {"initial buffer over the default packet address",
       with_initial_buffers(graph_of({binding("x", {{3, 0x51000, 0, 64}})}, {}, true),
                            {{3, DEFAULT_PACKET_ADDRESS, {1, 2, 3, 4, 5, 6, 7, 8}}}),
       3, 0, DEFAULT_COMMAND_ADDRESS},
      // ... and eight on tile 0 at the default command address move the command word to the
      // next free 32-byte unit.
      {"initial buffer over the default command address",
       with_initial_buffers(graph_of({binding("x", {{3, 0x51000, 0, 64}})}, {}, true),
                            {{0, DEFAULT_COMMAND_ADDRESS, {1, 2, 3, 4, 5, 6, 7, 8}}}),
       0, DEFAULT_PACKET_ADDRESS, DEFAULT_COMMAND_ADDRESS + 32},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Placed p = place(std::move(c.graph));
    ASSERT_TRUE(p.placement.has_value()) << p.placement.error().message();
    EXPECT_EQ(packet_address_of(*p.placement, c.tile), c.packet_address);
    EXPECT_EQ(p.placement->command_address, c.command_address);
  }
}

TEST(ProgramPlacement, PreferredAddressesKeptWhereFreeMovedWhereNot) {
  // Tile 0 runs the command reads and holds input bytes at 0x51000..0x51100; tile 4 is empty.
  const ExecutableGraph graph = graph_of(
      {binding("a", {{0, 0x51000, 0, 256}}), binding("b", {{4, 0x52000, 0, 64}})}, {}, true);
  const auto layout = build_host_layout(graph);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  struct Case {
    const char* name;
    PlacementPreferences preferred;
    std::uint32_t tile0_packets;
    std::uint32_t tile4_packets;
    std::uint32_t command_address;
  } cases[] = {
      {"free preferences kept", {0x53000, 0x53800, 0x50040}, 0x53000, 0x53000, 0x53800},
      // Tile 0's packet words would meet a's bytes: they go to the lowest free place; so would
      // the command word, which goes to the lowest free unit of the exchange window.
      {"over binding bytes", {0x51000, 0x51020, 0x50020}, 0, 0x51000, 0x50000},
      // Tile 4 has bytes at 0x52000 and keeps nothing there; tile 0 keeps the same address.
      {"one tile free, one not",
       {0x52000, DEFAULT_COMMAND_ADDRESS, DEFAULT_ZERO_READ_ADDRESS},
       0x52000,
       0,
       DEFAULT_COMMAND_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placement = place_host_programs(graph, *layout, c.preferred);
    ASSERT_TRUE(placement.has_value()) << placement.error().message();
    EXPECT_EQ(packet_address_of(*placement, 0), c.tile0_packets);
    EXPECT_EQ(packet_address_of(*placement, 4), c.tile4_packets);
    EXPECT_EQ(placement->command_address, c.command_address);
    EXPECT_EQ(placement->preferred, c.preferred);
    // A tile without programs gets the preferred address, as its programs would.
    EXPECT_EQ(packet_address_of(*placement, 9), c.preferred.packet_address);
  }
}

TEST(ProgramPlacement, RefusesATileWithoutRoomNamingIt) {
  struct Case {
    ExecutableGraph graph;
    std::string message;
  } cases[] = {
      {graph_of({}, {binding("low", {{2, 0, 0, 0x10'0000}})}, false),
       "no free tile memory below 0x100000 on tile 2 for 32792 bytes of packet words"},
      {graph_of({}, {binding("full", {{0, 0x50000, 0, 0x4000}})}, false),
       "no free 32-byte unit in tile 0's exchange window for the command word"},
  };
  for (Case& c : cases) {
    const Placed p = place(std::move(c.graph));
    ASSERT_FALSE(p.placement.has_value());
    EXPECT_EQ(p.placement.error().message(), c.message);
  }
}

TEST(ProgramPlacement, TilesWithoutProgramsGetTheDefault) {
  EXPECT_EQ(packet_address_of(ProgramPlacement{{{5, 0x100, 24}}, DEFAULT_COMMAND_ADDRESS, {}}, 6),
            DEFAULT_PACKET_ADDRESS);
  EXPECT_EQ(packet_address_of(ProgramPlacement{{{5, 0x100, 24}}, DEFAULT_COMMAND_ADDRESS, {}}, 5),
            0x100U);
}

// Generated graphs crowd a few tiles with region slices of both sides, the first slice of each
// tile near the default addresses, the later ones spread over the window after gaps.
ExecutableGraph generated_graph(norra_testing::SeededPick& pick) {
  static constexpr std::uint32_t tiles[] = {0, 1, 2, 2048};
  constexpr norra_testing::CleanSideShape SIDE{
      .unit = 32,
      .max_units = 100,
      .first_address = 0x50000,
      .max_first_shift = 16,
      .max_gap = 0x60,
      .max_file_gap = 0,
      .address_end = norra_exchange::TILE_EXCHANGE_WINDOW_END};
  return norra_testing::clean_graph(pick, {.tiles = tiles,
                                           .min_bindings = 0,
                                           .max_bindings = 3,
                                           .min_slices = 1,
                                           .max_slices = 4,
                                           .input = SIDE,
                                           .output = SIDE});
}

TEST(ProgramPlacementProperty, PlacesAreFreeOfBindingBytesAndDefaultWhenPossible) {
  norra_testing::SeededPick pick(10);
  int moved = 0;
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE("graph " + std::to_string(i));
    const Placed p = place(generated_graph(pick));
    ASSERT_TRUE(p.placement.has_value()) << p.placement.error().message();
    const ProgramPlacement& placement = *p.placement;
    bool command_reads = false;
    for (const auto* side : {&p.layout.inputs, &p.layout.outputs}) {
      for (const HostTransfer& t : *side) {
        command_reads = command_reads || t.direction == HostDirection::CommandRead;
        const auto found =
            std::ranges::find(placement.tiles, t.physical_tile, &TilePacketPlace::tile);
        ASSERT_NE(found, placement.tiles.end()) << "tile " << t.physical_tile;
        const auto size = host_packet_size(t);
        ASSERT_TRUE(size.has_value());
        EXPECT_GE(found->packet_bytes, *size);
      }
    }
    for (const TilePacketPlace& place : placement.tiles) {
      EXPECT_EQ(place.packet_address % 8, 0U);
      EXPECT_LE(place.packet_address + place.packet_bytes, norra_exchange::SEND_TILE_ADDRESS_END);
      EXPECT_FALSE(
          meets_binding_bytes(p.graph, place.tile, place.packet_address, place.packet_bytes));
      const bool default_free =
          !meets_binding_bytes(p.graph, place.tile, DEFAULT_PACKET_ADDRESS, place.packet_bytes);
      EXPECT_EQ(place.packet_address == DEFAULT_PACKET_ADDRESS, default_free);
      moved += default_free ? 0 : 1;
    }
    if (!command_reads) continue;
    const std::uint32_t command = placement.command_address;
    EXPECT_EQ(command % norra_exchange::HOST_PACKET_ALIGNMENT, 0U);
    EXPECT_GE(command, norra_exchange::TILE_EXCHANGE_WINDOW_BASE);
    EXPECT_LT(command, norra_exchange::TILE_EXCHANGE_WINDOW_END);
    EXPECT_FALSE(meets_binding_bytes(p.graph, 0, command, COMMAND_WORD_BYTES));
    const auto zero = std::ranges::find(placement.tiles, 0, &TilePacketPlace::tile);
    ASSERT_NE(zero, placement.tiles.end());
    EXPECT_FALSE(overlaps(command, COMMAND_WORD_BYTES, zero->packet_address, zero->packet_bytes));
    const bool default_free =
        !meets_binding_bytes(p.graph, 0, DEFAULT_COMMAND_ADDRESS, COMMAND_WORD_BYTES) &&
        !overlaps(DEFAULT_COMMAND_ADDRESS, COMMAND_WORD_BYTES, zero->packet_address,
                  zero->packet_bytes);
    EXPECT_EQ(command == DEFAULT_COMMAND_ADDRESS, default_free);
  }
  EXPECT_GT(moved, 100);  // the generator does crowd the defaults
}

}  // namespace
}  // namespace norra_runtime
