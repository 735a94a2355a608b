// Placement of host bindings and the located refusals of the layout builder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/runtime/detail/layout_walk.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/planning_direction.hpp"

namespace norra_runtime {
namespace {

using norra_package::Binding;
using norra_package::RegionSlice;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The tests compare refusal texts whole, not by substring, so a change of wording in the library
// has to be repeated in these four constants.
constexpr const char* HOST_PACKET_TEXT = "host exchange address or length is not encodable";
constexpr const char* NARROWING_TEXT = "out of range integral type conversion attempted";
constexpr const char* COMMAND_OUT_OF_REACH =
    "host bindings end too high for the command read to reach the command page";
constexpr const char* SEND_OUT_OF_REACH =
    "host output region slice lies beyond the tile memory a send reaches";

// A harmless filler that moves the next binding on. Placed first on its side it covers host
// offsets 0x40 to 0x80 (64 bytes from 64), so a binding after it gets base 0x80. Slice fields run
// tile, tile address, file offset, size.
const Binding good{"good", "u8", {}, {{0, 0x50000, 0, 64}}};

// The second and third fields match those of `good`, so bindings built here differ just in name
// and slices. Both arguments are taken by value and moved on.
Binding named(std::string name, std::vector<RegionSlice> slices) {
  return {std::move(name), "u8", {}, std::move(slices)};
}

// Wraps the bindings in a fixed schedule with one exchange phase. Since that part is the same for
// every graph in these tests, a difference in outcome comes from the bindings alone.
ExecutableGraph graph(std::vector<Binding> inputs, std::vector<Binding> outputs) {
  norra_compiler::Schedule schedule{{}, {}, {}, 1472, {}};
  schedule.phases.push_back({norra_compiler::Phase::Exchange{}});
  return {std::move(schedule), {}, {}, std::move(inputs), std::move(outputs)};
}

TEST(RuntimeError, LocationTravelsBesideTheTextAndLeavesEqualityAlone) {
  const RuntimeError plain("binding size overflow");
  const RuntimeError placed =
      RuntimeError("binding size overflow")
          .at({HostSide::Output, 2, "z", 1, "why", std::nullopt, std::nullopt});
  // Equality looks at the text and ignores the place. That is why the tests below compare
  // `location()` in a separate expectation: equal errors alone would not show that two refusals
  // point at the same slice.
  EXPECT_EQ(placed, plain);
  EXPECT_EQ(placed.message(), "binding size overflow");
  EXPECT_FALSE(plain.location().has_value());
  ASSERT_TRUE(placed.location().has_value());
  EXPECT_EQ(placed.location()->binding_name, "z");
  // The innermost place is kept.
  const RuntimeError again = RuntimeError(placed).at(
      {HostSide::Input, 0, "x", std::nullopt, "", std::nullopt, std::nullopt});
  EXPECT_EQ(again.location(), placed.location());
}

// Each broken graph: the builder's text, and where it says the fault lies. Faults in placing the
// bindings, in planning a region slice and in the executability rules, on both sides, in the
// first and in later bindings and slices.
TEST(BuildHostLayout, LocatesEveryRefusalAtItsBindingAndSlice) {
  // Each row holds one graph and every field of the location it must yield. The binding and slice
  // numbers are zero-based indices within their own side, and the two sides are placed
  // independently, each starting at host offset 0x40.
  struct Case {
    const char* name;
    ExecutableGraph graph;
    const char* message;
    HostSide side;
    std::size_t binding;
    const char* binding_name;
    // Empty where the binding itself could not be given a base. In the rounding rows, "p" ends at
    // 0x40 + 0xffffff00 + 0x84 = 0xffffffc4, and rounding that up to 64 gives 0x100000000, so "q"
    // has no start and no slice of it is to blame.
    std::optional<std::size_t> slice;
    const char* detail;  // exactly, or "" where planning refused
    // The transfer planning was asked for, with the slice's host offset already computed as base
    // plus file offset. For binding "a" that is 0x80 + 64 = 192. It stays empty for refusals that
    // do not come from planning: placement, narrowing and the two executability rules.
    std::optional<HostTransfer> planned;
    // When several slices or bindings reach the same highest end, the first is expected. In the
    // two-slice tie, 0x1fffefa0 + 36 and 0x1fffefc0 + 4 both give 0x1fffefc4, which from base 0x40
    // is 0x1ffff004. The next page boundary after that is 0x20000000.
    std::optional<std::uint32_t> base;  // where the binding was placed, once known
  } cases[] = {
      {"input planning, first binding", graph({named("w", {{1, 0x40000, 0, 64}})}, {}),
       HOST_PACKET_TEXT, HostSide::Input, 0, "w", 0, "",
       HostTransfer{HostDirection::ToTile, 1, 0x40000, 64, 64}, 0x40},
      {"input planning, later binding and slice",
       graph({good, named("a", {{1, 0x50040, 0, 64}, {1, 0x40000, 64, 64}})}, {}), HOST_PACKET_TEXT,
       HostSide::Input, 1, "a", 1, "", HostTransfer{HostDirection::ToTile, 1, 0x40000, 192, 64},
       0x80},
      {"output planning, tile above the route", graph({good}, {named("v", {{5000, 0, 0, 64}})}),
       HOST_PACKET_TEXT, HostSide::Output, 0, "v", 0, "",
       HostTransfer{HostDirection::ToHost, 5000, 0, 64, 64}, 0x40},
      {"output planning, empty slice of a later binding",
       graph({}, {good, named("v", {{1, 0x50000, 0, 0}})}), HOST_PACKET_TEXT, HostSide::Output, 1,
       "v", 0, "", HostTransfer{HostDirection::ToHost, 1, 0x50000, 128, 0}, 0x80},
      {"tile narrowing",
       graph({good, named("t", {{1, 0x50000, 0, 64}, {70000, 0x50000, 64, 64}})}, {}),
       NARROWING_TEXT, HostSide::Input, 1, "t", 1, "tile 70000 does not fit in 16 bits",
       std::nullopt, 0x80},
      {"binding size overflow",
       graph({named("s", {{1, 0x50000, 0, 64}, {1, 0x50000, U64_MAX - 7, 16}})}, {}),
       "binding size overflow", HostSide::Input, 0, "s", 1,
       "file offset 0xfffffffffffffff8 + size 16 would end at 0x10000000000000008, past 64 bits",
       std::nullopt, 0x40},
      {"binding end past 32 bits",
       graph({}, {good, named("e", {{0, 0, 0, 64}, {0, 0, 0xffff'f000, 0x1000}})}), NARROWING_TEXT,
       HostSide::Output, 1, "e", 1,
       "4294967296 bytes placed at host offset 0x80 would end at 0x100000080, past the 32-bit "
       "window",
       std::nullopt, 0x80},
      {"binding base rounding",
       graph({}, {named("p", {{0, 0, 0xffff'ff00, 0x84}}), named("q", {{0, 0, 0, 4}})}),
       "host offset alignment overflow", HostSide::Output, 1, "q", std::nullopt,
       "the binding would start at host offset 0xffffffc4 rounded up to a multiple of 64, past "
       "the 32-bit window",
       std::nullopt, std::nullopt},
      // Every binding is placed before any region slice is checked: a place refused in a later
      // binding, or the window's, comes before a slice refused in an earlier one.
      {"binding base rounding after an input slice refused",
       graph({named("t", {{70000, 0x50000, 0, 64}})},
             {named("p", {{0, 0, 0xffff'ff00, 0x84}}), named("q", {{0, 0, 0, 4}})}),
       "host offset alignment overflow", HostSide::Output, 1, "q", std::nullopt,
       "the binding would start at host offset 0xffffffc4 rounded up to a multiple of 64, past "
       "the 32-bit window",
       std::nullopt, std::nullopt},
      {"data end rounding after an input slice refused",
       graph({named("w", {{1, 0x40000, 0, 64}})}, {named("d", {{0, 0, 0xffff'efc4, 4}})}),
       "host data end alignment overflow", HostSide::Output, 0, "d", 0,
       "the output bindings end at host offset 0xfffff008; the command page after them would "
       "start at 0x100000000",
       std::nullopt, 0x40},
      {"data end rounding", graph({good}, {named("d", {{0, 0, 0xffff'efc4, 4}})}),
       "host data end alignment overflow", HostSide::Output, 0, "d", 0,
       "the output bindings end at host offset 0xfffff008; the command page after them would "
       "start at 0x100000000",
       std::nullopt, 0x40},
      {"command page out of reach, input",
       graph({named("c", {{0, 0x50000, 0, 64}, {0, 0x50000, 0x1fff'efc0, 4}})}, {good}),
       COMMAND_OUT_OF_REACH, HostSide::Input, 0, "c", 1,
       "the input bindings end at host offset 0x1ffff004; the command page after them would "
       "start at 0x20000000",
       std::nullopt, 0x40},
      {"command page out of reach, two slices tie for the binding's end: the first is named",
       graph({named("c", {{0, 0x50000, 0x1fff'efa0, 36}, {0, 0x50000, 0x1fff'efc0, 4}})}, {good}),
       COMMAND_OUT_OF_REACH, HostSide::Input, 0, "c", 0,
       "the input bindings end at host offset 0x1ffff004; the command page after them would "
       "start at 0x20000000",
       std::nullopt, 0x40},
      {"command page out of reach, an input and an output end together: the input is named",
       graph({named("i", {{0, 0x50000, 0x1fff'efc0, 4}})}, {named("o", {{0, 0, 0x1fff'efc0, 4}})}),
       COMMAND_OUT_OF_REACH, HostSide::Input, 0, "i", 0,
       "the input bindings end at host offset 0x1ffff004; the command page after them would "
       "start at 0x20000000",
       std::nullopt, 0x40},
      {"command page out of reach, a later empty binding ends as high: the first is named",
       graph({good}, {named("c", {{0, 0, 0x1fff'effc, 4}}), named("z", {})}), COMMAND_OUT_OF_REACH,
       HostSide::Output, 0, "c", 0,
       "the output bindings end at host offset 0x1ffff040; the command page after them would "
       "start at 0x20000000",
       std::nullopt, 0x40},
      {"command page out of reach, later output",
       graph({good}, {good, named("c", {{0, 0, 0x1fff'ef80, 4}})}), COMMAND_OUT_OF_REACH,
       HostSide::Output, 1, "c", 0,
       "the output bindings end at host offset 0x1ffff004; the command page after them would "
       "start at 0x20000000",
       std::nullopt, 0x80},
      {"send out of reach",
       graph({good}, {good, named("r", {{1, 0x50000, 0, 64}, {1, 0xf'ffc0, 64, 68}})}),
       SEND_OUT_OF_REACH, HostSide::Output, 1, "r", 1,
       "68 bytes from tile address 0xfffc0 end at 0x100004, past tile address 0x100000 that a send "
       "reaches",
       std::nullopt, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = build_host_layout(c.graph);
    // An assertion, not an expectation, because the lines below read `error()`. A failure here
    // leaves the whole test function, so the remaining rows are not run; the trace names the row
    // that stopped it.
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().message(), c.message);
    ASSERT_TRUE(layout.error().location().has_value());
    const LayoutLocation& at = *layout.error().location();
    EXPECT_EQ(at.side, c.side);
    EXPECT_EQ(at.binding, c.binding);
    EXPECT_EQ(at.binding_name, c.binding_name);
    EXPECT_EQ(at.slice, c.slice);
    EXPECT_EQ(at.detail, c.detail);
    EXPECT_EQ(at.planned, c.planned);
    EXPECT_EQ(at.binding_base, c.base);
    // The planner refuses exactly the transfer the location names.
    if (c.planned) {
      // Planning is repeated outside the builder with the expected values, which by now have been
      // compared with the reported ones. This ties the reported transfer to a real refusal by the
      // planner.
      const HostTransfer& t = *c.planned;
      const auto plan = norra_exchange::plan(planning_direction(t.direction), t.physical_tile,
                                             t.tile_address, t.host_offset, t.bytes);
      EXPECT_FALSE(plan.has_value());
    }
    // Placement works without building the layout, so it has to reach the same verdict by its own
    // call. Its location is compared with the builder's, which was checked field by field above.
    const auto placement = place_host_bindings(c.graph);
    ASSERT_FALSE(placement.has_value());
    EXPECT_EQ(placement.error().message(), c.message);
    EXPECT_EQ(placement.error().location(), layout.error().location());
    // The walk that writes as it checks refuses alike, and leaves the kept layout empty.
    HostLayout kept = build_host_layout(graph({good}, {good})).value();
    const auto into = build_host_layout_into(kept, c.graph);
    ASSERT_FALSE(into.has_value());
    EXPECT_EQ(into.error().message(), c.message);
    EXPECT_EQ(into.error().location(), layout.error().location());
    EXPECT_EQ(kept, HostLayout{});
  }
}

// The two executability rules at their limits: just inside is laid out, one step beyond refused.
TEST(BuildHostLayout, ExecutabilityRulesHoldAtTheirBoundaries) {
  // The rows below spell these limits out as literal numbers. Pinning the constants here makes a
  // changed limit fail at compile time, not as a puzzling row. An end of exactly 0x1ffff000 is a
  // multiple of 4096, so the command page can start right there; four bytes more push it to
  // 0x20000000.
  static_assert(MAX_HOST_BINDING_END == 0x1fff'f000);
  static_assert(norra_exchange::SEND_TILE_ADDRESS_END == 0x10'0000);
  // A binding of 4 bytes placed at 64 ends at 64 + file offset + 4.
  const auto ending_at = [](std::uint64_t end) {
    return named("end", {{0, 0x50000, end - 68, 4}});
  };
  // The send limit is about where a slice ends, not where it starts: 0xfffc0 + 64 = 0x100000 is
  // accepted and 0xfffc0 + 68 = 0x100004 is refused. A slice starting at 0x100000 is refused even
  // with 4 bytes, while a full MiB from address 0 ends exactly at the limit.
  struct Case {
    const char* name;
    ExecutableGraph graph;
    const char* refusal;  // nullptr: laid out
  } cases[] = {
      {"input ends at the limit", graph({ending_at(0x1fff'f000)}, {}), nullptr},
      {"input ends past the limit", graph({ending_at(0x1fff'f004)}, {}), COMMAND_OUT_OF_REACH},
      {"output ends at the limit", graph({}, {ending_at(0x1fff'f000)}), nullptr},
      {"output ends past the limit", graph({}, {ending_at(0x1fff'f004)}), COMMAND_OUT_OF_REACH},
      {"output reaches the send limit", graph({}, {named("r", {{1, 0xf'ffc0, 0, 64}})}), nullptr},
      {"output passes the send limit", graph({}, {named("r", {{1, 0xf'ffc0, 0, 68}})}),
       SEND_OUT_OF_REACH},
      {"output at the send limit", graph({}, {named("r", {{1, 0x10'0000, 0, 4}})}),
       SEND_OUT_OF_REACH},
      {"one MiB from tile address 0", graph({}, {named("r", {{1, 0, 0, 0x10'0000}})}), nullptr},
      // Inputs go to the tile exchange window, far below the reach of a send.
      {"input near the window end", graph({named("i", {{1, 0x53fe0, 0, 32}})}, {}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = build_host_layout(c.graph);
    if (c.refusal == nullptr) {
      // The streamed text is evaluated just when the assertion fails, so `error()` is not called
      // on a layout that was built.
      ASSERT_TRUE(layout.has_value()) << layout.error().message();
      // Every transfer the layout lists plans, the command reads included.
      for (const auto* side : {&layout->inputs, &layout->outputs}) {
        for (const HostTransfer& t : *side) {
          const auto plan = norra_exchange::plan(planning_direction(t.direction), t.physical_tile,
                                                 t.tile_address, t.host_offset, t.bytes);
          EXPECT_TRUE(plan.has_value()) << t.host_offset;
        }
      }
    } else {
      ASSERT_FALSE(layout.has_value());
      EXPECT_EQ(layout.error().message(), c.refusal);
    }
  }
}

// The two executability rules judge only what the builder's own rules accept: a graph that breaks
// one of those rules anywhere, before or after the slice or binding that breaks an executability
// rule, is refused with that rule's text and place.
TEST(BuildHostLayout, ExecutabilityRulesComeAfterTheBuilderOwnRules) {
  // Placed first, it ends at 0x40 + 0x1ffff000 + 64 = 0x1ffff080, which is 0x80 past the command
  // page limit.
  const Binding high_input = named("h", {{0, 0x50000, 0x1fff'f000, 64}});  // ends past the limit
  // Ends at tile address 0x100004, four bytes past what a send reaches. The boundary test above
  // shows that the same binding alone is refused as out of reach of a send, so a different answer
  // below comes from the fault added beside it.
  const Binding beyond_send = named("r", {{1, 0xf'ffc0, 0, 68}});
  // Most rows pair an executability fault with a second fault, and the expected text and place
  // belong to the one that must win. In the misaligned row, "r" ends at 0x84, "m" therefore starts
  // at 0xc0, and its slice lands on 0xc2, which is no multiple of 4.
  struct Case {
    const char* name;
    ExecutableGraph graph;
    const char* message;
    HostSide side;
    std::size_t binding;
    std::optional<std::size_t> slice;
  } cases[] = {
      {"high input, then a tile above the route",
       graph({high_input, named("t", {{5000, 0x50000, 0, 64}})}, {}), HOST_PACKET_TEXT,
       HostSide::Input, 1, 0},
      {"high input, then a tile past 16 bits",
       graph({high_input, named("t", {{70000, 0x50000, 0, 64}})}, {}), NARROWING_TEXT,
       HostSide::Input, 1, 0},
      {"high input, then an empty output slice",
       graph({high_input}, {good, named("e", {{1, 0x50000, 0, 0}})}), HOST_PACKET_TEXT,
       HostSide::Output, 1, 0},
      {"high output slice first, its later slice refused by planning",
       graph({}, {named("o", {{0, 0, 0x1fff'f000, 64}, {1, 0x50002, 0, 64}})}), HOST_PACKET_TEXT,
       HostSide::Output, 0, 1},
      {"beyond a send, then a tile above the route",
       graph({good}, {beyond_send, named("t", {{5000, 0x50000, 0, 64}})}), HOST_PACKET_TEXT,
       HostSide::Output, 1, 0},
      {"beyond a send, then a misaligned host offset",
       graph({}, {beyond_send, named("m", {{1, 0x50000, 2, 64}})}), HOST_PACKET_TEXT,
       HostSide::Output, 1, 0},
      // Between the two executability rules, the command page's reach is judged first.
      {"beyond a send, then a high binding",
       graph({}, {beyond_send, named("c", {{0, 0, 0x1fff'efc0, 4}})}), COMMAND_OUT_OF_REACH,
       HostSide::Output, 1, 0},
      {"two slices beyond a send: the first is named",
       graph({},
             {good,
              named("r", {{1, 0x50000, 0, 64}, {1, 0xf'ffc0, 64, 68}, {1, 0xf'ffe0, 132, 68}})}),
       SEND_OUT_OF_REACH, HostSide::Output, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = build_host_layout(c.graph);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().message(), c.message);
    ASSERT_TRUE(layout.error().location().has_value());
    EXPECT_EQ(layout.error().location()->side, c.side);
    EXPECT_EQ(layout.error().location()->binding, c.binding);
    EXPECT_EQ(layout.error().location()->slice, c.slice);
    // Placement has to keep the same order of precedence between the rules, not just refuse the
    // same graphs.
    const auto placement = place_host_bindings(c.graph);
    ASSERT_FALSE(placement.has_value());
    EXPECT_EQ(placement.error().message(), c.message);
    EXPECT_EQ(placement.error().location(), layout.error().location());
  }
}

// Over generated graphs that reach high in the window and far in tile memory, with faults the
// builder's own rules refuse: whenever a slice is refused by narrowing or planning, the builder
// answers with one of those rules' texts, never an executability refusal.
TEST(BuildHostLayout, ExecutabilityRefusalsOnlyForGraphsTheOwnRulesAccept) {
  // The fixed seed makes a run repeatable with one toolchain. The standard leaves the algorithm of
  // `uniform_int_distribution` open, so another standard library may draw other graphs, and the
  // counts at the end can shift.
  std::mt19937 random(20270102);
  // Both bounds are inclusive, so `pick(0, 6) == 0` holds about once in seven draws.
  const auto pick = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  // Counters of the refusals met. Without them the loop could pass while generating hardly any
  // graph that reaches the checks.
  int own_rule = 0;
  int executability = 0;
  for (int round = 0; round < 4000; ++round) {
    SCOPED_TRACE(round);
    std::vector<Binding> sides[2];
    // Worked out from the generated values, without asking the builder. Once set by one slice it
    // stays set for the graph, because a single such fault anywhere must decide which kind of text
    // comes back.
    bool own_rule_refuses = false;
    for (int side = 0; side < 2; ++side) {
      sides[side].resize(pick(0, 3));
      for (Binding& b : sides[side]) {
        b.slices.resize(pick(1, 3));
        for (RegionSlice& slice : b.slices) {
          const bool high = pick(0, 6) == 0;
          // Drawn for side 1, the outputs, because the reach of a send applies to data leaving a
          // tile.
          const bool far = side == 1 && pick(0, 4) == 0;
          const bool faulty = pick(0, 10) == 0;
          // The faulty range 4096 to 70000 covers both tiles above the route limit of 4095 and
          // tiles that do not fit in 16 bits, so both of the builder's texts can occur.
          const auto tile = static_cast<std::uint32_t>(faulty && pick(0, 1) == 0 ? pick(4096, 70000)
                                                                                 : pick(0, 4095));
          // The faulty sizes are 0, 2, 4 and 6, and 4 is valid. Tile and size are decided by
          // separate draws, so a slice marked `faulty` may have both faults, one or none.
          const std::uint64_t size =
              faulty && pick(0, 1) == 0 ? 4 * pick(0, 1) + 2 * pick(0, 1) : 4 * pick(1, 300);
          // The high range runs from 0x1fffe000 to 0x20000000 and so straddles the command page
          // limit of 0x1ffff000.
          const std::uint64_t file_offset =
              high ? 0x1fff'e000 + 4 * pick(0, 2048) : 4 * pick(0, 1000);
          // Far addresses go up to 0xfffa0, where a slice of 96 bytes still ends at the send limit
          // and one of 100 passes it. The others go up to 0x50c80, and even 1200 bytes from there
          // end at 0x51130, well below the end of the input window at 0x54000.
          const auto tile_address = static_cast<std::uint32_t>(far ? 0xf'f000 + 4 * pick(0, 1000)
                                                                   : 0x50000 + 32 * pick(0, 100));
          slice = {tile, tile_address, file_offset, size};
          // Tests the drawn values and not the `faulty` flag, because that flag does not guarantee
          // a fault. Sizes have to be non-zero multiples of 4. A new kind of fault in the
          // generator needs its condition added here, or its refusals are not checked.
          if (tile > 4095 || size == 0 || size % 4 != 0) own_rule_refuses = true;
        }
      }
    }
    const ExecutableGraph g = graph(sides[0], sides[1]);
    const auto layout = build_host_layout(g);
    if (layout) continue;
    const std::string& message = layout.error().message();
    if (own_rule_refuses) {
      ++own_rule;
      // A graph may hold several faults, and which is met first depends on its slices, so either
      // text is accepted.
      EXPECT_THAT(message, testing::AnyOf(HOST_PACKET_TEXT, NARROWING_TEXT));
    } else if (message == COMMAND_OUT_OF_REACH || message == SEND_OUT_OF_REACH) {
      ++executability;
    }
  }
  // Both kinds of refusal were met often.
  EXPECT_GT(own_rule, 500);
  EXPECT_GT(executability, 200);
}

// Each limit a layout meets, just inside and one step beyond, on the side where it applies and in
// a later binding as well as the first: the builder lays out exactly the graphs placement
// accepts, refuses the others with placement's text and location, and lays out what it accepts
// with transfers that plan.
TEST(BuildHostLayout, AcceptsExactlyWhatPlacementAcceptsAtEveryLimit) {
  // Used as the first binding of its side, so the slice's host offset is 0x40 plus the file
  // offset. The page crossing row starts at 0x40 + 4020 = 4084, leaving 12 bytes in the first page
  // for a slice of 120.
  const auto one = [](std::uint32_t tile, std::uint32_t tile_address, std::uint64_t file_offset,
                      std::uint64_t size) {
    return named("x", {{tile, tile_address, file_offset, size}});
  };
  struct Case {
    const char* name;
    ExecutableGraph graph;
    // States the verdict on its own, since builder and placement could agree and both be wrong.
    // For the later input, base 0x80 plus file offset 0x1ffff000 - 0x80 - 4 plus 4 bytes ends
    // exactly at 0x1ffff000; four bytes further on is refused.
    bool laid_out;
  } cases[] = {
      {"input tile at the route limit", graph({one(4095, 0x50000, 0, 64)}, {}), true},
      {"input tile past the route limit", graph({one(4096, 0x50000, 0, 64)}, {}), false},
      {"output tile at the route limit", graph({}, {one(4095, 0x50000, 0, 64)}), true},
      {"output tile past the route limit", graph({}, {good, one(4096, 0x50000, 0, 64)}), false},
      {"output tile past 16 bits", graph({}, {one(65536, 0x50000, 0, 64)}), false},
      {"input ends at the window's end", graph({one(1, 0x53c00, 0, 1024)}, {}), true},
      {"input ends past the window's end", graph({one(1, 0x53c00, 0, 1028)}, {}), false},
      {"input starts below the window", graph({one(1, 0x4ffe0, 0, 64)}, {}), false},
      {"later input ends at the command read's reach",
       graph({good, named("e", {{0, 0x50000, 0x1fff'f000 - 0x80 - 4, 4}})}, {}), true},
      {"later input ends past the command read's reach",
       graph({good, named("e", {{0, 0x50000, 0x1fff'f000 - 0x80, 4}})}, {}), false},
      {"later output ends past the command read's reach, the last binding back inside",
       graph({}, {good, named("e", {{0, 0x50000, 0x1fff'f000 - 0x80, 4}}), good}), false},
      {"output at a host offset no Short header encodes",
       graph({}, {named("h", {{0, 0x50000, 0x2000'0000, 4}})}), false},
      {"slice end one past 64 bits", graph({}, {one(0, 0x50000, U64_MAX - 3, 4)}), false},
      {"empty output slice", graph({}, {one(0, 0x50000, 0, 0)}), false},
      {"output slice of 6 bytes", graph({}, {one(0, 0x50000, 0, 6)}), false},
      {"output tile address not a multiple of 4", graph({}, {one(0, 0x50002, 0, 64)}), false},
      {"output crossing pages from an odd host offset", graph({}, {one(0, 0x50000, 4020, 120)}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = build_host_layout(c.graph);
    const auto placement = place_host_bindings(c.graph);
    // Must hold before either `error()` is read: if one side accepted the graph, it would have no
    // error to compare.
    ASSERT_EQ(layout.has_value(), placement.has_value());
    // This can fail in either direction, so the message reads the error just when there is one.
    EXPECT_EQ(layout.has_value(), c.laid_out)
        << (layout ? std::string("laid out") : layout.error().message());
    if (!layout) {
      EXPECT_EQ(layout.error(), placement.error());
      EXPECT_EQ(layout.error().location(), placement.error().location());
      continue;
    }
    for (const auto* side : {&layout->inputs, &layout->outputs}) {
      for (const HostTransfer& t : *side) {
        const auto plan = norra_exchange::plan(planning_direction(t.direction), t.physical_tile,
                                               t.tile_address, t.host_offset, t.bytes);
        EXPECT_TRUE(plan.has_value()) << t.host_offset;
      }
    }
  }
}

// Random graphs, many of them faulty or near a limit: placement and the builder agree on every
// refusal and its place, and on success placement counts exactly what the layout holds and puts
// each binding where the layout puts its bytes.
TEST(PlaceHostBindings, AgreesWithTheBuilderOnGeneratedGraphs) {
  std::mt19937 random(20250301);
  const auto pick = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  // Draws one side of a graph. Empty sides, bindings without slices and repeated names all occur,
  // so none of these may upset the agreement.
  const auto bindings = [&] {
    std::vector<Binding> result(pick(0, 3));
    for (Binding& b : result) {
      b.name = std::to_string(pick(0, 99));
      b.name.insert(b.name.begin(), 'b');
      b.slices.resize(pick(0, 3));
      // Slices follow one another without gaps until a fault moves the offset. Later slices of the
      // binding then continue from the moved position.
      std::uint64_t file_offset = 0;
      for (RegionSlice& slice : b.slices) {
        // One draw chooses at most one fault per slice: the values 0 to 4 each select one below,
        // and 5 to 60 leave the slice as it is.
        const std::uint64_t fault = pick(0, 60);
        // Sizes go up to 4400 bytes, more than one 4096-byte page. The faulty range 0 to 70
        // includes valid multiples of 4, so this fault does not always cause a refusal.
        const std::uint64_t size = fault == 0 ? pick(0, 70) : 4 * pick(1, 1100);
        const auto tile = static_cast<std::uint32_t>(fault == 1 ? pick(4000, 70000) : pick(0, 9));
        // The highest address is 0x53000, from which 4400 bytes end at 0x54130. An input slice can
        // therefore pass the window's end at 0x54000 without any fault being drawn.
        auto tile_address = static_cast<std::uint32_t>(0x50000 + 32 * pick(0, 0x3000 / 32));
        // Gives addresses from 0xfe0c0 up to 0x100000 itself, around the limit of a send.
        if (fault == 2) tile_address = static_cast<std::uint32_t>(0x10'0000 - 4 * pick(0, 2000));
        // The two jumps aim at different limits: this one lands around the command page limit of
        // 0x1ffff000, the next one close below the end of the 32-bit window.
        if (fault == 3) file_offset = 0x1fff'e000 + 4 * pick(0, 1200);
        if (fault == 4) file_offset = 0xffff'e000 + 4 * pick(0, 1200);
        slice = {tile, tile_address, file_offset, size};
        file_offset += size;
      }
    }
    return result;
  };
  int placed = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    // Both calls draw from the same generator, and the order in which arguments are evaluated is
    // unspecified. Which side gets the first draws may differ between compilers; the checks do not
    // depend on it.
    const ExecutableGraph g = graph(bindings(), bindings());
    const auto layout = build_host_layout(g);
    const auto placement = place_host_bindings(g);
    ASSERT_EQ(layout.has_value(), placement.has_value());
    if (!layout) {
      EXPECT_EQ(layout.error(), placement.error());
      EXPECT_EQ(layout.error().location(), placement.error().location());
      // Needed besides the comparison above, because two missing locations would compare equal.
      EXPECT_TRUE(layout.error().location().has_value()) << layout.error().message();
      continue;
    }
    // A graph without bindings has no data to place, so the counts below are checked just for
    // graphs with at least one binding.
    if (g.host_inputs.empty() && g.host_outputs.empty()) continue;
    ++placed;
    const auto& call = layout->protocol.calls.at(0);
    // Pages count from 0, so the number of data pages is also the number of the page right after
    // them. Data ending at 0x1080 fills pages 0 and 1, and the command page is page 2 at host
    // offset 0x2000.
    EXPECT_EQ(placement->data_page_count, layout->protocol.command_page);
    EXPECT_EQ(placement->command_host_offset, layout->protocol.command_page * 4096);
    EXPECT_EQ(placement->inputs.host_slices, call.inputs.size());
    EXPECT_EQ(placement->outputs.host_slices, call.outputs.size());
    // The layout's input list holds entries that placement does not count as transfers: one in
    // every graph checked here, and one more when there are host inputs. A graph with just outputs
    // thus has one extra, and one with inputs has two.
    const std::size_t input_reads = (g.host_inputs.empty() ? 0 : 1) + 1;
    EXPECT_EQ(placement->inputs.transfers + input_reads, layout->inputs.size());
    EXPECT_EQ(placement->inputs.packets, placement->inputs.transfers);
    // The output list has a single extra entry, present when there are host outputs.
    EXPECT_EQ(placement->outputs.transfers + (g.host_outputs.empty() ? 0 : 1),
              layout->outputs.size());
    std::uint64_t output_packets = 0;
    for (const auto* side : {&g.host_inputs, &g.host_outputs}) {
      // Compares addresses, not contents, so the sides are told apart even when both hold equal
      // bindings.
      const bool inputs = side == &g.host_inputs;
      const SidePlacement& at = inputs ? placement->inputs : placement->outputs;
      // Guards the indexing of `at.bindings` in the loop below.
      ASSERT_EQ(at.bindings.size(), side->size());
      // Skips the extra entry at the front of the output list. After it comes one transfer per
      // slice, in binding and slice order.
      std::size_t transfer = 1;
      for (std::size_t b = 0; b < side->size(); ++b) {
        // Each binding ends where host_bindings_end of the bindings up to it ends.
        const auto end = detail::host_bindings_end(std::span(side->data(), b + 1), 64);
        ASSERT_TRUE(end.has_value());
        // A binding without slices has size 0, so its base is its end.
        EXPECT_EQ(at.bindings[b].base + at.bindings[b].size, *end);
        for (const RegionSlice& slice : (*side)[b].slices) {
          // Input slices are not matched one by one with transfers; that side is covered by the
          // counts above and the end check.
          if (inputs) continue;
          // `at` checks the bounds, so a list that is too short fails the test instead of reading
          // past its end. The index runs on across bindings and is not reset for each one.
          const HostTransfer& t = layout->outputs.at(transfer++);
          EXPECT_EQ(t.host_offset, at.bindings[b].base + slice.file_offset);
          // One output transfer can take several packets, so the total is counted by planning each
          // one again. For inputs, packets and transfers were required to be equal above.
          output_packets += norra_exchange::plan_tile_to_host(t.physical_tile, t.tile_address,
                                                              t.host_offset, t.bytes)
                                ->size();
        }
      }
    }
    EXPECT_EQ(placement->outputs.packets, output_packets);
  }
  // Requires that over a quarter of the 2000 rounds reach the success checks, so that refusals and
  // empty graphs cannot make up nearly the whole run.
  EXPECT_GT(placed, 500);
}

}  // namespace
}  // namespace norra_runtime
