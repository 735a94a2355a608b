/*
 * Runs whole calls of small graphs through run_call and run_call_from_window and compares output
 * files, progress reports and error texts with expected ones. Since the model computes nothing, a
 * graph whose outputs lie on the tile bytes of its inputs must return those inputs, and that
 * identity stands in for a second implementation. Helpers build a graph and its layout, and the
 * tests feed both to the call with bytes from seeded generators, so a failure repeats. Refusals
 * are provoked by changing a built layout, the input size, the buffers or the page budget, and are
 * matched by their full message and kind.
 */
#include "norra/model/run_call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "norra/exchange/limits.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_window.hpp"
#include "norra/testing/example_graphs.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_model {
namespace {

using norra_package::Binding;
using norra_package::RegionSlice;
using norra_runtime::ExecutableGraph;
using norra_runtime::HostLayout;
using norra_runtime::InitialBuffer;
using Bytes = std::vector<std::byte>;

// The tests vary just the name and the slices. A slice such as {9, 0x52000, 0, 16} stands for 16
// bytes of tile 9 from address 0x52000.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "u8", {}, std::move(slices)};
}

// `with_phase` adds one exchange phase to an otherwise empty schedule. run_call has no compute
// step, so the phase must not alter the result: cases here with and without it both expect their
// bytes back.
ExecutableGraph graph_of(std::vector<Binding> inputs, std::vector<Binding> outputs, bool with_phase,
                         std::vector<InitialBuffer> initial_buffers = {}) {
  norra_compiler::Schedule schedule{};
  if (with_phase) {
    schedule.phases.push_back(norra_compiler::Phase{norra_compiler::Phase::Exchange{}});
  }
  return ExecutableGraph{
      std::move(schedule), std::move(initial_buffers), {}, std::move(inputs), std::move(outputs)};
}

// A test assertion that returns early needs a void function, so a failed build is recorded with
// EXPECT and an empty layout is handed back. The test then goes on, and its later failures may be
// mere consequences of this one. The message after `<<` is evaluated on failure alone, which
// matters because error() may not be called on a result that holds a value.
HostLayout layout_of(const ExecutableGraph& graph) {
  auto layout = norra_runtime::build_host_layout(graph);
  EXPECT_TRUE(layout.has_value()) << layout.error().message();
  return layout.value_or(HostLayout{});
}

// Takes one draw of the generator per byte and keeps its low 8 bits, so the size asked for also
// decides what later draws from the same generator give.
Bytes random_bytes(std::mt19937_64& random, std::size_t size) {
  Bytes bytes(size);
  for (std::byte& b : bytes) b = static_cast<std::byte>(random());
  return bytes;
}

// The words as tile memory holds them: least significant byte first.
Bytes little_endian(const std::vector<std::uint32_t>& words) {
  Bytes bytes;
  for (const std::uint32_t word : words) {
    // For 0x0302'0100 the shifts by 0, 8, 16 and 24 give 00 01 02 03. The loop is separate from
    // the one in preload, so a wrong byte order there shows up as a mismatch.
    for (unsigned k = 0; k < 4; ++k) bytes.push_back(static_cast<std::byte>(word >> (8 * k)));
  }
  return bytes;
}

// A call that should have been refused but was not yields "success", which matches no expected
// message, so the comparison fails with readable text and error() is not called on a value.
std::string message_of(const std::expected<Bytes, ModelError>& result) {
  return result ? std::string("success") : result.error().message();
}

TEST(RunCall, SelfCheckGraphReturnsItsInputs) {
  const ExecutableGraph graph = norra_testing::selfcheck_graph();
  std::mt19937_64 random(15);
  // The host slices of this graph cover exactly 4096 bytes; one byte fewer or more is refused
  // while staging.
  const Bytes input = random_bytes(random, 4096);
  const auto output = run_call(graph, layout_of(graph), input);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, input);
}

// A graph whose outputs are its input bindings in reverse order, each with its region slices
// listed in another order: the output file is the input file's bindings reversed.
struct MirrorGraph {
  ExecutableGraph graph;
  std::vector<std::uint64_t> binding_sizes;  // of the inputs, in input order
};

// Draws inputs and outputs with clean_graph, then throws the outputs away and puts the inputs
// there in reverse. The tiles and the shuffles come from the one generator behind `pick`, so
// adding or moving a draw changes the graphs of the later rounds too.
MirrorGraph mirror_graph(norra_testing::SeededPick& pick) {
  // Tiles from the whole range, also above 2048, where a route names two tiles.
  std::vector<std::uint32_t> tiles(pick(1, 5));
  for (std::uint32_t& tile : tiles) tile = pick(0, norra_exchange::MAX_PHYSICAL_TILE);
  // Sizes and gaps in steps of 64 bytes keep every packet's tile address 32-byte aligned; the
  // file of a binding has no gaps, so the bindings' sizes add up to the input file.
  constexpr norra_testing::CleanSideShape INPUTS{
      .unit = 64,
      .max_units = 24,
      .first_address = norra_exchange::TILE_EXCHANGE_WINDOW_BASE,
      .max_first_shift = 2,
      .max_gap = 2,
      .max_file_gap = 0,
      .address_end = norra_exchange::TILE_EXCHANGE_WINDOW_END};
  MirrorGraph mirror;
  mirror.graph = norra_testing::clean_graph(pick, {.tiles = tiles,
                                                   .min_bindings = 1,
                                                   .max_bindings = 5,
                                                   .min_slices = 1,
                                                   .max_slices = 4,
                                                   .input = INPUTS,
                                                   .output = INPUTS});
  std::vector<Binding>& inputs = mirror.graph.host_inputs;
  for (const Binding& input : inputs) {
    // value() throws if the size cannot be computed, which ends the test instead of recording a
    // wrong size.
    mirror.binding_sizes.push_back(norra_runtime::binding_size(input).value());
  }
  // The outputs drawn are replaced by the mirror of the inputs.
  mirror.graph.host_outputs.assign(inputs.rbegin(), inputs.rend());
  // The shuffle changes the order in which slices are listed, not the slices themselves, so the
  // bytes of the output file must stay the same.
  for (Binding& output : mirror.graph.host_outputs) {
    std::ranges::shuffle(output.slices, pick.engine());
  }
  return mirror;
}

TEST(RunCall, GeneratedGraphsWhoseOutputsMirrorTheirInputsReturnThem) {
  norra_testing::SeededPick pick(1515);
  std::mt19937_64& random = pick.engine();
  for (int round = 0; round < 60; ++round) {
    const MirrorGraph mirror = mirror_graph(pick);
    // The 64-bit zero sets the type of the sum; a plain 0 would make accumulate add in int.
    const std::uint64_t total =
        std::accumulate(mirror.binding_sizes.begin(), mirror.binding_sizes.end(), std::uint64_t{0});
    const Bytes input = random_bytes(random, total);
    Bytes expected;
    // Cuts the input from its end. With sizes 64 and 128, the last binding gives bytes 64 to 192
    // and leaves `end` at 64, then the first gives bytes 0 to 64, so `expected` holds the bindings
    // reversed with each one's bytes in order.
    std::uint64_t end = total;
    for (const std::uint64_t size : std::views::reverse(mirror.binding_sizes)) {
      expected.insert(expected.end(), input.begin() + static_cast<std::ptrdiff_t>(end - size),
                      input.begin() + static_cast<std::ptrdiff_t>(end));
      end -= size;
    }
    const auto output = run_call(mirror.graph, layout_of(mirror.graph), input);
    // The first bad round ends the test. With the fixed seed, its number is enough to reach the
    // same graph and input again.
    ASSERT_TRUE(output) << "round " << round << ": " << output.error().message();
    ASSERT_EQ(*output, expected) << "round " << round;
  }
}

// A caller that staged the window itself, binding by binding, gets the call run_call gives for
// the same bytes as one file; its window is left as it staged it, and a short one is refused.
TEST(RunCall, FromAStagedWindowIsTheCallOfItsBytes) {
  norra_testing::SeededPick pick(2727);
  std::mt19937_64& random = pick.engine();
  for (int round = 0; round < 30; ++round) {
    const MirrorGraph mirror = mirror_graph(pick);
    const HostLayout layout = layout_of(mirror.graph);
    const std::uint64_t total =
        std::accumulate(mirror.binding_sizes.begin(), mirror.binding_sizes.end(), std::uint64_t{0});
    const Bytes input = random_bytes(random, total);
    // The spans point into `input`, one per binding in input order, so `input` has to live until
    // the window is staged.
    std::vector<std::span<const std::byte>> bindings;
    std::uint64_t start = 0;
    for (const std::uint64_t size : mirror.binding_sizes) {
      bindings.push_back(std::span(input).subspan(start, size));
      start += size;
    }
    // The 64 extra bytes check that a window longer than needed is accepted. run_call starts from
    // a zeroed window, so equal outputs also show that none of the 0x5a filler left by staging
    // reaches the output file.
    Bytes window(norra_runtime::host_window_bytes(layout.protocol) + 64, std::byte{0x5a});
    ASSERT_TRUE(norra_runtime::stage_inputs(layout.protocol, bindings, window));
    ASSERT_TRUE(norra_runtime::write_command(layout.protocol, 0, window));
    // Taken after staging and before the run, so the later comparison catches a run that works on
    // the caller's window instead of a copy.
    const Bytes staged = window;
    const auto output = run_call_from_window(mirror.graph, layout, window);
    ASSERT_TRUE(output) << "round " << round << ": " << output.error().message();
    const auto expected = run_call(mirror.graph, layout, input);
    ASSERT_TRUE(expected) << expected.error().message();
    ASSERT_EQ(*output, *expected) << "round " << round;
    ASSERT_EQ(window, staged);
    // One byte less than needed is the largest window that must be refused, which pins the bound
    // exactly.
    const std::size_t needed = norra_runtime::host_window_bytes(layout.protocol);
    const auto short_window =
        run_call_from_window(mirror.graph, layout, std::span(window).first(needed - 1));
    ASSERT_FALSE(short_window);
    EXPECT_EQ(short_window.error().message(),
              "the staged window holds " + std::to_string(needed - 1) +
                  " bytes; the protocol's pages need " + std::to_string(needed));
  }
}

TEST(RunCall, InitialBufferBytesComeBackAsTheBuffersWords) {
  const std::vector<std::uint32_t> words = {0x0302'0100, 0x0706'0504, 0xdead'beef, 0x0bad'f00d};
  const Bytes input(64, std::byte{0xa5});
  std::vector<std::uint32_t> ramp(64);
  // Every word differs, so bytes that land at the wrong offset cannot pass for the right ones.
  for (std::uint32_t i = 0; i < ramp.size(); ++i) ramp[i] = 0x1000'0000U + i;
  const Bytes ramp_bytes = little_endian(ramp);
  Bytes ramp_then_input = ramp_bytes;
  // The input binding starts at 0x51040 and the buffer at 0x51000, hence offset 64. The result is
  // 64 bytes of ramp, 64 of input, then the last 128 of ramp.
  std::ranges::copy(input, ramp_then_input.begin() + 64);
  // In the page case the buffer covers 256 bytes from 0x51f80 to 0x52080. Its first 128 lie below
  // the page boundary at 0x52000, so the output, which starts there, expects the ramp from byte
  // 128 on.
  struct Case {
    const char* name;
    ExecutableGraph graph;
    Bytes input;
    Bytes expected;
  } cases[] = {
      {"an output only an initial buffer filled",
       graph_of({}, {binding("weights", {{9, 0x52000, 0, 16}})}, true, {{9, 0x52000, words}}),
       {},
       {std::byte{0x00}, std::byte{0x01}, std::byte{0x02}, std::byte{0x03}, std::byte{0x04},
        std::byte{0x05}, std::byte{0x06}, std::byte{0x07}, std::byte{0xef}, std::byte{0xbe},
        std::byte{0xad}, std::byte{0xde}, std::byte{0x0d}, std::byte{0xf0}, std::byte{0xad},
        std::byte{0x0b}}},
      // The inputs arrive after the preload, so their bytes win where they overlap a buffer.
      {"an input over part of an initial buffer",
       graph_of({binding("x", {{2, 0x51040, 0, 64}})}, {binding("y", {{2, 0x51000, 0, 256}})}, true,
                {{2, 0x51000, ramp}}),
       input, ramp_then_input},
      // A buffer across a 4 KiB page of tile memory, read back from its second page.
      {"a buffer across a page",
       graph_of({}, {binding("tail", {{4, 0x52000, 0, 128}})}, false, {{4, 0x51f80, ramp}}),
       {},
       Bytes(ramp_bytes.begin() + 128, ramp_bytes.end())},
  };
  for (const Case& c : cases) {
    const auto output = run_call(c.graph, layout_of(c.graph), c.input);
    ASSERT_TRUE(output) << c.name << ": " << output.error().message();
    EXPECT_EQ(*output, c.expected) << c.name;
  }
}

// With no calls and no transfers, run_call skips the command word, which would otherwise fail for
// want of a call 0. The initial buffer is still preloaded, but no output reads it.
TEST(RunCall, GraphWithoutHostBindingsHasEmptyFiles) {
  const ExecutableGraph graph = graph_of({}, {}, true, {{1, 0x50000, {1, 2, 3}}});
  const auto output = run_call(graph, layout_of(graph), {});
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_TRUE(output->empty());
}

TEST(RunCall, ReportsProgressPerStage) {
  const ExecutableGraph graph = norra_testing::selfcheck_graph();
  std::vector<std::string> seen;
  RunCallOptions options;
  // With six input programs, a step of 4 gives one report in between. The last program gives none
  // from inside the loop, so the closing report is not doubled, and two output programs never
  // reach the step.
  options.progress_every = 4;
  options.progress = [&](const RunCallProgress& p) {
    seen.push_back(std::string(p.stage) + " " + std::to_string(p.done) + "/" +
                   std::to_string(p.total));
  };
  ASSERT_TRUE(run_call(graph, layout_of(graph), Bytes(4096), options));
  // A command read and five packets in, a command read and one transfer out.
  EXPECT_EQ(seen, (std::vector<std::string>{"inputs 0/6", "inputs 4/6", "inputs 6/6", "outputs 0/2",
                                            "outputs 2/2"}));
}

TEST(RunCall, RefusalsSayWhichStepFailedAndWhy) {
  const ExecutableGraph self_check = norra_testing::selfcheck_graph();
  const HostLayout layout = layout_of(self_check);
  // The layout is changed after it was built, so the fault reaches the assembler rather than being
  // met by build_host_layout. Index 1 is the first packet, as index 0 is the command read.
  HostLayout unassemblable = layout;
  unassemblable.inputs[1].bytes = 2048;  // two packets: no host-to-tile program carries that
  // The transfers stay in the layout, so run_call still tries to write a command word. The case
  // passes an empty input file because staging comes first and must succeed.
  HostLayout without_call = layout;
  without_call.protocol.calls.clear();
  const ExecutableGraph unwritten = graph_of({}, {binding("z", {{7, 0x52000, 0, 2048}})}, true);
  // Two words from 0xfffffffc end at 0x1'0000'0004. The first would just fit and the second does
  // not, and the sum must be taken in 64 bits or it would wrap to 4.
  const ExecutableGraph past_the_top =
      graph_of({}, {binding("z", {{7, 0x52000, 0, 64}})}, true, {{4, 0xffff'fffc, {1, 2}}});
  // `graph` is a reference, so the graphs must be named objects that outlive the array. The
  // budgets follow the order of counting: the window takes 3 pages and the output file 1, so 2
  // refuses the window, 3 refuses the output file, and 8 leaves 4 for the model's own memories,
  // which run out during the first packet.
  struct Case {
    const char* name;
    const ExecutableGraph& graph;
    HostLayout layout;
    Bytes input;
    std::uint64_t page_budget;
    std::string message;
    ModelErrorKind kind = ModelErrorKind::Program;  // Budget: the model is too small for the call
  } cases[] = {
      {"input file one byte short", self_check, layout, Bytes(4095), DEFAULT_PAGE_BUDGET,
       "staging the inputs: input file of 4095 bytes differs from the 4096 bytes its host slices "
       "cover"},
      {"input file one byte long", self_check, layout, Bytes(4097), DEFAULT_PAGE_BUDGET,
       "staging the inputs: input file of 4097 bytes differs from the 4096 bytes its host slices "
       "cover"},
      {"window beyond the budget", self_check, layout, Bytes(4096), 2,
       "the host exchange window of 12288 bytes does not fit in the model's budget of 2 pages of "
       "4 KiB",
       ModelErrorKind::Budget},
      {"output file beyond the budget", self_check, layout, Bytes(4096), 3,
       "the output file of 4096 bytes does not fit in the model's budget of 3 pages of 4 KiB",
       ModelErrorKind::Budget},
      {"model memory used up", self_check, layout, Bytes(4096), 8,
       "input transfer 1 (to tile 0 at 0x53000, host offset 0x40, 1024 bytes): instruction 6 "
       "(0x782a02e3): model memory budget of 8 pages of 4 KiB is used up",
       ModelErrorKind::Budget},
      {"a program that will not assemble", self_check, unassemblable, Bytes(4096),
       DEFAULT_PAGE_BUDGET,
       "input transfer 1 (to tile 0 at 0x53000, host offset 0x40, 2048 bytes): the program cannot "
       "be assembled: host exchange address or length is not encodable"},
      {"transfers without a host call",
       self_check,
       without_call,
       {},
       DEFAULT_PAGE_BUDGET,
       "writing the command word: host call 0 is not in the protocol, which has 0"},
      {"an output of bytes nothing wrote",
       unwritten,
       layout_of(unwritten),
       {},
       DEFAULT_PAGE_BUDGET,
       "output transfer 1 (to host from tile 7 at 0x52000, host offset 0x40, 2048 bytes): "
       "instruction 13 (0x7fea4003): send reads tile 7 memory at 0x52000, which holds no loaded "
       "byte"},
      {"an initial buffer past the address space",
       past_the_top,
       layout_of(past_the_top),
       {},
       DEFAULT_PAGE_BUDGET,
       "initial buffer 0 (tile 4 at 0xfffffffc, 2 words): runs past the 32-bit tile address "
       "space"},
  };
  for (const Case& c : cases) {
    RunCallOptions options;
    options.page_budget = c.page_budget;
    const auto result = run_call(c.graph, c.layout, c.input, options);
    // The full text is compared, including instruction numbers and words, so a change to the host
    // programs needs these messages updated even if the refusals stay the same.
    EXPECT_EQ(message_of(result), c.message) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().kind, c.kind) << c.name;
    }
  }
}

// The host side's share of the budget is known from the protocol alone, before any input is read:
// the same refusal run_call gives, and none where run_call gets past it.
TEST(RunCall, HostSideBudgetIsKnownBeforeTheInput) {
  const ExecutableGraph graph = norra_testing::selfcheck_graph();
  const HostLayout layout = layout_of(graph);
  const auto small = check_call_budget(layout.protocol, 2);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(),
            "the host exchange window of 12288 bytes does not fit in the model's budget of 2 pages "
            "of 4 KiB");
  EXPECT_EQ(small.error().kind, ModelErrorKind::Budget);
  EXPECT_FALSE(check_call_budget(layout.protocol, 3).has_value());  // no room for the output file
  // Four pages fit exactly, since a reservation equal to what is left is accepted. That covers the
  // host side alone: the run itself needs pages for the model's memories and still fails with 8.
  EXPECT_TRUE(check_call_budget(layout.protocol, 4).has_value());
  EXPECT_TRUE(check_call_budget(layout.protocol).has_value());
}

}  // namespace
}  // namespace norra_model
