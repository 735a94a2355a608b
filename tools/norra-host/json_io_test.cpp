/*
 * Pins two contracts of the JSON code: a written value reads back equal, and refused input gives
 * one exact message. The round-trip tests send a value through to_json and the matching reader and
 * compare with ==. The refusal tests compare the complete message text, so rewording an error or
 * adding an accepted key in the reader means changing the expected strings here. Each test builds
 * its own data, and full_graph extends the shared example graph for the widest round trip.
 */
#include "tools/norra-host/json_io.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tools/norra-host/example.hpp"

namespace norra_host {
namespace {

using norra_runtime::ExecutableGraph;

// A graph that uses every record of the schedule, so the round trip covers every field.
ExecutableGraph full_graph() {
  using namespace norra_compiler;
  // The example graph has to supply at least one host output, and a first host input with at least
  // one slice: the front() calls below are undefined on empty lists.
  ExecutableGraph graph = example_graph();
  graph.schedule.layouts.push_back({TensorId{4}, {0, 1, 4095}, Sharding::Heads, 64});
  // One exchange and one compute phase, the two values of `type` that the reader accepts, so both
  // forms are written and read.
  graph.schedule.phases.push_back({Phase::Exchange{{{1, 2, TensorId{3}, 128}}}});
  graph.schedule.phases.push_back({Phase::Compute{
      OpId{9},
      {{7, TensorId{5}, {TensorId{1}, TensorId{2}}, {"matmul", {64, 128}, 6, "worker", 32}}}}});
  // The two allocations differ in kind: Home carries no value, while ExchangeStaging carries the
  // number 7, which has to survive the trip too.
  graph.schedule.allocations.push_back(
      {TensorId{1}, 3, 0x50000, 6000, 0, 4, AllocationKind{AllocationKind::Home{}}});
  graph.schedule.allocations.push_back(
      {TensorId{2}, 5, 0x50100, 96, 1, 2, AllocationKind{AllocationKind::ExchangeStaging{7}}});
  // 65535 and 0xffffffff are the largest unsigned values of 16 and 32 bits, so a signed or
  // narrower conversion on either side would show up as a difference.
  graph.schedule.peak_sram = {{3, 6000}, {65535, 0xffffffff}};
  graph.initial_buffers.push_back({2, 0x40000, {1, 0xdeadbeef}});
  graph.outputs.push_back(graph.host_outputs.front());
  // This offset lies above the signed 64-bit maximum, so the round trip fails if either side
  // limits offsets to the signed range.
  graph.host_inputs.front().slices.front().file_offset = 0xffff'ffff'ffff'0000;
  return graph;
}

// Goes through indented text, not just the Json value, so the parser is covered as well.
// ASSERT_TRUE has to come before *read, because dereferencing an expected that holds an error is
// undefined.
TEST(GraphJson, RoundTripKeepsEveryField) {
  const ExecutableGraph graph = full_graph();
  const std::string text = to_json(graph).dump(2);
  const auto read = parse_graph(text, "graph.json");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, graph);
}

// Only `schedule` with its tile count and one input are given. The absent `phases` and `shape`
// must read as empty lists, not as missing keys. Hex is accepted for a plain count as well ("0x10"
// is 16), and the prefix may be "0X".
TEST(GraphJson, AcceptsHexStringsAndLeavesOutLists) {
  const auto read = parse_graph(R"({"schedule": {"tile_count": "0x10"},
    "host_inputs": [{"name": "a", "dtype": "u8", "slices": [
      {"tile": 1, "tile_address": "0x53000", "file_offset": "0X0", "size": 64}]}]})",
                                "g.json");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->schedule.tile_count, 16);
  EXPECT_TRUE(read->schedule.phases.empty());
  EXPECT_TRUE(read->host_inputs.at(0).shape.empty());
  EXPECT_EQ(read->host_inputs.at(0).slices.at(0).tile_address, 0x53000u);
}

// Rows run from broken text to wrong structure to bad values. A lone "/" names the root. The stray
// comma is the 19th character of the third line, hence 3:19. 18446744073709551616 is 2^64, one too
// many for 64 bits, so the parser holds it as a floating-point number and the message shows it
// rounded. The string "53000" has no 0x prefix and is refused rather than guessed at. In the last
// row the key `a/b~` becomes `a~1b~0`, as JSON Pointer escapes "~" to "~0" and "/" to "~1".
TEST(GraphJson, RefusesMalformedInputWithPathAndReason) {
  struct Case {
    const char* text;
    // Lists of accepted keys and names appear in the reader's own order, so reordering them there
    // breaks these rows too.
    const char* message;
  } cases[] = {
      {"", "g.json: the file is empty; expected a JSON object"},
      {"  \n ", "g.json: the file is empty; expected a JSON object"},
      {"{\n  \"schedule\": {\"tile_count\": 1},\n  \"host_inputs\": [,]\n}",
       "g.json:3:19: JSON syntax error while parsing value - unexpected ','; expected '[', '{', "
       "or a literal"},
      {"[]", "g.json: /: expected an object, got an array"},
      {R"({"host_inputs": []})", "g.json: /: missing key \"schedule\""},
      {R"({"schedule": {"tile_count": 1}, "host_input": []})",
       "g.json: /host_input: unknown key (expected one of: schedule, initial_buffers, outputs, "
       "host_inputs, host_outputs)"},
      {R"({"schedule": {"tile_count": 70000}})",
       "g.json: /schedule/tile_count: expected an unsigned 16-bit integer, got 70000, which is "
       "above 65535"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": "a", "dtype": "u8",
          "slices": [{"tile": 0, "tile_address": 0, "file_offset": 0, "size": 4},
                     {"tile": 0, "tile_address": 0, "file_offset": 0, "size": 4},
                     {"tile": 0, "tile_address": -4, "file_offset": 0, "size": 4}]}]})",
       "g.json: /host_inputs/0/slices/2/tile_address: expected an unsigned 32-bit integer, got -4"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": "a", "dtype": "u8",
          "slices": [{"tile": 0, "tile_address": 0, "file_offset": 18446744073709551616, "size": 4}]}]})",
       "g.json: /host_inputs/0/slices/0/file_offset: expected an unsigned 64-bit integer, got "
       "1.8446744073709552e+19, which is too large"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": "a", "dtype": "u8",
          "slices": [{"tile": 0, "tile_address": "0x100000000", "file_offset": 0, "size": 4}]}]})",
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got "
       "0x100000000, which is above 0xffffffff"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": "a", "dtype": "u8",
          "slices": [{"tile": 0, "tile_address": "0x5q", "file_offset": 0, "size": 4}]}]})",
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got "
       "\"0x5q\""},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": "a", "dtype": "u8",
          "slices": [{"tile": 0, "tile_address": "53000", "file_offset": 0, "size": 4}]}]})",
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer (a "
       "number, or a string in hex such as \"0x53000\"), got the string \"53000\""},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": "a", "dtype": "u8",
          "slices": [{"tile": 0, "tile_address": 1.5, "file_offset": 0, "size": 4}]}]})",
       "g.json: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got "
       "1.5"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": 7, "dtype": "u8"}]})",
       "g.json: /host_inputs/0/name: expected a string, got 7"},
      {R"({"schedule": {"tile_count": 1}, "host_inputs": {}})",
       "g.json: /host_inputs: expected an array, got an object"},
      {R"({"schedule": {"tile_count": 1}, "host_outputs": [{"name": "z", "dtype": "u8",
          "slices": [{"tile": 0, "tile_address": 0, "file_offset": 0}]}]})",
       "g.json: /host_outputs/0/slices/0: missing key \"size\""},
      {R"({"schedule": {"tile_count": 1, "phases": [{"type": "compute", "transfers": []}]}})",
       "g.json: /schedule/phases/0/transfers: unknown key (expected one of: type, op, commands)"},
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
  };
  for (const Case& c : cases) {
    const auto read = parse_graph(c.text, "g.json");
    // An accepted row ends the whole test here, since there is no error to read; a wrong message
    // only fails its own row and the loop goes on.
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

// The brackets balance, so the text is valid JSON and depth is the only ground for refusing it.
TEST(GraphJson, RefusesDeepNestingBeforeParsing) {
  // A million levels would exhaust a recursive parser or builder; the pre-scan stops at 65.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const auto read = parse_graph(deep, "g.json");
  ASSERT_FALSE(read.has_value());
  // All brackets stand on one line, so column equals depth: the 65th is the first beyond
  // MAX_JSON_DEPTH.
  EXPECT_EQ(read.error().message, "g.json:1:65: JSON nesting is deeper than 64 levels");
  // Brackets inside strings do not count.
  const std::string quoted_brackets =
      R"({"schedule": {"tile_count": 1}, "host_inputs": [{"name": ")" + std::string(100, '[') +
      R"(", "dtype": "u8"}]})";
  // The name holds 100 unclosed brackets, more than the limit, so a scan that ignored string
  // quoting would refuse this graph.
  EXPECT_TRUE(parse_graph(quoted_brackets, "g.json").has_value());
}

// The expected reasons are the Linux texts for a missing file and for a directory. Opening a
// directory for reading can succeed there and fail only at the first read, so both steps need
// their error reported.
TEST(GraphJson, ReadsFilesAndReportsTheSystemsReason) {
  const auto missing = read_input_file("/nonexistent/graph.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "cannot read \"/nonexistent/graph.json\": No such file or directory");
  const auto directory = read_input_file("/");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "cannot read \"/\": Is a directory");
}

TEST(LayoutJson, RoundTrip) {
  using namespace norra_runtime;
  // The initializers are positional: reordering fields of the same type in these structs would
  // still compile but change what is tested. The transfers cover the directions CommandRead,
  // ToTile and ToHost.
  HostLayout layout{{{HostDirection::CommandRead, 0, 0x50000, 8192, 4},
                     {HostDirection::ToTile, 3, 0x50000, 64, 1024}},
                    {{HostDirection::ToHost, 7, 0x52000, 64, 2048}},
                    {23,
                     2,
                     0,
                     {{0, 4096}, {1, 4096}, {2, 4096}},
                     {2, 0, 1},
                     {{"graph", 0, 16, {{0, 64, 0, 4032}}, {{0, 64, 0, 2048}}}}}};
  // Dumping and parsing again makes the reader see numbers as the parser types them, not as
  // to_json stored them.
  const auto json = parse_json(to_json(layout).dump(), "layout.json");
  ASSERT_TRUE(json.has_value());
  const auto read = host_layout_from_json(*json, "layout.json");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, layout);
}

// Compares the literal output as well as the round trip. Words are lower-case hex without padding,
// so 1 is "0x1" and 0 is "0x0". The key order is stable because Json is an ordered type.
TEST(ProgramJson, RoundTripWritesWordsInHex) {
  const norra_exchange::TileToHostProgram program{{0x19800600, 0x43a00000}, {1, 0, 0xcc000200}};
  const Json json = to_json(program);
  EXPECT_EQ(
      json.dump(),
      R"({"instructions":["0x19800600","0x43a00000"],"packet_words":["0x1","0x0","0xcc000200"]})");
  // The Json value goes straight to the reader, without a text step.
  const auto read = program_from_json(json, "p.json");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, program);
}

}  // namespace
}  // namespace norra_host
