/*
 * Checks verify_layout against small hand-made graphs, corrupted layouts and seeded random graphs.
 * The common path builds a graph, lets the runtime make its layout through layout_of, often
 * changes one part of it, and compares the report's counters, warnings or findings with exact
 * values and texts. Findings are looked up singly through has_finding or compared as a whole
 * ordered list, so a change to their wording or order, or to the example graphs' addresses, breaks
 * expectations here. Graph refusals are tried with an empty layout, because the graph is judged
 * first.
 */
#include "norra/model/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "norra/runtime/host_layout.hpp"
#include "norra/testing/example_graphs.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_model {
namespace {

using norra_package::Binding;
using norra_package::RegionSlice;
using norra_runtime::ExecutableGraph;
using norra_runtime::HostDirection;
using norra_runtime::HostLayout;
using norra_runtime::HostSide;
// The self-check's large binding as host input and output; the example's x, y (inputs) and z
// (output), where x spans two pages over the default packet address and y has two region slices
// on two tiles.
using norra_testing::example_graph;
using norra_testing::selfcheck_graph;

// A slice is written as tile, tile address, offset from the binding's start, and bytes: {2,
// 0x400c0, 256, 256} puts the binding's bytes 256..512 on tile 2 from 0x400c0. The element type is
// fixed to u8, so offsets and sizes below are plain byte counts.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "u8", {}, std::move(slices)};
}

// Gives either a schedule with no phase at all or one with a single default exchange phase.
norra_compiler::Schedule schedule(bool with_phase) {
  norra_compiler::Schedule result{};
  if (with_phase) result.phases.push_back(norra_compiler::Phase{norra_compiler::Phase::Exchange{}});
  return result;
}

// Preloaded buffers are not taken as an argument; a test that needs them sets initial_buffers on
// the result before it builds the layout.
ExecutableGraph graph_of(std::vector<Binding> inputs, std::vector<Binding> outputs,
                         bool with_phase) {
  return ExecutableGraph{schedule(with_phase), {}, {}, std::move(inputs), std::move(outputs)};
}

// A refused graph fails the test without stopping it: EXPECT goes on, and the caller gets an empty
// layout in place of the missing value. The error is read only when the check fails, which is the
// only time there is one.
HostLayout layout_of(const ExecutableGraph& graph) {
  auto layout = norra_runtime::build_host_layout(graph);
  EXPECT_TRUE(layout.has_value()) << layout.error().message();
  return layout.value_or(HostLayout{});
}

// Writes no leading zero, because the result is compared with the text of a finding: 9 gives "0x9"
// and 253 gives "0xfd".
std::string hex_byte(std::uint8_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "0x";
  if (value >= 16) text += digits[value / 16];
  text += digits[value % 16];
  return text;
}

// The findings, one per line, for failure messages.
std::string findings_text(const VerifyReport& report) {
  std::string text;
  for (const VerifyFinding& f : report.findings) text += f.where + ": " + f.what + "\n";
  return text;
}

// Both texts of the finding must match exactly, but its position and any other findings do not
// matter. Tests that hold the whole list compare report.findings instead.
bool has_finding(const VerifyReport& report, const VerifyFinding& wanted) {
  return std::ranges::find(report.findings, wanted) != report.findings.end();
}

TEST(VerifyLayout, LargeBindingLandsInBothDirections) {
  const ExecutableGraph graph = selfcheck_graph();
  const VerifyReport report = verify_layout(graph, layout_of(graph));
  EXPECT_TRUE(verify_passed(report)) << findings_text(report);
  EXPECT_EQ(report.bindings, 2U);
  EXPECT_EQ(report.region_slices, 2U);
  // Six input and two output transfers. The input starts at host offset 0x40, so its 4096 bytes
  // are cut at the page end into 1024 + 1024 + 1024 + 960 and then 64 on the next page; the
  // command read makes it six.
  EXPECT_EQ(report.transfers, 8U);
  // Input once; output twice (complete programs, then split programs).
  EXPECT_EQ(report.bytes_checked, 3U * 4096);
  // Inputs: a command read and five packets. Outputs, each time: a command read, 17 packets
  // and the close header.
  EXPECT_EQ(report.packets_executed, 6U + 2 * (1 + 17 + 1));
  // The six inputs run once. The two output transfers take two complete programs, then three in
  // the split pass, where the data transfer needs a coordinator and a source while the command
  // read still has one program.
  EXPECT_EQ(report.programs_run, 6U + 2 + 3);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_TRUE(report.notes.empty());
  EXPECT_EQ(report.placement.command_address, norra_runtime::DEFAULT_COMMAND_ADDRESS);
  EXPECT_EQ(norra_runtime::packet_address_of(report.placement, 0),
            norra_runtime::DEFAULT_PACKET_ADDRESS);
}

TEST(VerifyLayout, ThreeBindingsLandWithTheRuntimesPlacement) {
  const ExecutableGraph graph = example_graph();
  const VerifyReport report = verify_layout(graph, layout_of(graph));
  EXPECT_TRUE(verify_passed(report)) << findings_text(report);
  // x holds 6000 bytes and y 192, in two slices of 96. The 2048 bytes of z count twice, because
  // outputs run once with complete programs and once with split ones.
  EXPECT_EQ(report.bytes_checked, 6000U + 192 + 2 * 2048);
  // x covers the default packet address on tile 3.
  EXPECT_EQ(norra_runtime::packet_address_of(report.placement, 3), 0U);
  // The move on tile 3 must not spread: these tiles keep the default, so a placement that shifted
  // all tiles together would fail here.
  for (const std::uint16_t tile : std::vector<std::uint16_t>{0, 5, 6, 7}) {
    EXPECT_EQ(norra_runtime::packet_address_of(report.placement, tile),
              norra_runtime::DEFAULT_PACKET_ADDRESS);
  }
}

TEST(VerifyLayout, CommandWordLandsBesideInputBytesOnTileZero) {
  // Input bytes at 0x50000 on tile 0, where command reads receive the command word by default.
  const ExecutableGraph graph = graph_of({binding("a", {{0, 0x50000, 0, 256}})}, {}, true);
  const VerifyReport report = verify_layout(graph, layout_of(graph));
  EXPECT_TRUE(verify_passed(report)) << findings_text(report);
  // The input fills 0x50000..0x50100, so the command word takes the first place behind it, 0x50000
  // + 256.
  EXPECT_EQ(report.placement.command_address, 0x50100U);
}

TEST(VerifyLayout, ProgramWordsStayOffPreloadedWords) {
  // Eight preloaded words at the default command address on tile 0 and eight at the default
  // packet address on tile 3, which runs the only data programs.
  ExecutableGraph graph =
      graph_of({binding("x", {{3, 0x51000, 0, 64}})}, {binding("z", {{3, 0x51000, 0, 64}})}, true);
  graph.initial_buffers = {
      {0, norra_runtime::DEFAULT_COMMAND_ADDRESS, {1, 2, 3, 4, 5, 6, 7, 8}},
      {3, norra_runtime::DEFAULT_PACKET_ADDRESS, {9, 10, 11, 12, 13, 14, 15, 16}}};
  const VerifyReport report = verify_layout(graph, layout_of(graph));
  EXPECT_TRUE(verify_passed(report)) << findings_text(report);
  // Eight words of four bytes fill 32 bytes, so the command word lands straight after them. The
  // packet words on tile 3 do not step over their obstacle in the same way; they go to address 0,
  // as they do for x in the example graph.
  EXPECT_EQ(report.placement.command_address, norra_runtime::DEFAULT_COMMAND_ADDRESS + 32);
  EXPECT_EQ(norra_runtime::packet_address_of(report.placement, 3), 0U);
}

TEST(VerifyLayout, GraphWithoutHostBindingsHasNothingToCheck) {
  const ExecutableGraph graph = graph_of({}, {}, true);
  const VerifyReport report = verify_layout(graph, layout_of(graph));
  EXPECT_TRUE(verify_passed(report));
  EXPECT_EQ(report.bytes_checked, 0U);
  EXPECT_EQ(report.programs_run, 0U);
  // Starts from the empty layout and sets the startup mark to 23, the value demanded of the
  // layouts that do carry bindings. Without bindings the whole exchange must be empty, so even
  // that value is a finding, and the only one.
  HostLayout stray = layout_of(graph);
  stray.protocol.startup_mark = 23;
  EXPECT_EQ(verify_layout(graph, stray).findings,
            (std::vector<VerifyFinding>{{"layout",
                                         "a graph without host bindings has no host transfers "
                                         "and the empty host exchange"}}));
}

TEST(VerifyLayout, OverlappingOutputRegionSlicesWarnAndCheckTheLastWriter) {
  // Two output region slices share 64 bytes of tile 2's memory; the second one wins there, so
  // the first slice's last 64 file bytes arrive as the second slice's first 64.
  const ExecutableGraph graph =
      graph_of({}, {binding("w", {{2, 0x40000, 0, 256}, {2, 0x400c0, 256, 256}})}, false);
  const VerifyReport report = verify_layout(graph, layout_of(graph));
  EXPECT_TRUE(verify_passed(report)) << findings_text(report);
  // Slice 0 ends at 0x40000 + 256 = 0x40100 and slice 1 begins at 0x400c0, which leaves 0x40 = 64
  // shared bytes; the end of the printed range is exclusive. An overlap is a warning and not a
  // finding, so the report still passes.
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"output region slice 0 of \"w\" and region slice 1 of \"w\" "
                                     "overlap on tile 2 at 0x400c0..0x40100; checked against the "
                                     "last writer"});
  // All 512 file bytes count in both output passes, the shared ones too, since those are checked
  // against the last writer and not left out.
  EXPECT_EQ(report.bytes_checked, 2U * 512);
}

TEST(VerifyLayout, OverlappingInputRegionSlicesWarnAndCheckTheLastWriter) {
  // The slices cover 0x50000..0x50080 and 0x50040..0x500c0, so they share 64 bytes. On the input
  // side the sharing is in the tile memory written to, where a later arrival replaces an earlier
  // one.
  const ExecutableGraph graph =
      graph_of({binding("v", {{1, 0x50000, 0, 128}, {1, 0x50040, 128, 128}})}, {}, false);
  const VerifyReport report = verify_layout(graph, layout_of(graph));
  EXPECT_TRUE(verify_passed(report)) << findings_text(report);
  EXPECT_EQ(report.warnings.size(), 1U);
}

TEST(VerifyLayout, ProgressReportsEveryStage) {
  const ExecutableGraph graph = selfcheck_graph();
  std::vector<std::string> seen;
  VerifyOptions options;
  // Progress is reported at 0, after every second transfer and at the end. Six is both a multiple
  // of two and the end, yet is reported once, and the split stage counts its two transfers, not
  // the three programs they need.
  options.progress_every = 2;
  options.progress = [&](const VerifyProgress& p) {
    seen.push_back(std::string(p.stage) + " " + std::to_string(p.done) + "/" +
                   std::to_string(p.total));
  };
  EXPECT_TRUE(verify_passed(verify_layout(graph, layout_of(graph), options)));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "inputs 0/6", "inputs 2/6", "inputs 4/6", "inputs 6/6",
                      "outputs (complete programs) 0/2", "outputs (complete programs) 2/2",
                      "outputs (split programs) 0/2", "outputs (split programs) 2/2"}));
}

// A layout with one transfer's host offset moved by 4 no longer moves every byte; whatever
// breaks (a byte that lands elsewhere, a program that no longer assembles, a read of host bytes
// that were never written), verify_layout does not pass it.
TEST(VerifyLayout, CatchesATransferMovedByFourBytes) {
  for (const ExecutableGraph& graph : {selfcheck_graph(), example_graph()}) {
    const HostLayout good = layout_of(graph);
    // Walks every transfer of both sides, command reads included. Each shift is made on a fresh
    // copy of the good layout, so corruptions do not add up or cancel out.
    for (const bool output_side : {false, true}) {
      const auto& list = output_side ? good.outputs : good.inputs;
      for (std::size_t i = 0; i < list.size(); ++i) {
        for (const bool down : {false, true}) {
          HostLayout bad = good;
          auto& transfer = (output_side ? bad.outputs : bad.inputs)[i];
          // Moving down from an offset below 4 would wrap round to near 2^32, which is a different
          // corruption from the small shift meant here.
          if (down && transfer.host_offset < 4) continue;
          transfer.host_offset = down ? transfer.host_offset - 4 : transfer.host_offset + 4;
          SCOPED_TRACE((output_side ? "output " : "input ") + std::to_string(i));
          const VerifyReport report = verify_layout(graph, bad);
          EXPECT_FALSE(verify_passed(report));
        }
      }
    }
  }
}

TEST(VerifyLayout, ReportsAMisplacedByteWithItsBindingAndPlace) {
  const ExecutableGraph graph = graph_of({}, {binding("z", {{7, 0x52000, 0, 2048}})}, false);
  HostLayout layout = layout_of(graph);
  // Move the output host slice, not the transfer: the bytes land where the transfer says, and the
  // host slice now names a place 64 bytes further on.
  layout.protocol.calls[0].outputs[0].page_offset += 64;
  // The transfer writes host offsets 0x40..0x840, while the slice, moved from 0x40, now covers
  // 0x80..0x880. The first 64 bytes therefore fall outside it, and file byte 0 is looked up at
  // 0x80, where byte 64 of the source has landed.
  const VerifyReport report = verify_layout(graph, layout);
  const std::string where =
      "outputs (complete programs): transfer 1 (to host from tile 7 at "
      "0x52000, host offset 0x40, 2048 bytes)";
  EXPECT_TRUE(has_finding(
      report, {where, "writes 64 bytes at host offset 0x40, outside every output host slice"}))
      << findings_text(report);
  // file_byte gives the value that belongs to a file offset on a side, so the found value shows a
  // shift by exactly 64 bytes and not just some wrong byte.
  EXPECT_TRUE(has_finding(report, {"output binding \"z\" (binding 0) region slice 0, file offset "
                                   "0, at host offset 0x80 (outputs (complete programs))",
                                   "expected " + hex_byte(file_byte(HostSide::Output, 0)) +
                                       ", found " + hex_byte(file_byte(HostSide::Output, 64))}))
      << findings_text(report);
}

TEST(VerifyLayout, ReportsAnInputByteThatNeverArrived) {
  const ExecutableGraph graph = graph_of({binding("a", {{4, 0x50000, 0, 128}})}, {}, false);
  HostLayout layout = layout_of(graph);
  // The leading command read and one transfer for the 128 bytes. The pop_back below depends on
  // this count and order to remove the data and not a command read.
  ASSERT_EQ(layout.inputs.size(), 2U);
  layout.inputs.pop_back();  // drop the only ToTile transfer
  // The phase count includes one for each input packet, so it goes down with the dropped transfer.
  // This keeps a phase mismatch out of the two findings expected below.
  layout.protocol.calls[0].phases -= 1;
  const VerifyReport report = verify_layout(graph, layout);
  // The transfer list says the slice is never carried; running the programs shows the byte missing.
  ASSERT_EQ(report.findings.size(), 2U) << findings_text(report);
  EXPECT_EQ(report.findings[0],
            (VerifyFinding{"input transfers",
                           "end before input binding \"a\" region slice 0 is carried"}));
  // All 128 bytes are missing, but the slice is reported once, at its first byte.
  EXPECT_EQ(report.findings[1].where,
            "input binding \"a\" (binding 0) region slice 0, file offset 0, at tile 4 at 0x50000 "
            "(inputs)");
  EXPECT_TRUE(report.findings[1].what.ends_with(", found nothing")) << findings_text(report);
}

TEST(VerifyLayout, ReportsLayoutsItCannotRun) {
  const ExecutableGraph graph = selfcheck_graph();
  const HostLayout good = layout_of(graph);
  struct Case {
    const char* name;
    HostLayout layout;
    std::uint64_t page_budget;
    VerifyFinding finding;
  };
  // Each broken layout is a copy of the good one with a single part changed, so a finding can be
  // traced to that part.
  HostLayout no_call = good;
  no_call.protocol.calls.clear();
  HostLayout far_command = good;
  // 0x100000 pages of 4096 bytes are exactly 2^32 bytes, which makes this the first page number
  // outside the window.
  far_command.protocol.command_page = 0x100000;
  HostLayout wrong_role = good;
  // A transfer turned round would read tile memory that nothing has been loaded into yet. The
  // layout stands in the table twice because two separate checks have to notice it: the comparison
  // of the transfer list and the run of the program.
  wrong_role.inputs[1].direction = HostDirection::ToHost;
  const std::uint64_t whole_budget = VerifyOptions{}.page_budget;
  const Case cases[] = {
      {"no call", no_call, whole_budget, {"protocol calls", "0 host calls, expected exactly one"}},
      {"command page beyond the window",
       far_command,
       whole_budget,
       {"protocol command page", "page 1048576 lies beyond the 32-bit host window"}},
      {"a transfer that moves the wrong way",
       wrong_role,
       whole_budget,
       {"inputs: transfer 1 (to host from tile 0 at 0x53000, host offset 0x40, 1024 bytes)",
        "model: instruction 13 (0x7fea6003): send reads tile 0 memory at 0x53000, which holds no "
        "loaded byte"}},
      {"the same, found without running",
       wrong_role,
       whole_budget,
       {"input transfer 1 (to host from tile 0 at 0x53000, host offset 0x40, 1024 bytes)",
        "moves bytes the wrong way for the inputs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are made here, not stored in the table: copying a std::function member through
    // an aggregate array makes GCC 12 at -O2 warn that its manager may be uninitialized.
    VerifyOptions options;
    options.page_budget = c.page_budget;
    const VerifyReport report = verify_layout(graph, c.layout, options);
    // Other findings may stand beside the expected one, so only its presence is asked for.
    EXPECT_TRUE(has_finding(report, c.finding)) << findings_text(report);
  }
}

// A model too small for the layout proves nothing about it: no finding, but an unfinished report
// that is not a pass; a finding made before the model ran out stands beside it.
TEST(VerifyLayout, SaysWhenTheModelIsTooSmallToFinish) {
  const ExecutableGraph graph = selfcheck_graph();
  const HostLayout good = layout_of(graph);
  HostLayout bad_mark = good;
  bad_mark.protocol.startup_mark = 7;
  VerifyOptions options;
  options.page_budget = 1;
  const VerifyReport report = verify_layout(graph, good, options);
  EXPECT_TRUE(report.findings.empty()) << findings_text(report);
  // An empty finding list is not a pass: verify_passed also turns down a report that is
  // unfinished, so a caller must not judge by the findings alone.
  EXPECT_FALSE(verify_passed(report));
  EXPECT_EQ(report.unfinished,
            "the byte model is too small for this layout (inputs: model memory budget of 1 pages "
            "of 4 KiB is used up), so not every byte was checked; the layout may be right");
  // The startup mark is judged without the byte model, so its finding is there although the model
  // runs out of pages. The unfinished text is the same with or without it.
  const VerifyReport both = verify_layout(graph, bad_mark, options);
  EXPECT_TRUE(has_finding(both, {"protocol startup mark", "7, expected 23"}))
      << findings_text(both);
  EXPECT_EQ(both.unfinished, report.unfinished);
  // With the default budget the same layout holds.
  EXPECT_TRUE(verify_passed(verify_layout(graph, good)));
}

TEST(VerifyLayout, RefusesGraphsNoLayoutCouldCarry) {
  // A slice of 32 bytes from 0xfffffff0 ends at 0x100000010, 16 bytes past 2^32; one row does this
  // with the file offset and one with the tile address. In the last row each slice fits, but the
  // two bindings follow each other in the output file and together pass the window.
  struct Case {
    ExecutableGraph graph;
    VerifyFinding finding;
  } cases[] = {
      {graph_of({binding("t", {{70000, 0x50000, 0, 4}})}, {}, false),
       {"input binding \"t\" region slice 0", "names tile 70000, which no transfer can reach"}},
      {graph_of({}, {binding("u", {{0, 0, 0xffff'fff0, 32}})}, false),
       {"output binding \"u\" region slice 0", "ends beyond the 32-bit host window"}},
      {graph_of({}, {binding("u", {{0, 0xffff'fff0, 0, 32}})}, false),
       {"output binding \"u\" region slice 0", "runs past the 32-bit tile address space"}},
      {graph_of({}, {binding("u", {{0, 0, 0, 0xffff'fff0}}), binding("v", {{0, 0, 0, 32}})}, false),
       {"output bindings", "the output file is larger than the host window"}},
  };
  for (const Case& c : cases) {
    // An empty layout would draw findings of its own, so a list of exactly one shows that a
    // refused graph ends the check before the layout is looked at.
    const VerifyReport report = verify_layout(c.graph, HostLayout{});
    EXPECT_EQ(report.findings, std::vector<VerifyFinding>{c.finding});
  }
}

// Layouts the builder accepts that no program can carry out; verify_layout says why.
TEST(VerifyLayout, ReportsLayoutsThatBuildButCannotRun) {
  // The first output fills 0x50000..0x54000, the whole exchange window of tile 0, and the second
  // covers tile addresses 0..0x100000, all that a send can reach. Command and packet words may not
  // lie on binding bytes, so no place is left for them.
  struct Case {
    const char* name;
    ExecutableGraph graph;
    VerifyFinding finding;
  } cases[] = {
      {"tile 0's exchange window full of output bytes",
       graph_of({}, {binding("full", {{0, 0x50000, 0, 0x4000}})}, false),
       {"program placement",
        "no free 32-byte unit in tile 0's exchange window for the command word"}},
      {"tile memory below the reach of a send full of output bytes",
       graph_of({}, {binding("low", {{2, 0, 0, 0x10'0000}})}, false),
       {"program placement",
        "no free tile memory below 0x100000 on tile 2 for 32792 bytes of packet words"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // layout_of has to succeed for these graphs too; the obstacle shows only when verify_layout
    // looks for room for the program words.
    const VerifyReport report = verify_layout(c.graph, layout_of(c.graph));
    EXPECT_TRUE(has_finding(report, c.finding)) << findings_text(report);
  }
}

// One output binding whose two host slices have the same size, on tile 7 outside the window.
// An output binding cut by the first page's end into host slices of 4032 and 64 bytes.
ExecutableGraph page_crossing_output_graph() {
  // The output starts at host offset 0x40, which leaves 4096 - 64 = 4032 bytes on page 0 and 64
  // for page 1. The transfer is not cut there: a single one of 4096 bytes serves both host slices.
  return graph_of({}, {binding("w", {{7, 0x40000, 0, 4096}})}, false);
}

// Single corruptions of a built layout, each caught with its place: data that goes missing or
// lands where no binding byte belongs, command reads out of place, a protocol that is not whole.
TEST(VerifyLayout, ReportsEverySingleCorruptionWithItsPlace) {
  using Corrupt = void (*)(HostLayout&);
  // graph and corrupt are plain function pointers, so a row can hold a named graph maker and a
  // lambda without captures, and the loop makes a fresh graph and layout for each row.
  struct Case {
    const char* name;
    ExecutableGraph (*graph)();
    Corrupt corrupt;
    std::vector<VerifyFinding> findings;  // the whole report, in order
  };
  // In the intact example layout, inputs 0 and 12 are command reads at host offset 0x2000, the
  // start of command page 2; inputs 1..7 carry x, 8..11 carry y, and output 1 carries z. The
  // indices below rely on this. First row, traced: slice 0 of y has 96 bytes at 0x50100, carried
  // as 64 + 32, so 128 bytes from there run past its end at 0x50160 by 32.
  const Case cases[] = {
      {"a transfer grown from 64 to 128 bytes",
       example_graph,
       [](HostLayout& l) { l.inputs[8].bytes = 128; },
       {{"input transfer 8 (to tile 5 at 0x50100, host offset 0x17c0, 128 bytes)",
         "expected the first bytes of input binding \"y\" region slice 0: to tile 5 at 0x50100, "
         "host offset 0x17c0, 64 bytes"},
        {"inputs: transfer 8 (to tile 5 at 0x50100, host offset 0x17c0, 128 bytes)",
         "writes 32 bytes on tile 5 at 0x50160, outside every input region slice of the tile"}}},
      {"the leading command read removed",
       example_graph,
       [](HostLayout& l) { l.inputs.erase(l.inputs.begin()); },
       {{"input transfer 0 (to tile 3 at 0x50000, host offset 0x40, 1024 bytes)",
         "stands where the command read that leads the inputs belongs"}}},
      {"the trailing command read removed",
       example_graph,
       [](HostLayout& l) { l.inputs.pop_back(); },
       {{"input transfer 11 (to tile 6 at 0x50120, host offset 0x1840, 64 bytes)",
         "stands where the command read that ends the inputs belongs"}}},
      {"the output command read removed",
       example_graph,
       [](HostLayout& l) { l.outputs.erase(l.outputs.begin()); },
       {{"output transfer 0 (to host from tile 7 at 0x52000, host offset 0x40, 2048 bytes)",
         "stands where the command read that leads the outputs belongs"}}},
      {"a command read retargeted in the window",
       example_graph,
       [](HostLayout& l) { l.inputs[0].host_offset = 0x1000; },
       {{"input transfer 0 (command read of tile 0 at 0x50000, host offset 0x1000, 4 bytes)",
         "does not read the command word: expected the command read of tile 0 at 0x50000, host "
         "offset 0x2000, 4 bytes"},
        {"inputs: transfer 0 (command read of tile 0 at 0x50000, host offset 0x1000, 4 bytes)",
         "the tile received 0x9dbbb5c instead of the command word 0xc0de0000"}}},
      {"a command read retargeted on the tile",
       example_graph,
       [](HostLayout& l) { l.outputs[0].tile_address = 0x50020; },
       {{"output transfer 0 (command read of tile 0 at 0x50020, host offset 0x2000, 4 bytes)",
         "does not read the command word: expected the command read of tile 0 at 0x50000, host "
         "offset 0x2000, 4 bytes"}}},
      {"a command read moved off tile 0",
       example_graph,
       [](HostLayout& l) { l.inputs[12].physical_tile = 3; },
       {{"input transfer 12 (command read of tile 3 at 0x50000, host offset 0x2000, 4 bytes)",
         "does not read the command word: expected the command read of tile 0 at 0x50000, host "
         "offset 0x2000, 4 bytes"},
        {"inputs: transfer 12 (command read of tile 3 at 0x50000, host offset 0x2000, 4 bytes)",
         "model: instruction 12 (0x780a0003): receipt send reads tile 3 at 0x50000 but the request "
         "landed on tile 0 at 0x50000"}}},
      {"a command read turned into a data transfer",
       example_graph,
       [](HostLayout& l) { l.inputs[0].direction = HostDirection::ToTile; },
       {{"input transfer 0 (to tile 0 at 0x50000, host offset 0x2000, 4 bytes)",
         "stands where the command read that leads the inputs belongs"},
        {"input transfer 0 (to tile 0 at 0x50000, host offset 0x2000, 4 bytes)",
         "expected the first bytes of input binding \"x\" region slice 0: to tile 3 at 0x50000, "
         "host offset 0x2000, 1024 bytes"},
        {"inputs: transfer 0 (to tile 0 at 0x50000, host offset 0x2000, 4 bytes)",
         "writes 4 bytes on tile 0 at 0x50000, outside every input region slice of the tile"}}},
      {"a data transfer turned into a command read",
       example_graph,
       [](HostLayout& l) { l.inputs[3].direction = HostDirection::CommandRead; },
       {{"input transfer 3 (command read of tile 3 at 0x50800, host offset 0x840, 1024 bytes)",
         "a command read where no command read belongs"},
        {"input transfer 4 (to tile 3 at 0x50c00, host offset 0xc40, 960 bytes)",
         "expected the next bytes of input binding \"x\" region slice 0: to tile 3 at 0x50800, "
         "host offset 0x840, 1024 bytes"},
        {"inputs: transfer 3 (command read of tile 3 at 0x50800, host offset 0x840, 1024 bytes)",
         "model: instruction 12 (0x780a0003): receipt send reads tile 3 at 0x50000 but the request "
         "landed on tile 0 at 0x50000"}}},
      {"pages emptied",
       example_graph,
       [](HostLayout& l) { l.protocol.pages.clear(); },
       {{"protocol pages", "0 pages, expected 3 (data pages and command page 2)"}}},
      {"a page resized",
       example_graph,
       [](HostLayout& l) { l.protocol.pages[1].size = 2048; },
       {{"protocol page 1", "index 1, size 2048; expected index 1, size 4096"}}},
      {"the attach order emptied",
       example_graph,
       [](HostLayout& l) { l.protocol.attach_order.clear(); },
       {{"protocol attach order",
         "0 entries, expected 3: the command page, then every data page"}}},
      {"the attach order reversed",
       example_graph,
       [](HostLayout& l) { std::ranges::reverse(l.protocol.attach_order); },
       {{"protocol attach order entry 0",
         "page 1, expected page 2: the command page, then the data pages in order"}}},
      {"the phase count changed",
       example_graph,
       [](HostLayout& l) { l.protocol.calls[0].phases = 15; },
       {{"host call 0 phases",
         "15, expected 16 (1 for the call + 3 command reads + 11 input packets + 1 output region "
         "slices)"}}},
      {"an input transfer duplicated and the phase count raised to match",
       example_graph,
       [](HostLayout& l) {
         // vector::insert accepts an element of the same vector as its argument, and leaves two
         // equal transfers at 1 and 2. The second writes the same bytes to the same place, so
         // running the programs shows nothing wrong; only the order check of the transfer list
         // notices it.
         l.inputs.insert(l.inputs.begin() + 1, l.inputs[1]);
         // The sum becomes 1 + 3 command reads + 12 input packets + 1 output slice = 17, so the
         // phase check has nothing to add.
         l.protocol.calls[0].phases = 17;
       },
       {{"input transfer 2 (to tile 3 at 0x50000, host offset 0x40, 1024 bytes)",
         "expected the next bytes of input binding \"x\" region slice 0: to tile 3 at 0x50400, "
         "host offset 0x440, 1024 bytes"}}},
      {"two input transfers swapped",
       example_graph,
       [](HostLayout& l) { std::swap(l.inputs[1], l.inputs[2]); },
       {{"input transfer 1 (to tile 3 at 0x50400, host offset 0x440, 1024 bytes)",
         "expected the first bytes of input binding \"x\" region slice 0: to tile 3 at 0x50000, "
         "host offset 0x440, 1024 bytes"}}},
      {"an output transfer duplicated",
       example_graph,
       [](HostLayout& l) { l.outputs.push_back(l.outputs[1]); },
       {{"output transfer 2 (to host from tile 7 at 0x52000, host offset 0x40, 2048 bytes)",
         "carries bytes after every output region slice is carried"}}},
      {"the command changed",
       example_graph,
       [](HostLayout& l) { l.protocol.calls[0].command = 1; },
       {{"host call 0 command", "1, expected 0"}}},
      {"the call renamed",
       example_graph,
       [](HostLayout& l) { l.protocol.calls[0].name = "grph"; },
       {{"host call 0 name", R"("grph", expected "graph")"}}},
      {"the startup mark changed",
       example_graph,
       [](HostLayout& l) { l.protocol.startup_mark = 24; },
       {{"protocol startup mark", "24, expected 23"}}},
      {"a host slice on the command page",
       example_graph,
       [](HostLayout& l) { l.protocol.calls[0].inputs[3].page = 2; },
       {{"input host slice 3 (page 2, page offset 2080, file offset 6096, 96 bytes)",
         "lies on the command page"},
        {"inputs: transfer 10 (to tile 6 at 0x50100, host offset 0x1820, 32 bytes)",
         "model: instruction 6 (0x782a02e3): host-to-tile request for 32 bytes at host offset "
         "0x1820 reads host offset 0x1820, which holds no loaded byte"}}},
      {"a host slice past its page",
       example_graph,
       [](HostLayout& l) { l.protocol.calls[0].inputs[0].page_offset = 128; },
       {{"input host slice 0 (page 0, page offset 128, file offset 0, 4032 bytes)",
         "runs past the end of its page"},
        {"inputs: transfer 1 (to tile 3 at 0x50000, host offset 0x40, 1024 bytes)",
         "model: instruction 6 (0x78200023): host-to-tile request for 1024 bytes at host offset "
         "0x40 reads host offset 0x40, which holds no loaded byte"}}},
      {"an output host slice replaced by a copy of its neighbour",
       page_crossing_output_graph,
       [](HostLayout& l) { l.protocol.calls[0].outputs[1] = l.protocol.calls[0].outputs[0]; },
       {{"output host slices",
         "cover output file offsets 0..4032 2 times; the region slices hold them once"},
        {"outputs (complete programs): transfer 1 (to host from tile 7 at 0x40000, host offset "
         "0x40, 4096 bytes)",
         "writes 64 bytes at host offset 0x1000, outside every output host slice"},
        {"outputs (split programs): transfer 1 (to host from tile 7 at 0x40000, host offset 0x40, "
         "4096 bytes)",
         "writes 64 bytes at host offset 0x1000, outside every output host slice"}}},
      {"an input host slice dropped",
       example_graph,
       [](HostLayout& l) { l.protocol.calls[0].inputs.pop_back(); },
       {{"input host slices",
         "cover input file offsets 6096..6192 not at all; the region slices hold them once"},
        {"inputs: transfer 10 (to tile 6 at 0x50100, host offset 0x1820, 32 bytes)",
         "model: instruction 6 (0x782a02e3): host-to-tile request for 32 bytes at host offset "
         "0x1820 reads host offset 0x1820, which holds no loaded byte"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutableGraph graph = c.graph();
    HostLayout layout = layout_of(graph);
    // Shows that the layout passes before it is changed, so the findings below come from the
    // corruption alone. ASSERT leaves the test at the first failure, and the rows after it are not
    // tried.
    ASSERT_TRUE(verify_passed(verify_layout(graph, layout)));
    c.corrupt(layout);
    const VerifyReport report = verify_layout(graph, layout);
    // Exact equality catches a missing, extra or reordered finding. Several rows expect one
    // finding from comparing the layout with the graph and a further one from running its
    // programs.
    EXPECT_EQ(report.findings, c.findings) << findings_text(report);
  }
}

// Corruptions whose findings are held whole, so that a check firing only beside another (a stray
// write or a missing receipt behind a misplaced transfer or slice) is held too.
TEST(VerifyLayout, ReportsTheWholeFindingListOfEachCorruption) {
  using Corrupt = void (*)(HostLayout&);
  struct Case {
    const char* name;
    ExecutableGraph (*graph)();
    Corrupt corrupt;
    std::vector<VerifyFinding> findings;
  };
  // A lambda without captures converts to the function pointer that Case holds. The 64 output
  // bytes fit on data page 0, so the command page is page 1.
  const auto small_output = [] {
    return graph_of({}, {binding("o", {{7, 0x52000, 0, 64}})}, false);
  };
  // Traced for the output slice on page 2: its first byte is looked for at 2 * 4096 + 64 = 0x2040,
  // where nothing arrived, while the write to 0x40 belongs to no slice, and both output passes
  // report both. Command offset 2 breaks the word boundary, and 4096 is the first offset past the
  // page. In the last row 0xffffff00 + 1024 passes 2^32, which the list check and the program's
  // assembly each report.
  const Case cases[] = {
      {"an input host slice emptied",
       example_graph,
       [](HostLayout& l) { l.protocol.calls[0].inputs[3].size = 0; },
       {{"input host slice 3 (page 1, page offset 2080, file offset 6096, 0 bytes)", "is empty"},
        {"input host slices",
         "cover input file offsets 6096..6192 not at all; the region slices hold them once"},
        {"inputs: transfer 10 (to tile 6 at 0x50100, host offset 0x1820, 32 bytes)",
         "model: instruction 6 (0x782a02e3): host-to-tile request for 32 bytes at host offset "
         "0x1820 reads host offset 0x1820, which holds no loaded byte"}}},
      {"an output host slice on the page after the command page",
       small_output,
       [](HostLayout& l) { l.protocol.calls[0].outputs[0].page = 2; },
       {{"output host slice 0 (page 2, page offset 64, file offset 0, 64 bytes)",
         "lies beyond the command page 1, on no data page"},
        {"outputs (complete programs): transfer 1 (to host from tile 7 at 0x52000, host offset "
         "0x40, 64 bytes)",
         "writes 64 bytes at host offset 0x40, outside every output host slice"},
        {"output binding \"o\" (binding 0) region slice 0, file offset 0, at host offset 0x2040 "
         "(outputs (complete programs))",
         "expected 0xfd, found nothing"},
        {"outputs (split programs): transfer 1 (to host from tile 7 at 0x52000, host offset 0x40, "
         "64 bytes)",
         "writes 64 bytes at host offset 0x40, outside every output host slice"},
        {"output binding \"o\" (binding 0) region slice 0, file offset 0, at host offset 0x2040 "
         "(outputs (split programs))",
         "expected 0xfd, found nothing"}}},
      {"the command offset off the word grid",
       example_graph,
       [](HostLayout& l) { l.protocol.command_offset = 2; },
       {{"protocol command offset",
         "2: the command word lies whole in the command page, on a word boundary"}}},
      {"the command offset past its page",
       example_graph,
       [](HostLayout& l) { l.protocol.command_offset = 4096; },
       {{"protocol command offset",
         "4096: the command word lies whole in the command page, on a word boundary"}}},
      {"fewer input transfers than the command reads they need",
       example_graph,
       [](HostLayout& l) { l.inputs.resize(1); },
       {{"inputs", "1 transfers, fewer than the 2 command reads they need"},
        {"input transfers", "end before input binding \"x\" region slice 0 is carried"},
        {"input binding \"x\" (binding 0) region slice 0, file offset 0, at tile 3 at 0x50000 "
         "(inputs)",
         "expected 0x13, found nothing"}}},
      {"an input transfer from near 2^32",
       example_graph,
       [](HostLayout& l) { l.inputs[1].host_offset = 0xffff'ff00; },
       {{"input transfer 1 (to tile 3 at 0x50000, host offset 0xffffff00, 1024 bytes)",
         "input binding \"x\" region slice 0 would run past the 32-bit host window from here"},
        {"inputs: transfer 1 (to tile 3 at 0x50000, host offset 0xffffff00, 1024 bytes)",
         "host exchange address or length is not encodable"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutableGraph graph = c.graph();
    HostLayout layout = layout_of(graph);
    c.corrupt(layout);
    const VerifyReport report = verify_layout(graph, layout);
    EXPECT_EQ(report.findings, c.findings) << findings_text(report);
  }
}

// A side's file may reach the end of the 32-bit host window exactly, not a byte past it.
TEST(VerifyLayout, ASideFileMayFillTheHostWindowExactly) {
  // The bound itself is allowed: the binding below ends at 0xfffffff0 + 16 = 2^32 and is accepted.
  const VerifyFinding too_large{"input bindings", "the input file is larger than the host window"};
  const Binding to_the_end = binding("e", {{0, 0x50000, 0xffff'fff0, 16}});
  const ExecutableGraph filled = graph_of({to_the_end}, {}, false);
  // An empty layout cannot carry this graph and draws other findings, so only the absence of the
  // size finding is checked.
  EXPECT_FALSE(has_finding(verify_layout(filled, HostLayout{}), too_large));
  const ExecutableGraph past =
      graph_of({to_the_end, binding("p", {{0, 0x50000, 0, 4}})}, {}, false);
  // The second binding follows the first in the input file, which then ends at 2^32 + 4. The graph
  // is refused for that, and nothing about the empty layout is added.
  EXPECT_EQ(verify_layout(past, HostLayout{}).findings, std::vector<VerifyFinding>{too_large});
}

TEST(VerifyLayout, ListsAtMostThirtyTwoFindings) {
  const ExecutableGraph graph = example_graph();
  // The changes below break far more than the list can hold: all the inputs, the page sizes, the
  // attach order, and 30 extra output slices that the graph has no bytes for.
  HostLayout layout = layout_of(graph);
  // Every input transfer a command read: each one out of place, and more.
  for (auto& transfer : layout.inputs) transfer.direction = HostDirection::CommandRead;
  layout.protocol.startup_mark = 0;
  layout.protocol.calls[0].command = 9;
  layout.protocol.attach_order.clear();
  for (auto& slice : layout.protocol.calls[0].inputs) slice.page = 7;
  for (auto& page : layout.protocol.pages) page.size = 1;
  for (int i = 0; i < 30; ++i) layout.protocol.calls[0].outputs.push_back({9, 0, 0, 0});
  const VerifyReport report = verify_layout(graph, layout);
  // The cap bounds the list, and unlisted_findings counts what was left out, so a full list can be
  // told from a complete one.
  EXPECT_EQ(report.findings.size(), MAX_VERIFY_FINDINGS);
  EXPECT_GT(report.unlisted_findings, 0U);
}

// verify_layout runs each program at the place the runtime's placement gives.
TEST(VerifyLayout, RunsEveryProgramAtItsPlacement) {
  const ExecutableGraph graph = example_graph();
  std::vector<std::pair<std::uint16_t, std::uint32_t>> seen;  // tile, packet address
  VerifyOptions options;
  const HostLayout layout = layout_of(graph);
  // p.transfer is an index into the list of its own side, so the side has to be looked at first.
  // The callback reads the same layout that is handed to verify_layout, which keeps the indices in
  // step.
  options.on_program = [&](const VerifiedProgram& p) {
    const auto& transfers = p.side == HostSide::Input ? layout.inputs : layout.outputs;
    seen.emplace_back(transfers.at(p.transfer).physical_tile, p.packet_address);
  };
  const VerifyReport report = verify_layout(graph, layout, options);
  ASSERT_TRUE(verify_passed(report)) << findings_text(report);
  // The callback comes once for each program run, so the coordinator and the source of a split
  // output are both in the list, and the loop below covers every run and not one per transfer.
  EXPECT_EQ(seen.size(), report.programs_run);
  for (const auto& [tile, address] : seen) {
    EXPECT_EQ(address, norra_runtime::packet_address_of(report.placement, tile));
  }
}

// The builder refuses an output beyond the reach of a send; a layout that holds one anyway (made
// elsewhere) is still reported when its programs are assembled.
TEST(VerifyLayout, ReportsAnOutputBeyondTheReachOfASend) {
  const ExecutableGraph graph = graph_of({}, {binding("far", {{1, 0x10'0000, 0, 64}})}, false);
  ASSERT_FALSE(norra_runtime::build_host_layout(graph).has_value());
  ExecutableGraph within = graph;
  // 0xfffc0 + 64 = 0x100000, so this slice ends exactly at the limit and the builder accepts it.
  // That yields a whole layout whose data transfer can then be moved by hand to the address the
  // builder refused.
  within.host_outputs[0].slices[0].tile_address = 0xf'ffc0;
  HostLayout layout = layout_of(within);
  ASSERT_EQ(layout.outputs.size(), 2U);
  layout.outputs[1].tile_address = 0x10'0000;
  // The layout is held against the first graph, which names 0x100000 itself. Graph and transfer
  // agree, so the finding has to come from assembling the send.
  const VerifyReport report = verify_layout(graph, layout);
  const VerifyFinding finding{
      "outputs (complete programs): transfer 1 (to host from tile 1 at 0x100000, host offset "
      "0x40, 64 bytes)",
      "exchange schedule is not encodable: send instruction operand"};
  EXPECT_TRUE(has_finding(report, finding)) << findings_text(report);
}

TEST(VerifyLayout, ListsAtMostSixteenWarnings) {
  std::vector<RegionSlice> slices;
  slices.reserve(20);
  // The slices share one tile range and differ only in their offset. Twenty of them count as 19
  // overlaps, one for each slice after the first and not one for each pair: 16 are listed and the
  // closing line speaks of 3 more.
  for (std::uint64_t i = 0; i < 20; ++i) slices.push_back({1, 0x40000, 64 * i, 64});
  const ExecutableGraph graph = graph_of({}, {binding("same", std::move(slices))}, false);
  const VerifyReport report = verify_layout(graph, layout_of(graph));
  EXPECT_TRUE(verify_passed(report)) << findings_text(report);
  // Sixteen warnings and the closing line. This is an ASSERT because back() needs a list that is
  // not empty.
  ASSERT_EQ(report.warnings.size(), 17U);
  EXPECT_EQ(report.warnings.back(), "and 3 more overlaps");
}

// A binding with a long name and many region slices: every finding and warning echoes the name
// cut, with its length said, so a report stays small however long the name is.
TEST(VerifyLayout, LongBindingNamesAreEchoedCut) {
  const std::string name(100'000, 'n');
  std::vector<RegionSlice> slices;
  slices.reserve(300);
  for (std::uint64_t i = 0; i < 300; ++i) slices.push_back({1, 0x50000, 64 * i, 64});
  const ExecutableGraph graph = graph_of({binding(name, std::move(slices))}, {}, true);
  HostLayout bad = layout_of(graph);
  // Puts one transfer 64 bytes off its place, so that findings name the binding; the 300 slices on
  // one tile range provide the warnings.
  bad.inputs[5].tile_address += 64;
  const VerifyReport report = verify_layout(graph, bad);
  ASSERT_FALSE(report.findings.empty());
  ASSERT_FALSE(report.warnings.empty());
  const std::string echoed = "\"" + std::string(40, 'n') + "\"... (100000 characters)";
  std::size_t total = 0;
  int named = 0;  // findings that name the binding, each time echoed cut
  for (const VerifyFinding& finding : report.findings) {
    total += finding.where.size() + finding.what.size();
    for (const std::string* text : {&finding.where, &finding.what}) {
      // A run of n marks a text that echoes the name, whether cut or whole. Other texts are passed
      // over, and these must hold the cut form with the real length.
      if (text->find("nnnn") == std::string::npos) continue;
      EXPECT_NE(text->find(echoed), std::string::npos) << *text;
      ++named;
    }
  }
  for (const std::string& warning : report.warnings) {
    total += warning.size();
    if (warning.find("nnnn") != std::string::npos) {
      EXPECT_NE(warning.find(echoed), std::string::npos) << warning;
    }
  }
  // Without this the loop would also pass if no finding named the binding.
  EXPECT_GT(named, 0);
  // One uncut echo would add 100000 characters, five times this bound.
  EXPECT_LT(total, 20'000U);
}

// Generated graphs: several bindings per side, several region slices per binding on several
// tiles (among them tiles above 2047, whose host-to-tile routes are ambiguous), sizes and file
// offsets that cross host pages, gaps between region slices, with and without phases. Input host
// offsets stay multiples of 32 (bases are multiples of 64), so every input region slice plans,
// and input tile addresses stay in the window.
ExecutableGraph generated_graph(std::mt19937& random) {
  static constexpr std::uint32_t tiles[] = {0, 1, 2, 3, 7, 100, 2047, 2048, 2051, 4095};
  static constexpr norra_testing::CleanGraphShape shape{
      tiles, 0, 3, 1, 4, {32, 150, 0x50000, 0, 3, 40, 0x54000}, {4, 2500, 0x40000, 64, 8, 300, 0}};
  // Both ends are included. The standard fixes the numbers mt19937 gives but not how
  // uniform_int_distribution maps them, so another standard library may draw other graphs from the
  // same seed, and the expectations below have to hold for those too.
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  return norra_testing::clean_graph(pick, shape);
}

TEST(VerifyLayoutProperty, GeneratedGraphsLoseNothing) {
  // The fixed seed repeats the same graphs on every run with the same library, and one generator
  // is carried through the loop so that the graphs differ from each other.
  std::mt19937 random(6);
  int verified = 0;
  std::uint64_t bytes = 0;
  for (int i = 0; i < 150; ++i) {
    const ExecutableGraph graph = generated_graph(random);
    const auto layout = norra_runtime::build_host_layout(graph);
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    const VerifyReport report = verify_layout(graph, *layout);
    // Stops at the first graph that does not pass and names its index. To make that graph again,
    // draw from the same seed up to that index, since each graph depends on the draws before it.
    ASSERT_TRUE(verify_passed(report)) << "graph " << i << "\n" << findings_text(report);
    // These graphs are expected to have no overlapping slices, so each byte is checked against its
    // own writer and not against a last one.
    ASSERT_TRUE(report.warnings.empty());
    ++verified;
    bytes += report.bytes_checked;
  }
  EXPECT_EQ(verified, 150);
  // Guards against a generator that yields mostly empty graphs, which would pass without showing
  // anything.
  EXPECT_GT(bytes, 1'000'000U);
}

TEST(VerifyLayoutProperty, GeneratedGraphsCatchATransferMovedByFour) {
  std::mt19937 random(66);
  int corrupted = 0;
  for (int i = 0; i < 60; ++i) {
    const ExecutableGraph graph = generated_graph(random);
    const auto layout = norra_runtime::build_host_layout(graph);
    ASSERT_TRUE(layout.has_value());
    // Each pair holds whether the transfer is an output, and its index in that side's list.
    // Command reads stay out, so the shift falls on a transfer that carries binding bytes.
    std::vector<std::pair<bool, std::size_t>> data_transfers;
    for (std::size_t t = 0; t < layout->inputs.size(); ++t) {
      if (layout->inputs[t].direction == HostDirection::ToTile) {
        data_transfers.emplace_back(false, t);
      }
    }
    for (std::size_t t = 0; t < layout->outputs.size(); ++t) {
      if (layout->outputs[t].direction == HostDirection::ToHost) {
        data_transfers.emplace_back(true, t);
      }
    }
    // A graph may have no data transfer at all. The upper bound size() - 1 would then wrap round
    // to the largest index, so this check has to come before the draw.
    if (data_transfers.empty()) continue;
    const auto [output_side, index] = data_transfers[std::uniform_int_distribution<std::size_t>(
        0, data_transfers.size() - 1)(random)];
    // Only the host offset of the copy changes, and nothing else is adjusted to match, so the
    // verdict rests on the shift alone.
    HostLayout bad = *layout;
    (output_side ? bad.outputs : bad.inputs)[index].host_offset += 4;
    const VerifyReport report = verify_layout(graph, bad);
    // Which findings appear depends on the transfer that was drawn, so only the verdict is
    // checked.
    EXPECT_FALSE(verify_passed(report)) << "graph " << i;
    ++corrupted;
  }
  // Graphs that were passed over are not counted. More than 40 of the 60 must have been corrupted,
  // or the loop would have shown too little.
  EXPECT_GT(corrupted, 40);
}

}  // namespace
}  // namespace norra_model
