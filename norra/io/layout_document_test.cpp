// A layout document read back and verified against its graph: what it says beside its layout (the
// bindings table, each transfer's binding and region slice, the stored programs, the host
// slices' order) is held to the graph, so no edit of it passes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "norra/io/json.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_window.hpp"
#include "norra/testing/example_graphs.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_io {
namespace {

using norra_model::StoredProgram;
using norra_model::VerifyFinding;
using norra_model::VerifyReport;
using norra_runtime::ExecutableGraph;
using Json = nlohmann::ordered_json;

// The document `layout --json --programs` writes for the graph: every program verify runs, as it
// runs it, stored beside the layout with the bindings table and the transfers' origins.
std::string document_of(const ExecutableGraph& graph) {
  // Verification itself produces the stored programs here: verify_layout hands each program it
  // runs to on_program, which keeps it, and the writer streams them out afterwards. When one of
  // the three builders fails, the EXPECT records it and the empty string returned stops callers
  // from using a half-built document.
  const auto layout = norra_runtime::build_host_layout(graph);
  const auto placement = norra_runtime::place_host_bindings(graph);
  const auto origins = norra_runtime::TransferOriginWalk::of(graph);
  EXPECT_TRUE(layout && placement && origins);
  if (!layout || !placement || !origins) return {};
  std::vector<StoredProgram> programs;
  // Keyed by side, transfer and role. When verify runs the same program more than once, the first
  // run is the one stored, so the document holds no duplicate entries.
  std::map<std::tuple<int, std::uint64_t, int>, bool> seen;
  norra_model::VerifyOptions options;
  // The callback captures this by reference and reads it when it is called, so the real address
  // must be assigned before verify_layout runs. Moving that assignment below the verify call would
  // store 0 in the entries of command transfers.
  std::uint32_t command_address = 0;
  options.on_program = [&](const norra_model::VerifiedProgram& run) {
    const auto key =
        std::tuple{static_cast<int>(run.side), run.transfer, static_cast<int>(run.role)};
    if (!seen.emplace(key, true).second) return;
    const auto& transfers =
        run.side == norra_runtime::HostSide::Input ? layout->inputs : layout->outputs;
    // Only a CommandRead transfer gets a command address. The others store nullopt, which keeps
    // "has none" distinct from an address of 0.
    const bool command =
        transfers[run.transfer].direction == norra_runtime::HostDirection::CommandRead;
    programs.push_back({std::string(norra_runtime::host_side_name(run.side)),
                        run.transfer,
                        std::string(norra_runtime::host_program_role_name(run.role)),
                        run.packet_address,
                        command ? std::optional(command_address) : std::nullopt,
                        run.program.instructions,
                        run.program.packet_words,
                        {}});
  };
  const auto placed = norra_runtime::place_host_programs(graph, *layout, {});
  EXPECT_TRUE(placed.has_value());
  if (placed) command_address = placed->command_address;
  // This call does two jobs: it proves the graph's own layout passes, and it fills `programs`
  // through the callback. The writer must therefore come after it.
  EXPECT_TRUE(norra_model::verify_passed(norra_model::verify_layout(graph, *layout, options)));
  // Feeds the entries to the writer one at a time and stops as soon as the sink returns false.
  const ProgramSource source = [&](const ProgramSink& sink) {
    for (const StoredProgram& p : programs) {
      if (!sink({p.side, p.transfer, p.role, p.packet_address, p.command_address, p.instructions,
                 p.packet_words, p.error})) {
        return;
      }
    }
  };
  const LayoutDetails details{graph, *placement, *origins};
  std::ostringstream out;
  EXPECT_TRUE(write_layout_document(out, *layout, &source, 0, &details).has_value());
  return std::move(out).str();
}

// What verify --layout does with a document: read it, then verify it against the graph with its
// stored programs and what it says of its bindings. Nothing: the document was refused.
struct Verified {
  // Empty exactly when the reader refused the text. Then `refusal` holds its message and `report`
  // stays default-built, so tests check this before they look at the findings.
  std::optional<LayoutDocument> document;
  VerifyReport report;
  std::string refusal;
};
// The options hold pointers into out.document, so the document is moved into place first and the
// pointers are taken from its final home. A document without programs leaves stored_programs at
// its default.
Verified verify_document(const ExecutableGraph& graph, const std::string& text) {
  Verified out;
  auto document = read_layout_document(text, "d.json");
  if (!document) {
    out.refusal = document.error().message();
    return out;
  }
  out.document = std::move(*document);
  norra_model::VerifyOptions options;
  if (out.document->programs) options.stored_programs = &*out.document->programs;
  options.stored_placement = &out.document->placement;
  out.report = norra_model::verify_layout(graph, out.document->layout, options);
  return out;
}

// One line per finding, for failure messages only. The tests compare the findings themselves.
std::string findings_text(const VerifyReport& report) {
  std::string text;
  for (const VerifyFinding& f : report.findings) text += f.where + ": " + f.what + "\n";
  return text;
}

// The example's document with one edit, verified against the example.
Verified edited(const std::function<void(Json&)>& edit) {
  // Even an empty edit goes through parse and dump, so a document that is merely re-serialised is
  // what the control case checks. The graph is built anew for the verification, apart from the one
  // the document was written from.
  Json document = Json::parse(document_of(norra_testing::example_graph()));
  edit(document);
  return verify_document(norra_testing::example_graph(), document.dump());
}

// The reproducers of documents that do not describe the graph's layout: each is refused, or
// found with its place.
TEST(LayoutDocumentVerify, ADocumentMustDescribeTheGraphsPlacement) {
  // The control: with no edit the document passes, so the findings below come from the edits
  // alone.
  const Verified clean = edited([](Json&) {});
  ASSERT_TRUE(clean.document.has_value()) << clean.refusal;
  EXPECT_TRUE(norra_model::verify_passed(clean.report)) << findings_text(clean.report);

  // x and y swapped in the bindings table and in the transfers.
  const Verified swapped = edited([](Json& d) {
    // Table and transfers are renamed together, so the document still agrees with itself and the
    // reader accepts it. Only the comparison with the graph can tell. The else-if matters: two
    // separate ifs would turn x into y and straight back into x.
    for (Json& row : d["layout"]["bindings"]) {
      if (row["name"] == "x") {
        row["name"] = "y";
      } else if (row["name"] == "y") {
        row["name"] = "x";
      }
    }
    for (Json& t : d["layout"]["inputs"]) {
      if (t["binding"] == "x") {
        t["binding"] = "y";
      } else if (t["binding"] == "y") {
        t["binding"] = "x";
      }
    }
  });
  ASSERT_TRUE(swapped.document.has_value()) << swapped.refusal;
  // Stops the test before the indexing below if there are too few findings. More than three are
  // allowed, since every transfer that carries x or y may add one, and only the first three are
  // pinned.
  ASSERT_GE(swapped.report.findings.size(), 3U);
  EXPECT_EQ(
      swapped.report.findings[0],
      (VerifyFinding{"bindings table row 0", "name \"y\", expected \"x\" (input binding 0)"}));
  EXPECT_EQ(
      swapped.report.findings[1],
      (VerifyFinding{"bindings table row 1", "name \"x\", expected \"y\" (input binding 1)"}));
  EXPECT_EQ(swapped.report.findings[2],
            (VerifyFinding{"input transfer 1 (to tile 3 at 0x50000, host offset 0x40, 1024 bytes)",
                           "the document names binding \"y\", but it carries bytes of input "
                           "binding \"x\" region slice 0"}));

  // The row of x says 0..8192.
  const Verified wide = edited([](Json& d) {
    // The false row is consistent in itself, 8192 - 0 = 8192, so arithmetic within the row cannot
    // expose it. The graph's row is 64..6064, which is 6000 bytes, and each of the three fields
    // gets its own finding.
    Json& row = d["layout"]["bindings"][0];
    row["base"] = 0;
    row["end"] = 8192;
    row["size"] = 8192;
  });
  ASSERT_TRUE(wide.document.has_value()) << wide.refusal;
  EXPECT_EQ(wide.report.findings,
            (std::vector<VerifyFinding>{
                {"bindings table row 0", "base 0, expected 64 (input binding 0)"},
                {"bindings table row 0", "end 8192, expected 6064 (input binding 0)"},
                {"bindings table row 0", "size 8192, expected 6000 (input binding 0)"}}));

  // z renamed q, a name the graph does not have.
  const Verified renamed = edited([](Json& d) {
    // Row and transfers take the new name together, because a transfer naming a binding that the
    // table lacks is refused by the reader and would not reach verify.
    d["layout"]["bindings"][2]["name"] = "q";
    for (Json& t : d["layout"]["outputs"]) {
      if (t["binding"] == "z") t["binding"] = "q";
    }
  });
  ASSERT_TRUE(renamed.document.has_value()) << renamed.refusal;
  EXPECT_EQ(renamed.report.findings,
            (std::vector<VerifyFinding>{
                {"bindings table row 2", "name \"q\", expected \"z\" (output binding 0)"},
                {"output transfer 1 (to host from tile 7 at 0x52000, host offset 0x40, 2048 bytes)",
                 "the document names binding \"q\", but it carries bytes of output binding \"z\" "
                 "region slice 0"}}));

  // A row left out, and a transfer naming the other region slice of y.
  const Verified short_table = edited([](Json& d) { d["layout"]["bindings"].erase(2); });
  ASSERT_FALSE(short_table.document.has_value());
  EXPECT_EQ(short_table.refusal,
            "d.json: /layout/outputs/1/binding: /layout/bindings holds no output binding \"z\"");
  // Transfer 8 carries slice 0 of y, and the binding name stays right. This shows that the slice
  // index is checked on its own.
  const Verified other_slice = edited([](Json& d) { d["layout"]["inputs"][8]["slice"] = 1; });
  ASSERT_TRUE(other_slice.document.has_value()) << other_slice.refusal;
  EXPECT_EQ(other_slice.report.findings,
            (std::vector<VerifyFinding>{
                {"input transfer 8 (to tile 5 at 0x50100, host offset 0x17c0, 64 bytes)",
                 "the document names region slice 1, but it carries bytes of input binding \"y\" "
                 "region slice 0"}}));
}

// Input host slices reordered across bindings: the reader refuses them by its bindings table;
// without the table, verify finds them; per-binding staging refuses them with the same words.
TEST(LayoutDocumentVerify, HostSlicesThatGoBackToAnEarlierBindingAreRefusedEverywhere) {
  // Shared by both halves of the test, so the reader and verify face the same reordering. The
  // slices start out as x, x, y and become x, y, x, which is why the messages point at index 2,
  // where x comes back.
  const auto reorder = [](Json& d) {
    Json& slices = d["layout"]["protocol"]["calls"][0]["inputs"];
    std::swap(slices[1], slices[2]);  // x's second page after y's first slice
  };
  const Verified with_table = edited(reorder);
  ASSERT_FALSE(with_table.document.has_value());
  EXPECT_EQ(with_table.refusal,
            "d.json: /layout/protocol/calls/0/inputs/2: goes back to an earlier binding (the "
            "bindings as /layout/bindings sizes them)");
  const Verified plain = edited([&](Json& d) {
    reorder(d);
    // The transfers' binding names must go along with the table, since the reader resolves each
    // name in it and would refuse the document before verify saw the slice order.
    d["layout"].erase("bindings");
    for (const char* side : {"inputs", "outputs"}) {
      for (Json& t : d["layout"][side]) t.erase("binding");
    }
  });
  // The finding's numbers follow from x starting at byte 64 of the window: the first page takes
  // 4096 - 64 = 4032 of its bytes, and page 1 holds the remaining 6000 - 4032 = 1968.
  ASSERT_TRUE(plain.document.has_value()) << plain.refusal;
  EXPECT_EQ(plain.report.findings,
            (std::vector<VerifyFinding>{
                {"input host slice 2 (page 1, page offset 0, file offset 4032, 1968 bytes)",
                 "goes back to an earlier binding"}}));
  std::vector<std::byte> window(norra_runtime::host_window_bytes(plain.document->layout.protocol));
  // The spans need the sizes of the graph's input bindings, 6000 bytes for x and 192 for y, in
  // binding order. Their contents may stay zero, because the call is expected to fail on the order
  // of the slices.
  const std::vector<std::byte> x(6000);
  const std::vector<std::byte> y(192);
  const std::span<const std::byte> spans[] = {x, y};
  const auto staged = norra_runtime::stage_inputs(plain.document->layout.protocol, spans, window);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "input host slice 2 goes back to an earlier binding");
}

// With a graph that has no bindings, every stored program entry is still checked.
TEST(LayoutDocumentVerify, StoredProgramsOfAGraphWithoutBindingsAreChecked) {
  // The default graph gives a layout with no transfers on either side, so no stored entry can name
  // a real one.
  const ExecutableGraph graph{};
  Json document = Json::parse(document_of(graph));
  // Each entry is wrong in its own way, and the expected findings fix which fault is reported. The
  // last has both a missing transfer and an unknown role, and the transfer is what gets named. The
  // second is reported for its side although its transfer does not exist either.
  document["programs"] = Json::parse(
      R"([{"side": "input", "transfer": 5, "role": "complete", "packet_address": 0},
          {"side": "sideways", "transfer": 0, "role": "complete", "packet_address": 0},
          {"side": "output", "transfer": 0, "role": "nonsense", "packet_address": 0}])");
  const Verified verified = verify_document(graph, document.dump());
  ASSERT_TRUE(verified.document.has_value()) << verified.refusal;
  EXPECT_EQ(verified.report.findings,
            (std::vector<VerifyFinding>{
                {"stored program 0", "names input transfer 5, but the layout has 0"},
                {"stored program 1", "names the side \"sideways\", not input or output"},
                {"stored program 2", "names output transfer 0, but the layout has 0"}}));
}

// One field of the document, picked by a path of keys and indexes.
struct Edit {
  // Names the edit in failure messages and is also the key under which NoOneFieldEditPasses counts
  // how often it was applied. The two labels checked at the end of that test must match the ones
  // built in edits_of.
  std::string what;
  std::function<bool(Json&)> apply;  // false: the edit does not apply to this document
  bool harmless = false;             // two host slices of one binding swapped: the bytes still land
};

// The binding of a side whose bytes lie at `file_offset` of the side's file.
std::size_t binding_at(const std::vector<norra_package::Binding>& bindings,
                       std::uint64_t file_offset) {
  // Treats the side's file as its bindings laid end to end without gaps. With sizes 6000 and 192,
  // offset 5999 gives 0, offset 6000 gives 1, and 6192 gives 2, the count, meaning past the end.
  // An empty binding does not move `start`, so it is never returned.
  std::uint64_t start = 0;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    start += norra_runtime::binding_size(bindings[b]).value_or(0);
    if (file_offset < start) return b;
  }
  return bindings.size();
}

// Makes its random picks now, from the unedited document, and returns closures that capture them
// by value. Each closure is meant for a fresh copy of the document, so the edits do not build on
// each other. A part that is empty in this document contributes no edits.
std::vector<Edit> edits_of(const ExecutableGraph& graph, const Json& document,
                           std::mt19937& random) {
  // n must not be 0: the bounds are inclusive, and n - 1 would wrap to the largest size_t. Every
  // caller tests its count first.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::vector<Edit> edits;
  const Json& layout = document["layout"];
  const std::size_t rows = layout["bindings"].size();
  if (rows != 0) {
    const std::size_t r = pick(rows);
    const auto row = [r](Json& d) -> Json& { return d["layout"]["bindings"][r]; };
    edits.push_back({"row name", [=](Json& d) {
                       row(d)["name"] = row(d)["name"].get<std::string>() + "_";
                       return true;
                     }});
    for (const char* key : {"base", "end", "size"}) {
      edits.push_back({std::string("row ") + key, [=](Json& d) {
                         // Moving one of the three alone breaks end - base = size, so the row
                         // contradicts itself as well as the graph.
                         row(d)[key] = row(d)[key].get<std::uint64_t>() + 64;
                         return true;
                       }});
    }
    // Base and end move together and the size still fits: 64..6064 becomes 128..6128, still 6000
    // bytes. Only the row's place is wrong.
    edits.push_back({"row moved whole", [=](Json& d) {
                       for (const char* key : {"base", "end"}) {
                         row(d)[key] = row(d)[key].get<std::uint64_t>() + 64;
                       }
                       return true;
                     }});
    edits.push_back({"rows swapped", [=](Json& d) {
                       Json& list = d["layout"]["bindings"];
                       // A swap needs two rows that differ, or the document would come out
                       // unchanged and rightly pass. The neighbour wraps round: with three rows,
                       // row 2 is swapped with row 0.
                       if (list.size() < 2) return false;
                       const std::size_t other = (r + 1) % list.size();
                       if (list[r] == list[other]) return false;
                       std::swap(list[r], list[other]);
                       return true;
                     }});
  }
  for (const char* side : {"inputs", "outputs"}) {
    const std::size_t count = layout[side].size();
    if (count == 0) continue;
    const std::size_t t = pick(count);
    // A transfer whose binding is null names none to replace, so this side gets neither the
    // binding edit nor the slice edit.
    if (layout[side][t]["binding"].is_null()) continue;
    edits.push_back({std::string(side) + " binding", [=](Json& d) {
                       Json& transfer = d["layout"][side][t];
                       // Takes the first row of the same side with another name, so the new name
                       // does resolve in the table. A side with a single binding has no such row,
                       // and the edit reports that it does not apply.
                       for (const Json& row : d["layout"]["bindings"]) {
                         if (row["name"] != transfer["binding"] &&
                             row["side"] == (side == std::string("inputs") ? "input" : "output")) {
                           transfer["binding"] = row["name"];
                           return true;
                         }
                       }
                       return false;
                     }});
    edits.push_back({std::string(side) + " slice", [=](Json& d) {
                       Json& transfer = d["layout"][side][t];
                       transfer["slice"] = transfer["slice"].get<std::uint64_t>() + 1;
                       return true;
                     }});
  }
  if (!layout["protocol"]["calls"].empty()) {
    for (const char* side : {"inputs", "outputs"}) {
      const std::size_t count = layout["protocol"]["calls"][0][side].size();
      if (count == 0) continue;
      const std::size_t s = pick(count);
      const auto slice = [=](Json& d) -> Json& {
        return d["layout"]["protocol"]["calls"][0][side][s];
      };
      for (const char* key : {"page", "page_offset", "file_offset", "size"}) {
        edits.push_back({std::string(side) + " host slice " + key, [=](Json& d) {
                           slice(d)[key] = slice(d)[key].get<std::uint64_t>() + 1;
                           return true;
                         }});
      }
      if (count >= 2) {
        // May equal `s`. The closure then returns false, and the edit is not counted as tried.
        const std::size_t other = pick(count);
        const Json& list = layout["protocol"]["calls"][0][side];
        const auto& bindings =
            side == std::string("inputs") ? graph.host_inputs : graph.host_outputs;
        // Decided from the unedited list, before any swap. Slices of one binding may trade places,
        // while a swap across bindings makes an earlier binding come back and has to be caught.
        const bool same = binding_at(bindings, list[s]["file_offset"].get<std::uint64_t>()) ==
                          binding_at(bindings, list[other]["file_offset"].get<std::uint64_t>());
        edits.push_back({std::string(side) + " host slices swapped",
                         [=](Json& d) {
                           Json& slices = d["layout"]["protocol"]["calls"][0][side];
                           if (other == s || slices[s] == slices[other]) return false;
                           std::swap(slices[s], slices[other]);
                           return true;
                         },
                         same});
      }
    }
  }
  const std::size_t programs = document["programs"].size();
  if (programs != 0) {
    const std::size_t p = pick(programs);
    const auto entry = [p](Json& d) -> Json& { return d["programs"][p]; };
    for (const char* key : {"side", "transfer", "role", "packet_address"}) {
      edits.push_back({std::string("program without ") + key, [=](Json& d) {
                         entry(d).erase(key);
                         return true;
                       }});
    }
    edits.push_back({"program side", [=](Json& d) {
                       // An input entry gets a valid but wrong side, and an output entry gets a
                       // word that is no side at all, so both kinds of error come up over the
                       // rounds.
                       entry(d)["side"] = entry(d)["side"] == "input" ? "output" : "sideways";
                       return true;
                     }});
    edits.push_back({"program role", [=](Json& d) {
                       entry(d)["role"] = "nonsense";
                       return true;
                     }});
    edits.push_back({"program transfer", [=](Json& d) {
                       entry(d)["transfer"] = entry(d)["transfer"].get<std::uint64_t>() + 1;
                       return true;
                     }});
    edits.push_back({"program packet address", [=](Json& d) {
                       entry(d)["packet_address"] =
                           entry(d)["packet_address"].get<std::uint32_t>() + 4;
                       return true;
                     }});
    edits.push_back({"program word", [=](Json& d) {
                       Json& words = entry(d)["instructions"];
                       if (words.empty()) return false;
                       // Flipping the lowest bit always changes the word, whatever its value, so
                       // the edit can never be a no-op.
                       words[0] = words[0].get<std::uint32_t>() ^ 1U;
                       return true;
                     }});
  }
  return edits;
}

// Whether the per-binding staging and collecting (one span per binding, sized as the graph's
// bindings) accept the document's protocol; where they do, the per-binding staging writes the
// window the staging of the whole file writes.
bool stages(const ExecutableGraph& graph, const norra_package::HostExchange& protocol) {
  // Holds the bytes of all input bindings, followed by those of all output bindings.
  std::vector<std::byte> file;
  const auto spans_of = [&](const std::vector<norra_package::Binding>& bindings) {
    // Offsets and not pointers, because `file` is still growing and may reallocate. The real spans
    // are made only after both sides have been appended.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // (first byte, size) in `file`
    for (const auto& binding : bindings) {
      const std::size_t size = norra_runtime::binding_size(binding).value_or(0);
      spans.emplace_back(file.size(), size);
      for (std::size_t i = 0; i < size; ++i) {
        // Gives 7, 138, 18 and so on, repeating only every 251 bytes. As 4096 is not a multiple of
        // 251, bytes landing a whole page off would differ too.
        file.push_back(static_cast<std::byte>((file.size() * 131 + 7) % 251));
      }
    }
    return spans;
  };
  const auto input_spans = spans_of(graph.host_inputs);
  // Must be read before the output bindings are appended: it marks where the input file ends, and
  // the whole-file staging below is given just that part.
  const std::size_t input_bytes = file.size();
  const auto output_spans = spans_of(graph.host_outputs);
  const std::uint64_t window_bytes = norra_runtime::host_window_bytes(protocol);
  // The size comes from the protocol, which may have been edited, so it is bounded at 64 MiB
  // before anything is allocated. A larger window counts as not accepted.
  if (window_bytes > (std::uint64_t{64} << 20)) return false;
  std::vector<std::byte> window(window_bytes);
  std::vector<std::span<const std::byte>> in;
  in.reserve(input_spans.size());
  for (const auto& [first, size] : input_spans) in.emplace_back(file.data() + first, size);
  std::vector<std::span<std::byte>> out;
  out.reserve(output_spans.size());
  for (const auto& [first, size] : output_spans) out.emplace_back(file.data() + first, size);
  if (!norra_runtime::stage_inputs(protocol, in, window).has_value()) return false;
  // Both windows start zeroed, so the comparison also covers the bytes that no slice writes. Once
  // the per-binding staging has accepted the protocol, the whole-file staging is expected to
  // accept it too.
  std::vector<std::byte> whole(window_bytes);
  const auto staged = norra_runtime::stage_inputs(
      protocol, std::span<const std::byte>(file.data(), input_bytes), whole);
  EXPECT_TRUE(staged.has_value());
  EXPECT_TRUE(whole == window);
  // Writes into the output part of `file`. Only acceptance is returned, and the collected bytes
  // are not compared.
  return norra_runtime::collect_outputs(protocol, window, out).has_value();
}

// Over generated graphs, every one-field edit of the document is refused by the reader or found by
// verify; and the per-binding staging never accepts a protocol verify finds out of order, nor
// refuses one verify passes.
TEST(LayoutDocumentVerify, NoOneFieldEditPasses) {
  static constexpr std::uint32_t tiles[] = {0, 1, 2, 3, 7, 100, 2047};
  static constexpr norra_testing::CleanGraphShape shape{
      tiles, 0, 3, 1, 4, {32, 150, 0x50000, 0, 3, 40, 0x54000}, {4, 600, 0x40000, 64, 8, 300, 0}};
  // A fixed seed repeats the run with a given standard library. The same generator draws the
  // graphs and the edits, so adding or removing a pick shifts everything in the later rounds.
  std::mt19937 random(21);
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  std::map<std::string, int> tried;
  int refused = 0;
  int found = 0;
  for (int round = 0; round < 40; ++round) {
    const ExecutableGraph graph = norra_testing::clean_graph(pick, shape);
    const std::string text = document_of(graph);
    ASSERT_FALSE(text.empty());
    const Json document = Json::parse(text);
    // Each generated graph must first pass unedited, in verify and in staging. Otherwise a finding
    // below could come from the graph and not from the edit.
    const Verified clean = verify_document(graph, text);
    ASSERT_TRUE(clean.document.has_value()) << clean.refusal;
    ASSERT_TRUE(norra_model::verify_passed(clean.report)) << findings_text(clean.report);
    EXPECT_TRUE(stages(graph, clean.document->layout.protocol));
    for (const Edit& edit : edits_of(graph, document, random)) {
      Json changed = document;
      // Edits that do not apply leave the document as it was and would pass, so they are dropped
      // before being counted.
      if (!edit.apply(changed)) continue;
      ++tried[edit.what];
      const Verified verified = verify_document(graph, changed.dump());
      if (!verified.document) {
        ++refused;
        continue;
      }
      const bool passed = norra_model::verify_passed(verified.report);
      const bool staged = stages(graph, verified.document->layout.protocol);
      // Checked for harmless edits as well: whatever verify passes, staging must take. The reverse
      // is not demanded, since staging sees only the protocol and cannot notice, say, a wrong row
      // name.
      EXPECT_FALSE(passed && !staged) << edit.what << " passes verify but not staging";
      if (edit.harmless) {
        // Two host slices of one binding may come in either order: the bytes still land, and
        // the per-binding staging takes them too.
        EXPECT_TRUE(passed && staged) << edit.what << ": " << findings_text(verified.report);
        continue;
      }
      EXPECT_FALSE(passed) << "round " << round << ": " << edit.what << " passes";
      ++found;
    }
  }
  // Guards against a test that passes because it tried nothing. Each of the two labels below can
  // count at most once a round, so more than 10 of the 40 rounds must have applied it. A label
  // that was never tried reads as 0 and fails.
  EXPECT_GT(refused, 100);
  EXPECT_GT(found, 100);
  EXPECT_GT(tried["program without transfer"], 10);
  EXPECT_GT(tried["inputs host slices swapped"], 10);
}

}  // namespace
}  // namespace norra_io
