/*
 * Tests the JSON side of graphs, host layouts, plans, verify reports and programs: what the
 * writers emit, what the readers accept, and the exact wording of refusals. Most tests build a
 * value, write it to text and read it back for comparison, or hand a reader malformed text and
 * compare its message. full_graph feeds random_graph and the layout tests, while slice_with and
 * layout_document produce the documents they read. NlohmannTree supplies the same input as an
 * in-memory tree, and FullDisk makes output streams fail part way. Random generators have fixed
 * seeds, so the draws repeat from run to run.
 */
#include "norra/io/json.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "norra/io/fields.hpp"
#include "norra/io/json_line.hpp"
#include "norra/io/numbers.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/testing/example_graphs.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_io {
namespace {

using norra_runtime::ExecutableGraph;

using norra_testing::example_graph;

// The example file beside the tool is the built-in example, written out.
TEST(ReadGraph, TheExampleFileIsTheBuiltInExample) {
  // The path comes from a preprocessor macro, so the build that compiles this test has to define
  // it as a string.
  const auto graph = read_graph_file(NORRA_IO_EXAMPLE_GRAPH);
  // Asserted, not expected, because the next line dereferences the result and a failed read holds
  // no graph. The reader's own message is printed as the reason.
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  EXPECT_EQ(*graph, example_graph());
}

// A graph that uses every record of the schedule, so the round trip covers every field.
ExecutableGraph full_graph() {
  using namespace norra_compiler;
  // Starting from the example matters: the front() calls below need at least one host input with a
  // slice and at least one host output, and nothing here adds them.
  ExecutableGraph graph = example_graph();
  // The tile list mixes neighbours with a distant tile, so a writer or reader that assumed a
  // contiguous range would not give this list back.
  graph.schedule.layouts.push_back({TensorId{4}, {0, 1, 4095}, Sharding::Heads, 64});
  // One phase of each alternative is appended, an exchange here and a compute next, because the
  // two are written with different keys under a shared "type" tag.
  graph.schedule.phases.push_back({Phase::Exchange{{{1, 2, TensorId{3}, 128}}}});
  graph.schedule.phases.push_back({Phase::Compute{
      OpId{9},
      {{7, TensorId{5}, {TensorId{1}, TensorId{2}}, {"matmul", {64, 128}, 6, "worker", 32}}}}});
  // Two allocations cover two shapes of AllocationKind: Home carries no value, while
  // ExchangeStaging below carries a 7 that has to survive the round trip as well.
  graph.schedule.allocations.push_back(
      {TensorId{1}, 3, 0x50000, 6000, 0, 4, AllocationKind{AllocationKind::Home{}}});
  graph.schedule.allocations.push_back(
      {TensorId{2}, 5, 0x50100, 96, 1, 2, AllocationKind{AllocationKind::ExchangeStaging{7}}});
  // The second entry holds the largest 16-bit tile and the largest 32-bit byte count. The tiles
  // must differ, since the reader refuses a second peak_sram entry for the same tile.
  graph.schedule.peak_sram = {{3, 6000}, {65535, 0xffffffff}};
  graph.initial_buffers.push_back({2, 0x40000, {1, 0xdeadbeef}});
  // Copies an existing host output into the graph's separate outputs list, so that list is not
  // empty when it is written.
  graph.outputs.push_back(graph.host_outputs.front());
  // The largest 64-bit value, which a reader going through a double would round. Tests that build
  // a host layout from this graph first set the offset back to 0, because 2^64 - 1 plus a slice's
  // size does not fit in 64 bits.
  graph.host_inputs.front().slices.front().file_offset = 0xffff'ffff'ffff'ffff;
  // Holds a quote, a backslash, two controls with short escapes, one control without, and a
  // two-byte character. The space after \x01 is needed: a hex escape takes as many hex digits as
  // follow, so it would swallow the c of "caf".
  graph.host_inputs.front().name = "quote\" back\\slash \n\t\x01 caf\xc3\xa9";
  return graph;
}

TEST(GraphJson, RoundTripKeepsEveryField) {
  const ExecutableGraph graph = full_graph();
  // Indent 0 writes the whole document on one line and 2 spreads it over many, so the reader meets
  // both with and without whitespace between tokens.
  for (const int indent : {0, 2}) {
    const std::string text = to_json_text(graph, indent);
    const auto read = parse_graph(text, "graph.json");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // Equality of the whole graph is the check, so a field added to the graph but not to the JSON
    // tables shows up here once full_graph gives it a value other than its default and the
    // comparison includes it.
    EXPECT_EQ(*read, graph);
  }
}

TEST(GraphJson, WritesIntegersAsNumbersExactly) {
  // Every width at its edges and at random: written as a JSON integer, read back bit for bit.
  std::mt19937_64 random(7);
  // A fresh graph per pass keeps a single binding with a single slice in the text, so the search
  // for file_offset below can match just one place.
  for (int i = 0; i < 500; ++i) {
    ExecutableGraph graph;
    // The first two values are the ends of the range, the rest random.
    std::uint64_t wide = random();
    // The random value has already been drawn when it is replaced, so the later passes see the
    // same sequence whether or not the edges are pinned.
    if (i == 0) wide = 0;
    if (i == 1) wide = ~std::uint64_t{0};
    // Keeps the low 32 bits of a draw of its own, so the narrow fields are independent of the wide
    // ones.
    const auto narrow = static_cast<std::uint32_t>(random());
    // The slice is given as tile, tile address, file offset and size: the first two take the
    // 32-bit value, the last two the 64-bit one.
    graph.host_inputs.push_back({"b", "u8", {narrow}, {{narrow, narrow, wide, wide}}});
    const std::string text = to_json_text(graph);
    // The trailing comma closes the number. Without it a search for 12 would also match 123, and a
    // value written with extra digits would pass. The search also relies on the default form
    // having no space after the colon.
    EXPECT_NE(text.find(fmt::format("\"file_offset\":{},", wide)), std::string::npos) << text;
    const auto read = parse_graph(text, "g.json");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, graph);
  }
}

// Text of any length from bytes that need escaping, plain ones and multi-byte characters.
std::string random_text(std::mt19937_64& random) {
  // Each piece is a whole character or several, so a multi-byte sequence is never cut and the
  // result is well-formed UTF-8. The reader refuses anything else, and the round trips would then
  // fail for the wrong reason.
  static constexpr std::string_view pieces[] = {
      "a",  "Z",    "_",    "0",    " ", "\"",          "\\",          "\n",
      "\t", "\x01", "\x1f", "\x7f", "/", "caf\xc3\xa9", "\xe2\x82\xac"};
  // The length counts pieces, not bytes: one text in four has up to 699 pieces, the others up to
  // 23, and a piece is at most 5 bytes long. A length of 0 gives an empty name, which must round
  // trip too.
  const std::size_t length = random() % 4 == 0 ? random() % 700 : random() % 24;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
  return text;
}

// An integer of a random number of decimal digits (0 to 20), within `max`.
std::uint64_t random_number(std::mt19937_64& random, std::uint64_t max) {
  // Drawing the digit count first makes short numbers as likely as long ones. Drawn evenly from 64
  // bits, nearly all values would have 19 or 20 digits.
  const auto digits = static_cast<int>(random() % 21);
  std::uint64_t low = 1;
  // Stops before low * 10 could pass max, so the product never overflows. With max 65535 and 9
  // digits asked for, low climbs 1, 10, 100, 1000, 10000 and stays there, because 10000 is above
  // 6553.
  for (int d = 1; d < digits && low <= max / 10; ++d) low *= 10;
  // Zero has no leading digit and so does not fit the 10^(d-1) scheme; it is returned by itself.
  if (digits == 0) return 0;
  // The span is the distance from low to the largest value of the same length, cut at max. For max
  // 65535, low 100 gives 899 and so 100 to 999, while low 10000 gives 55535 and so 10000 to 65535.
  const std::uint64_t span = low > max / 10 ? max - low : low * 9 - 1;
  // A quarter of the draws land on the shortest end of the length and a quarter on the longest,
  // where digit-counting code changes its answer. The rest fall in between.
  switch (random() % 4) {
    case 0:
      return low;  // 10^(d-1)
    case 1:
      return low + span;  // 10^d - 1, or max
    default:
      // low is at least 1, so span is below the 64-bit maximum and span + 1 cannot wrap to 0,
      // which would make this a division by zero.
      return low + random() % (span + 1);
  }
}

// A graph with the example's records, random names, numbers of every length, and lists from
// empty to long.
ExecutableGraph random_graph(std::mt19937_64& random) {
  // Keeps the full graph's records, so each random graph still has both phase kinds and both
  // allocation kinds. The lines below replace or append values on top of them.
  ExecutableGraph graph = full_graph();
  // Captures the generator by reference: each call advances the same sequence the rest of the
  // function draws from, so reordering calls changes the graphs a seed produces.
  const auto u32 = [&] { return static_cast<std::uint32_t>(random_number(random, 0xffffffff)); };
  graph.schedule.tile_count = static_cast<std::uint16_t>(random_number(random, 0xffff));
  graph.host_inputs.front().name = random_text(random);
  // Adds a compute phase whose ids run up to 64 bits and whose command has an empty tensor list
  // and a default specialization key, the opposite of the filled one in full_graph.
  graph.schedule.phases.push_back({norra_compiler::Phase::Compute{
      norra_compiler::OpId{random_number(random, ~std::uint64_t{0})},
      {{7, norra_compiler::TensorId{random_number(random, ~std::uint64_t{0})}, {}, {}}}}});
  const std::size_t bindings = random() % 6;
  for (std::size_t b = 0; b < bindings; ++b) {
    // Members of a braced list are evaluated left to right, so the first random text becomes the
    // name and the second the dtype on any compiler. Function arguments would give no such order.
    norra_package::Binding binding{random_text(random), random_text(random), {}, {}};
    // Counting down draws the length once, in the initializer. A condition of the form i <
    // random() % 5 would draw a new limit on each pass.
    for (std::size_t i = random() % 5; i > 0; --i) binding.shape.push_back(u32());
    for (std::size_t i = random() % 4; i > 0; --i) {
      // The size stays within 0 to 99 while the offset may take up to 20 digits, so these graphs
      // suit text round trips, not building layouts.
      binding.slices.push_back(
          {u32(), u32(), random_number(random, ~std::uint64_t{0}), random_number(random, 99)});
    }
    (random() % 2 == 0 ? graph.host_inputs : graph.host_outputs).push_back(std::move(binding));
  }
  // One buffer with up to 299 words of mixed length, long enough to take a list of numbers well
  // past a single short line.
  norra_runtime::InitialBuffer buffer{static_cast<std::uint16_t>(random() % 1472), u32(), {}};
  for (std::size_t i = random() % 300; i > 0; --i) buffer.words.push_back(u32());
  graph.initial_buffers.push_back(std::move(buffer));
  return graph;
}

// The writer's text is a reference writer's (nlohmann's, keys in written order) for the same
// values, at every indent: one line without, and with an indent of 33 the lines are deeper than
// the writer copies in one piece.
TEST(GraphJson, WritesTheTextOfAReferenceWriter) {
  // A fixed seed: a failing graph comes back on the next run, at the same pass of the loop.
  std::mt19937_64 random(11);
  for (int i = 0; i < 50; ++i) {
    const ExecutableGraph graph = random_graph(random);
    // The same graph is written at each width, so a difference between two indents can be put down
    // to layout and not to values.
    for (const int indent : {0, 1, 2, 4, 33}) {
      const std::string text = to_json_text(graph, indent);
      // ordered_json keeps keys as they came, where plain nlohmann::json would sort them. An
      // indent of 0 maps to -1 because dump(0) still breaks lines and only -1 gives one compact
      // line. The reference is made from the writer's own text, so this compares spacing, number
      // form and escapes; the values are checked by the read below.
      const auto reference = nlohmann::ordered_json::parse(text).dump(indent > 0 ? indent : -1);
      ASSERT_EQ(text, reference) << "indent " << indent;
      const auto read = parse_graph(text, "g.json");
      ASSERT_TRUE(read.has_value()) << read.error().message();
      // Catches what the comparison of texts cannot: a wrong value written consistently would
      // reparse and dump to the same text.
      ASSERT_EQ(*read, graph);
    }
  }
}

// Numbers may come as strings with a 0x or 0X prefix, whatever the width of the field, and list
// keys may be left out, in which case the lists read as empty.
TEST(GraphJson, AcceptsHexStringsAndLeavesOutLists) {
  const auto read = parse_graph(R"({"schedule": {"tile_count": "0x10"},
    "host_inputs": [{"name": "a", "dtype": "u8", "slices": [
      {"tile": 1, "tile_address": "0x53000", "file_offset": "0X0", "size": 64}]}]})",
                                "g.json");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // "0x10" is read in base 16, giving 16 and not 10.
  EXPECT_EQ(read->schedule.tile_count, 16);
  EXPECT_TRUE(read->schedule.phases.empty());
  EXPECT_TRUE(read->host_inputs.at(0).shape.empty());
  EXPECT_EQ(read->host_inputs.at(0).slices.at(0).tile_address, 0x53000u);
}

// A graph whose one region slice has `field` written as `value`.
std::string slice_with(std::string_view field, std::string_view value) {
  // The spacing here is fixed by the search below, which looks for the quoted key followed by a
  // colon and one space.
  std::string slice = R"({"tile": 0, "tile_address": 0, "file_offset": 0, "size": 4})";
  // The quotes are part of the key searched for, so "tile" does not match inside "tile_address".
  const std::string key = fmt::format("\"{}\": ", field);
  // Points at the first character of the value. The field has to be one of the four keys in the
  // template: for another, find returns npos and the position means nothing.
  const std::size_t at = slice.find(key) + key.size();
  // Replaces everything up to the next comma or brace, which is the single digit of the template.
  // The value goes in as raw JSON, so 4, "size": 8 for the size field yields a slice with that key
  // twice.
  slice.replace(at, slice.find_first_of(",}", at) - at, value);
  return fmt::format(
      R"({{"schedule": {{"tile_count": 1}}, "host_inputs": [{{"name": "a", "dtype": "u8",
          "slices": [{}]}}]}})",
      slice);
}

TEST(GraphJson, RefusesMalformedInputWithPathAndReason) {
  // A number far too long for 64 bits. The message expected for it shows the first 40 digits and
  // the total length, not the whole value.
  const std::string digits(100'000, '7');
  // Two kinds of position appear in the messages. Trouble with the text itself gives line and
  // column, both from 1: in the case with "x": [} the stray brace is the 40th character, so 1:40.
  // Trouble with a value gives its JSON pointer, where a slash in a key becomes ~1 and a tilde ~0,
  // so a/b~ is shown as /a~1b~0.
  struct Case {
    // A std::string and not a C string, because some cases contain a NUL. Those are built with an
    // explicit length, 33 for the one whose NUL sits at offset 32, since a plain literal would end
    // there.
    std::string text;
    // Compared in full, so a change to a reader's wording, to a list of expected keys or to their
    // order has to be made here too.
    std::string message;
  } cases[] = {
      {"", "g.json: the file is empty; expected a JSON object"},
      {"  \n ", "g.json: the file is empty; expected a JSON object"},
      {"\xef\xbb\xbf{}",
       "g.json: the file starts with a UTF-8 byte order mark; JSON text goes without one"},
      {std::string("{\"schedule\": {\"tile_count\": 1}}\n\0", 33),
       "g.json:2:1: the file contains a NUL byte at offset 32; JSON text has none"},
      {std::string("{\"a\0\": 1}", 9),
       "g.json:1:4: the file contains a NUL byte at offset 3; JSON text has none"},
      // Bytes that are not UTF-8 are escaped in the parser's echo of what it read.
      {"{\"na\xff\xfe"
       "me\": 1}",
       "g.json:1:5: JSON syntax error while parsing object key - invalid string: ill-formed UTF-8 "
       "byte; last read: '\"na\\xff'; expected string literal"},
      {"{\n  \"schedule\": {\"tile_count\": 1},\n  \"host_inputs\": [,]\n}",
       "g.json:3:19: JSON syntax error while parsing value - unexpected ','; expected '[', '{', "
       "or a literal"},
      // A syntax error after a schema error still comes first: the text is not JSON at all.
      {R"({"schedule": {"tile_count": -1}, "x": [})",
       "g.json:1:40: JSON syntax error while parsing value - unexpected '}'; expected '[', '{', "
       "or a literal"},
      {R"({"schedule": {"tile_count": 1}} {})",
       "g.json:1:33: JSON syntax error while parsing value - unexpected '{'; expected end of "
       "input"},
      {"[]", "g.json: /: expected an object, got an array"},
      {R"("graph")", "g.json: /: expected an object, got the string \"graph\""},
      {R"({"host_inputs": []})", "g.json: /: missing key \"schedule\""},
      {R"({"schedule": {"tile_count": 1}, "host_input": []})",
       "g.json: /host_input: unknown key (expected one of: schedule, initial_buffers, outputs, "
       "host_inputs, host_outputs)"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [], "host_inputs": []})",
       "g.json: /host_inputs: duplicate key"},
      {R"({"schedule": {"tile_count": 1, "tile_count": 1}})",
       "g.json: /schedule/tile_count: duplicate key"},
      {slice_with("size", R"(4, "size": 8)"),
       "g.json: /host_inputs/0/slices/0/size: duplicate key"},
      {R"({"schedule": {"tile_count": 70000}})",
       "g.json: /schedule/tile_count: expected an unsigned 16-bit integer, got 70000, which is "
       "above 65535"},
      {slice_with("tile_address", "-4"),
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got -4"},
      {slice_with("file_offset", "18446744073709551616"),
       "g.json: /host_inputs/0/slices/0/file_offset: expected an unsigned 64-bit integer, got "
       "18446744073709551616, which is above 18446744073709551615"},
      {slice_with("file_offset", digits),
       "g.json: /host_inputs/0/slices/0/file_offset: expected an unsigned 64-bit integer, got " +
           std::string(40, '7') + "... (100000 characters), which is above 18446744073709551615"},
      {slice_with("size", "1e3"),
       "g.json: /host_inputs/0/slices/0/size: expected an unsigned 64-bit integer, got 1e3"},
      {slice_with("tile_address", "1.5"),
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got "
       "1.5"},
      {slice_with("tile_address", R"("0x100000000")"),
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got "
       "0x100000000, which is above 0xffffffff"},
      // Control characters never reach the terminal, whichever message echoes them.
      {slice_with("tile_address", R"("0xffffffffff\u001b[2J")"),
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got "
       "\"0xffffffffff\\x1b[2J\""},
      {slice_with("tile_address", R"("0x1ffffffff\u0007")"),
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got "
       "\"0x1ffffffff\\x07\""},
      {slice_with("tile_address", R"("0x5q")"),
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got "
       "\"0x5q\""},
      {slice_with("tile_address", R"("53000")"),
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer (a "
       "number, or a string in hex such as \"0x53000\"), got the string \"53000\""},
      {slice_with("tile_address", "true"),
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer (a "
       "number, or a string in hex such as \"0x53000\"), got true"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": 7, "dtype": "u8"}]})",
       "g.json: /host_inputs/0/name: expected a string, got 7"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": null, "dtype": "u8"}]})",
       "g.json: /host_inputs/0/name: expected a string, got null"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": {}})",
       "g.json: /host_inputs: expected an array, got an object"},
      {R"({"schedule": {"tile_count": 1}, "host_outputs": [{"name": "z", "dtype": "u8",
          "slices": [{"tile": 0, "tile_address": 0, "file_offset": 0}]}]})",
       "g.json: /host_outputs/0/slices/0: missing key \"size\""},
      {R"({"schedule": {"tile_count": 1, "phases": [{"type": "compute", "transfers": []}]}})",
       "g.json: /schedule/phases/0/transfers: unknown key (expected one of: type, op, commands)"},
      {R"({"schedule": {"tile_count": 1, "phases": [{"type": "compute"}]}})",
       "g.json: /schedule/phases/0: missing key \"op\""},
      {R"({"schedule": {"tile_count": 1, "phases": [{"transfers": []}]}})",
       "g.json: /schedule/phases/0: missing key \"type\""},
      {R"({"schedule": {"tile_count": 1, "phases": [{"type": "sleep"}]}})",
       R"(g.json: /schedule/phases/0/type: expected one of "exchange", "compute", got "sleep")"},
      {R"({"schedule": {"tile_count": 1, "layouts": [{"tensor": 0, "sharding": "diagonal",
          "alignment": 1}]}})",
       "g.json: /schedule/layouts/0/sharding: expected one of \"replicated\", \"rows\", "
       "\"columns\", \"heads\", got \"diagonal\""},
      {R"({"schedule": {"tile_count": 1, "peak_sram": [{"tile": 2, "bytes": 1},
          {"tile": 2, "bytes": 3}]}})",
       "g.json: /schedule/peak_sram/1/tile: tile 2 already has a peak_sram entry"},
      {R"({"schedule": {"tile_count": 1}, "a/b~": 1})",
       "g.json: /a~1b~0: unknown key (expected one of: schedule, initial_buffers, outputs, "
       "host_inputs, host_outputs)"},
      {R"({"schedule": {"tile_count": 1}, "k\u001b]0;x\u0007": 1})",
       "g.json: /k\\x1b]0;x\\x07: unknown key (expected one of: schedule, initial_buffers, "
       "outputs, host_inputs, host_outputs)"},
      {R"({"schedule": {"tile_count": 1}, ")" + std::string(300, 'k') + R"(": 1})",
       "g.json: /" + std::string(40, 'k') +
           "... (300 characters): unknown key (expected one of: schedule, initial_buffers, "
           "outputs, host_inputs, host_outputs)"},
  };
  for (const Case& c : cases) {
    const auto read = parse_graph(c.text, "g.json");
    // Assertions print at most 200 bytes of the input, which keeps the case with 100,000 digits
    // from flooding the log.
    ASSERT_FALSE(read.has_value()) << c.text.substr(0, 200);
    EXPECT_EQ(read.error().message(), c.message) << c.text.substr(0, 200);
    // The bound covers the cases with huge values and long keys: the length of a message must not
    // grow with the input it complains about.
    EXPECT_LT(read.error().message().size(), 400u);
    // None of these texts has a "layout" key at its root, so the flag that marks a layout document
    // must stay off for each refusal.
    EXPECT_FALSE(read.error().layout_document);
  }
}

// A layout document read as a graph is named as one; a "layout" key anywhere but at the root is a
// stray key as any other.
TEST(GraphJson, NamesALayoutDocumentGivenAsAGraph) {
  // A real layout written by the writer is used, so the test follows the document's form if that
  // changes.
  const auto layout = norra_runtime::build_host_layout(norra_testing::example_graph());
  ASSERT_TRUE(layout.has_value());
  std::ostringstream document;
  ASSERT_TRUE(write_layout_document(document, *layout, nullptr));
  const auto read = parse_graph(document.str(), "l.json");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "l.json: /layout: this is a layout document, not a graph");
  // The flag lets a caller tell this mistake from other refusals without comparing message text.
  EXPECT_TRUE(read.error().layout_document);
  // The nested key makes the schedule invalid, so the read still fails; what matters is that the
  // flag stays off.
  const auto nested = parse_graph(R"({"schedule": {"layout": 1}})", "g.json");
  ASSERT_FALSE(nested.has_value());
  EXPECT_FALSE(nested.error().layout_document);
}

// A document already held as a tree: nlohmann's, as a caller holding its own values would give it.
class NlohmannTree final : public DocumentTree {
 public:
  // Keeps a reference, not a copy: the value passed in has to outlive the tree object and every
  // node taken from it.
  explicit NlohmannTree(const nlohmann::ordered_json& root) : root_(root) {}
  // A node is the address of an nlohmann value. It stays good as long as that value is neither
  // moved nor destroyed.
  [[nodiscard]] Node root() const override { return &root_; }
  // The tests are mutually exclusive, so their order has no effect. is_number covers signed,
  // unsigned and floating values alike; telling them apart is left to unsigned_integer. Other is
  // what remains, such as nlohmann's binary values.
  [[nodiscard]] Kind kind(Node node) const override {
    const auto& value = at(node);
    if (value.is_null()) return Kind::Null;
    if (value.is_boolean()) return Kind::Bool;
    if (value.is_number()) return Kind::Number;
    if (value.is_string()) return Kind::String;
    if (value.is_array()) return Kind::Array;
    if (value.is_object()) return Kind::Object;
    return Kind::Other;
  }
  [[nodiscard]] bool boolean(Node node) const override { return at(node).get<bool>(); }
  // nlohmann's parser stores a whole number without a minus sign as unsigned, so 4 gives a value
  // while -4 and 1.5 give none. A value assigned in code from a signed int is not unsigned for
  // nlohmann, even when positive, and would give none here as well.
  [[nodiscard]] std::optional<std::uint64_t> unsigned_integer(Node node) const override {
    if (!at(node).is_number_unsigned()) return std::nullopt;
    return at(node).get<std::uint64_t>();
  }
  // dump() spells the number as JSON text, so -4 and 1.5 can be quoted in a message as they stood
  // in the document.
  [[nodiscard]] std::string number_text(Node node) const override { return at(node).dump(); }
  // get_ref returns the string held inside the tree, so the view stays good with the tree.
  // get<std::string>() would make a temporary, and the view would dangle on return.
  [[nodiscard]] std::string_view string(Node node) const override {
    return at(node).get_ref<const std::string&>();
  }
  [[nodiscard]] std::string other_text(Node /*node*/) const override { return "something else"; }
  // Iterating by reference is essential: the address handed to the visitor must be that of the
  // stored item, not of a loop copy that dies after the pass.
  void for_each_item(Node node, const ItemVisit& visit) const override {
    for (const auto& item : at(node)) visit(&item);
  }
  // Members come in document order because the tree is an ordered_json. The value is again the
  // stored one, so its address is a lasting node.
  void for_each_member(Node node, const MemberVisit& visit) const override {
    for (const auto& [key, value] : at(node).items()) visit(key, &value);
  }

 private:
  // Undoes the conversion made in root() and the two visitors. The cast is unchecked, so a node
  // from another kind of tree must not be passed in.
  static const nlohmann::ordered_json& at(Node node) {
    return *static_cast<const nlohmann::ordered_json*>(node);
  }
  const nlohmann::ordered_json& root_;
};

// A tree is read by the text's tables and rules: every generated graph comes back as itself, and
// a malformed document is refused with the text's message wherever the tree holds what the text
// says (a tree has no syntax, no duplicate keys, and numbers past 64 bits are its own).
TEST(GraphTree, ReadsAsTheTextIsRead) {
  std::mt19937_64 random(17);
  for (int i = 0; i < 50; ++i) {
    const ExecutableGraph graph = random_graph(random);
    // The tree is made from the writer's text, so its numbers carry the kinds nlohmann's parser
    // gives them, which unsigned_integer depends on.
    const auto tree = nlohmann::ordered_json::parse(to_json_text(graph));
    const auto read = read_graph_tree(NlohmannTree(tree), "g");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(*read, graph);
  }
  // These are texts that parse as JSON and break a rule of the graph form. Syntax errors cannot be
  // listed here, because nlohmann's parse would throw before a tree exists.
  const std::string malformed[] = {
      "[]",
      R"({"host_inputs": []})",
      R"({"schedule": {"tile_count": 1}, "host_input": []})",
      R"({"schedule": {"tile_count": 70000}})",
      slice_with("tile_address", "-4"),
      slice_with("tile_address", "1.5"),
      slice_with("tile_address", R"("0x100000000")"),
      slice_with("tile_address", R"("53000")"),
      slice_with("tile_address", "true"),
      R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": null, "dtype": "u8"}]})",
      R"({"schedule": {"tile_count": 1}, "host_inputs": {}})",
      R"({"schedule": {"tile_count": 1, "phases": [{"type": "compute", "transfers": []}]}})",
      R"({"schedule": {"tile_count": 1, "phases": [{"type": "sleep"}]}})",
      R"({"schedule": {"tile_count": 1, "peak_sram": [{"tile": 2, "bytes": 1},
          {"tile": 2, "bytes": 3}]}})",
      R"({"schedule": {"tile_count": 1}, "a/b~": 1})",
  };
  for (const std::string& text : malformed) {
    const auto from_text = parse_graph(text, "g");
    // The parsed temporary lives until the end of this full expression, which covers the whole
    // read. Splitting the line so that the tree object outlives it would leave a dangling
    // reference.
    const auto from_tree = read_graph_tree(NlohmannTree(nlohmann::ordered_json::parse(text)), "g");
    ASSERT_FALSE(from_text.has_value()) << text;
    ASSERT_FALSE(from_tree.has_value()) << text;
    // No message is spelled out here: the text reader's is the reference, and both get the same
    // source name "g" so that the prefixes agree.
    EXPECT_EQ(from_tree.error().message(), from_text.error().message());
  }
}

// A caller's one-line record: members in order, objects closed at the end, nulls for what has
// no value, and strings escaped exactly as the documents escape them (every byte value, short
// strings and ones past the writer's in-step length).
TEST(JsonLine, WritesMembersInOrderAndEscapesAsTheDocumentsDo) {
  // The first close() ends "inner" and the second ends "a", so "b" lands at the root. "c" is still
  // open when finish() runs, which closes it and the root, giving "c":{}} and a newline. std::move
  // hands the chained line to finish() as an rvalue.
  EXPECT_EQ(std::move(JsonLine()
                          .open("a")
                          .string("s", "x\"y")
                          .number("n", UINT64_MAX)
                          .open("inner")
                          .null("z")
                          .close()
                          .number_or_null("none", std::nullopt)
                          .string_or_null("some", "v")
                          .close()
                          .number("b", 0)
                          .open("c"))
                .finish(),
            R"({"a":{"s":"x\"y","n":18446744073709551615,"inner":{"z":null},"none":null,)"
            R"("some":"v"},"b":0,"c":{}})"
            "\n");
  std::mt19937_64 random(11);
  // The sizes sit on both sides of 8 and of 64, with an empty string and two long ones, so an
  // escaper working in blocks is tried just below, at and just above those lengths.
  for (const std::size_t size : {0U, 1U, 7U, 8U, 9U, 63U, 64U, 65U, 300U, 5000U}) {
    std::string text(size, ' ');
    // Random bytes are rarely well-formed UTF-8, which the reader would refuse. The test therefore
    // compares two writers' texts and does not read either back.
    for (char& c : text) c = static_cast<char>(random() % 256);
    // The one size with room for it starts with all 256 byte values in order, so no escape depends
    // on the random draws to be covered.
    if (size == 300) {
      for (std::size_t i = 0; i < 256; ++i) text[i] = static_cast<char>(i);
    }
    ExecutableGraph graph;
    graph.host_inputs.push_back({text, "u8", {}, {}});
    const std::string document = to_json_text(graph);
    const std::string line = std::move(JsonLine().string("name", text)).finish();
    // Dropping three characters, the opening brace, the closing brace and the newline, leaves the
    // bare member. For the empty text the line has 12 characters and the member is the 9 of
    // "name":"".
    const std::string member = line.substr(1, line.size() - 3);  // without the braces and newline
    // In the graph document "name" is followed by another member, so the comma pins the end of the
    // string as well.
    EXPECT_NE(document.find(member + ","), std::string::npos) << size;
  }
}

// What a message echoes is safe for a terminal: well-formed UTF-8 as it is, every other byte, the
// C1 controls and the control characters escaped; the length said in the characters shown.
TEST(Echo, EscapesControlsAndBytesThatAreNotUtf8) {
  // Some literals are split in two because a hex escape runs on through further hex digits: "\xff"
  // and "b" written as one would be a single, too large escape.
  struct Case {
    std::string text;
    std::string echoed;
  } cases[] = {
      {"plain", "plain"},
      {"na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80", "na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\\xffb"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},                             // C1 control sequence introducer
      {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong "/"
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // a surrogate
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // past U+10FFFF
      {"\xe2\x82", "\\xe2\\x82"},                   // cut short
      {"\xe2\x82z", "\\xe2\\x82z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_text(c.text), c.echoed) << c.echoed;
    EXPECT_EQ(echo_text(c.text), c.echoed) << c.echoed;
    // The cases are all shorter than the limit at which echo_text cuts, so the three functions
    // differ here just by quote_text's added quotes.
    EXPECT_EQ(quote_text(c.text), '"' + c.echoed + '"') << c.echoed;
  }
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\xc3\xa9";
  // The cut is made by characters, not bytes: 40 accented letters of two bytes each are 80 bytes,
  // and the count given is 50 although the text holds 100 bytes.
  EXPECT_EQ(echo_text(accents), accents.substr(0, 80) + "... (50 characters)");
  // The length counts ASCII runs, sequences and stray bytes alike, whatever their place.
  for (const std::size_t run : {41U, 47U, 48U, 100U}) {
    // After the run of a's come one two-byte letter, one stray byte and nine b's, each counted
    // once: 1 + 1 + 9 = 11 on top of the run. For a run of 41 the message says 52 characters.
    const std::string mixed = std::string(run, 'a') + "\xc3\xa9\xff" + std::string(9, 'b');
    EXPECT_EQ(echo_text(mixed),
              std::string(40, 'a') + "... (" + std::to_string(run + 11) + " characters)");
  }
  // Both functions turn "-" into the words for standard input, without quotes. For a path,
  // input_name adds quotes and source_name does not, as it forms the prefix in front of a
  // position.
  EXPECT_EQ(input_name("-"), "standard input");
  EXPECT_EQ(input_name("g.json"), "\"g.json\"");
  EXPECT_EQ(source_name("-"), "standard input");
  EXPECT_EQ(source_name("g.json"), "g.json");
  // A path is a name like any other: a control character in it cannot reach the terminal, nor a
  // newline split the message; a path as long as a file system allows is shown whole.
  EXPECT_EQ(source_name("q\x1b[32mY.json"), "q\\x1b[32mY.json");
  EXPECT_EQ(source_name("a\nb.json"), "a\\x0ab.json");
  // Unlike echo_text, source_name does not shorten: the reader of a message needs the full path to
  // find the file.
  EXPECT_EQ(source_name(std::string(4000, 'p')), std::string(4000, 'p'));
}

TEST(GraphJson, RefusesDeepNesting) {
  // A million levels would exhaust a recursive parser or builder; the walk never descends past
  // the depth of its records, and the refusal names the bracket that opens level 65.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const auto read = parse_graph(deep, "g.json");
  ASSERT_FALSE(read.has_value());
  // Each bracket is one character and opens one level, so level 65 begins at column 65.
  EXPECT_EQ(read.error().message(), "g.json:1:65: JSON nesting is deeper than 64 levels");
  // Deep nesting under a known key outranks the value's own refusal, and a syntax error after it.
  const std::string levels = std::string(70, '[') + std::string(70, ']');
  // An array is the wrong kind of value for both fields, and the third text has a stray comma
  // after it. In the first text two objects are already open, so level 65 is the 63rd bracket of
  // the run.
  for (const std::string& text :
       {R"({"schedule": {"tile_count": )" + levels + "}}",
        R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": )" + levels + "}]}",
        R"({"schedule": {"tile_count": )" + levels + "}, ,}"}) {
    const auto refused = parse_graph(text, "g.json");
    ASSERT_FALSE(refused.has_value()) << text;
    // Only the end of the message is compared, since the column in front differs from text to
    // text.
    EXPECT_TRUE(refused.error().message().ends_with("JSON nesting is deeper than 64 levels"))
        << refused.error().message();
  }
  // Brackets inside strings do not count.
  const std::string quoted_brackets =
      R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": ")" + std::string(100, '[') +
      R"(", "dtype": "u8"}]})";
  // A hundred brackets would be well past the limit if the depth count looked inside the quoted
  // name.
  EXPECT_TRUE(parse_graph(quoted_brackets, "g.json").has_value());
}

TEST(GraphJson, ReadsFilesAndReportsTheSystemsReason) {
  const auto missing = read_input_file("/nonexistent/graph.json");
  ASSERT_FALSE(missing.has_value());
  // The reason after the colon is the system's own text for the error, so these expectations hold
  // on platforms that word it this way.
  EXPECT_EQ(missing.error().message(),
            "cannot read \"/nonexistent/graph.json\": No such file or directory");
  // A directory exists, so it gets past the case above and must be reported with a reason of its
  // own.
  const auto directory = read_input_file("/");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "cannot read \"/\": Is a directory");
}

// A device that never ends is read only until its text cannot be JSON: one block of zeros.
TEST(GraphJson, StopsReadingWhatCannotBeJson) {
  const auto zeros = read_input_file("/dev/zero");
  // Stopping early is not a failure of the read itself: the block comes back as text, and the
  // parser is what refuses it.
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->size(), 65536U);
  const auto graph = read_graph_file("/dev/zero");
  ASSERT_FALSE(graph.has_value());
  EXPECT_EQ(graph.error().message(),
            "/dev/zero:1:1: the file contains a NUL byte at offset 0; JSON text has none");
}

TEST(GraphJson, ChecksTheSizeOfAFileBeforeReadingIt) {
  // A sparse file one byte over the limit: refused from its size, without reading 256 MiB.
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("norra_io_large_{}.json", static_cast<long>(getpid()));
  {
    // Creates an empty file and closes it at the end of the block, before it is resized. The
    // process id in the name keeps test runs side by side from sharing the file.
    std::ofstream create(path);
  }
  // One byte past the limit is the smallest size that must be refused.
  std::filesystem::resize_file(path, MAX_INPUT_BYTES + 1);
  const auto read = read_input_file(path.string());
  // Removed before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            fmt::format("cannot read {}: the file is larger than the limit of 256 MiB",
                        quote_text(path.string())));
}

// What `layout --json --programs` writes: the layout built, and one entry per program.
std::string layout_document(const norra_runtime::HostLayout& layout, bool with_programs) {
  // Made-up words are enough: this helper exercises how program entries are written and read, not
  // whether a program would run.
  const norra_exchange::TileToHostProgram program{{0x19800600, 0x43a00000}, {1, 0, 0xcc000200}};
  // The source pushes entries into the sink one by one, so the writer need not hold the whole
  // list. It captures by reference, which is fine because it is used within this function alone.
  const ProgramSource source = [&](const ProgramSink& sink) {
    for (std::size_t i = 0; i < layout.inputs.size(); ++i) {
      // A false return from the sink means the writer wants no more, so the source leaves at once
      // and skips the refused output entry too. That last entry has an error text and no words.
      if (!sink({"input",
                 i,
                 "complete",
                 0x50160,
                 std::nullopt,
                 program.instructions,
                 program.packet_words,
                 {}})) {
        return;
      }
    }
    (void)sink({"output",
                1,
                "source",
                0,
                std::nullopt,
                {},
                {},
                "host exchange address or length is not encodable"});
  };
  std::ostringstream out;
  // A null source leaves out the "programs" key altogether, which reads back as no list and not as
  // an empty one.
  const auto written = write_layout_document(out, layout, with_programs ? &source : nullptr);
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and does not compile in
  // a function that returns a string.
  EXPECT_TRUE(written.has_value());
  return std::move(out).str();
}

TEST(LayoutJson, WhatIsWrittenReadsBackAsTheLayoutBuilt) {
  ExecutableGraph graph = full_graph();
  // Replaces the largest 64-bit offset that full_graph sets for the text round trip, leaving room
  // for the slice's bytes.
  graph.host_inputs.front().slices.front().file_offset = 0;
  const auto layout = norra_runtime::build_host_layout(graph);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  for (const bool with_programs : {false, true}) {
    const std::string text = layout_document(*layout, with_programs);
    // This reader gives back the layout alone, even when the document has programs.
    // read_layout_document below keeps them.
    const auto read = parse_layout_document(text, "layout.json");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, *layout);
    // With its programs kept: every entry as written, the refusal without words.
    const auto document = read_layout_document(text, "layout.json");
    ASSERT_TRUE(document.has_value()) << document.error().message();
    EXPECT_EQ(document->layout, *layout);
    // Asserted, since the checks that follow dereference the optional list.
    ASSERT_EQ(document->programs.has_value(), with_programs);
    if (with_programs) {
      // One entry for each input transfer plus the refused output entry at the end.
      ASSERT_EQ(document->programs->size(), layout->inputs.size() + 1);
      EXPECT_EQ(document->programs->front(), (norra_model::StoredProgram{"input",
                                                                         0,
                                                                         "complete",
                                                                         0x50160,
                                                                         std::nullopt,
                                                                         {0x19800600, 0x43a00000},
                                                                         {1, 0, 0xcc000200},
                                                                         {}}));
      EXPECT_EQ(document->programs->back(),
                (norra_model::StoredProgram{"output",
                                            1,
                                            "source",
                                            0,
                                            std::nullopt,
                                            {},
                                            {},
                                            "host exchange address or length is not encodable"}));
    }
  }
  // The bare form has no "layout" wrapper around it and is read by parse_host_layout, where the
  // document readers need that key at the root.
  const auto bare = parse_host_layout(to_json_text(*layout, 2), "layout.json");
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(*bare, *layout);
}

// The document with its details: each transfer's origin lies in the binding the table places it
// in, it reads back as the layout built, and a detail that contradicts its transfer is refused.
TEST(LayoutJson, DetailedDocumentReadsBackAndItsDetailsAreChecked) {
  ExecutableGraph full = full_graph();
  full.host_inputs.front().slices.front().file_offset = 0;
  // Two graphs, one with the added edge values and one plain, go through the same checks.
  for (const ExecutableGraph& graph : {full, example_graph()}) {
    const auto layout = norra_runtime::build_host_layout(graph);
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    // Placement says where each binding lies in host memory, while origins says which binding each
    // transfer came from. The walk gives origins to the writer. All come from the same graph and
    // have to agree with the layout built from it.
    const auto placement = norra_runtime::place_host_bindings(graph);
    const auto origins = norra_runtime::host_transfer_origins(graph);
    const auto walk = norra_runtime::TransferOriginWalk::of(graph);
    ASSERT_TRUE(placement.has_value()) << placement.error().message();
    ASSERT_TRUE(walk.has_value()) << walk.error().message();
    ASSERT_TRUE(origins.has_value()) << origins.error().message();
    // Origins run parallel to transfers, so equal sizes must be established before from[i] is used
    // below.
    ASSERT_EQ(origins->inputs.size(), layout->inputs.size());
    ASSERT_EQ(origins->outputs.size(), layout->outputs.size());
    for (const bool input : {true, false}) {
      const auto& transfers = input ? layout->inputs : layout->outputs;
      const auto& from = input ? origins->inputs : origins->outputs;
      const auto& placed = input ? placement->inputs : placement->outputs;
      for (std::size_t i = 0; i < transfers.size(); ++i) {
        // A command read moves no binding's bytes, so it alone has no origin binding; the rest
        // must name one.
        const bool command_read =
            transfers[i].direction == norra_runtime::HostDirection::CommandRead;
        EXPECT_EQ(from[i].binding().has_value(), !command_read);
        // Without a binding there is no placement to look up, and dereferencing the empty optional
        // below would be undefined.
        if (command_read) continue;
        const norra_runtime::BindingPlacement& at = placed.bindings.at(*from[i].binding());
        EXPECT_GE(transfers[i].host_offset, at.base);
        // Widened before the addition, since a 32-bit offset plus a length could wrap and pass the
        // comparison by accident.
        EXPECT_LE(std::uint64_t{transfers[i].host_offset} + transfers[i].bytes, at.base + at.size);
      }
    }
    // Passing the details makes the writer add the bindings table and each transfer's origin. The
    // layout read back must be the same as from a plain document.
    const LayoutDetails details{graph, *placement, *walk};
    std::ostringstream out;
    ASSERT_TRUE(write_layout_document(out, *layout, nullptr, 2, &details).has_value());
    const auto read = parse_layout_document(out.str(), "layout.json");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, *layout);
  }
  // Left open on purpose: each case appends its own members and the closing brace. Offset 8192
  // lies on host page 2, with pages of 4096 bytes.
  const std::string command_read =
      R"({"direction": "command_read", "physical_tile": 0, "tile_address": 327680, )"
      R"("host_offset": 8192, "bytes": 4)";
  // Starts at 4032 on page 0 and covers 2048 bytes, so its last byte is 6079 on page 1. That makes
  // a last_page of 2 wrong.
  const std::string to_host =
      R"({"direction": "to_host", "physical_tile": 3, "tile_address": 327680, )"
      R"("host_offset": 4032, "bytes": 2048)";
  struct Case {
    std::string transfer;
    // An empty string marks a case that must be accepted; anything else is the full message
    // expected.
    const char* error;
  } cases[] = {
      {command_read +
           R"(, "binding": null, "slice": null, "first_page": 2, "last_page": 2, "packets": 1})",
       ""},
      {command_read + R"(, "first_page": 1})",
       "layout.json: /layout/inputs/0/first_page: the transfer starts on host page 2, not 1"},
      {to_host + R"(, "last_page": 2})",
       "layout.json: /layout/inputs/0/last_page: the transfer ends on host page 1, not 2"},
      {to_host + R"(, "packets": 2})",
       "layout.json: /layout/inputs/0/packets: the transfer moves 9 host packets, not 2"},
      {command_read + R"(, "binding": "x"})",
       "layout.json: /layout/inputs/0/binding: a command read moves no binding's bytes: expected "
       "null"},
      {to_host + R"(, "slice": null})",
       "layout.json: /layout/inputs/0/slice: a transfer of a region slice names it: expected a "
       "value, got null"},
      // A transfer origin holds region slice indexes below 2^32 - 1.
      {to_host + R"(, "slice": 4294967294})", ""},
      {to_host + R"(, "slice": 4294967295})",
       "layout.json: /layout/inputs/0/slice: a layout names region slices up to 4294967294, not "
       "4294967295"},
  };
  for (const Case& c : cases) {
    // The smallest layout around one transfer. The lists of the protocol that are not given here
    // may be left out, and there is no bindings table to check against.
    const std::string text = R"({"layout": {"inputs": [)" + c.transfer +
                             R"(], "outputs": [], "protocol": {"startup_mark": 23, )"
                             R"("command_page": 2, "command_offset": 0}}})";
    const auto read = parse_layout_document(text, "layout.json");
    // Looks at the first character because error is a C string, where comparing pointers would not
    // compare the text.
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value()) << c.transfer;
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// The document `layout --json` wrote for the example (the tool's golden output) reads back as the
// layout the library builds from the graph.
TEST(LayoutJson, TheGoldenDocumentReadsBackAsTheLayoutBuilt) {
  const auto text = read_input_file(NORRA_IO_LAYOUT_GOLDEN);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Guards the test's own input: a golden file written without details would still read back
  // equal, and the detailed form would go unread.
  ASSERT_NE(text->find("\"bindings\""), std::string::npos);  // the detailed form
  const auto read = parse_layout_document(*text, "layout_example.json");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const auto built = norra_runtime::build_host_layout(example_graph());
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(*read, *built);
}

// The same document gives back its bindings table and each transfer's binding and region slice:
// what describe_layout says of the graph, so that a diff of the graph and the document is empty.
TEST(LayoutJson, TheGoldenDocumentGivesBackItsBindingsAndOrigins) {
  const auto text = read_input_file(NORRA_IO_LAYOUT_GOLDEN);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Not const, because the document is moved from when it is turned into a described layout below.
  auto read = read_layout_document(*text, "layout_example.json");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const auto described = norra_runtime::describe_layout(example_graph());
  ASSERT_TRUE(described.has_value()) << described.error().message();
  // Compares more than the layout: the bindings and the origins of the transfers have to match as
  // well.
  EXPECT_EQ(described_layout(std::move(*read)), *described);
  // A plain layout says nothing of either.
  auto plain =
      read_layout_document(R"({"layout": )" + to_json_text(described->layout) + "}", "plain.json");
  // Wrapping the bare layout text by hand gives a document with neither table nor origins.
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  const norra_runtime::DescribedLayout plain_described = described_layout(std::move(*plain));
  EXPECT_TRUE(plain_described.bindings.empty());
  EXPECT_EQ(plain_described.layout, described->layout);
  // The transfers are still listed, each with an origin that names no binding.
  for (const auto& origin : plain_described.origins.inputs) EXPECT_FALSE(origin.binding());
}

// The names documents give the program roles are the runtime's.
TEST(LayoutJson, ProgramRoleNamesAreTheRuntimes) {
  // The names live in two places, the table the readers use and the runtime's function, so
  // renaming a role means changing both.
  for (const auto& [role, name] : fields::Names<norra_runtime::HostProgramRole>::names) {
    EXPECT_EQ(name, norra_runtime::host_program_role_name(role));
  }
}

// Generated graphs: the detailed document of each reads back as its layout; moved past its own
// bytes in the bindings table, any binding with transfers makes the document refused.
TEST(LayoutJson, GeneratedDetailedDocumentsReadBackAndAMovedBindingIsRefused) {
  // Static, so that the constexpr shape below can refer to the array: a constant expression may
  // not hold the address of a local with automatic storage.
  static constexpr std::uint32_t tiles[] = {0, 1, 2, 3, 7, 100, 2047, 2048, 4095};
  static constexpr norra_testing::CleanGraphShape shape{
      tiles, 0, 3, 1, 4, {32, 150, 0x50000, 0, 3, 40, 0x54000}, {4, 2500, 0x40000, 64, 8, 300, 0}};
  std::mt19937 random(13);
  // Both ends of the range are included. How uniform_int_distribution maps the generator's output
  // is left to the standard library, so the generated graphs can differ between platforms, and the
  // count at the end is a lower bound.
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    const ExecutableGraph graph = norra_testing::clean_graph(pick, shape);
    const auto layout = norra_runtime::build_host_layout(graph);
    const auto placement = norra_runtime::place_host_bindings(graph);
    const auto origins = norra_runtime::TransferOriginWalk::of(graph);
    ASSERT_TRUE(layout && placement && origins);
    // Writes and rereads the same layout with whichever placement it is given, so the two calls
    // below differ in the bindings table alone.
    const auto document = [&](const norra_runtime::HostPlacement& placed) {
      const LayoutDetails details{graph, placed, *origins};
      std::ostringstream out;
      EXPECT_TRUE(write_layout_document(out, *layout, nullptr, 0, &details).has_value());
      return parse_layout_document(out.str(), "g.json");
    };
    const auto read = document(*placement);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, *layout);
    // A copy is changed, which leaves the placement of the accepted document as it was.
    norra_runtime::HostPlacement moved = *placement;
    // Bound by reference, so the shift lands in the copy. Outputs are used when the graph has no
    // input bindings.
    auto& bindings = moved.inputs.bindings.empty() ? moved.outputs.bindings : moved.inputs.bindings;
    // Moving an empty binding by its own size would change nothing, so such a graph has nothing to
    // be refused.
    if (bindings.empty() || bindings.front().size == 0) continue;
    // Shifts the binding to start where it used to end: one at 64 with 6000 bytes goes to 6064,
    // and its transfers now lie before it. The size is unchanged, so the row still agrees with
    // itself and the transfer check is the one to object.
    bindings.front().base += static_cast<std::uint32_t>(bindings.front().size);
    const auto wrong = document(moved);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message().find("lie outside"), std::string::npos)
        << wrong.error().message();
    ++refused;
  }
  // Graphs can be skipped above, so this makes sure the refusal was really tried a good number of
  // times and the test did not pass by skipping.
  EXPECT_GT(refused, 50);
}

// A bindings table that disagrees with itself or with the transfers naming its bindings is
// refused, with the pointer of the value that disagrees.
TEST(LayoutJson, RefusesABindingsTableThatContradictsTheTransfers) {
  // Covers host bytes 64 up to 1088, that is 64 + 1024, with the end not included; the messages
  // quote this range.
  const std::string transfer =
      R"({"direction": "to_tile", "physical_tile": 3, "tile_address": 327680, )"
      R"("host_offset": 64, "bytes": 1024, "binding": "x", "slice": 0})";
  // A row that agrees with itself: 64 + 6000 = 6064. It contains the whole transfer.
  const std::string x = R"({"side": "input", "name": "x", "base": 64, "end": 6064, "size": 6000})";
  const struct {
    std::string inputs;
    // Where rows share a name, the last one starting at or before the transfer is meant. With
    // bases 64 and 100 the transfer at 64 belongs to the first, and is accepted. With rows 0..100
    // and 100..132 it belongs to 0..100, whose end lies before 1088, so it is refused.
    std::string bindings;
    // Empty for a table that must be accepted.
    std::string error;
  } cases[] = {
      {transfer, x, ""},
      // Only the bindings table: nothing names it.
      {"", R"({"side": "output", "name": "z", "base": 0, "end": 0, "size": 0})", ""},
      {transfer, R"({"side": "input", "name": "x", "base": 64, "end": 6000, "size": 6000})",
       "d.json: /layout/bindings/0/end: the binding starts at 64 and holds 6000 bytes, so it ends "
       "at "
       "6064, not 6000"},
      {transfer, R"({"side": "output", "name": "x", "base": 64, "end": 6064, "size": 6000})",
       "d.json: /layout/inputs/0/binding: /layout/bindings holds no input binding \"x\""},
      {transfer, "",
       "d.json: /layout/inputs/0/binding: /layout/bindings holds no input binding \"x\""},
      {transfer, R"({"side": "input", "name": "x", "base": 128, "end": 6128, "size": 6000})",
       "d.json: /layout/inputs/0/binding: the transfer's bytes 64..1088 lie outside input binding "
       "\"x\" (128..6128)"},
      // Names repeat: the transfer lies in one of them, whichever starts last before it.
      {transfer, R"({"side": "input", "name": "x", "base": 0, "end": 32, "size": 32}, )" + x, ""},
      {transfer, x + R"(, {"side": "input", "name": "x", "base": 100, "end": 132, "size": 32})",
       ""},
      {transfer,
       R"({"side": "input", "name": "x", "base": 0, "end": 100, "size": 100}, )"
       R"({"side": "input", "name": "x", "base": 100, "end": 132, "size": 32})",
       "d.json: /layout/inputs/0/binding: the transfer's bytes 64..1088 lie outside input binding "
       "\"x\" (0..100)"},
      {transfer, R"({"side": "both", "name": "x", "base": 64, "end": 6064, "size": 6000})",
       R"(d.json: /layout/bindings/0/side: expected one of "input", "output", got "both")"},
  };
  for (const auto& c : cases) {
    // The bindings are placed after the transfers that name them, so the check cannot be finished
    // while a transfer is being read.
    const std::string text = R"({"layout": {"inputs": [)" + c.inputs +
                             R"(], "outputs": [], "protocol": {"startup_mark": 23, )"
                             R"("command_page": 2, "command_offset": 0}, "bindings": [)" +
                             c.bindings + "]}}";
    const auto read = parse_layout_document(text, "d.json");
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value()) << c.bindings;
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// The whole document with details and programs, at every indent, is a reference writer's text
// for the same values; its records go through the writer's per-list pieces.
TEST(LayoutJson, DetailedDocumentHasTheTextOfAReferenceWriter) {
  ExecutableGraph full = full_graph();
  // As in the other layout tests, the largest offset gives way to 0 before a layout is built.
  full.host_inputs.front().slices.front().file_offset = 0;
  // The values change length at 9 to 10 and 99 to 100 and end at the largest 32-bit number, so
  // joining words of different widths is covered.
  const std::vector<std::uint32_t> words{0, 9, 10, 99, 100, 4294967295};
  for (const ExecutableGraph& graph : {full, example_graph()}) {
    const auto layout = norra_runtime::build_host_layout(graph);
    const auto placement = norra_runtime::place_host_bindings(graph);
    const auto origins = norra_runtime::TransferOriginWalk::of(graph);
    ASSERT_TRUE(layout && placement && origins);
    const LayoutDetails details{graph, *placement, *origins};
    const ProgramSource programs = [&](const ProgramSink& sink) {
      for (std::size_t i = 0; i < layout->inputs.size(); ++i) {
        // Gives the first entry a command address and the others none, so the optional key is
        // written in one case and left out in the rest.
        const std::optional<std::uint32_t> command =
            i == 0 ? std::optional<std::uint32_t>(0x50000) : std::nullopt;
        if (!sink({"input", i, "complete", 0x50160, command, words, {}, {}})) return;
      }
      (void)sink({"output", 1, "source", 0, std::nullopt, {}, {}, "refused: \"why\"\n"});
    };
    // The indents reach from one line to 40 spaces a level, where leading spaces outweigh the text
    // itself.
    for (const int indent : {0, 1, 2, 5, 40}) {
      std::ostringstream out;
      ASSERT_TRUE(write_layout_document(out, *layout, &programs, indent, &details).has_value());
      const std::string text = std::move(out).str();
      // The document ends with a newline, which dump() does not write. It is added to the
      // reference below so that the texts can be equal.
      ASSERT_TRUE(text.ends_with("}\n"));
      const std::string reference =
          nlohmann::ordered_json::parse(text).dump(indent > 0 ? indent : -1) + "\n";
      EXPECT_EQ(text, reference) << "indent " << indent;
    }
  }
}

TEST(LayoutJson, DocumentHasTheWrittenForm) {
  // One transfer and a default protocol, so the expected text also pins how empty lists and zero
  // values look: they are written out, not dropped.
  const norra_runtime::HostLayout layout{
      {{norra_runtime::HostDirection::CommandRead, 0, 0x50000, 8192, 4}}, {}, {}};
  // Numbers appear in decimal, so 0x50000 is 327680 and 0x50160 is 328032. The refused entry has
  // an error in place of an address and words, and the indent is the writer's default of two
  // spaces.
  EXPECT_EQ(layout_document(layout, true),
            R"({
  "layout": {
    "inputs": [
      {
        "direction": "command_read",
        "physical_tile": 0,
        "tile_address": 327680,
        "host_offset": 8192,
        "bytes": 4
      }
    ],
    "outputs": [],
    "protocol": {
      "startup_mark": 0,
      "command_page": 0,
      "command_offset": 0,
      "pages": [],
      "attach_order": [],
      "calls": []
    }
  },
  "programs": [
    {
      "side": "input",
      "transfer": 0,
      "role": "complete",
      "packet_address": 328032,
      "instructions": [
        427820544,
        1134559232
      ],
      "packet_words": [
        1,
        0,
        3422552576
      ]
    },
    {
      "side": "output",
      "transfer": 1,
      "role": "source",
      "error": "host exchange address or length is not encodable"
    }
  ]
}
)");
}

TEST(LayoutJson, RefusesABadProgramEntryAndUnknownKeys) {
  // Compact text of an empty layout, with every list key present. The cases below build on it, so
  // each differs from a valid document in one respect.
  const std::string good = to_json_text(norra_runtime::HostLayout{});
  // The empty layout with one command read whose "binding" is `value`.
  const auto with_binding = [&](std::string_view value) {
    // A copy, so that each call starts again from the empty layout.
    std::string text = good;
    const std::string inputs = R"("inputs":[)";
    // Inserts right after the opening bracket. The list is empty, so the new object needs no comma
    // behind it.
    text.insert(text.find(inputs) + inputs.size(),
                R"({"direction":"command_read","physical_tile":0,"tile_address":0,)"
                R"("host_offset":0,"bytes":4,"binding":)" +
                    std::string(value) + "}");
    return text;
  };
  // Shows that the inserted transfer is accepted by itself, so the refusal of "nope" below comes
  // from that word and not from the rest of the text.
  ASSERT_TRUE(parse_layout_document(R"({"layout": )" + with_binding("null") + "}", "l.json"))
      << with_binding("null");
  const struct {
    std::string text;
    // The column of the "nope" case counts through the built text: n is character 122 and o is
    // 123, the first that departs from null. A change to the keys or the order of an empty
    // layout's text shifts this number.
    std::string message;
  } cases[] = {
      {R"({"programs": []})", "l.json: /: missing key \"layout\""},
      {R"({"layout": )" + good + R"(, "programs": [{"side": "input", "transfer": -1}]})",
       "l.json: /programs/0/transfer: expected an unsigned 64-bit integer, got -1"},
      {R"({"layout": )" + good + R"(, "program": []})",
       "l.json: /program: unknown key (expected one of: layout, programs)"},
      // Keys an entry needs are never taken as 0.
      {R"({"layout": )" + good +
           R"(, "programs": [{"side": "input", "role": "complete", "packet_address": 0}]})",
       "l.json: /programs/0: missing key \"transfer\""},
      {R"({"layout": )" + good +
           R"(, "programs": [{"side": "input", "transfer": 0, "role": "complete"}]})",
       "l.json: /programs/0: missing key \"packet_address\""},
      {R"({"layout": )" + good +
           R"(, "programs": [{"transfer": 0, "role": "source", "error": "e"}]})",
       "l.json: /programs/0: missing key \"side\""},
      // A value that only starts like null is the syntax error it is, not a null.
      {R"({"layout": )" + with_binding("nope") + "}",
       "l.json:1:123: JSON syntax error while parsing value - invalid literal; last read: "
       "'\"binding\":no'"},
  };
  // Both readers get each text and must refuse it with the same message, although one of them does
  // not return the programs.
  for (const auto& c : cases) {
    const auto read = parse_layout_document(c.text, "l.json");
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), c.message);
    const auto document = read_layout_document(c.text, "l.json");
    ASSERT_FALSE(document.has_value()) << c.text;
    EXPECT_EQ(document.error().message(), c.message);
  }
  // A refused entry needs no packet address.
  const auto refused = read_layout_document(
      R"({"layout": )" + good +
          R"(, "programs": [{"side": "output", "transfer": 0, "role": "source", "error": "e"}]})",
      "l.json");
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  // The address is optional because an entry with an error has no program to place; the text of
  // the error has to be kept.
  EXPECT_EQ(refused->programs->front().error, "e");
}

// A stream that takes `room` bytes and then fails, like a full disk.
class FullDisk : public std::streambuf {
 public:
  // room is the total number of bytes accepted over the buffer's life, shared by every stream
  // built on it.
  explicit FullDisk(std::size_t room) : room_(room) {}
  std::size_t taken = 0;

 protected:
  // Takes as much as still fits and reports that count; a count below n makes the ostream set its
  // bad bit. With room for 100 and 90 taken, a write of 30 takes 10. taken never exceeds room_, so
  // the subtraction cannot wrap.
  std::streamsize xsputn(const char* /*text*/, std::streamsize n) override {
    const auto take = std::min(static_cast<std::size_t>(n), room_ - taken);
    taken += take;
    return static_cast<std::streamsize>(take);
  }
  // The buffer has no put area, so a character written singly arrives here and is refused,
  // whatever room is left.
  int_type overflow(int_type /*next*/) override { return traits_type::eof(); }

 private:
  std::size_t room_;
};

TEST(LayoutJson, StopsAndReportsAFailedWrite) {
  const auto layout = norra_runtime::build_host_layout(example_graph());
  ASSERT_TRUE(layout.has_value());
  // Used for both word lists of an entry, so each entry is 2000 numbers of ten digits, over 20,000
  // bytes. The disk's 100,000 bytes are full after about five.
  const std::vector<std::uint32_t> words(1000, 0x43a00000);
  std::size_t offered = 0;
  const ProgramSource endless = [&](const ProgramSink& sink) {
    // The upper limit ends the loop even if the sink kept on accepting, so a broken stop signal
    // shows as a failed check and not as a hang.
    while (offered < 1'000'000 &&
           sink({"input", offered, "complete", 0, 0x50000, words, words, {}})) {
      ++offered;
    }
  };
  FullDisk disk(100'000);
  std::ostream out(&disk);
  const auto written = write_layout_document(out, *layout, &endless);
  ASSERT_FALSE(written.has_value());
  // Only the start is compared, which leaves the rest of the wording open.
  EXPECT_TRUE(written.error().message().starts_with("cannot write the output"));
  EXPECT_LT(offered, 100u);  // the source was told to stop long before the end
  // A new stream has clean state flags, so the failure has to come from the full buffer and not
  // from the bad bit left on the first stream.
  std::ostream dead(&disk);
  EXPECT_FALSE(write_json(dead, *layout).has_value());
}

// A plan's packets stream: the source hears of a failed write and stops, and what was written
// before is one line per record with indent 0, in the table's key order.
TEST(PlanJson, StreamsPacketsAndStopsAtAFailedWrite) {
  const norra_runtime::HostTransfer transfer{norra_runtime::HostDirection::ToTile, 5, 0x50000, 0,
                                             64};
  // The optional part of the header is empty and must vanish from the text, where "words" is
  // followed directly by "text".
  const PlanPacket packet{0x50000, 0, 0, 64, {{0xcc028200U, 0x80000000U}, std::nullopt, "t"}};
  std::size_t offered = 0;
  const PlanPacketSource endless = [&](const PlanPacketSink& sink) {
    while (offered < 10'000'000 && sink(packet)) ++offered;
  };
  FullDisk disk(100'000);
  std::ostream out(&disk);
  // The count is passed in because "packet_count" is written before the packets, when the source
  // has not yet been run.
  const auto written = write_plan_document(out, transfer, 10'000'000, endless);
  ASSERT_FALSE(written.has_value());
  // One packet takes over 100 bytes of text, so fewer than 1000 fit. The bound leaves a wide
  // margin for buffering.
  EXPECT_LT(offered, 10'000u);  // told to stop once the disk was full
  const PlanPacketSource two = [&](const PlanPacketSink& sink) {
    // The second packet is offered only if the first was taken, as a source should do; the result
    // itself is not needed.
    static_cast<void>(sink(packet) && sink(packet));
  };
  std::ostringstream text;
  ASSERT_TRUE(write_plan_document(text, transfer, 2, two, 0).has_value());
  // The text of one packet, which the expected document repeats with a comma between and none
  // after the last.
  const std::string one =
      R"({"tile_address":327680,"host_offset":0,"page":0,"bytes":64,"header":{"words":)"
      R"({"word0":3422716416,"word1":2147483648},"text":"t"}})";
  EXPECT_EQ(text.str(), R"({"plan":{"transfer":{"direction":"to_tile","physical_tile":5,)"
                        R"("tile_address":327680,"host_offset":0,"bytes":64},"packet_count":2,)"
                        R"("packets":[)" +
                            one + "," + one + "]}}\n");
}

TEST(VerifyJson, ReportHasTheWrittenForm) {
  norra_model::VerifyReport report;
  // The counters get different values, so two of them swapped in the writer would show in the
  // text.
  report.bindings = 1;
  report.region_slices = 2;
  report.transfers = 3;
  report.programs_run = 4;
  report.packets_executed = 5;
  report.bytes_checked = 6;
  // Sets just the tiles. The command address and the preferred addresses in the expected text are
  // the placement's default values, so changing those defaults changes this test.
  report.placement.tiles = {{7, 0x50160, 24}};
  report.notes = {"a note"};
  report.warnings = {"a \"warning\""};
  // The middle of the document, the same in both reports: it sits between "passed" and "findings",
  // the parts that differ.
  const std::string counts =
      R"("bindings":1,"region_slices":2,"transfers":3,"programs_run":4,"packets_executed":5,)"
      R"("bytes_checked":6,"stored_programs":0,"placement":{"tiles":[{"tile":7,"packet_address":328032,)"
      R"("packet_bytes":24}],"command_address":327680,"preferred":{"packet_address":328032,)"
      R"("command_address":327680,"zero_read_address":327712}},"notes":["a note"],)"
      R"("warnings":["a \"warning\""],)";
  std::ostringstream passed;
  ASSERT_TRUE(write_verify_report(passed, report, 0).has_value());
  // "passed" is not set anywhere in the test; the writer derives it from the report, which here
  // has no findings and no unfinished note.
  EXPECT_EQ(passed.str(), R"({"verify":{"passed":true,)" + counts +
                              R"("findings":[],"unlisted_findings":0,"unfinished":""}})" + "\n");
  // The tab in the text has to come out as \t, and the report now counts as failed.
  report.findings = {{"input transfer 8", "writes\tthere"}};
  report.unlisted_findings = 40;
  report.unfinished = "the budget ran out";
  std::ostringstream failed;
  ASSERT_TRUE(write_verify_report(failed, report, 0).has_value());
  EXPECT_EQ(failed.str(), R"({"verify":{"passed":false,)" + counts +
                              R"("findings":[{"where":"input transfer 8","what":"writes\tthere"}],)"
                              R"("unlisted_findings":40,"unfinished":"the budget ran out"}})" +
                              "\n");
  // Ten bytes are fewer than the shortest report, so the write must fail and be reported.
  FullDisk disk(10);
  std::ostream out(&disk);
  EXPECT_FALSE(write_verify_report(out, report).has_value());
}

TEST(ProgramJson, RoundTripWritesWordsAsNumbers) {
  const norra_exchange::TileToHostProgram program{{0x19800600, 0x43a00000}, {1, 0, 0xcc000200}};
  const std::string text = to_json_text(program);
  // Instruction words are plain decimal numbers, so 0x19800600 appears as 427820544.
  EXPECT_EQ(text, R"({"instructions":[427820544,1134559232],"packet_words":[1,0,3422552576]})");
  const auto read = parse_program(text, "p.json");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, program);
  // Hex strings are accepted on reading although they are not written, and the packet words may be
  // left out.
  const auto hex = parse_program(R"({"instructions":["0x19800600"]})", "p.json");
  ASSERT_TRUE(hex.has_value()) << hex.error().message();
  EXPECT_EQ(hex->instructions, std::vector<std::uint32_t>{0x19800600});
}

// The fuzzers' dictionary names every key and every enumerator the readers take, so that a key
// added to a table is in the JSON fuzzers' vocabulary from their next run.
TEST(FuzzDictionary, NamesEveryKeyAndNameTheReadersTake) {
  std::ifstream file(NORRA_IO_FUZZ_DICTIONARY);
  // A file that did not open would read as empty text and report each word as missing, so the path
  // is checked first.
  ASSERT_TRUE(file) << NORRA_IO_FUZZ_DICTIONARY;
  const std::string dictionary{std::istreambuf_iterator<char>(file), {}};
  // Missing entries are collected, so one failing run lists them all.
  std::vector<std::string> missing;
  const auto need = [&](std::string_view word, std::string_view after) {
    // The backslashes are part of the text searched for, since a dictionary writes its entries
    // inside quotes: the key tile becomes \"tile\": with the colon. The closing quote keeps tile
    // from being found inside tile_address.
    const std::string entry = fmt::format(R"(\"{}\"{})", word, after);
    if (dictionary.find(entry) == std::string::npos) missing.push_back(entry);
  };
  // Takes record types and no arguments, so they must be named explicitly in the call. The fold
  // over the comma operator runs the inner lambda once per type.
  const auto keys = [&]<typename... Records>() {
    (
        [&] {
          for (const std::string_view key : fields::keys<Records>()) need(key, ":");
        }(),
        ...);
  };
  // A record added to the readers' tables has to be added to this list as well; the keys of a
  // listed record are then picked up by themselves.
  keys.template
  operator()<norra_compiler::Layout, norra_compiler::Transfer, norra_compiler::SpecializationKey,
             norra_compiler::KernelCommand, fields::PhaseForm, fields::AllocationKindForm,
             norra_compiler::Allocation, fields::PeakSram, norra_compiler::Schedule,
             norra_runtime::InitialBuffer, norra_package::RegionSlice, norra_package::Binding,
             ExecutableGraph, norra_runtime::HostTransfer, norra_package::HostSlice,
             norra_package::HostCall, norra_package::HostPage, norra_package::HostExchange,
             norra_runtime::HostLayout, norra_exchange::TileToHostProgram, fields::ProgramEntryForm,
             fields::DocumentTransfer, fields::BindingRow, fields::DocumentLayout,
             fields::LayoutDocumentProgramsForm>();
  // Names are values, not keys, so they are looked up without a colon behind them.
  const auto names = [&]<typename... Enums>() {
    (
        [&] {
          for (const auto& name : fields::Names<Enums>::names) need(name.name, "");
        }(),
        ...);
  };
  names.template
  operator()<norra_compiler::Sharding, norra_runtime::HostDirection, norra_runtime::HostSide>();
  // The tags that choose between alternatives, such as "exchange" and "compute", belong to the
  // alternatives table and are not among the enum names gathered above.
  for (const auto& alternative : fields::Alternatives<fields::PhaseForm>::alternatives) {
    need(alternative.tag, "");
  }
  for (const auto& alternative : fields::Alternatives<fields::AllocationKindForm>::alternatives) {
    need(alternative.tag, "");
  }
  EXPECT_TRUE(missing.empty()) << fmt::format("{}", fmt::join(missing, ", "));
}

}  // namespace
}  // namespace norra_io
