/*
 * Checks the named walk against the layout builder, the tool's size limits, the layout JSON and
 * the SVG page map. Most tests start from example_graph, so its bindings fix the expected numbers:
 * inputs x and y and output z. Refused graphs go through both build_host_layout and walk_layout,
 * which must agree; accepted ones are written and read back, or drawn and then checked by counting
 * pieces of the SVG text. The larger graphs are built in the tests themselves to pass a limit or
 * to force the map to aggregate.
 */
#include "tools/norra-host/layout_walk.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <fmt/format.h>

#include "norra/io/json.hpp"
#include "norra/runtime/host_layout.hpp"
#include "tools/norra-host/example.hpp"
#include "tools/norra-host/page_map.hpp"

namespace norra_host {
namespace {

using norra_package::Binding;
using norra_runtime::ExecutableGraph;
using norra_runtime::HostSide;

TEST(LayoutWalk, PlacesTheExampleBindingsLikeTheBuilder) {
  const auto walk = walk_layout(example_graph());
  ASSERT_TRUE(walk.has_value()) << walk.error().message();
  ASSERT_EQ(walk->inputs.size(), 2u);
  EXPECT_EQ(walk->inputs[0].base, 64u);
  // x takes 6000 bytes from 64 and ends at 6064; y starts at the next multiple of 64, which is
  // 6080.
  EXPECT_EQ(walk->inputs[1].base, 6080u);
  EXPECT_EQ(walk->inputs[1].size, 192u);
  ASSERT_EQ(walk->outputs.size(), 1u);
  EXPECT_EQ(walk->outputs[0].base, 64u);
  // Two host slices for x, which is cut at host offset 0x1000, two for y and one for z.
  EXPECT_EQ(walk->placement.inputs.host_slices + walk->placement.outputs.host_slices, 5u);
  EXPECT_EQ(walk->placement.inputs.transfers, 11u);  // the builder's 11 to-tile transfers
  // Offsets on both sides of a start: 6079 lies in the gap between the end of x at 6064 and y, and
  // 63 lies below the first base.
  EXPECT_EQ(binding_at(walk->inputs, 6079), "");
  EXPECT_EQ(binding_at(walk->inputs, 6080), "y");
  EXPECT_EQ(binding_at(walk->inputs, 63), "");
  EXPECT_EQ(binding_at(walk->inputs, 64), "x");
}

// Each graph the builder refuses: the rendering names the binding and slice the library located
// and says why, and the walk refuses exactly as the builder does.
TEST(LayoutWalk, NamesTheBindingAndSliceOfARefusal) {
  // Appends to the example's own bindings, so an added input has index 2 and base 0x1880, where y
  // ends, and an added output has index 1 and base 0x840, where z ends. The expected texts below
  // rely on these numbers and change with the example.
  const auto graph_with = [](std::vector<Binding> inputs, std::vector<Binding> outputs) {
    ExecutableGraph graph = example_graph();
    graph.host_inputs.insert(graph.host_inputs.end(), inputs.begin(), inputs.end());
    graph.host_outputs.insert(graph.host_outputs.end(), outputs.begin(), outputs.end());
    return graph;
  };
  // error is the message of the runtime's error, where is the tool's text for the place, and why
  // is the library's reason.
  struct Case {
    ExecutableGraph graph;
    const char* error;
    const char* where;
    const char* why;
  } cases[] = {
      {graph_with({{"w", "u8", {}, {{1, 0x40000, 0, 64}}}}, {}),
       "host exchange address or length is not encodable",
       "host input \"w\" (binding 2), region slice 0 (tile 1, tile address 0x40000, file offset "
       "0x0 "
       "from binding base 0x1880, 64 bytes)",
       "host-to-tile packet 0 at host offset 0x1880: tile address 0x40000 is below the tile "
       "exchange window 0x50000..0x54000 that host packets "
       "can write"},
      {graph_with({{"w", "u8", {}, {{1, 0x50000, 0, 64}, {70000, 0x50000, 64, 64}}}}, {}),
       "out of range integral type conversion attempted",
       "host input \"w\" (binding 2), region slice 1 (tile 70000, tile address 0x50000, file "
       "offset 0x40 from binding base 0x1880, 64 bytes)",
       "tile 70000 does not fit in 16 bits"},
      {graph_with({}, {{"v", "u8", {}, {{5000, 0x50000, 0, 64}}}}),
       "host exchange address or length is not encodable",
       "host output \"v\" (binding 1), region slice 0 (tile 5000, tile address 0x50000, file "
       "offset 0x0 from binding base 0x840, 64 bytes)",
       "tile-to-host packet 0 at host offset 0x840: tile 5000 is above the highest physical tile "
       "4095"},
      {graph_with({}, {{"v", "u8", {}, {{1, 0x50000, 0, 0}}}}),
       "host exchange address or length is not encodable",
       "host output \"v\" (binding 1), region slice 0 (tile 1, tile address 0x50000, file offset "
       "0x0 from binding base 0x840, 0 bytes)",
       "the transfer has 0 bytes; it needs at least 4"},
      {graph_with({{"w", "u8", {}, {{1, 0x50000, 0xffff'ffff'ffff'fff8, 16}}}}, {}),
       "binding size overflow",
       "host input \"w\" (binding 2), region slice 0 (tile 1, tile address 0x50000, file offset "
       "0xfffffffffffffff8 from binding base 0x1880, 16 bytes)",
       "file offset 0xfffffffffffffff8 + size 16 would end at 0x10000000000000008, past 64 bits"},
      {graph_with({{"w", "u8", {}, {{1, 0x50000, 0, 0xffff'f000}}}}, {}),
       "out of range integral type conversion attempted",
       "host input \"w\" (binding 2), region slice 0 (tile 1, tile address 0x50000, file offset "
       "0x0 from binding base 0x1880, 4294963200 bytes)",
       "4294963200 bytes placed at host offset 0x1880 would end at 0x100000880, past the 32-bit "
       "window"},
      {graph_with({}, {{"v", "u8", {}, {{1, 0xf'ffc0, 0, 128}}}}),
       "host output region slice lies beyond the tile memory a send reaches",
       "host output \"v\" (binding 1), region slice 0 (tile 1, tile address 0xfffc0, file offset "
       "0x0 from binding base 0x840, 128 bytes)",
       "128 bytes from tile address 0xfffc0 end at 0x100040, past tile address 0x100000 that a "
       "send "
       "reaches"},
  };
  for (const Case& c : cases) {
    const auto layout = norra_runtime::build_host_layout(c.graph);
    ASSERT_FALSE(layout.has_value()) << c.where;
    EXPECT_EQ(layout.error().message(), c.error) << c.where;
    const auto walk = walk_layout(c.graph);
    ASSERT_FALSE(walk.has_value()) << c.where;
    EXPECT_EQ(walk.error(), layout.error());
    // An error without a location would give nullopt, which is unequal to any text, so a lost
    // location fails here as well.
    EXPECT_EQ(layout_refusal_where(layout.error(), c.graph), c.where);
    // Found through its argument's namespace, norra_runtime, which is why it needs no using
    // declaration.
    EXPECT_EQ(layout_refusal_why(layout.error()), c.why);
  }
}

// The slices of a case are identical and overlap, so a small binding multiplies into a huge
// listing. A 1 MiB slice at host offset 0x40 takes 4097 packets, and 10000 of them make 40970000,
// over the limit of 33554432. The input case passes 8388608 only if its 500000 slices average more
// than 16 transfers each.
TEST(LayoutWalk, RefusesLayoutsBeyondTheToolsLimitsBeforeBuildingThem) {
  struct Case {
    Binding binding;
    std::size_t copies;
    HostSide side;
    const char* limit;
  } cases[] = {
      // A few kilobytes of JSON that would ask for millions of host slices or transfers.
      {{"wide", "u8", {}, {{1, 0, 0, 1 << 20}}},
       10000,
       HostSide::Output,
       "more than 33554432 tile-to-host packets"},
      {{"deep", "u8", {}, {{1, 0x50000, 0, 1 << 14}}},
       500000,
       HostSide::Input,
       "more than 8388608 host-to-tile transfers"},
  };
  for (const Case& c : cases) {
    Binding binding = c.binding;
    // The value is taken from c.binding and not from the copy, because assign must not be given a
    // reference into the vector it replaces.
    binding.slices.assign(c.copies, c.binding.slices.front());
    ExecutableGraph graph{};
    (c.side == HostSide::Input ? graph.host_inputs : graph.host_outputs).push_back(binding);
    const auto walk = walk_layout(graph);
    // The placement itself has to succeed: the limit belongs to the tool and is applied to the
    // totals afterwards, before any transfer is listed.
    ASSERT_TRUE(walk.has_value()) << walk.error().message();
    // The fallback text makes a case that stays within the limits fail with a readable message.
    EXPECT_EQ(layout_limit_exceeded(walk->placement).value_or("(within limits)"), c.limit);
  }
}

TEST(LayoutJsonOfTheExample, ReadsBackToTheSameLayout) {
  const auto layout = norra_runtime::build_host_layout(example_graph());
  ASSERT_TRUE(layout.has_value());
  std::ostringstream out;
  ASSERT_TRUE(norra_io::write_layout_document(out, *layout, nullptr).has_value());
  const auto read = norra_io::parse_layout_document(out.str(), "out.json");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, *layout);
}

// The golden output of `norra-host layout --json` (what the CLI test compares the tool's output
// with) reads back to the layout of the example.
TEST(LayoutJsonOfTheExample, GoldenToolOutputReadsBack) {
  const std::string path = std::string(NORRA_HOST_TESTDATA) + "/golden/layout_example.json";
  const auto text = norra_io::read_input_file(path);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const auto read = norra_io::parse_layout_document(*text, path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The file is compared with a layout built now, so a change to the example or to the placement
  // rules fails here until the golden file matches again.
  EXPECT_EQ(*read, norra_runtime::build_host_layout(example_graph()).value());
}

[[nodiscard]] std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would count
  // separately; the patterns used below cannot overlap themselves.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PageMap, DrawsOneRowPerPageAndABarPerSlice) {
  const ExecutableGraph graph = example_graph();
  const auto layout = norra_runtime::build_host_layout(graph);
  ASSERT_TRUE(layout.has_value());
  const std::string svg =
      render_page_map(*layout, walk_layout(graph).value(), graph, "example <x&y>");
  // One row for the command page and two for data: the inputs end at 0x1880, inside the second
  // page of 4096 bytes.
  EXPECT_EQ(count(svg, "class=\"page-row\""), 3u);
  EXPECT_EQ(count(svg, "class=\"command-page\""), 1u);
  EXPECT_EQ(count(svg, "note:"), 0u);
  // The title holds characters that are markup in SVG, so they must arrive escaped.
  EXPECT_NE(svg.find("example &lt;x&amp;y&gt;"), std::string::npos);
  // Hovering a bar names its binding, region slice, host offsets and bytes.
  // Every rectangle but the 3 rows, the command word and the 3 legend swatches is a bar.
  EXPECT_EQ(count(svg, "<title>"), count(svg, "<rect x=\"") - 7);
  // The ends shown are inclusive. x is cut at the page boundary 0x1000 into 4032 and 1968 bytes,
  // together its 6000, while the two slices of y share one bar and one tooltip.
  for (const std::string_view title :
       {"<title>x (input), region slice 0: 0x40 to 0xfff, 4032 bytes</title>",
        "<title>x (input), region slice 0: 0x1000 to 0x17af, 1968 bytes</title>",
        "<title>y (input), region slices 0-1: 0x17c0 to 0x187f, 192 bytes in 2 host "
        "slices</title>",
        "<title>z (output), region slice 0: 0x40 to 0x83f, 2048 bytes</title>"}) {
    EXPECT_EQ(count(svg, title), 1u) << title;
  }
}

TEST(PageMap, AggregatesThousandsOfSlicesAndSaysSo) {
  // 20000 bindings of two 4-byte slices each, 64 bytes apart: 313 data pages, and slices
  // closer together than one pixel.
  ExecutableGraph graph{};
  // Each binding ends 12 bytes after its base and the next starts at the following multiple of 64.
  // The 20000 bindings thus reach from 0x40 to about 1280064, which needs 313 pages of 4096 bytes;
  // the command page makes 314.
  for (std::uint32_t i = 0; i < 20000; ++i) {
    // Appended rather than "b" + to_string(i): GCC 12 at -O2 reports a false -Wrestrict overlap
    // in operator+(const char*, string&&).
    std::string name = "b";
    name += std::to_string(i);
    graph.host_outputs.push_back({name, "u8", {}, {{1, 0x1000, 0, 4}, {1, 0x1000, 8, 4}}});
  }
  const auto layout = norra_runtime::build_host_layout(graph);
  ASSERT_TRUE(layout.has_value());
  const std::string svg = render_page_map(*layout, walk_layout(graph).value(), graph, "many");
  EXPECT_EQ(count(svg, "class=\"page-row\""), 157u);  // 314 pages, two per row
  EXPECT_NE(svg.find("note: 314 pages: each row shows 2 pages"), std::string::npos);
  // The number of bars is left out of the expected text; the check further down only ties it to
  // the rectangles drawn.
  EXPECT_NE(svg.find("note: 40000 host slices drawn as "), std::string::npos);
  // Notes are whole sentences, never cut.
  EXPECT_NE(svg.find("note: 20000 bindings: the legend lists the first 24; colours repeat, hover "
                     "a bar for its binding</text>"),
            std::string::npos);
  // Every rectangle but the rows, the command word and the legend swatches is a bar.
  EXPECT_EQ(count(svg, "<title>"), count(svg, "<rect x=\"") - 157 - 1 - 24);
  // Catches a return to one bar per slice: 2 MiB leaves about 52 bytes for each of the 40000
  // slices, less than a single tooltip needs.
  EXPECT_LT(svg.size(), std::size_t{2} << 20);
}

TEST(PageMap, DrawsNoBarcodeOfPacketCuts) {
  // One output of 1 MiB at host offset 0x40: 4097 packets (192 bytes, 256 bytes each, 64 bytes),
  // 4096 cuts on 129 rows.
  ExecutableGraph graph{};
  // The first packet of 192 bytes reaches host offset 256, then 4095 packets of 256 bytes and a
  // last one of 64 complete the 1048576 bytes. The range ends at 0x100040 and touches 257 pages;
  // with the command page that is 258, or 129 rows of two.
  graph.host_outputs.push_back({"big", "u8", {}, {{1, 0, 0, 0x100000}}});
  const auto layout = norra_runtime::build_host_layout(graph);
  ASSERT_TRUE(layout.has_value());
  const std::string svg = render_page_map(*layout, walk_layout(graph).value(), graph, "cuts");
  // Above the limit no tick is drawn at all, rather than the first 2000, and the note has to give
  // the full number of cuts.
  EXPECT_EQ(count(svg, "class=\"cut\""), 0u);
  EXPECT_NE(svg.find("note: 4096 packet cuts are not drawn: more than 2000 ticks would hide the "
                     "bars; layout lists every transfer</text>"),
            std::string::npos);
}

}  // namespace
}  // namespace norra_host
