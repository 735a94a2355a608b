// The graph read in blocks against the graph read from its whole text: on every graph the suite
// has (the tool's test data, the fuzz corpora, generated graphs) and on thousands of mutations of
// them, read_graph_file gives the same graph or the same message as parse_graph, and the read in
// blocks on its own never takes a text the whole reader refuses or reads otherwise, whatever the
// block size (down to one byte, so that every string, number, literal, escape and UTF-8 sequence
// is cut by a block's end somewhere).
#include "norra/io/detail/json_blocks.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "norra/io/json.hpp"
#include "norra/io/numbers.hpp"
#include "norra/testing/example_graphs.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_io {
namespace {

namespace fs = std::filesystem;
using norra_runtime::ExecutableGraph;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch file that holds one text at a time.
class ScratchFile {
 public:
  ScratchFile()
      : path_(fs::temp_directory_path() /
              fmt::format("norra_json_blocks_{}.json", static_cast<long>(getpid()))) {}
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const std::string& write(std::string_view text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    EXPECT_TRUE(out.good()) << name_;
    return name_;
  }

 private:
  fs::path path_;
  std::string name_ = path_.string();
};

// Every graph the suite has as a file: the tool's test data (graphs, refused graphs, layout
// documents) and the fuzz corpora of the JSON readers.
std::vector<std::string> suite_documents() {
  std::vector<fs::path> paths;
  for (const char* folder :
       {NORRA_IO_TOOL_TESTDATA, NORRA_IO_FUZZ_CORPUS "/fuzz_graph_json",
        NORRA_IO_FUZZ_CORPUS "/fuzz_layout_json", NORRA_IO_FUZZ_CORPUS "/fuzz_layout_document"}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const bool corpus = std::string_view(folder) != NORRA_IO_TOOL_TESTDATA;
      if (entry.is_regular_file() && (corpus || entry.path().extension() == ".json")) {
        paths.push_back(entry.path());
      }
    }
  }
  std::ranges::sort(paths);
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const fs::path& path : paths) texts.push_back(file_text(path));
  return texts;
}

// Generated graphs, written compact and indented.
std::vector<std::string> generated_documents() {
  static constexpr std::array<std::uint32_t, 5> tiles{0, 1, 7, 300, 1471};
  static constexpr norra_testing::CleanGraphShape shape{
      tiles, 0, 3, 0, 5, {32, 150, 0x50000, 0, 3, 40, 0x54000}, {4, 2500, 0x40000, 64, 8, 300, 0}};
  std::mt19937 random(29);
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  std::vector<std::string> texts{to_json_text(norra_testing::example_graph(), 0),
                                 to_json_text(norra_testing::example_graph(), 2),
                                 to_json_text(norra_testing::selfcheck_graph(), 2)};
  for (int round = 0; round < 40; ++round) {
    texts.push_back(to_json_text(norra_testing::clean_graph(pick, shape), round % 2 == 0 ? 0 : 2));
  }
  return texts;
}

// Bytes and pieces a mutation puts in: JSON's structure, escapes, numbers at the edges of the
// integer widths, bytes that are not UTF-8 or cut a sequence, a NUL.
constexpr std::array<std::string_view, 24> PIECES{"{",        "}",
                                                  "[",        "]",
                                                  ",",        ":",
                                                  "\"",       "\\",
                                                  " ",        "\n",
                                                  "0",        "-1",
                                                  "1.5",      "1e3",
                                                  "null",     "true",
                                                  "\\u00",    "\\ud83d",
                                                  "\xc3",     "\xff",
                                                  "\xe2\x82", "18446744073709551616",
                                                  "\"x\"",    std::string_view("\0", 1)};

std::string mutated(const std::string& text, std::mt19937& random) {
  const auto at = [&](std::size_t size) {
    return std::uniform_int_distribution<std::size_t>(0, size)(random);
  };
  std::string out = text;
  switch (std::uniform_int_distribution<int>(0, 4)(random)) {
    case 0:  // a byte dropped
      if (!out.empty()) out.erase(std::min(at(out.size()), out.size() - 1), 1);
      break;
    case 1:  // a byte replaced
      if (!out.empty()) {
        out[std::min(at(out.size()), out.size() - 1)] = PIECES[at(PIECES.size() - 1)][0];
      }
      break;
    case 2:  // a piece put in
      out.insert(at(out.size()), PIECES[at(PIECES.size() - 1)]);
      break;
    case 3:  // cut short
      out.resize(at(out.size()));
      break;
    default: {  // a stretch repeated (a key twice, a list one longer)
      const std::size_t from = at(out.size());
      const std::size_t length = std::min<std::size_t>(at(40), out.size() - from);
      out.insert(from, out.substr(from, length));
      break;
    }
  }
  return out;
}

constexpr std::array<std::size_t, 8> BLOCK_SIZES{1, 2, 3, 5, 8, 61, 4096, 65536};

struct Tally {
  int documents = 0;
  int taken_in_blocks = 0;  // graphs read
  int refused = 0;
};

// One text: the public read against the whole text's, and the read in blocks (at `block`) on its
// own.
void compare(ScratchFile& scratch, const std::string& text, std::size_t block, Tally& tally) {
  const std::string& path = scratch.write(text);
  const auto whole = parse_graph(text, source_name(path));
  const auto read = read_graph_file(path);
  ++tally.documents;
  ASSERT_EQ(read.has_value(), whole.has_value())
      << text << "\n"
      << (whole ? read.error().message() : whole.error().message());
  if (read) {
    ASSERT_EQ(*read, *whole) << text;
  } else {
    ++tally.refused;
    ASSERT_EQ(read.error().message(), whole.error().message()) << text;
    ASSERT_EQ(read.error().layout_document, whole.error().layout_document) << text;
  }
  // The read in blocks takes exactly what the whole text's reader takes, as it reads it (it
  // never falls back for a text that reads).
  const auto blocks = detail::read_graph_in_blocks(path, block);
  ASSERT_EQ(blocks.has_value(), whole.has_value()) << "blocks of " << block << ": " << text;
  if (blocks) {
    ++tally.taken_in_blocks;
    ASSERT_EQ(*blocks, *whole) << "blocks of " << block << ": " << text;
  }
}

TEST(GraphInBlocks, EveryGraphAndMutationReadsAsTheWholeText) {
  ScratchFile scratch;
  Tally tally;
  std::mt19937 random(61);
  const std::vector<std::string> suite = suite_documents();
  const std::vector<std::string> generated = generated_documents();
  ASSERT_GT(suite.size(), 1000U);
  // Every document as it is: each generated graph at every block size, each of the suite's at
  // the tool's and at one other in turn.
  for (const std::string& text : generated) {
    for (const std::size_t block : BLOCK_SIZES) {
      compare(scratch, text, block, tally);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  for (std::size_t i = 0; i < suite.size(); ++i) {
    for (const std::size_t block : {BLOCK_SIZES.back(), BLOCK_SIZES[i % BLOCK_SIZES.size()]}) {
      compare(scratch, suite[i], block, tally);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  // Mutations: of every generated graph, and of the suite's documents in turn.
  int mutations = 0;
  for (int round = 0; round < 4800; ++round) {
    const std::string& base =
        round % 2 == 0 ? generated[static_cast<std::size_t>(round / 2) % generated.size()]
                       : suite[static_cast<std::size_t>(round / 2) % suite.size()];
    for (int k = 0; k < 2; ++k) {
      compare(scratch, mutated(base, random), BLOCK_SIZES[random() % BLOCK_SIZES.size()], tally);
      ++mutations;
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(mutations, 9600);
  // Both kinds were met many times: graphs taken in blocks, and refusals.
  // Both kinds were met many times (1,171 of the reads take a graph).
  EXPECT_GT(tally.taken_in_blocks, 1000);
  EXPECT_GT(tally.refused, 5000);
  RecordProperty("documents", tally.documents);
  RecordProperty("taken_in_blocks", tally.taken_in_blocks);
  RecordProperty("refused", tally.refused);
}

// Strings cut anywhere: escapes (a surrogate pair among them), multibyte UTF-8 and a value as
// long as several blocks read identically at every block size, and the same bytes with a sequence
// broken are refused with the whole text's message.
TEST(GraphInBlocks, StringsAndNumbersCutByABlockReadAsWhole) {
  const std::string long_name(300, 'n');
  const std::string text = fmt::format(
      R"({{"schedule": {{"tile_count": 1472}},
  "host_inputs": [{{"name": "\u00e9t\u00E9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t", "dtype": "u8",
    "shape": [4096, 0],
    "slices": [{{"tile": 0, "tile_address": "0x50000", "file_offset": 18446744073709551615, "size": 256}}]}},
   {{"name": "été 😀 {}", "dtype": "u8", "shape": [], "slices": []}}]}})",
      long_name);
  ScratchFile scratch;
  const auto whole = parse_graph(text, "g.json");
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->host_inputs[0].name, "\u00e9t\u00e9 \U0001F600 \"q\" \\ / \b\f\n\r\t");
  for (std::size_t block = 1; block <= 9; ++block) {
    const auto blocks = detail::read_graph_in_blocks(scratch.write(text), block);
    ASSERT_TRUE(blocks.has_value()) << block;
    EXPECT_EQ(*blocks, *whole) << block;
  }
  Tally tally;
  for (const std::string_view broken :
       {"\\ud83d\\u0041", "\\ude00", "\\u12G4", "\\x", "\xc3(", "\xe2\x82", "\xed\xa0\x80"}) {
    std::string bad = text;
    bad.replace(bad.find("été"), 5, broken);
    for (const std::size_t block :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      compare(scratch, bad, block, tally);
    }
  }
  EXPECT_EQ(tally.taken_in_blocks, 0);
}

}  // namespace
}  // namespace norra_io
