#include "norra/runtime/host_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "norra/runtime/host_layout.hpp"
#include "norra/testing/example_graphs.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_runtime {
namespace {

using norra_package::Binding;
using norra_package::HostExchange;
using norra_package::HostSlice;
using norra_package::RegionSlice;
using Bytes = std::vector<std::byte>;

// Placed in offsets and sizes so that adding anything more wraps past 2^64; the refusal cases use
// it to show that such sums are caught.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Generated graphs: bindings of 0 to 6 region slices (some left out where a tile's memory ends)
// on tiles of the whole chip, 64-byte aligned so that planning accepts them, with gaps between
// slices in tile memory and in the file and, in some bindings, slices out of file order. A
// binding's last slice may end off the 64-byte grid, so that the next binding's bytes follow at
// once in the file but after a gap in the window.
ExecutableGraph generated_graph(norra_testing::SeededPick& pick) {
  static const std::vector<std::uint32_t> tiles = [] {
    std::vector<std::uint32_t> all(1472);
    for (std::uint32_t tile = 0; tile < all.size(); ++tile) all[tile] = tile;
    return all;
  }();
  constexpr norra_testing::CleanSideShape SIDE{.unit = 64,
                                               .max_units = 256,
                                               .first_address = 0x50000,
                                               .max_first_shift = 64,
                                               .max_gap = 8,
                                               .max_file_gap = 2,
                                               .address_end = 0x54000,
                                               .max_tail = 60,
                                               .tail_step = 4};
  ExecutableGraph graph = norra_testing::clean_graph(pick, {.tiles = tiles,
                                                            .min_bindings = 0,
                                                            .max_bindings = 6,
                                                            .min_slices = 0,
                                                            .max_slices = 6,
                                                            .input = SIDE,
                                                            .output = SIDE});
  for (auto* side : {&graph.host_inputs, &graph.host_outputs}) {
    for (Binding& binding : *side) {
      if (pick(0, 3) == 0) std::ranges::shuffle(binding.slices, pick.engine());
    }
  }
  return graph;
}

HostLayout layout_of(const ExecutableGraph& graph) {
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // failed layout is reported here and an empty one returned, so the caller goes on without
  // reading a missing value.
  auto layout = build_host_layout(graph);
  EXPECT_TRUE(layout.has_value()) << layout.error().message();
  return layout ? *layout : HostLayout{};
}

// Bytes that differ from place to place (eight per draw: the tests fill megabytes).
Bytes pattern(std::uint64_t size, std::uint64_t seed) {
  Bytes bytes(size);
  std::mt19937_64 random(seed);
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 8 == 0) word = random();
    // Takes the word's bytes from the lowest up. A size that is not a multiple of 8 just leaves
    // the rest of the last word unused, and the same size and seed give the same bytes again.
    bytes[i] = static_cast<std::byte>(word >> (8 * (i % 8)));
  }
  return bytes;
}

Bytes filled(std::uint64_t size, std::uint8_t value) {
  return Bytes(size, std::byte{value});
}

std::uint64_t window_position(const HostSlice& slice) {
  // The page number is widened before the multiplication, since page 2^20 times 4096 would already
  // wrap in 32 bits. Page 2 with offset 64 gives 8256.
  return std::uint64_t{slice.page} * 4096 + slice.page_offset;
}

std::vector<HostSlice> input_slices(const HostExchange& protocol) {
  // Guards calls[0] for protocols without a call. The slices are returned by value, so a range-for
  // over the result keeps them alive for the whole loop.
  return protocol.calls.empty() ? std::vector<HostSlice>{} : protocol.calls[0].inputs;
}
std::vector<HostSlice> output_slices(const HostExchange& protocol) {
  return protocol.calls.empty() ? std::vector<HostSlice>{} : protocol.calls[0].outputs;
}

// The file cut into one span per binding, by binding size.
template <typename Byte>
std::vector<std::span<Byte>> binding_spans(std::span<Byte> file,
                                           const std::vector<Binding>& bindings) {
  // The spans are views into the caller's buffer, which must outlive them. A binding of size 0
  // still gets an empty span, so that span i belongs to binding i.
  std::vector<std::span<Byte>> spans;
  std::uint64_t at = 0;
  for (const Binding& binding : bindings) {
    // value() throws if the size cannot be computed, which fails the test instead of cutting the
    // file in the wrong places.
    const std::uint64_t size = binding_size(binding).value();
    spans.push_back(file.subspan(at, size));
    at += size;
  }
  return spans;
}

std::uint64_t file_size(const std::vector<Binding>& bindings) {
  // Adds up the same sizes that binding_spans cuts by, so the spans fill the file exactly. The
  // tests compare this sum with what host_input_file_bytes and host_output_file_bytes derive from
  // the host slices.
  std::uint64_t size = 0;
  for (const Binding& binding : bindings) size += binding_size(binding).value();
  return size;
}

TEST(HostWindow, StagedInputSlicesHoldTheFileAndNothingElseChanges) {
  norra_testing::SeededPick pick(15);
  std::mt19937_64& random = pick.engine();
  for (int round = 0; round < 200; ++round) {
    const ExecutableGraph graph = generated_graph(pick);
    const HostLayout layout = layout_of(graph);
    const Bytes file = pattern(file_size(graph.host_inputs), random());
    const Bytes before = pattern(host_window_bytes(layout.protocol), random());
    Bytes window = before;
    ASSERT_EQ(host_input_file_bytes(layout.protocol), file.size());

    const auto staged = stage_inputs(layout.protocol, file, window);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();

    // Byte by byte from the host slices, with no merging of runs: every other byte as before.
    Bytes expected = before;
    for (const HostSlice& slice : input_slices(layout.protocol)) {
      for (std::uint64_t i = 0; i < slice.size; ++i) {
        expected[window_position(slice) + i] = file[slice.file_offset + i];
      }
    }
    ASSERT_EQ(window, expected) << "round " << round;
  }
}

TEST(HostWindow, CollectedOutputFileHoldsTheSlicesAndKeepsItsGaps) {
  norra_testing::SeededPick pick(16);
  std::mt19937_64& random = pick.engine();
  for (int round = 0; round < 200; ++round) {
    const ExecutableGraph graph = generated_graph(pick);
    const HostLayout layout = layout_of(graph);
    const Bytes window = pattern(host_window_bytes(layout.protocol), random());
    const Bytes before = filled(file_size(graph.host_outputs), 0xcd);
    Bytes file = before;
    ASSERT_EQ(host_output_file_bytes(layout.protocol), file.size());

    const auto collected = collect_outputs(layout.protocol, window, file);
    ASSERT_TRUE(collected.has_value()) << collected.error().message();

    Bytes expected = before;
    for (const HostSlice& slice : output_slices(layout.protocol)) {
      for (std::uint64_t i = 0; i < slice.size; ++i) {
        expected[slice.file_offset + i] = window[window_position(slice) + i];
      }
    }
    ASSERT_EQ(file, expected) << "round " << round;
  }
}

// Protocols no layout makes but a package could hold: 64-byte pieces of the file scattered over
// the window in random order, so that slices next to each other in the window need not be next
// to each other in the file, and the other way round.
TEST(HostWindow, ScatteredSlicesCopyPieceByPiece) {
  std::mt19937_64 random(19);
  for (int round = 0; round < 50; ++round) {
    constexpr std::uint64_t PIECES = 192;  // three pages of window
    std::vector<std::uint64_t> window_piece(PIECES);
    std::vector<std::uint64_t> file_piece(PIECES);
    // Both lists start as 0 to 191 and are only shuffled, so each piece is used once on each side
    // and no two slices overlap.
    for (std::uint64_t i = 0; i < PIECES; ++i) window_piece[i] = file_piece[i] = i;
    std::ranges::shuffle(window_piece, random);
    // Odd rounds keep the file in ascending order and scatter only the window; even rounds scatter
    // both sides.
    if (round % 2 == 0) std::ranges::shuffle(file_piece, random);
    HostExchange protocol;
    // The pieces fill pages 0 to 2, so the command page has to come after them: a slice on the
    // command page is refused.
    protocol.command_page = 3;
    protocol.pages = {{0, 4096}, {1, 4096}, {2, 4096}, {3, 4096}};
    protocol.calls = {{"graph", 0, 1, {}, {}}};
    for (std::uint64_t i = 0; i < PIECES; ++i) {
      // A page holds 64 pieces of 64 bytes. Window piece 130 becomes page 130 / 64 = 2 at offset
      // 130 % 64 * 64 = 128, and file piece 5 starts at file offset 320.
      const HostSlice slice{static_cast<std::uint32_t>(window_piece[i] / 64),
                            window_piece[i] % 64 * 64, file_piece[i] * 64, 64};
      protocol.calls[0].inputs.push_back(slice);
      protocol.calls[0].outputs.push_back(slice);
    }
    const Bytes file = pattern(PIECES * 64, random());
    const Bytes before = pattern(std::uint64_t{4} * 4096, random());
    Bytes window = before;
    ASSERT_TRUE(stage_inputs(protocol, file, window).has_value());
    Bytes expected = before;
    for (const HostSlice& slice : protocol.calls[0].inputs) {
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(slice.file_offset), slice.size,
                  expected.begin() + static_cast<std::ptrdiff_t>(window_position(slice)));
    }
    ASSERT_EQ(window, expected) << "round " << round;

    Bytes collected(file.size());
    // Collects from the random window, not from the staged one, so a mistake shared by both
    // directions cannot cancel itself out.
    ASSERT_TRUE(collect_outputs(protocol, before, collected).has_value());
    Bytes expected_file(file.size());
    for (const HostSlice& slice : protocol.calls[0].outputs) {
      std::copy_n(before.begin() + static_cast<std::ptrdiff_t>(window_position(slice)), slice.size,
                  expected_file.begin() + static_cast<std::ptrdiff_t>(slice.file_offset));
    }
    ASSERT_EQ(collected, expected_file) << "round " << round;
  }
}

TEST(HostWindow, PerBindingFormsEqualTheFileForms) {
  norra_testing::SeededPick pick(17);
  std::mt19937_64& random = pick.engine();
  for (int round = 0; round < 200; ++round) {
    const ExecutableGraph graph = generated_graph(pick);
    const HostLayout layout = layout_of(graph);
    const std::uint64_t window_bytes = host_window_bytes(layout.protocol);

    const Bytes input = pattern(file_size(graph.host_inputs), random());
    Bytes by_file = filled(window_bytes, 0);
    Bytes by_binding = by_file;
    ASSERT_TRUE(stage_inputs(layout.protocol, input, by_file).has_value());
    const auto input_spans = binding_spans(std::span<const std::byte>(input), graph.host_inputs);
    const auto staged = stage_inputs(layout.protocol, input_spans, by_binding);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    ASSERT_EQ(by_binding, by_file) << "round " << round;

    const Bytes window = pattern(window_bytes, random());
    Bytes file = filled(file_size(graph.host_outputs), 0x5a);
    Bytes bindings = file;
    ASSERT_TRUE(collect_outputs(layout.protocol, window, file).has_value());
    const auto output_spans = binding_spans(std::span<std::byte>(bindings), graph.host_outputs);
    const auto collected = collect_outputs(layout.protocol, window, output_spans);
    ASSERT_TRUE(collected.has_value()) << collected.error().message();
    ASSERT_EQ(bindings, file) << "round " << round;
  }
}

// Graphs large enough that a parallel copy really shares the work: shares then start in the
// middle of slices and of bindings. Shuffled region slices make the copy fall back to one thread.
TEST(HostWindow, ParallelFormsEqualTheSerialOnes) {
  std::mt19937_64 random(18);
  for (const bool shuffled : {false, true}) {
    ExecutableGraph graph{};
    for (std::uint32_t b = 0; b < 24; ++b) {
      Binding binding{std::string{"b"} + std::to_string(b), "u8", {}, {}};
      for (std::uint32_t s = 0; s < 16; ++s) {
        // The 384 slices lie on different tiles, so they can share one address. Together they hold
        // 24 * 16 * 16384 bytes, or 6 MiB, which at 1 MiB or more per thread is enough work for up
        // to six threads. Bindings with an odd number start with a gap of 64 bytes, so slices do
        // not all follow each other directly in the file.
        binding.slices.push_back(RegionSlice{(b * 16 + s) % 1472, 0x50000,
                                             std::uint64_t{s} * 16384 + std::uint64_t{64} * (b % 2),
                                             16384});
      }
      if (shuffled) std::ranges::shuffle(binding.slices, random);
      graph.host_inputs.push_back(binding);
      graph.host_outputs.push_back(binding);
    }
    const HostLayout layout = layout_of(graph);
    const std::uint64_t window_bytes = host_window_bytes(layout.protocol);
    const Bytes input = pattern(file_size(graph.host_inputs), random());
    const Bytes full_window = pattern(window_bytes, random());
    const auto input_spans = binding_spans(std::span<const std::byte>(input), graph.host_inputs);

    // The serial results are the reference here; whether they are right themselves is checked by
    // the byte-by-byte tests above.
    Bytes serial_window = filled(window_bytes, 0);
    ASSERT_TRUE(stage_inputs(layout.protocol, input, serial_window).has_value());
    Bytes serial_file = filled(input.size(), 0);
    ASSERT_TRUE(collect_outputs(layout.protocol, full_window, serial_file).has_value());

    // 3 and 5 do not divide the work into equal powers of two, and 8 and the maximum ask for more
    // threads than 6 MiB can feed, so the count must be cut down.
    for (const std::uint32_t threads : {2U, 3U, 5U, 8U, MAX_HOST_WINDOW_THREADS}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + (shuffled ? ", shuffled" : ""));
      Bytes window = filled(window_bytes, 0);
      ASSERT_TRUE(stage_inputs(layout.protocol, input, window, threads).has_value());
      EXPECT_EQ(window, serial_window);
      // Cleared again, otherwise bytes left by the file form could hide a piece that the
      // per-binding form missed.
      window = filled(window_bytes, 0);
      ASSERT_TRUE(stage_inputs(layout.protocol, input_spans, window, threads).has_value());
      EXPECT_EQ(window, serial_window);

      Bytes file = filled(input.size(), 0);
      ASSERT_TRUE(collect_outputs(layout.protocol, full_window, file, threads).has_value());
      EXPECT_EQ(file, serial_file);
      // Reset for the same reason before the per-binding collect; the spans below view this
      // buffer, so it must have its final size first.
      file = filled(input.size(), 0);
      const auto output_spans = binding_spans(std::span<std::byte>(file), graph.host_outputs);
      ASSERT_TRUE(collect_outputs(layout.protocol, full_window, output_spans, threads).has_value());
      EXPECT_EQ(file, serial_file);
    }
  }
}

// Hand-made protocols of whole-page slices, large enough that `threads` threads share the copy,
// whose destinations (the window when staging, the file when collecting) go back over bytes
// already written, or run backwards. Each copy must equal the slices copied one after another.
// On `overlap`, the first slice of each thread's share writes where the last slice of the share
// before it does, while the other side's offsets rise without overlap: only a copy that keeps the
// slices' order leaves the later slice's bytes there.
enum class Destinations : std::uint8_t { Overlapping, Backwards };
HostExchange hand_made_protocol(std::uint32_t threads, bool input, Destinations destinations) {
  const std::uint64_t per_share = MIN_HOST_WINDOW_BYTES_PER_THREAD / 4096;
  const std::uint64_t slices = threads * per_share;
  HostExchange protocol;
  protocol.calls = {{"graph", 0, 1, {}, {}}};
  std::vector<HostSlice>& list = input ? protocol.calls[0].inputs : protocol.calls[0].outputs;
  std::uint64_t destination = 0;
  for (std::uint64_t i = 0; i < slices; ++i) {
    if (destinations == Destinations::Backwards) {
      destination = slices - 1 - i;
    } else if (i != 0 && i % per_share != 0) {
      ++destination;  // the first slice of a share repeats the last one's destination
    }
    const std::uint64_t page = input ? destination : i;
    const std::uint64_t file_page = input ? i : destination;
    list.push_back(HostSlice{static_cast<std::uint32_t>(page), 0, file_page * 4096, 4096});
  }
  std::uint32_t pages = 0;
  for (const HostSlice& slice : list) pages = std::max(pages, slice.page + 1);
  for (std::uint32_t p = 0; p <= pages; ++p) protocol.pages.push_back({p, 4096});
  protocol.command_page = pages;
  protocol.attach_order.push_back(pages);
  return protocol;
}

TEST(HostWindow, OverlappingAndBackwardSlicesCopyAsInListOrder) {
  for (const std::uint32_t threads : {2U, 3U, 8U}) {
    for (const bool input : {true, false}) {
      for (const Destinations destinations : {Destinations::Overlapping, Destinations::Backwards}) {
        SCOPED_TRACE(testing::Message()
                     << threads << " threads, " << (input ? "staged" : "collected")
                     << (destinations == Destinations::Backwards ? ", backwards"
                                                                 : ", overlapping"));
        const HostExchange protocol = hand_made_protocol(threads, input, destinations);
        const std::uint64_t window_bytes = host_window_bytes(protocol);
        const std::uint64_t file_bytes =
            (input ? host_input_file_bytes(protocol) : host_output_file_bytes(protocol)).value();
        const Bytes source = pattern(input ? file_bytes : window_bytes, threads);
        Bytes expected = filled(input ? window_bytes : file_bytes, 0);
        for (const HostSlice& slice : input ? input_slices(protocol) : output_slices(protocol)) {
          const auto from =
              static_cast<std::ptrdiff_t>(input ? slice.file_offset : window_position(slice));
          const auto to =
              static_cast<std::ptrdiff_t>(input ? window_position(slice) : slice.file_offset);
          std::copy_n(source.begin() + from, slice.size, expected.begin() + to);
        }
        Bytes copied = filled(expected.size(), 0);
        const auto done = input ? stage_inputs(protocol, source, copied, threads)
                                : collect_outputs(protocol, source, copied, threads);
        ASSERT_TRUE(done.has_value()) << done.error().message();
        EXPECT_TRUE(copied == expected);
      }
    }
  }
}

// Slices in order on both sides, with gaps, slices of every size down to none, and many more
// slices than a parallel copy keeps checkpoints for: each thread finds its share's start from the
// last checkpoint before it, across empty slices and mid-slice. Copied in parallel, it must equal
// the serial copy.
TEST(HostWindow, SharesOfOrderedSlicesWithGapsAndEmptySlicesEqualTheSerialCopy) {
  std::mt19937_64 random(31);
  HostExchange protocol;
  protocol.calls = {{"graph", 0, 1, {}, {}}};
  constexpr std::uint32_t PAGES = 3000;  // about 9 MiB of slices: 8 shares and more
  std::uint64_t file_offset = 0;
  for (std::uint32_t page = 0; page < PAGES; ++page) {
    std::uint64_t offset = random() % 3;  // a gap in the window now and then
    while (offset < 4096) {
      const std::uint64_t size =
          random() % 4 == 0 ? 0 : std::min(1 + random() % 2048, 4096 - offset);
      const HostSlice slice{page, offset, file_offset, size};
      protocol.calls[0].inputs.push_back(slice);
      protocol.calls[0].outputs.push_back(slice);
      offset += size;
      file_offset += size + random() % 2;  // and in the file
    }
    protocol.pages.push_back({page, 4096});
  }
  protocol.pages.push_back({PAGES, 4096});
  protocol.command_page = PAGES;
  protocol.attach_order.push_back(PAGES);
  ASSERT_GT(protocol.calls[0].inputs.size(), std::size_t{8} * 4 * MAX_HOST_WINDOW_THREADS);

  const std::uint64_t window_bytes = host_window_bytes(protocol);
  const std::uint64_t file_bytes = host_input_file_bytes(protocol).value();
  const Bytes input = pattern(file_bytes, 5);
  const Bytes full_window = pattern(window_bytes, 6);
  Bytes serial_window = filled(window_bytes, 0);
  ASSERT_TRUE(stage_inputs(protocol, input, serial_window).has_value());
  Bytes serial_file = filled(file_bytes, 0);
  ASSERT_TRUE(collect_outputs(protocol, full_window, serial_file).has_value());
  for (const std::uint32_t threads : {2U, 3U, 8U, MAX_HOST_WINDOW_THREADS}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Bytes window = filled(window_bytes, 0);
    ASSERT_TRUE(stage_inputs(protocol, input, window, threads).has_value());
    EXPECT_TRUE(window == serial_window);
    Bytes file = filled(file_bytes, 0);
    ASSERT_TRUE(collect_outputs(protocol, full_window, file, threads).has_value());
    EXPECT_TRUE(file == serial_file);
  }
}

TEST(HostWindow, CommandWordIsLittleEndianAtTheCommandPage) {
  HostExchange protocol;
  protocol.command_page = 1;
  protocol.command_offset = 8;
  protocol.pages = {{0, 4096}, {1, 4096}};
  // The two calls carry different numbers, so writing the word of call 0 in place of call 1 would
  // fail.
  protocol.calls = {{"graph", 0, 1, {}, {}}, {"other", 0x11223344, 1, {}, {}}};
  const Bytes before = pattern(8192, 1);
  Bytes window = before;
  ASSERT_TRUE(write_command(protocol, 1, window).has_value());
  Bytes expected = before;
  // The lowest byte 0x44 comes first, at 4096 + 8 = 4104. Only four bytes may differ from the
  // random window.
  expected[4096 + 8] = std::byte{0x44};
  expected[4096 + 9] = std::byte{0x33};
  expected[4096 + 10] = std::byte{0x22};
  expected[4096 + 11] = std::byte{0x11};
  EXPECT_EQ(window, expected);
}

TEST(HostWindow, WindowBytesCoverEveryPage) {
  EXPECT_EQ(host_window_bytes(HostExchange{}), 0U);
  EXPECT_EQ(host_window_bytes(layout_of(norra_testing::selfcheck_graph()).protocol),
            3U * 4096);  // pages 0, 1 and command 2

  HostExchange protocol;
  // Out of order and with missing indices: the largest end counts, not the last page or the sum.
  // Page 7 ends at 28772 and page 2 at 12288.
  protocol.pages = {{7, 100}, {2, 4096}};
  EXPECT_EQ(host_window_bytes(protocol), 7U * 4096 + 100);
  // Page 1 starts at 4096, so adding this size passes 2^64 and the result has to stick at the
  // maximum instead of wrapping to a small number.
  protocol.pages.push_back({1, U64_MAX - 10});
  EXPECT_EQ(host_window_bytes(protocol), U64_MAX);
}

TEST(HostWindow, ProtocolWithoutCallsTakesOnlyAnEmptyFile) {
  Bytes window(16);
  // Without pages the window needs 0 bytes, and the 16 given are accepted: a window may be larger
  // than its pages.
  EXPECT_TRUE(stage_inputs(HostExchange{}, Bytes{}, window).has_value());
  EXPECT_TRUE(collect_outputs(HostExchange{}, window, std::span<std::byte>{}).has_value());
  const auto refused = stage_inputs(HostExchange{}, Bytes(1), window);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "input file of 1 bytes differs from the 0 bytes its host "
            "slices cover");
}

// Every refusal of the staging functions, each on a small valid request that one change breaks.
// A refused request leaves the window and the file exactly as they were.
struct Request {
  // Owns its buffers, so copying a Request takes a full snapshot to compare with after a refused
  // call.
  HostExchange protocol;
  Bytes window;
  Bytes file;
  std::vector<std::uint64_t> binding_sizes;  // empty: the file form
  std::uint32_t threads = 1;
};

// Two data pages; the input is one binding of 4096 bytes from host offset 64 and one of 128
// bytes after it, the output one binding of 4096 bytes from host offset 64.
Request valid_request() {
  // The 4096-byte binding starts at offset 64, so it splits at the page end into 4032 and 64
  // bytes; the second input follows at offset 64 of page 1. The file has the input size, 4224
  // bytes, so a caller that collects must first resize it to the 4096 bytes of the output. The
  // window is exactly three pages, hence one byte less is too short.
  Request request;
  request.protocol.command_page = 2;
  request.protocol.pages = {{0, 4096}, {1, 4096}, {2, 4096}};
  request.protocol.calls = {{"graph",
                             0,
                             1,
                             {{0, 64, 0, 4032}, {1, 0, 4032, 64}, {1, 64, 4096, 128}},
                             {{0, 64, 0, 4032}, {1, 0, 4032, 64}}}};
  request.window = pattern(std::uint64_t{3} * 4096, 7);
  request.file = pattern(4096 + 128, 8);
  return request;
}

std::expected<void, RuntimeError> stage(Request& request) {
  if (request.binding_sizes.empty()) {
    return stage_inputs(request.protocol, request.file, request.window, request.threads);
  }
  // Cuts the file by binding_sizes, whose sum must not exceed the file size, as subspan does not
  // check its range. A smaller sum is fine and is how the mismatch case is built.
  std::vector<std::span<const std::byte>> spans;
  std::uint64_t at = 0;
  for (const std::uint64_t size : request.binding_sizes) {
    spans.push_back(std::span<const std::byte>(request.file).subspan(at, size));
    at += size;
  }
  return stage_inputs(request.protocol, spans, request.window, request.threads);
}

std::expected<void, RuntimeError> collect(Request& request) {
  if (request.binding_sizes.empty()) {
    return collect_outputs(request.protocol, request.window, request.file, request.threads);
  }
  // The same cut as in stage, but over writable bytes, so a successful collect changes
  // request.file itself.
  std::vector<std::span<std::byte>> spans;
  std::uint64_t at = 0;
  for (const std::uint64_t size : request.binding_sizes) {
    spans.push_back(std::span<std::byte>(request.file).subspan(at, size));
    at += size;
  }
  return collect_outputs(request.protocol, request.window, spans, request.threads);
}

TEST(HostWindow, RefusalsLeaveWindowAndFileUntouched) {
  using Change = std::function<void(Request&)>;
  const auto input_slice = [](std::size_t i) {
    return [i](Request& r) -> HostSlice& { return r.protocol.calls[0].inputs[i]; };
  };
  const auto output_slice = [](std::size_t i) {
    return [i](Request& r) -> HostSlice& { return r.protocol.calls[0].outputs[i]; };
  };
  struct Case {
    const char* name;
    bool output;
    Change change;
    const char* message;
  } cases[] = {
      {"window a byte short", false, [](Request& r) { r.window.pop_back(); },
       "host exchange window is smaller than its pages"},
      {"collect, window a byte short", true, [](Request& r) { r.window.pop_back(); },
       "host exchange window is smaller than its pages"},
      {"no threads", false, [](Request& r) { r.threads = 0; },
       "host window thread count 0 is outside 1..256"},
      {"too many threads", true, [](Request& r) { r.threads = 257; },
       "host window thread count 257 is outside 1..256"},
      {"file a byte short", false, [](Request& r) { r.file.pop_back(); },
       "input file of 4223 bytes differs from the 4224 bytes its host slices cover"},
      {"file a byte long", false, [](Request& r) { r.file.emplace_back(); },
       "input file of 4225 bytes differs from the 4224 bytes its host slices cover"},
      {"output file a byte short", true, [](Request& r) { r.file.resize(4095); },
       "output file of 4095 bytes differs from the 4096 bytes its host slices cover"},
      {"slice past its page", false, [=](Request& r) { input_slice(2)(r).size = 4033; },
       "input host slice 2 reaches past its page"},
      {"page offset past the page", false,
       [=](Request& r) { input_slice(0)(r).page_offset = U64_MAX; },
       "input host slice 0 reaches past its page"},
      {"size that wraps its page offset", true,
       [=](Request& r) { output_slice(0)(r).size = U64_MAX - 32; },
       "output host slice 0 reaches past its page"},
      {"slice on the command page", false, [=](Request& r) { input_slice(2)(r).page = 2; },
       "input host slice 2 lies on the command page"},
      {"slice past the window", true, [=](Request& r) { output_slice(1)(r).page = 3; },
       "output host slice 1 reaches past the host exchange window"},
      {"slice far past the window", false, [=](Request& r) { input_slice(0)(r).page = 0xffffffff; },
       "input host slice 0 reaches past the host exchange window"},
      {"slice past a short last page", false,
       [](Request& r) {
         r.protocol.pages.pop_back();
         r.protocol.pages[1].size = 100;
       },
       "input host slice 2 reaches past the host exchange window"},
      {"slice one byte past a short last page", false,
       [](Request& r) {
         r.protocol.pages.pop_back();
         r.protocol.pages[1].size = 191;
       },
       "input host slice 2 reaches past the host exchange window"},
      {"file offset that wraps", true,
       [=](Request& r) { output_slice(1)(r).file_offset = U64_MAX - 8; },
       "host slice file offset overflow"},
      {"bindings in the wrong sizes", false, [](Request& r) { r.binding_sizes = {4000, 224}; },
       "input host slice 0 crosses the end of its binding"},
      {"output bindings in the wrong sizes", true, [](Request& r) { r.binding_sizes = {96, 4000}; },
       "output host slice 0 crosses the end of its binding"},
      {"bindings that do not add up", false, [](Request& r) { r.binding_sizes = {4096, 127}; },
       "input file of 4223 bytes differs from the 4224 bytes its host slices cover"},
      {"slice back to an earlier binding", false,
       [](Request& r) {
         std::swap(r.protocol.calls[0].inputs[0], r.protocol.calls[0].inputs[2]);
         r.binding_sizes = {4096, 128};
       },
       "input host slice 1 goes back to an earlier binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = valid_request();
    if (c.output) request.file.resize(4096);
    ASSERT_TRUE((c.output ? collect(request) : stage(request)).has_value());
    request = valid_request();
    if (c.output) request.file.resize(4096);
    c.change(request);
    const Request before = request;
    const auto result = c.output ? collect(request) : stage(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(request.window, before.window);
    EXPECT_EQ(request.file, before.file);
  }
}

// A file or binding span that shares bytes with the window the protocol covers is refused before
// anything is copied, whatever the thread count; spans beside the window, or in window memory
// past the protocol's pages, are not the window.
TEST(HostWindow, SpansThatShareBytesWithTheWindowAreRefused) {
  const Request request = valid_request();
  const HostExchange& protocol = request.protocol;
  constexpr std::size_t WINDOW = std::size_t{3} * 4096;
  constexpr std::size_t INPUT = 4096 + 128;
  constexpr std::size_t OUTPUT = 4096;
  struct Case {
    const char* name;
    bool output;
    bool per_binding;
    std::size_t file_at;  // where the file starts in one buffer that begins with the window
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"input file inside the window", false, false, 16,
       "input file overlaps the host exchange window"},
      {"output file inside the window", true, false, 0,
       "output file overlaps the host exchange window"},
      {"input file over the window's end", false, false, WINDOW - 1,
       "input file overlaps the host exchange window"},
      {"second input binding in the window", false, true, 8,
       "input binding 1 overlaps the host exchange window"},
      {"first output binding in the window", true, true, WINDOW - 8,
       "output binding 0 overlaps the host exchange window"},
      {"input file right after the window", false, false, WINDOW, nullptr},
      {"output bindings right after the window", true, true, WINDOW, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::uint32_t threads : {1U, 256U}) {
      Bytes memory = pattern(WINDOW + INPUT + 4096, 11);
      const Bytes before = memory;
      const std::span<std::byte> window = std::span(memory).first(WINDOW);
      const std::span<std::byte> file =
          std::span(memory).subspan(c.file_at, c.output ? OUTPUT : INPUT);
      std::expected<void, RuntimeError> result;
      if (!c.per_binding) {
        result = c.output
                     ? collect_outputs(protocol, window, file, threads)
                     : stage_inputs(protocol, std::span<const std::byte>(file), window, threads);
      } else if (c.output) {
        const std::span<std::byte> spans[] = {file};
        result = collect_outputs(protocol, window, spans, threads);
      } else {
        // The first binding lies elsewhere; the second at `file_at`.
        const Bytes first(4096);
        const std::span<const std::byte> spans[] = {first, file.first(128)};
        result = stage_inputs(protocol, spans, window, threads);
      }
      if (c.message == nullptr) {
        EXPECT_TRUE(result.has_value()) << result.error().message();
        continue;
      }
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(memory, before);
    }
  }
  // The caller's window span may be longer than the protocol's pages; a file in that tail is
  // apart from every byte the protocol covers.
  Bytes memory = pattern(WINDOW + INPUT, 12);
  EXPECT_TRUE(stage_inputs(protocol, std::span<const std::byte>(memory).subspan(WINDOW), memory)
                  .has_value());
}

// A slice that ends exactly at the window's end, on a short last page, is staged.
TEST(HostWindow, SliceEndingAtTheWindowsEndIsStaged) {
  Request request = valid_request();
  request.protocol.pages.pop_back();
  request.protocol.pages[1].size = 192;
  ASSERT_EQ(host_window_bytes(request.protocol), 4096u + 192);
  const auto staged = stage(request);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_TRUE(
      std::equal(request.file.end() - 128, request.file.end(), request.window.begin() + 4096 + 64));
}

TEST(HostWindow, CommandRefusalsLeaveTheWindowUntouched) {
  // The word takes four bytes, so offset 4093 would end at 4097, and U64_MAX would wrap to a small
  // end if added unchecked. Page 3 starts at 12288, exactly where the three-page window stops.
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::uint32_t call;
    const char* message;
  } cases[] = {
      {"window a byte short", [](Request& r) { r.window.pop_back(); }, 0,
       "host exchange window is smaller than its pages"},
      {"unknown call", [](Request&) {}, 1, "host call 1 is not in the protocol, which has 1"},
      {"no calls", [](Request& r) { r.protocol.calls.clear(); }, 0,
       "host call 0 is not in the protocol, which has 0"},
      {"word past its page", [](Request& r) { r.protocol.command_offset = 4093; }, 0,
       "command word reaches past its page"},
      {"offset far past the page", [](Request& r) { r.protocol.command_offset = U64_MAX; }, 0,
       "command word reaches past its page"},
      {"page past the window", [](Request& r) { r.protocol.command_page = 3; }, 0,
       "command word reaches past the host exchange window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = valid_request();
    c.change(request);
    // Copied after the change, since the first case shortens the window.
    const Bytes before = request.window;
    const auto result = write_command(request.protocol, c.call, request.window);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(request.window, before);
  }
  // The last word of the command page is accepted.
  Request request = valid_request();
  // 4092 + 4 = 4096 ends exactly at the page end, which together with the refused 4093 pins the
  // limit from both sides.
  request.protocol.command_offset = 4092;
  EXPECT_TRUE(write_command(request.protocol, 0, request.window).has_value());
}

// A protocol whose slices overlap each other on both sides, drawn at random: per binding (the
// file cut into `binding_bytes` spans), runs of whole pages next to each other in the window and
// the file (which the copy merges), slices anywhere inside a page and inside the binding, and
// empty ones. A slice at the very end makes the file as long as the spans. Every input and output
// slice lies in the first `pages` pages; the command page follows them.
struct OverlappingProtocol {
  HostExchange protocol;
  std::vector<std::uint64_t> binding_bytes;
  std::uint64_t window_bytes = 0;
  std::uint64_t file_bytes = 0;
};

OverlappingProtocol overlapping_protocol(std::mt19937_64& random, std::uint32_t pages,
                                         std::uint32_t bindings, std::uint64_t slices_per_binding) {
  const auto pick = [&](std::uint64_t low, std::uint64_t high) {
    return low + random() % (high - low + 1);
  };
  OverlappingProtocol made;
  HostExchange& protocol = made.protocol;
  for (std::uint32_t page = 0; page <= pages; ++page) protocol.pages.push_back({page, 4096});
  protocol.command_page = pages;
  made.window_bytes = std::uint64_t{pages + 1} * 4096;
  protocol.calls.push_back({"call", 1, 1, {}, {}});
  for (std::uint32_t b = 0; b < bindings; ++b) {
    made.binding_bytes.push_back(4096 * pick(2, 64) + pick(0, 4095));
  }
  for (auto* side : {&protocol.calls[0].inputs, &protocol.calls[0].outputs}) {
    std::uint64_t span_start = 0;
    for (const std::uint64_t span_bytes : made.binding_bytes) {
      for (std::uint64_t s = 0; s < slices_per_binding;) {
        const std::uint64_t kind = pick(0, 9);
        if (kind == 0) {  // empty
          side->push_back({static_cast<std::uint32_t>(pick(0, pages - 1)), pick(0, 4096),
                           span_start + pick(0, span_bytes), 0});
          ++s;
        } else if (kind <= 3) {  // a run of whole pages, contiguous on both sides
          const std::uint64_t run = std::min(pick(2, 16), span_bytes / 4096);
          const auto page = static_cast<std::uint32_t>(pick(0, pages - run));
          const std::uint64_t file_offset = pick(0, span_bytes - run * 4096);
          for (std::uint64_t k = 0; k < run; ++k) {
            side->push_back({page + static_cast<std::uint32_t>(k), 0,
                             span_start + file_offset + k * 4096, 4096});
          }
          s += run;
        } else {  // anywhere
          const std::uint64_t page_offset = pick(0, 4095);
          const std::uint64_t size = pick(1, 4096 - page_offset);
          side->push_back({static_cast<std::uint32_t>(pick(0, pages - 1)), page_offset,
                           span_start + pick(0, span_bytes - size), size});
          ++s;
        }
      }
      span_start += span_bytes;
    }
    side->push_back({0, 4000, span_start - 96, 96});  // ends the file
    made.file_bytes = span_start;
  }
  return made;
}

// What the serial copy means: every slice in list order, later ones over earlier ones.
void copy_in_order(const std::vector<HostSlice>& slices, bool input, std::span<std::byte> window,
                   std::span<std::byte> file) {
  for (const HostSlice& slice : slices) {
    std::byte* in_window = window.data() + window_position(slice);
    std::byte* in_file = file.data() + slice.file_offset;
    std::memcpy(input ? in_window : in_file, input ? in_file : in_window, slice.size);
  }
}

TEST(HostWindow, ParallelOverlappingCopiesEqualTheSerialCopy) {
  std::mt19937_64 random(24);
  struct Shape {
    std::uint32_t pages, bindings;
    std::uint64_t slices_per_binding;
  } shapes[] = {
      {512, 8, 12'000},  // about 280 MiB a side: every thread count gets as many shares
      {64, 3, 2'000},    // about 12 MiB on 256 KiB of window: many slices per page
      {2048, 1, 1'500},  // a sparse window: a few MiB, fewer shares than threads
  };
  for (const Shape& shape : shapes) {
    const OverlappingProtocol made =
        overlapping_protocol(random, shape.pages, shape.bindings, shape.slices_per_binding);
    const HostExchange& protocol = made.protocol;
    ASSERT_EQ(host_input_file_bytes(protocol).value(), made.file_bytes);
    ASSERT_EQ(host_output_file_bytes(protocol).value(), made.file_bytes);
    const Bytes input = pattern(made.file_bytes, random());
    const Bytes full_window = pattern(made.window_bytes, random());
    const Bytes window_before = pattern(made.window_bytes, random());
    const Bytes file_before = pattern(made.file_bytes, random());
    Bytes staged = window_before;
    Bytes input_copy = input;
    copy_in_order(protocol.calls[0].inputs, true, staged, input_copy);
    Bytes collected = file_before;
    Bytes window_copy = full_window;
    copy_in_order(protocol.calls[0].outputs, false, window_copy, collected);
    ASSERT_NE(staged, window_before);
    ASSERT_NE(collected, file_before);

    for (const std::uint32_t threads : {1U, 2U, 3U, 8U, MAX_HOST_WINDOW_THREADS}) {
      SCOPED_TRACE(std::to_string(shape.pages) + " pages, threads " + std::to_string(threads));
      const auto spans_of = [&made](auto& file) {
        using Byte = std::remove_reference_t<decltype(file[0])>;
        std::vector<std::span<Byte>> spans;
        std::uint64_t at = 0;
        for (const std::uint64_t size : made.binding_bytes) {
          spans.push_back(std::span<Byte>(file).subspan(at, size));
          at += size;
        }
        return spans;
      };
      Bytes window = window_before;
      ASSERT_TRUE(stage_inputs(protocol, input, window, threads).has_value());
      EXPECT_TRUE(window == staged);
      window = window_before;
      ASSERT_TRUE(stage_inputs(protocol, spans_of(input), window, threads).has_value());
      EXPECT_TRUE(window == staged);

      Bytes file = file_before;
      ASSERT_TRUE(collect_outputs(protocol, full_window, file, threads).has_value());
      EXPECT_TRUE(file == collected);
      file = file_before;
      ASSERT_TRUE(collect_outputs(protocol, full_window, spans_of(file), threads).has_value());
      EXPECT_TRUE(file == collected);
    }
  }
}

}  // namespace
}  // namespace norra_runtime
