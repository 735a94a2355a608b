// `norra-host diff A B`: two layouts, each a graph or a layout document, compared.
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "norra/io/json.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/layout_diff.hpp"
#include "norra/runtime/program_placement.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/layout_report.hpp"
#include "tools/norra-host/listing.hpp"
#include "tools/norra-host/output.hpp"

namespace norra_host {

namespace nr = norra_runtime;

CLI::App* add_diff_command(CLI::App& app, DiffOptions& diff) {
  CLI::App* diff_cmd = app.add_subcommand(
      "diff",
      "Compare two layouts, each a graph or a layout document (as layout --json writes it): "
      "exit 0 when they are the same, 1 when they differ, 2 on bad input");
  diff_cmd
      ->add_option("A", diff.before_path,
                   "the layout before: graph or layout document, - for "
                   "standard input")
      ->required()
      ->type_name("FILE")
      ->check(path_given());
  diff_cmd->add_option("B", diff.after_path, "the layout after: graph or layout document")
      ->required()
      ->type_name("FILE")
      ->check(path_given());
  diff_cmd->add_flag("--json", diff.json,
                     "print the differences as JSON; with it, messages on stderr are JSON lines");
  diff_cmd->add_flag("--programs", diff.programs,
                     "also compare the programs' words (documents written with --programs; "
                     "graphs have theirs assembled)");
  diff.role_option =
      diff_cmd
          ->add_option("--role", diff.role,
                       "with --programs: the programs assembled for a graph's tile-to-host "
                       "transfers")
          ->check(one_of({"complete", "split"}));
  return diff_cmd;
}

namespace {

// One side of a diff: a graph laid out, or a layout document as it was written, with the
// programs to compare (assembled for a graph, stored in a document).
struct DiffInput {
  nr::DescribedLayout described;
  std::optional<std::vector<norra_model::StoredProgram>> stored;
  std::vector<std::uint32_t> assembled;  // each program's instructions, then its packet words
  std::vector<nr::ProgramWords> programs;
};

// The input in `path`: a layout document when it reads as one, otherwise a graph. Exit status 2
// for anything that is neither, or a graph the library does not lay out.
std::unique_ptr<DiffInput> load_diff_input(const std::string& path, const DiffOptions& options,
                                           std::string_view which) {
  const bool programs = options.programs;
  auto input = std::make_unique<DiffInput>();
  // A graph file is read as the layout command reads it, in blocks, so that neither its whole
  // text nor the parser's index of it is held while the graph is laid out. Anything else
  // (standard input, a layout document, a fault) is read whole, which also gives the messages.
  std::expected<nr::ExecutableGraph, norra_io::InputError> graph =
      std::unexpected(norra_io::InputError{});
  if (path != norra_io::STANDARD_STREAM) graph = norra_io::read_graph_file(path);
  if (!graph) {
    const auto text = norra_io::read_input_file(path);
    if (!text) throw UsageError{text.error().message()};
    const std::string source = norra_io::source_name(path);
    graph = norra_io::parse_graph(*text, source);
    if (!graph) {
      auto document = norra_io::read_layout_document(*text, source);
      if (!document) {
        // A text with a "layout" key was meant as a document; say what is wrong with it as one.
        const bool meant_as_document = graph.error().layout_document;
        throw UsageError{
            fmt::format("diff: {} is neither a graph nor a layout document: {}", which,
                        meant_as_document ? document.error().message() : graph.error().message())};
      }
      if (const auto exceeded = stored_layout_limit_exceeded(document->layout)) {
        throw UsageError{fmt::format("the layout {} holds {}, more than norra-host handles",
                                     norra_io::input_name(path), *exceeded)};
      }
      std::optional<std::vector<norra_model::StoredProgram>> stored = std::move(document->programs);
      input->described = norra_io::described_layout(std::move(*document));
      if (programs) {
        if (!stored) {
          throw UsageError{fmt::format(
              "diff: {} ({}) holds no programs: write it with layout --json --programs, or leave "
              "out --programs",
              which, norra_io::input_name(path))};
        }
        std::optional<std::vector<norra_model::StoredProgram>>& kept = input->stored;
        kept = std::move(stored);
        if (kept) input->programs = norra_io::stored_program_words(*kept);
      }
      return input;
    }
  }
  if (!walk_within_limits(*graph)) {
    throw UsageError{fmt::format("diff: {} cannot be laid out", which)};
  }
  auto described = nr::describe_layout(*graph);
  if (!described) {
    print_layout_refusal(described.error(), *graph);
    throw UsageError{fmt::format("diff: {} cannot be laid out", which)};
  }
  input->described = std::move(*described);
  if (programs) {
    const nr::HostLayout& layout = input->described.layout;
    const auto placement = nr::place_host_programs(*graph, layout);
    if (!placement) {
      throw UsageError{fmt::format("diff: the programs of {} cannot be placed: {}", which,
                                   placement.error().message())};
    }
    // Every program's words in one vector, viewed once it no longer grows.
    struct Made {
      nr::HostSide side;
      std::uint64_t transfer;
      nr::HostProgramRole role;
      bool refused;
      std::size_t instructions;  // words, from the previous program's end
      std::size_t packet_words;
    };
    std::vector<Made> made;
    std::vector<std::uint32_t>& words = input->assembled;
    for_each_listed_program(
        layout, *placement, options.role == "split", [&](const ListedProgram& listed) {
          Made m{listed.side, listed.transfer, listed.role, !listed.program, 0, 0};
          if (listed.program) {
            m.instructions = listed.program->instructions.size();
            m.packet_words = listed.program->packet_words.size();
            words.insert(words.end(), listed.program->instructions.begin(),
                         listed.program->instructions.end());
            words.insert(words.end(), listed.program->packet_words.begin(),
                         listed.program->packet_words.end());
          }
          made.push_back(m);
        });
    input->programs.reserve(made.size());
    const std::span<const std::uint32_t> all(words);
    std::size_t at = 0;
    for (const Made& m : made) {
      input->programs.push_back({m.side, m.transfer, m.role, all.subspan(at, m.instructions),
                                 all.subspan(at + m.instructions, m.packet_words), m.refused});
      at += m.instructions + m.packet_words;
    }
  }
  return input;
}

constexpr int EXIT_DIFFER = 1;

}  // namespace

int run_diff(const DiffOptions& options) {
  if (options.before_path == "-" && options.after_path == "-") {
    throw UsageError{"diff: only one of A and B can be standard input"};
  }
  if (!options.programs) refuse_given("diff", {options.role_option}, "without --programs");
  const auto before = load_diff_input(options.before_path, options, "A");
  const auto after = load_diff_input(options.after_path, options, "B");
  const auto diff = nr::diff_layouts(
      nr::subject(before->described, options.programs ? &before->programs : nullptr),
      nr::subject(after->described, options.programs ? &after->programs : nullptr));
  if (!diff) throw UsageError{fmt::format("diff: {}", diff.error().message())};
  if (options.json) {
    if (!norra_io::write_layout_diff(std::cout, *diff)) throw WriteError{"the output", errno};
  } else {
    write_diff(*diff, options.before_path, options.after_path, write_stdout);
  }
  return nr::layouts_same(*diff) ? EXIT_OK : EXIT_DIFFER;
}

}  // namespace norra_host
