// Layout documents, one field changed: a clean graph made from the fuzz input is laid out and
// written as `norra-host layout --json [--programs]` writes it (bindings table, transfer details
// and, when the input says so, the programs, complete or split); the unchanged document reads
// back as the layout and verifies clean. Then one value of the document is changed as the input
// says (a number, a string, a type, a key left out or added, a list entry removed, repeated or
// swapped), and the document reader and verify_layout, with the programs and the bindings table
// and transfer origins the document stores, must refuse it or find something: never crash, never
// pass a changed document. Writing an integer as a hex string instead changes nothing, and the
// document must read as before.
//
// With NORRA_FUZZ_SURVEY set in the environment, every changed document is printed with what
// became of it ("passes: <edit> at <JSON pointer>", "found: ...", "refused: ...") and a pass does
// not stop the fuzzer, so that one run lists every kind of edit that still passes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "fuzz/clean_graphs.hpp"
#include "fuzz/fuzz_input.hpp"
#include "norra/io/json.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/program_placement.hpp"
#include "tools/norra-host/listing.hpp"

namespace {

using Json = nlohmann::json;
using Pointer = Json::json_pointer;

// The document the tool writes for the graph, or nothing when the tool would refuse to write it
// (its programs cannot be placed).
std::optional<std::string> document_of(const norra_runtime::ExecutableGraph& graph,
                                       const norra_runtime::HostLayout& layout, bool programs,
                                       bool split) {
  const auto placement = norra_runtime::place_host_bindings(graph);
  const auto origins = norra_runtime::TransferOriginWalk::of(graph);
  if (!placement || !origins) norra_fuzz::finding("a layout that builds has no placement");
  const auto program_placement = norra_runtime::place_host_programs(graph, layout);
  if (!program_placement) return std::nullopt;
  const norra_io::ProgramSource source = [&](const norra_io::ProgramSink& sink) {
    bool open = true;
    norra_host::for_each_listed_program(
        layout, *program_placement, split, [&](const norra_host::ListedProgram& listed) {
          if (!open) return;
          const std::string_view side = norra_runtime::host_side_name(listed.side);
          const auto& t = norra_host::listed_transfer(layout, listed);
          if (!listed.program) {
            open = sink({side,
                         listed.transfer,
                         norra_host::role_name(listed.role),
                         0,
                         std::nullopt,
                         {},
                         {},
                         listed.program.error().message()});
            return;
          }
          open = sink({side,
                       listed.transfer,
                       norra_host::role_name(listed.role),
                       listed.packet_address,
                       t.direction == norra_runtime::HostDirection::CommandRead
                           ? std::optional(listed.command_address)
                           : std::nullopt,
                       listed.program->instructions,
                       listed.program->packet_words,
                       {}});
        });
  };
  const norra_io::LayoutDetails details{graph, *placement, *origins};
  std::ostringstream out;
  if (!norra_io::write_layout_document(out, layout, programs ? &source : nullptr, 0, &details)) {
    norra_fuzz::finding("a layout document cannot be written to a string");
  }
  return std::move(out).str();
}

// Findings that say the model could not go on, not that the layout is wrong.
bool tolerated(const norra_model::VerifyReport& report) {
  return std::ranges::all_of(report.findings, [](const norra_model::VerifyFinding& f) {
    return f.what.find("model memory budget") != std::string::npos;
  });
}

struct Checked {
  bool read = false;
  bool passed = false;
  bool tolerated = false;
  norra_io::LayoutDocument document;
};

Checked check(const norra_runtime::ExecutableGraph& graph, std::string_view text) {
  Checked checked;
  auto document = norra_io::read_layout_document(text, "fuzz.json");
  if (!document) {
    if (document.error().message().empty()) norra_fuzz::finding("a document refusal without text");
    return checked;
  }
  checked.read = true;
  checked.document = std::move(*document);
  norra_model::VerifyOptions options;
  options.page_budget = 4096;
  if (checked.document.programs) options.stored_programs = &*checked.document.programs;
  options.stored_placement = &checked.document.placement;
  const auto report = norra_model::verify_layout(graph, checked.document.layout, options);
  checked.passed = norra_model::verify_passed(report);
  checked.tolerated = !checked.passed && tolerated(report);
  if (!checked.passed && !checked.tolerated && report.findings.empty()) {
    norra_fuzz::finding("verify fails a document without a finding");
  }
  return checked;
}

// The values of the document an edit may change, by their JSON pointers, in document order. Of a
// program's words only the first and the last are taken, so that edits do not mostly land on
// words (one changed word is as easily found as another).
void values(const Json& value, const Pointer& at, std::vector<Pointer>& out) {
  out.push_back(at);
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) values(item, at / key, out);
    return;
  }
  if (!value.is_array()) return;
  const bool words = !at.empty() && (at.back() == "instructions" || at.back() == "packet_words");
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!words || i == 0 || i + 1 == value.size()) values(value[i], at / i, out);
  }
}

// Keys a document may leave out without saying anything else: what a reader could recompute,
// and the programs (verify then runs its own).
bool optional_key(std::string_view key) {
  return key == "binding" || key == "slice" || key == "first_page" || key == "last_page" ||
         key == "packets" || key == "bindings" || key == "programs";
}

// Numbers an edit may put in, at the edges of the window, of pages and of the integer widths.
constexpr std::uint64_t EDGES[] = {0,
                                   1,
                                   4,
                                   4095,
                                   4096,
                                   0x40000,
                                   0x50000,
                                   0x54000,
                                   0x100000,
                                   0xffff'ffff,
                                   std::uint64_t{1} << 32,
                                   std::uint64_t{1} << 53,
                                   0xffff'ffff'ffff'ffff};

enum class Edit { Changed, Same, Nothing };

// Changes the value at `at` as the input says. Changed: the document says something else now;
// Same: it says the same in other words; Nothing: no edit applies here.
Edit edit(Json& document, const Pointer& at, norra_fuzz::FuzzInput& input, std::string& what) {
  Json& value = document[at];
  const auto kind = input.take<std::uint8_t>() % 8;
  const bool has_parent = !at.empty();
  Json* parent = has_parent ? &document[at.parent_pointer()] : nullptr;
  switch (kind) {
    case 0:
    case 1: {  // another number
      if (!value.is_number_unsigned()) return Edit::Nothing;
      const auto old = value.get<std::uint64_t>();
      const auto step = 1 + std::uint64_t{input.take<std::uint8_t>()};
      std::uint64_t now = 0;
      switch (input.take<std::uint8_t>() % 3) {
        case 0:
          now = old + step;
          break;
        case 1:
          now = old - std::min(old, step);
          break;
        default:
          now = EDGES[input.take<std::uint8_t>() % std::size(EDGES)];
      }
      if (now == old) return Edit::Nothing;
      value = now;
      what = fmt::format("number {} -> {}", old, now);
      return Edit::Changed;
    }
    case 2:  // the same number as a hex string
      if (!value.is_number_unsigned()) return Edit::Nothing;
      what = fmt::format("number {} as hex", value.get<std::uint64_t>());
      value = fmt::format("0x{:x}", value.get<std::uint64_t>());
      return Edit::Same;
    case 3: {  // another string
      if (!value.is_string()) return Edit::Nothing;
      const std::string old = value.get<std::string>();
      static constexpr std::string_view others[] = {
          "",         "input",       "output",   "to_tile", "to_host", "command_read",
          "complete", "coordinator", "source",   "graph",   "in0",     "in1",
          "out0",     "out1",        "sideways", "x"};
      std::string now(others[input.take<std::uint8_t>() % std::size(others)]);
      if (now == "x") now = old + "x";
      if (now == old) return Edit::Nothing;
      value = now;
      what = fmt::format(R"(string "{}" -> "{}")", old, now);
      return Edit::Changed;
    }
    case 4: {  // another type
      static const Json others[] = {true, false, nullptr, Json::object(), Json::array(), "7", -1};
      const Json& now = others[input.take<std::uint8_t>() % std::size(others)];
      if (now == value) return Edit::Nothing;
      what = fmt::format("{} -> {}", value.type_name(), now.dump());
      value = now;
      return Edit::Changed;
    }
    case 5: {  // a key left out
      if (parent == nullptr || !parent->is_object()) return Edit::Nothing;
      const std::string& key = at.back();
      const bool says_less = optional_key(key) || (value.is_array() && value.empty());
      parent->erase(key);
      what = fmt::format("key \"{}\" left out", key);
      // Leaving out what may be left out is not a change that must be found.
      return says_less ? Edit::Nothing : Edit::Changed;
    }
    case 6: {  // a key added
      if (!value.is_object()) return Edit::Nothing;
      value["fuzz"] = 1;
      what = "key \"fuzz\" added";
      return Edit::Changed;
    }
    default: {  // a list entry removed, repeated or swapped with another
      if (!value.is_array() || value.empty()) return Edit::Nothing;
      const std::size_t i = input.take<std::uint16_t>() % value.size();
      switch (input.take<std::uint8_t>() % 3) {
        case 0:
          value.erase(i);
          what = fmt::format("entry {} removed", i);
          return Edit::Changed;
        case 1:
          value.insert(value.begin() + static_cast<std::ptrdiff_t>(i), value[i]);
          what = fmt::format("entry {} repeated", i);
          return Edit::Changed;
        default: {
          const std::size_t j = input.take<std::uint16_t>() % value.size();
          if (value[i] == value[j]) return Edit::Nothing;
          std::swap(value[i], value[j]);
          what = fmt::format("entries {} and {} swapped", i, j);
          // Each stored program names its transfer and role: their order says nothing.
          return at == Pointer("/programs") ? Edit::Nothing : Edit::Changed;
        }
      }
    }
  }
}

// A changed document passed: stop. In a survey, say what became of every changed document
// ("refused", "found" or "passes", with the edit and its JSON pointer) and go on.
void changed_document(const Checked& result, const std::string& what, const Pointer& at) {
  static const bool survey = std::getenv("NORRA_FUZZ_SURVEY") != nullptr;
  if (survey) {
    std::string_view outcome = "found";
    if (!result.read) outcome = "refused";
    if (result.passed) outcome = "passes";
    fmt::print(stderr, "{}: {} at {}\n", outcome, what, at.to_string());
    return;
  }
  if (!result.passed) return;
  fmt::print(stderr, "edit: {} at {}\n", what, at.to_string());
  norra_fuzz::finding("verify passes a changed layout document");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norra_fuzz::FuzzInput input{data, size};
  const auto flags = input.take<std::uint8_t>();
  const norra_runtime::ExecutableGraph graph = norra_fuzz::clean_graph(input);
  const auto layout = norra_runtime::build_host_layout(graph);
  if (!layout) norra_fuzz::finding("a clean graph does not lay out");
  const auto text = document_of(graph, *layout, (flags & 1) != 0, (flags & 2) != 0);
  if (!text) return 0;
  const Checked original = check(graph, *text);
  if (!original.read) norra_fuzz::finding("a written layout document does not read");
  if (original.document.layout != *layout) {
    norra_fuzz::finding("a written layout document reads as another layout");
  }
  if (!original.passed) {
    if (original.tolerated) return 0;
    norra_fuzz::finding("a written layout document does not verify");
  }

  Json document = Json::parse(*text);
  std::vector<Pointer> spots;
  values(document, Pointer{}, spots);
  const Pointer at = spots[input.take<std::uint32_t>() % spots.size()];
  std::string what;
  const Edit made = edit(document, at, input, what);
  const std::string changed = document.dump();
  const Checked result = check(graph, changed);
  if (made == Edit::Same) {
    if (!result.read || result.document.layout != original.document.layout ||
        result.document.programs != original.document.programs) {
      fmt::print(stderr, "edit: {} at {}\n", what, at.to_string());
      norra_fuzz::finding("an integer written as a hex string reads as something else");
    }
    return 0;
  }
  if (made == Edit::Changed) changed_document(result, what, at);
  return 0;
}
