#include "norra/runtime/graph_warnings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "norra/testing/example_graphs.hpp"

namespace norra_runtime {
namespace {

using norra_package::Binding;

// The visitor copies each warning and always returns true, so the result holds the whole walk.
std::vector<GraphWarning> warnings_of(const ExecutableGraph& graph) {
  std::vector<GraphWarning> found;
  for_each_graph_warning(graph, [&found](const GraphWarning& warning) {
    found.push_back(warning);
    return true;
  });
  return found;
}

ExecutableGraph graph_of(std::vector<Binding> inputs, std::vector<Binding> outputs = {}) {
  ExecutableGraph graph{};
  graph.host_inputs = std::move(inputs);
  graph.host_outputs = std::move(outputs);
  return graph;
}

TEST(GraphWarnings, CleanGraphsHaveNone) {
  // Disjoint, gap-free slices whose sizes match their dtype and shape; an input mirrored by an
  // output on the same tile bytes is the normal round trip, not an overlap.
  const Binding x = norra_testing::example_x();
  const Binding y = norra_testing::example_y();
  const Binding mirror{"x_out", "u8", {6000}, {{3, 0x50000, 0, 6000}}};
  const Binding window_end{"w", "u8", {64}, {{2, 0x53fc0, 0, 64}}};  // last byte 0x53fff
  EXPECT_TRUE(warnings_of(graph_of({x, y, window_end}, {mirror})).empty());
}

TEST(GraphWarnings, EachKindNamedAndLocated) {
  struct Case {
    const char* what;
    ExecutableGraph graph;
    GraphWarningKind kind;
    HostSide side;
    std::size_t binding;
    std::optional<std::size_t> slice;
    std::string text;
  };
  const Case cases[] = {
      {"past the window",
       graph_of({{"a", "u8", {128}, {{2, 0x53fc0, 0, 65}, {2, 0x50000, 65, 63}}}}),
       GraphWarningKind::PastExchangeWindow, HostSide::Input, 0, 0,
       "host input \"a\" (binding 0), region slice 0: its last byte at tile address 0x54000 lies "
       "past the tile exchange window end 0x54000 (tile 2)"},
      {"overlap across bindings",
       graph_of(
           {{"a", "u8", {64}, {{4, 0x50000, 0, 64}}}, {"b", "u8", {64}, {{4, 0x50020, 0, 64}}}}),
       GraphWarningKind::OverlappingSlices, HostSide::Input, 1, 0,
       "host input \"b\" (binding 1), region slice 0: tile 4 bytes 0x50020..0x50040 are also those "
       "of host input \"a\" (binding 0), region slice 0"},
      {"overlap inside a binding of the outputs",
       graph_of({}, {{"z", "u8", {128}, {{7, 0x52000, 64, 64}, {7, 0x52000, 0, 64}}}}),
       GraphWarningKind::OverlappingSlices, HostSide::Output, 0, 1,
       "host output \"z\" (binding 0), region slice 1: tile 7 bytes 0x52000..0x52040 are also "
       "those of host output \"z\" (binding 0), region slice 0"},
      {"gaps", graph_of({{"g", "u8", {256}, {{1, 0x50000, 0, 64}, {1, 0x50100, 192, 64}}}}),
       GraphWarningKind::BindingGaps, HostSide::Input, 0, std::nullopt,
       "host input \"g\" (binding 0): 128 bytes of its file lie in no region slice (the first "
       "from file offset 0x40 to 0xc0)"},
      {"size", graph_of({}, {{"s", "f32", {2, 3}, {{1, 0x50000, 0, 32}}}}),
       GraphWarningKind::SizeMismatch, HostSide::Output, 0, std::nullopt,
       "host output \"s\" (binding 0): dtype f32 and shape [2, 3] give 24 bytes, but its region "
       "slices end at 32"},
      {"size overflow",
       graph_of({{"o", "f64", {0x80000000U, 0x80000000U, 4}, {{1, 0x50000, 0, 8}}}}),
       GraphWarningKind::SizeMismatch, HostSide::Input, 0, std::nullopt,
       "host input \"o\" (binding 0): dtype f64 and shape [2147483648, 2147483648, 4] give more "
       "than 2^64 bytes, but its region slices end at 8"},
      // An unknown dtype takes the place of the size check: shape and slices disagree here too.
      {"unknown dtype", graph_of({{"q", "float32", {7}, {{1, 0x50000, 0, 64}}}}),
       GraphWarningKind::UnknownDtype, HostSide::Input, 0, std::nullopt,
       "host input \"q\" (binding 0): dtype \"float32\" is not an element type this system "
       "knows (bool, u8, i8, u16, i16, f16, bf16, u32, i32, f32, u64, i64, f64)"},
      {"empty dtype", graph_of({}, {{"e", "", {}, {}}}), GraphWarningKind::UnknownDtype,
       HostSide::Output, 0, std::nullopt,
       "host output \"e\" (binding 0): dtype \"\" is not an element type this system knows "
       "(bool, u8, i8, u16, i16, f16, bf16, u32, i32, f32, u64, i64, f64)"},
      {"dtype echoed escaped", graph_of({}, {{"t", "f\n32", {}, {}}}),
       GraphWarningKind::UnknownDtype, HostSide::Output, 0, std::nullopt,
       "host output \"t\" (binding 0): dtype \"f\\x0a32\" is not an element type this system "
       "knows (bool, u8, i8, u16, i16, f16, bf16, u32, i32, f32, u64, i64, f64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = warnings_of(c.graph);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].kind, c.kind);
    EXPECT_EQ(found[0].side, c.side);
    EXPECT_EQ(found[0].binding, c.binding);
    EXPECT_EQ(found[0].region_slice, c.slice);
    EXPECT_EQ(found[0].text, c.text);
  }
}

// A slice whose tile range would end past 2^64 is refused by the layout; the warnings clamp its
// end instead of letting it wrap to a small address, so it is still past the window and still
// meets the slice after it.
TEST(GraphWarnings, TileEndsPast64BitsDoNotWrap) {
  const std::uint64_t huge = ~std::uint64_t{0} - 0x40000;  // 0x50000 + huge wraps to 0xffff
  const Binding wide{"w", "u8", {}, {{1, 0x50000, 0, huge}, {1, 0x50100, huge, 16}}};
  std::vector<GraphWarningKind> kinds;
  for (const GraphWarning& warning : warnings_of(graph_of({wide}))) kinds.push_back(warning.kind);
  EXPECT_THAT(kinds, ::testing::Contains(GraphWarningKind::PastExchangeWindow));
  EXPECT_THAT(kinds, ::testing::Contains(GraphWarningKind::OverlappingSlices));
}

TEST(GraphWarnings, OverlapFoundBehindALongerRange) {
  // c overlaps a, which reaches past b: the sweep must compare with the furthest reach, not the
  // last range seen.
  const Binding a{"a", "u8", {256}, {{1, 0x50000, 0, 256}}};
  // Ends at 0x50020, before c starts at 0x50080, so comparing c with b alone would miss that c
  // lies inside a.
  const Binding b{"b", "u8", {16}, {{1, 0x50010, 0, 16}}};
  const Binding c{"c", "u8", {16}, {{1, 0x50080, 0, 16}}};
  const auto found = warnings_of(graph_of({a, b, c}));
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].binding_name, "b");
  EXPECT_EQ(found[1].binding_name, "c");
}

// A long name is echoed cut in every warning's text (the name itself stays whole), so the
// warnings of a binding with many region slices stay small.
TEST(GraphWarnings, LongNamesAreEchoedCut) {
  const std::string name(100'000, 'n');
  Binding binding{name, "u8", {1}, {}};
  for (std::uint64_t i = 0; i < 100; ++i) binding.slices.push_back({1, 0x50000, 64 * i, 64});
  const auto found = warnings_of(graph_of({binding}));
  ASSERT_EQ(found.size(), 100U);  // 99 overlaps and the size mismatch
  const std::string echoed = "\"" + std::string(40, 'n') + "\"... (100000 characters)";
  EXPECT_EQ(found[0].text, "host input " + echoed + " (binding 0), region slice 1: tile 1 bytes " +
                               "0x50000..0x50040 are also those of host input " + echoed +
                               " (binding 0), region slice 0");
  for (const GraphWarning& warning : found) {
    EXPECT_EQ(warning.binding_name, name);
    EXPECT_LT(warning.text.size(), 300U);
  }
}

TEST(GraphWarnings, OverlapsInTheOrderOfTheLaterSliceWhateverTheTileOrder) {
  // Tiles out of order, ranges out of address order within a tile, tiles wider than 16 bits
  // (which the layout refuses, but which still get their warnings), and one slice that is the
  // later of two pairs: each pair is reported at its later slice, pairs in the side's order of
  // that slice and then of the earlier one.
  const Binding p{
      "p", "u8", {64}, {{70000, 0x50000, 0, 64}, {9, 0x50100, 0, 64}, {3, 0x50040, 0, 64}}};
  const Binding q{"q",
                  "u8",
                  {512},
                  {{9, 0x50000, 0, 512},
                   {70000, 0x50020, 0, 64},
                   {65536, 0x50000, 0, 64},
                   {3, 0x50000, 0, 128}}};
  const Binding r{"r", "u8", {256}, {{3, 0x50000, 0, 256}}};
  std::vector<std::string> texts;
  for (const GraphWarning& warning : warnings_of(graph_of({p, q, r}))) {
    texts.push_back(warning.text);
  }
  const std::vector<std::string> expected = {
      "host input \"q\" (binding 1), region slice 0: tile 9 bytes 0x50100..0x50140 are also those "
      "of host input \"p\" (binding 0), region slice 1",
      "host input \"q\" (binding 1), region slice 1: tile 70000 bytes 0x50020..0x50040 are also "
      "those of host input \"p\" (binding 0), region slice 0",
      "host input \"r\" (binding 2), region slice 0: tile 3 bytes 0x50040..0x50080 are also those "
      "of host input \"p\" (binding 0), region slice 2",
      "host input \"r\" (binding 2), region slice 0: tile 3 bytes 0x50000..0x50080 are also those "
      "of host input \"q\" (binding 1), region slice 3",
  };
  EXPECT_EQ(texts, expected);
}

// Empty region slices hold no bytes, so they overlap nothing, yet they keep their places: an
// overlap names its slices by their indexes among all of their binding's slices, past bindings
// without any.
TEST(GraphWarnings, OverlapsNameSlicesPastEmptySlicesAndBindings) {
  const Binding a{"a", "u8", {}, {}};
  const Binding b{"b", "u8", {64}, {{1, 0x50000, 0, 0}, {1, 0x50000, 0, 64}}};
  const Binding d{"d", "u8", {16}, {{1, 0x50010, 0, 0}, {1, 0x50000, 0, 0}, {1, 0x50020, 0, 16}}};
  std::vector<std::string> texts;
  for (const GraphWarning& warning : warnings_of(graph_of({a, b, a, d}))) {
    if (warning.kind == GraphWarningKind::OverlappingSlices) texts.push_back(warning.text);
  }
  const std::vector<std::string> expected = {
      "host input \"d\" (binding 3), region slice 2: tile 1 bytes 0x50020..0x50030 are also those "
      "of host input \"b\" (binding 1), region slice 1",
  };
  EXPECT_EQ(texts, expected);
}

TEST(GraphWarnings, VisitorStopsTheWalk) {
  std::vector<Binding> inputs;
  inputs.reserve(100);
  // The 100 identical slices give 99 overlaps, and each binding also has a size mismatch (1 byte
  // against 64), so far more than three warnings are waiting.
  for (int i = 0; i < 100; ++i) inputs.push_back({"b", "u8", {1}, {{1, 0x50000, 0, 64}}});
  int seen = 0;
  for_each_graph_warning(graph_of(inputs), [&seen](const GraphWarning&) { return ++seen < 3; });
  // The third call returns false; a count of exactly 3 shows that neither the overlap check nor
  // the later size check calls the visitor again.
  EXPECT_EQ(seen, 3);
}

TEST(GraphWarnings, DtypeBytes) {
  EXPECT_EQ(dtype_bytes("u8"), 1U);
  EXPECT_EQ(dtype_bytes("bf16"), 2U);
  EXPECT_EQ(dtype_bytes("f32"), 4U);
  EXPECT_EQ(dtype_bytes("i64"), 8U);
  EXPECT_EQ(dtype_bytes("F32"), std::nullopt);
  EXPECT_EQ(graph_warning_name(GraphWarningKind::BindingGaps), "binding-gaps");
  EXPECT_EQ(graph_warning_name(GraphWarningKind::UnknownDtype), "unknown-dtype");
  // Every dtype listed is one dtype_bytes knows, and the list is the whole vocabulary.
  std::size_t listed = 0;
  for (const auto part : std::views::split(known_dtypes(), std::string_view(", "))) {
    EXPECT_TRUE(dtype_bytes(std::string_view(part.begin(), part.end()))) << std::string_view(part);
    ++listed;
  }
  EXPECT_EQ(listed, 13U);
}

}  // namespace
}  // namespace norra_runtime
