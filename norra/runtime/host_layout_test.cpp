/*
 * Holds the host layout builder to hand-written layouts, to packet plans made directly with
 * norra_exchange::plan, and to the placement and origin walks of the same graph. Small helpers
 * turn region slices into graphs and expected transfers, so a test states the numbers it is about.
 * Refusals are compared by message text, and where several faults meet, by which one is reported
 * first. The random and repeated-shape tests lay each graph out twice, once fresh and once into a
 * layout kept from graph to graph, so leftovers of an earlier graph would show as a difference.
 * Command reads are worked out apart from the planned transfers, because they depend on which
 * sides have bindings and on whether the schedule has phases.
 */
#include "norra/runtime/host_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "norra/exchange/host_transfer.hpp"
#include "norra/testing/example_graphs.hpp"
#include "norra/testing/generated_graphs.hpp"
#include "norra/testing/layout_checks.hpp"

namespace norra_runtime {
namespace {

using norra_package::Binding;
using norra_package::HostCall;
using norra_package::HostExchange;
using norra_package::HostPage;
using norra_package::HostSlice;
using norra_package::RegionSlice;

// The highest 64-bit value: a file offset or size this close to it makes the builder's sums
// overflow at a chosen step.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Compared for equality with the builder's message, so a change of wording there must be made here
// too.
constexpr const char* HOST_PACKET_TEXT = "host exchange address or length is not encodable";

Binding binding(std::vector<RegionSlice> slices) {
  return {"b", "u8", {}, std::move(slices)};
}

// One Exchange phase is enough to make the phase list non-empty, and that is what adds a second
// command read at the end of the input transfers.
norra_compiler::Schedule schedule(bool with_phase) {
  norra_compiler::Schedule result{{}, {}, {}, 1472, {}};
  if (with_phase) result.phases.push_back({norra_compiler::Phase::Exchange{}});
  return result;
}

// with_phase defaults to true, so a graph made without it expects a command read in its input
// transfers even when it has no host inputs.
ExecutableGraph graph(std::vector<Binding> inputs, std::vector<Binding> outputs,
                      bool with_phase = true) {
  return {schedule(with_phase), {}, {}, std::move(inputs), std::move(outputs)};
}

// Written out by hand rather than taken from command_read_transfer, so the expected value does not
// come from the code under test.
HostTransfer command_read(std::uint32_t host_offset) {
  return {HostDirection::CommandRead, 0, 0x50000, host_offset, 4};
}
HostTransfer to_tile(std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_offset,
                     std::uint32_t bytes) {
  return {HostDirection::ToTile, tile, tile_address, host_offset, bytes};
}
// The arguments keep to_tile's order, tile side before host side, although here the bytes move
// from the tile to the host.
HostTransfer to_host(std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_offset,
                     std::uint32_t bytes) {
  return {HostDirection::ToHost, tile, tile_address, host_offset, bytes};
}

// Builds the protocol of a graph with host bindings from its count of data pages. The phase count
// is passed in rather than derived, so each test states it as a number of its own.
HostExchange protocol(std::uint32_t data_pages, std::uint32_t phases, std::vector<HostSlice> inputs,
                      std::vector<HostSlice> outputs) {
  HostExchange result;
  result.startup_mark = 23;
  result.command_page = data_pages;
  // The bound is inclusive because the command page follows the data pages: two data pages give
  // pages 0, 1 and 2, with page 2 holding the command word at host offset 8192.
  for (std::uint32_t i = 0; i <= data_pages; ++i) result.pages.push_back(HostPage{i, 4096});
  // The command page is attached before the data pages, so two data pages give the order 2, 0, 1.
  // The order is part of the comparison.
  result.attach_order.push_back(data_pages);
  for (std::uint32_t i = 0; i < data_pages; ++i) result.attach_order.push_back(i);
  result.calls.push_back(HostCall{"graph", 0, phases, std::move(inputs), std::move(outputs)});
  return result;
}

TEST(BuildHostLayout, LaysOutTwoInputsAndAnOutput) {
  const ExecutableGraph g = norra_testing::example_graph();
  // The first input binding holds 6000 bytes from host offset 64 and ends at 6064, so the next
  // base rounds up to 6080, which is page 1 at offset 1984. The third number of a host slice
  // leaves that padding out: it is 6000 there, not 6016. The packet at 3136 stops after 960 bytes
  // because 4096 is a page boundary. The 16 phases are 13 input transfers, 2 output transfers and
  // one more.
  const HostLayout expected{
      {command_read(8192), to_tile(3, 0x50000, 64, 1024), to_tile(3, 0x50400, 1088, 1024),
       to_tile(3, 0x50800, 2112, 1024), to_tile(3, 0x50c00, 3136, 960),
       to_tile(3, 0x50fc0, 4096, 1024), to_tile(3, 0x513c0, 5120, 896),
       to_tile(3, 0x51740, 6016, 48), to_tile(5, 0x50100, 6080, 64), to_tile(5, 0x50140, 6144, 32),
       to_tile(6, 0x50100, 6176, 32), to_tile(6, 0x50120, 6208, 64), command_read(8192)},
      {command_read(8192), to_host(7, 0x52000, 64, 2048)},
      protocol(2, 16,
               {{0, 64, 0, 4032}, {1, 0, 4032, 1968}, {1, 1984, 6000, 96}, {1, 2080, 6096, 96}},
               {{0, 64, 0, 2048}})};
  const auto layout = build_host_layout(g);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(*layout, expected);
}

TEST(BuildHostLayout, PagesOneLargeBindingOnBothSides) {
  // The same 4096 bytes from host offset 64 cross into page 1 on both sides. The input is cut into
  // five packets, the output stays one transfer, and both sides still record two host slices,
  // since those are cut at pages whatever the direction.
  const HostLayout expected{
      {command_read(8192), to_tile(0, 0x53000, 64, 1024), to_tile(0, 0x53400, 1088, 1024),
       to_tile(0, 0x53800, 2112, 1024), to_tile(0, 0x53c00, 3136, 960),
       to_tile(0, 0x53fc0, 4096, 64)},
      {command_read(8192), to_host(0, 0x53000, 64, 4096)},
      protocol(2, 9, {{0, 64, 0, 4032}, {1, 0, 4032, 64}}, {{0, 64, 0, 4032}, {1, 0, 4032, 64}})};
  const auto layout = build_host_layout(norra_testing::selfcheck_graph());
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(*layout, expected);
}

TEST(BuildHostLayout, GraphWithoutHostBindingsHasTheDefaultProtocol) {
  // The schedule has a phase here, yet no command read is expected: without host bindings there is
  // no host call to command.
  const auto layout = build_host_layout(graph({}, {}, true));
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(*layout, HostLayout{});
}

TEST(BuildHostLayout, CommandReadsFollowTheSidesAndTheSchedule) {
  // Ends at host offset 64 + 64 = 128, so there is one data page and each case reads its command
  // word at 4096.
  const Binding small = binding({{1, 0x50000, 0, 64}});
  struct Case {
    const char* name;
    ExecutableGraph graph;
    std::vector<HostTransfer> inputs;
    std::vector<HostTransfer> outputs;
  } cases[] = {
      {"outputs only, with phases",
       graph({}, {small}, true),
       {command_read(4096)},
       {command_read(4096), to_host(1, 0x50000, 64, 64)}},
      {"outputs only, no phases",
       graph({}, {small}, false),
       {},
       {command_read(4096), to_host(1, 0x50000, 64, 64)}},
      {"inputs only, no phases",
       graph({small}, {}, false),
       {command_read(4096), to_tile(1, 0x50000, 64, 64)},
       {}},
      {"inputs only, with phases",
       graph({small}, {}, true),
       {command_read(4096), to_tile(1, 0x50000, 64, 64), command_read(4096)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = build_host_layout(c.graph);
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    EXPECT_EQ(layout->inputs, c.inputs);
    EXPECT_EQ(layout->outputs, c.outputs);
    ASSERT_EQ(layout->protocol.calls.size(), 1U);
    // A call counts one phase more than its transfers, command reads included: outputs only with
    // no phases gives 0 + 1 + 2 = 3, inputs only with phases gives 3 + 1 + 0 = 4.
    EXPECT_EQ(layout->protocol.calls[0].phases, c.inputs.size() + 1 + c.outputs.size());
    EXPECT_EQ(layout->protocol.calls[0].inputs.empty(), c.graph.host_inputs.empty());
  }
}

TEST(BuildHostLayout, DataPagesEndAtTheLargestBindingEnd) {
  struct Case {
    std::uint64_t size;
    std::uint32_t command_page;
  } cases[] = {{4, 1}, {4032, 1}, {4036, 2}, {8128, 2}, {8132, 3}};
  // Data starts at host offset 64, so 4032 bytes end exactly at 4096 and fit one page, while 4036
  // bytes end at 4100 and need a second. The same step comes at 8128 and 8132 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto layout = build_host_layout(graph({}, {binding({{0, 0x50000, 0, c.size}})}));
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    EXPECT_EQ(layout->protocol.command_page, c.command_page);
    EXPECT_EQ(layout->protocol.pages.size(), c.command_page + 1);
    // The binding is an output, so this lone input transfer is the command read the phase asks
    // for. Its offset is the first byte of the command page.
    EXPECT_EQ(layout->inputs, std::vector{command_read(c.command_page * 4096)});
  }
}

TEST(BuildHostLayout, BindingWithoutSlicesTakesNoRoom) {
  const Binding x = binding({{2, 0x50000, 0, 128}});
  const Binding y = binding({{3, 0x50200, 0, 64}});
  const auto without = build_host_layout(graph({x, y}, {y}));
  // Empty bindings stand before, between and after the alignment points of the real ones. Their
  // size is 0, so the next base is unchanged: x still starts at 64 and the input y at 192.
  const auto with = build_host_layout(graph({binding({}), x, binding({}), y}, {binding({}), y}));
  ASSERT_TRUE(without.has_value());
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(*with, *without);
}

TEST(BuildHostLayout, OverlappingAndGappedSlicesKeepTheirFileOffsets) {
  // Two pieces overlap at file offsets 64..127, a gap follows, and the binding ends at 512.
  const auto layout = build_host_layout(
      graph({binding({{1, 0x50000, 0, 128}, {2, 0x50000, 64, 128}, {3, 0x50000, 448, 64}}),
             binding({{4, 0x50000, 0, 4}})},
            {}, false));
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  // The third number is the sizes of the earlier bindings plus the slice's file offset, not a
  // running total of bytes moved. The second slice therefore has 64 although 128 bytes came before
  // it, and the second binding starts at 512, the first one's largest slice end.
  EXPECT_EQ(layout->protocol.calls[0].inputs,
            (std::vector<HostSlice>{
                {0, 64, 0, 128}, {0, 128, 64, 128}, {0, 512, 448, 64}, {0, 576, 512, 4}}));
  EXPECT_EQ(
      layout->inputs,
      (std::vector{command_read(4096), to_tile(1, 0x50000, 64, 128), to_tile(2, 0x50000, 128, 128),
                   to_tile(3, 0x50000, 512, 64), to_tile(4, 0x50000, 576, 4)}));
}

TEST(BuildHostLayout, InputTileAddressesMustSuitHostToTilePackets) {
  struct Case {
    std::uint32_t tile_address;
  } cases[] = {{0x50004}, {0x40000}, {0x54000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile_address);
    // The three addresses are one off the 32-byte grid and two outside the range host-to-tile
    // packets reach. The same binding must pass as an output, which shows that the limits belong
    // to the direction and not to the slice.
    const Binding b = binding({{0, c.tile_address, 0, 64}});
    const auto as_input = build_host_layout(graph({b}, {}));
    ASSERT_FALSE(as_input.has_value());
    EXPECT_EQ(as_input.error().message(), HOST_PACKET_TEXT);
    const auto as_output = build_host_layout(graph({}, {b}));
    ASSERT_TRUE(as_output.has_value()) << as_output.error().message();
    EXPECT_EQ(as_output->outputs.back(), to_host(0, c.tile_address, 64, 64));
  }
}

TEST(BuildHostLayout, RefusesWithTheTextOfTheFirstFault) {
  const Binding good = binding({{0, 0x50000, 0, 64}});
  struct Case {
    const char* name;
    ExecutableGraph graph;
    const char* message;
  } cases[] = {
      {"slice end past 64 bits", graph({binding({{0, 0x50000, U64_MAX - 7, 16}})}, {}),
       "binding size overflow"},
      {"binding end past 32 bits", graph({}, {binding({{0, 0x50000, 0xffff'fff0, 0x100}})}),
       "out of range integral type conversion attempted"},
      {"tile beyond 16 bits", graph({binding({{70000, 0x50000, 0, 64}})}, {}),
       "out of range integral type conversion attempted"},
      {"tile beyond the packet route", graph({}, {binding({{5000, 0x50000, 0, 64}})}),
       HOST_PACKET_TEXT},
      {"empty region slice", graph({binding({{0, 0x50000, 0, 0}})}, {}), HOST_PACKET_TEXT},
      {"size not a multiple of 4", graph({}, {binding({{0, 0x50000, 0, 6}})}), HOST_PACKET_TEXT},
      {"output tile address not a multiple of 4", graph({}, {binding({{0, 0x50002, 0, 64}})}),
       HOST_PACKET_TEXT},
      {"input Short packets past a page boundary at an offset not a multiple of 32",
       graph({binding({{0, 0x50000, 4020, 120}})}, {}), HOST_PACKET_TEXT},
      // The faults meet: the inputs' sizes are taken before the outputs', the tile is narrowed
      // before the slice is planned, and the inputs are walked before the outputs.
      {"input size fault before output end fault",
       graph({binding({{0, 0x50000, U64_MAX, 1}})}, {binding({{0, 0x50000, 0xffff'fff0, 64}})}),
       "binding size overflow"},
      {"tile narrowing before planning", graph({binding({{70000, 0x50000, 0, 0}})}, {}),
       "out of range integral type conversion attempted"},
      {"input planning before output narrowing",
       graph({good, binding({{0, 0x50001, 0, 64}})}, {binding({{70000, 0x50000, 0, 64}})}),
       HOST_PACKET_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = build_host_layout(c.graph);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().message(), c.message);
  }
}

TEST(BuildHostLayout, WindowArithmeticThatWouldWrapFails) {
  // The first two cases get near the end of the window with a large file offset and a tiny size,
  // so they meet the arithmetic checks without coming near the host slice limit. In the third,
  // base 64 plus a size of 2^64 - 1 does not fit 64 bits.
  struct Case {
    const char* name;
    ExecutableGraph graph;
    const char* message;
  } cases[] = {
      // The first binding ends at 0xffff'ffc4; the next base would round past 2^32.
      {"binding base rounding",
       graph({}, {binding({{0, 0, 0xffff'ff00, 0x84}}), binding({{0, 0, 0, 4}})}),
       "host offset alignment overflow"},
      // The data ends at 0xffff'f008; the command page would start at 2^32.
      {"data end rounding", graph({}, {binding({{0, 0, 0xffff'efc4, 4}})}),
       "host data end alignment overflow"},
      {"binding size within 2^32 of 2^64", graph({binding({{0, 0x50000, 0, U64_MAX}})}, {}),
       "host binding end overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = build_host_layout(c.graph);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().message(), c.message);
  }
}

TEST(BuildHostLayout, RefusesMoreHostSlicesThanTheLimit) {
  // Each overlapping slice is the most a send reaches, 1 MiB from tile address 0, and is cut into
  // 257 host slices (it starts 64 bytes into page 0).
  const RegionSlice widest{0, 0, 0, 0x10'0000};
  // 1 MiB is 256 pages, and starting 64 bytes into a page spills the last 64 bytes into one more.
  // The limit divided by 257 is 16320 slices, or 4194240 host slices; one further region slice
  // would bring 4194497, past 4194304.
  constexpr std::uint64_t per_slice = 257;
  const std::vector<RegionSlice> within(MAX_HOST_SLICES / per_slice, widest);
  const std::vector<RegionSlice> beyond(MAX_HOST_SLICES / per_slice + 1, widest);
  const auto accepted = build_host_layout(graph({}, {binding(within)}));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->protocol.calls[0].outputs.size(), within.size() * per_slice);
  const auto refused = build_host_layout(graph({}, {binding(beyond)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "host layout has too many host slices");
}

// Placement counts host slices without making them, so it can be held at the limit itself: one
// side of exactly MAX_HOST_SLICES is placed, one more host slice is refused at the slice that
// brings it.
TEST(PlaceHostBindings, HoldsExactlyTheHostSliceLimit) {
  const RegionSlice widest{0, 0, 0, 0x10'0000};           // 257 host slices from host offset 64
  const RegionSlice sixty_four_pages{0, 0, 0, 0x3'ffc0};  // 64 host slices: up to page 64
  std::vector<RegionSlice> slices(MAX_HOST_SLICES / 257, widest);
  // Whole 257-slice pieces leave exactly 64 host slices free below the limit. Should the limit
  // change, this stops the build instead of letting the test miss the boundary.
  static_assert(MAX_HOST_SLICES / 257 * 257 + 64 == MAX_HOST_SLICES);
  slices.push_back(sixty_four_pages);
  const auto at_limit = place_host_bindings(graph({}, {binding(slices)}));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->outputs.host_slices, MAX_HOST_SLICES);
  slices.push_back({0, 0, 0, 4});
  const auto beyond = place_host_bindings(graph({}, {binding(slices)}));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "host layout has too many host slices");
  ASSERT_TRUE(beyond.error().location().has_value());
  // The refusal has to name the slice that crossed the limit, which is the last one added, not the
  // binding's first slice or the one that filled the side.
  EXPECT_EQ(beyond.error().location()->slice, slices.size() - 1);
}

// The pages a transfer touches, both ends included; a zero-byte transfer touches the page its
// host offset lies in, even on a page boundary.
TEST(TransferPages, FirstAndLastPageTouched) {
  struct Case {
    HostTransfer transfer;
    PageSpan pages;
  } cases[] = {
      {to_host(1, 0x50000, 4096, 0), {1, 1}},
      {to_host(1, 0x50000, 8188, 0), {1, 1}},
      {to_tile(1, 0x50000, 4092, 4), {0, 0}},
      {to_tile(1, 0x50000, 4092, 8), {0, 1}},
      {to_host(1, 0x50000, 64, 8192), {0, 2}},
      {command_read(0x2000), {2, 2}},
      {to_host(1, 0, 0xffff'f000, 4096), {0xf'ffff, 0xf'ffff}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transfer_pages(c.transfer), c.pages)
        << c.transfer.host_offset << " " << c.transfer.bytes;
  }
}

// Makes random graphs that are mostly valid, with an occasional faulty slice, so that one run
// meets both layouts and refusals. Sides may have no bindings and bindings may have no slices.
class GraphGenerator {
 public:
  explicit GraphGenerator(std::uint32_t seed) : random_(seed) {}

  // Initialisers in braces are evaluated left to right, so the draws for the schedule, the inputs
  // and the outputs follow one another in that order.
  ExecutableGraph graph() { return {schedule(pick(0, 1) == 1), {}, {}, bindings(), bindings()}; }

 private:
  // Both bounds are included, so pick(0, 40) == 0 holds about once in 41 draws.
  std::uint64_t pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }

  std::vector<Binding> bindings() {
    std::vector<Binding> result(pick(0, 3));
    for (Binding& b : result) {
      std::uint64_t file_offset = 0;
      b.slices.resize(pick(0, 3));
      for (RegionSlice& slice : b.slices) {
        const bool faulty = pick(0, 40) == 0;
        // A faulty slice has 0 to 70 bytes, so it may be empty, off the 4-byte grid or still
        // valid. Other slices have 4 to 4400 bytes, enough to cross a page boundary.
        const std::uint64_t size = faulty ? pick(0, 70) : 4 * pick(1, 1100);
        // The faulty range covers three outcomes: tiles up to 4095 are valid, those above are
        // refused by the planner, and those above 65535 are refused when narrowed to 16 bits.
        const auto tile = static_cast<std::uint32_t>(faulty ? pick(4000, 70000) : pick(0, 4095));
        // About one address in six steps by 4 bytes instead of 32, which inputs may refuse and
        // outputs accept. The highest address is 0x53000, so a slice of 4400 bytes can run past
        // 0x54000.
        const auto tile_address =
            static_cast<std::uint32_t>(0x50000 + (pick(0, 5) == 0 ? 4 : 32) * pick(0, 0x3000 / 32));
        // Steps back to a multiple of 4 at or before the previous slice's end, so the binding's
        // size may come from a slice other than its last. The gap on the next line is drawn
        // separately, so both can apply to one slice.
        if (pick(0, 3) == 0) file_offset = 4 * pick(0, file_offset / 4);  // overlap
        if (pick(0, 3) == 0) file_offset += 4 * pick(0, 300);             // gap
        slice = {tile, tile_address, file_offset, size};
        file_offset += size;
      }
    }
    return result;
  }

  std::mt19937 random_;
};

// Adds slice sizes, so bytes shared by overlapping slices count once for each slice. This is the
// number of bytes moved, not the size of the bindings.
std::uint64_t region_bytes(const std::vector<Binding>& bindings) {
  std::uint64_t total = 0;
  for (const Binding& b : bindings) {
    for (const RegionSlice& slice : b.slices) total += slice.size;
  }
  return total;
}

// The transfers of a graph's layout as planning alone makes them: each side's region slices
// placed as the layout places them and planned one by one, between the command reads at
// `command_offset`. None when planning (or narrowing the tile) refuses a slice.
struct PlannedTransfers {
  std::vector<HostTransfer> inputs;
  std::vector<HostTransfer> outputs;
};
// Needs a graph with at least one host binding: for a graph with phases and no bindings it would
// still list a command read, where the layout is empty.
std::optional<PlannedTransfers> planned_transfers(const ExecutableGraph& g,
                                                  std::uint32_t command_offset) {
  PlannedTransfers planned;
  bool planner_refuses = false;
  for (const auto* side : {&g.host_inputs, &g.host_outputs}) {
    const bool inputs = side == &g.host_inputs;
    std::vector<HostTransfer>& expected = inputs ? planned.inputs : planned.outputs;
    if (!side->empty()) expected.push_back(command_read(command_offset));
    // Each side starts again at host offset 64, so inputs and outputs share the same window rather
    // than following each other.
    std::uint64_t cursor = 64;
    for (const Binding& b : *side) {
      const std::uint64_t base = (cursor + 63) / 64 * 64;
      for (const RegionSlice& slice : b.slices) {
        const auto host_offset = static_cast<std::uint32_t>(base + slice.file_offset);
        const auto tile = static_cast<std::uint16_t>(slice.tile);
        const auto bytes = static_cast<std::uint32_t>(slice.size);
        // Tested on the full value, before the narrowed tile is used: tile 65541 would be cut to 5
        // and planned as if it were valid.
        if (slice.tile > 0xffff) {
          planner_refuses = true;  // refused by narrowing, before planning
          continue;
        }
        const auto plan =
            norra_exchange::plan(inputs ? norra_exchange::TransferDirection::HostToTile
                                        : norra_exchange::TransferDirection::TileToHost,
                                 tile, slice.tile_address, host_offset, bytes);
        if (!plan) {
          planner_refuses = true;
          continue;
        }
        // The plan of an output slice serves only to learn whether it is refused. The layout lists
        // the slice as one transfer, however many packets it plans into.
        if (!inputs) {
          expected.push_back(to_host(tile, slice.tile_address, host_offset, bytes));
          continue;
        }
        for (const norra_exchange::HostTransferChunk& chunk : *plan) {
          expected.push_back(to_tile(tile, chunk.tile_address, chunk.host_offset, chunk.bytes));
        }
      }
      // Moves on by the largest slice end, not the last slice's end, because overlapping slices
      // may finish before an earlier one.
      cursor = base + binding_size(b).value();
    }
  }
  if (planner_refuses) return std::nullopt;
  // Depends on the schedule alone, so it is added even when the input side is otherwise empty.
  if (!g.schedule.phases.empty()) planned.inputs.push_back(command_read(command_offset));
  return planned;
}

// Laying out into a kept layout gives what build_host_layout gives, whatever the kept layout held
// before: the same layout, or the same refusal with the kept layout left empty.
void expect_same_into(HostLayout& kept, const ExecutableGraph& g,
                      const std::expected<HostLayout, RuntimeError>& layout) {
  const auto into = build_host_layout_into(kept, g);
  // Stops here on a mismatch, because the lines below read the error of both results, and a result
  // that holds a layout has none.
  ASSERT_EQ(into.has_value(), layout.has_value());
  if (layout) {
    EXPECT_EQ(kept, *layout);
  } else {
    EXPECT_EQ(into.error().message(), layout.error().message());
    EXPECT_EQ(into.error().location(), layout.error().location());
    EXPECT_EQ(kept, HostLayout{});
  }
}

TEST(BuildHostLayout, EveryLayoutKeepsItsInvariantsAndMatchesThePlans) {
  GraphGenerator generator(20240611);
  HostLayout kept;  // one layout laid out into, graph after graph
  int built = 0;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const ExecutableGraph g = generator.graph();
    const auto layout = build_host_layout(g);
    expect_same_into(kept, g, layout);
    // An ASSERT inside a helper returns from the helper alone, so the test has to look for the
    // failure itself to stop at the first bad round.
    if (testing::Test::HasFatalFailure()) return;

    if (g.host_inputs.empty() && g.host_outputs.empty()) {
      ASSERT_TRUE(layout.has_value());
      EXPECT_EQ(*layout, HostLayout{});
      continue;
    }
    // A refused layout has no command page. The offset 0 passed then is not compared with
    // anything, since the plans must be refused too and the round ends there.
    const auto planned = planned_transfers(g, layout ? layout->protocol.command_page * 4096 : 0);
    ASSERT_EQ(layout.has_value(), planned.has_value())
        << (layout ? std::string("built") : layout.error().message());
    if (!layout) {
      // No other refusal can come up: a slice moves its binding's end by at most 1200 + 4400
      // bytes, so nine slices on a side stay far from the window's end and from the host slice
      // limit.
      EXPECT_THAT(
          layout.error().message(),
          testing::AnyOf(HOST_PACKET_TEXT, "out of range integral type conversion attempted"));
      continue;
    }
    ++built;
    tests::check_host_layout(*layout, region_bytes(g.host_inputs), region_bytes(g.host_outputs));
    if (testing::Test::HasFatalFailure()) return;

    // Between the command reads, the transfers of each region slice are exactly its plan.
    EXPECT_EQ(layout->inputs, planned->inputs);
    EXPECT_EQ(layout->outputs, planned->outputs);
  }
  // Keeps the test from passing on refusals alone, should a change to the generator make most
  // graphs invalid.
  EXPECT_GT(built, 1000);
}

// A tensor cut the same way on every tile gives bindings whose slices repeat one shape (offset in
// the host page and size) from tile to tile; the layout writes such slices from the records of the
// first one. Each case is many bindings of the same slices, on tiles one after another, with
// binding sizes that keep or move the offset in the page; both sides, and laid out into a kept
// layout as well.
TEST(BuildHostLayout, BindingsOfOneShapeMatchThePlans) {
  struct Case {
    const char* name;
    std::vector<RegionSlice> slices;  // tiles are replaced, one per binding
    std::uint32_t first_tile;
  };
  // Whether a shape repeats depends on the binding size. With 4096 bytes each base lies 64 bytes
  // into its page; with 4032 bytes the bases are 64, 4096 and 8128, so the offset in the page goes
  // 64, 0, 4032.
  const std::vector<Case> cases = {
      {"one 4 KiB slice", {{0, 0x53000, 0, 4096}}, 0},
      {"4 KiB less 64 bytes: the offset moves", {{0, 0x50000, 0, 4032}}, 0},
      {"two slices with a gap", {{0, 0x50000, 0, 1024}, {0, 0x51000, 2048, 2044}}, 7},
      {"off the 32-byte grid in one page", {{0, 0x50000, 4, 60}, {0, 0x50040, 100, 2000}}, 0},
      {"more host slices than a shape holds", {{0, 0, 0, 40960}}, 3},
      {"more packets than a shape holds: 32-byte steps", {{0, 0x50000, 4, 4000}}, 0},
      {"three pages from the window base", {{0, 0x50000, 0, 12288}}, 0},
      {"the last routable tiles, then one too far", {{0, 0x53000, 0, 4096}}, 4090},
      {"a window too small for the slice", {{0, 0x53800, 0, 4096}}, 0},
  };
  HostLayout kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Binding> bindings;
    for (std::uint32_t b = 0; b < 40; ++b) {
      std::vector<RegionSlice> slices = c.slices;
      for (RegionSlice& slice : slices) {
        // Matters for the case that starts at tile 4090: its first six bindings take tiles 4090 to
        // 4095, and the others get 4096, one past the highest tile. The fault thus comes after
        // valid repeats of the same shape.
        slice.tile = std::min<std::uint32_t>(c.first_tile + b, 4096);
      }
      bindings.push_back(binding(std::move(slices)));
    }
    for (const bool inputs : {true, false}) {
      SCOPED_TRACE(inputs ? "inputs" : "outputs");
      const ExecutableGraph g = inputs ? graph(bindings, {}) : graph({}, bindings);
      const auto layout = build_host_layout(g);
      expect_same_into(kept, g, layout);
      const auto planned = planned_transfers(g, layout ? layout->protocol.command_page * 4096 : 0);
      ASSERT_EQ(layout.has_value(), planned.has_value())
          << (layout ? std::string("built") : layout.error().message());
      if (!layout) continue;
      tests::check_host_layout(*layout, inputs ? region_bytes(bindings) : 0,
                               inputs ? 0 : region_bytes(bindings));
      EXPECT_EQ(layout->inputs, planned->inputs);
      EXPECT_EQ(layout->outputs, planned->outputs);
    }
  }
}

// A kept layout grows for a larger graph, is cut back for a smaller one, and is emptied by a graph
// without host bindings or by a refusal, each time equal to what build_host_layout returns.
TEST(BuildHostLayoutInto, FollowsGraphsOfEverySize) {
  const auto repeated = [](std::size_t count, std::uint64_t size) {
    std::vector<Binding> bindings;
    bindings.reserve(count);
    for (std::size_t b = 0; b < count; ++b) {
      // The binding's index is also its tile, so count must stay at or below 4096 for the graph to
      // be accepted.
      bindings.push_back(binding({{static_cast<std::uint32_t>(b), 0x50000, 0, size}}));
    }
    return bindings;
  };
  // The order is the test: the refused graph follows the one with 2000 input bindings, so the kept
  // layout is full when it has to be emptied, and larger graphs come again after it.
  const std::vector<ExecutableGraph> graphs = {
      graph(repeated(600, 4096), repeated(600, 4096)),
      graph(repeated(3, 100), repeated(1, 64), false),
      graph({}, {}),
      graph(repeated(2000, 1024), {}),
      graph({binding({{0, 0x50004, 0, 64}})}, repeated(5, 64)),  // refused: off the grid
      graph({}, repeated(700, 8192)),
      graph(repeated(1, 4096), {}),
  };
  HostLayout kept;
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_into(kept, graphs[i], build_host_layout(graphs[i]));
  }
}

}  // namespace
}  // namespace norra_runtime

namespace norra_runtime {
namespace {

// An origin gives back the indexes it was made of, up to the highest it holds, and refuses the
// ones past it with both indexes named: none is its own form, never an index cut to fit.
TEST(TransferOrigin, HoldsIndexesUpToItsHighestAndRefusesTheOthers) {
  constexpr std::size_t max = TransferOrigin::MAX_INDEX;
  EXPECT_EQ(max, std::size_t{4294967294});
  EXPECT_EQ(TransferOrigin{}.binding(), std::nullopt);
  EXPECT_EQ(TransferOrigin{}.slice(), std::nullopt);
  // The pairs with the highest index on one side and 0 on the other would show the two fields
  // being swapped. A binding without a slice is allowed too, and must differ from an origin that
  // names nothing.
  const std::pair<std::size_t, std::optional<std::size_t>> held[] = {
      {0, 0}, {max, max}, {7, std::nullopt}, {max, 0}, {0, max}};
  for (const auto& [binding, slice] : held) {
    const auto origin = TransferOrigin::of(binding, slice);
    ASSERT_TRUE(origin) << origin.error().message();
    EXPECT_EQ(origin->binding(), binding);
    EXPECT_EQ(origin->slice(), slice);
    EXPECT_NE(*origin, TransferOrigin{});
  }
  // Index 4294967295 is the value held for none, so storing it would lose the index. 2^32 would be
  // cut to 0 in 32 bits and pass for region slice 0, so the check has to come before the
  // narrowing.
  const struct {
    std::size_t binding;
    std::optional<std::size_t> slice;
    const char* error;
  } refused[] = {
      {max + 1, 0,
       "transfer origin overflow: binding 4294967295, region slice 0 (an origin holds indexes up "
       "to 4294967294)"},
      {3, max + 1,
       "transfer origin overflow: binding 3, region slice 4294967295 (an origin holds indexes up "
       "to 4294967294)"},
      {std::numeric_limits<std::size_t>::max(), std::nullopt,
       "transfer origin overflow: binding 18446744073709551615 (an origin holds indexes up to "
       "4294967294)"},
      {0, std::size_t{1} << 32,
       "transfer origin overflow: binding 0, region slice 4294967296 (an origin holds indexes up "
       "to 4294967294)"},
  };
  for (const auto& c : refused) {
    const auto origin = TransferOrigin::of(c.binding, c.slice);
    ASSERT_FALSE(origin) << c.error;
    EXPECT_EQ(origin.error().message(), c.error);
  }
}

// The origin walk hands over, run by run, one origin per transfer of the layout: the inputs' runs
// before the outputs', none for exactly the command reads, and each other transfer inside the
// region slice named; a graph the builder refuses is refused with its refusal.
TEST(TransferOriginWalk, HandsOverOneOriginPerTransferInsideItsSlice) {
  static constexpr std::uint32_t tiles[] = {0, 1, 7, 2047, 4095};
  static constexpr norra_testing::CleanGraphShape shape{
      tiles, 0, 3, 0, 4, {32, 150, 0x50000, 0, 3, 40, 0x54000}, {4, 2500, 0x40000, 64, 8, 300, 0}};
  std::mt19937 random(29);
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  for (int round = 0; round < 200; ++round) {
    const ExecutableGraph graph = norra_testing::clean_graph(pick, shape);
    const auto layout = build_host_layout(graph);
    const auto placement = place_host_bindings(graph);
    const auto walk = TransferOriginWalk::of(graph);
    ASSERT_TRUE(layout && placement && walk);
    LayoutOrigins runs;
    bool outputs_begun = false;
    const auto walked =
        walk->for_each([&](HostSide side, TransferOrigin origin, std::uint64_t count) {
          EXPECT_NE(count, 0U);
          if (side == HostSide::Output) outputs_begun = true;
          EXPECT_FALSE(side == HostSide::Input && outputs_begun)
              << "an input run after the outputs'";
          auto& list = side == HostSide::Input ? runs.inputs : runs.outputs;
          // Spreads a run of count transfers into one origin each, so the list can be compared
          // index by index with the layout's transfers.
          list.insert(list.end(), count, origin);
        });
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    EXPECT_EQ(host_transfer_origins(graph), runs);
    for (const HostSide side : {HostSide::Input, HostSide::Output}) {
      const bool input = side == HostSide::Input;
      const auto& transfers = input ? layout->inputs : layout->outputs;
      const auto& origins = input ? runs.inputs : runs.outputs;
      const auto& bindings = input ? graph.host_inputs : graph.host_outputs;
      const auto& placed = input ? placement->inputs : placement->outputs;
      ASSERT_EQ(origins.size(), transfers.size());
      EXPECT_EQ(walk->transfers(side), transfers.size());
      for (std::size_t i = 0; i < transfers.size(); ++i) {
        const HostTransfer& t = transfers[i];
        // Checks both directions at once: a command read must have no origin, and a transfer of
        // any other kind must have one.
        ASSERT_EQ(!origins[i].binding(), t.direction == HostDirection::CommandRead) << i;
        if (!origins[i].binding()) continue;
        const std::size_t b = *origins[i].binding();
        const RegionSlice& slice = bindings.at(b).slices.at(origins[i].slice().value());
        // The base comes from place_host_bindings, so the placement walk is checked against the
        // layout here as well. An input slice may be cut into several transfers, so each has to
        // lie within the slice rather than equal it.
        const std::uint64_t start = placed.bindings.at(b).base + slice.file_offset;
        EXPECT_EQ(t.physical_tile, slice.tile);
        EXPECT_GE(t.host_offset, start);
        // Summed in 64 bits so that a transfer ending at the top of the 32-bit offsets could not
        // wrap and seem to lie inside.
        EXPECT_LE(std::uint64_t{t.host_offset} + t.bytes, start + slice.size);
      }
    }
  }
  // Tile 5000 fits 16 bits, so the refusal comes from planning and not from narrowing; the walk
  // must plan the slices to find it before any run is handed over.
  const ExecutableGraph refused = graph({binding({{5000, 0x50000, 0, 64}})}, {});
  const auto built = build_host_layout(refused);
  const auto walk = TransferOriginWalk::of(refused);
  ASSERT_FALSE(built);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().message(), built.error().message());
}

}  // namespace
}  // namespace norra_runtime
