// `norra-host verify [GRAPH]`: the graph's layout (or a layout document) run on the byte-level
// model, every byte of every binding checked.
#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "norra/io/json.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/host_layout.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/diagnostics.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/verify_report.hpp"

namespace norra_host {

namespace nr = norra_runtime;

CLI::App* add_verify_command(CLI::App& app, VerifyCommandOptions& verify) {
  CLI::App* verify_cmd = app.add_subcommand(
      "verify",
      fmt::format("Lay out a graph, run every transfer's programs on a byte-level model of the "
                  "host exchange and check that every byte of every binding lands (exit 0), or "
                  "list what does not, up to {} findings (exit 1); a layout too large for the "
                  "model cannot be verified (exit 2)",
                  norra_model::MAX_VERIFY_FINDINGS));
  add_graph_argument(*verify_cmd, verify.graph_path);
  verify_cmd
      ->add_option("--layout", verify.layout_path,
                   "verify this layout document (as layout --json writes it) instead of "
                   "laying the graph out")
      ->type_name("FILE")
      ->check(path_given("omit --layout to lay the graph out"));
  verify_cmd->add_flag("--json", verify.json,
                       "print the report as JSON; with it, messages on stderr are JSON lines");
  verify.warnings.add_to(*verify_cmd);
  verify.addresses.add_to(*verify_cmd, ", preferred");
  return verify_cmd;
}

namespace {

// The layout document in `path`, as `layout --json` writes it.
norra_io::LayoutDocument load_layout(const std::string& path) {
  const auto text = norra_io::read_input_file(path);
  if (!text) throw UsageError{text.error().message()};
  auto document =
      norra_io::read_layout_document(*text, norra_io::source_name(path), text->capacity());
  if (!document) throw UsageError{document.error().message()};
  return std::move(*document);
}

}  // namespace

int run_verify(const VerifyCommandOptions& command) {
  const std::string& graph_path = command.graph_path;
  const std::string& layout_path = command.layout_path;
  command.warnings.check("verify");
  const nr::PlacementPreferences preferred = command.addresses.preferences();
  const nr::ExecutableGraph graph = load_graph(graph_path);
  if (refused_by_warnings(graph, command.warnings)) return EXIT_REFUSED;
  std::optional<nr::HostLayout> layout;
  // The programs a layout document stores: checked against the ones verify runs.
  std::optional<std::vector<norra_model::StoredProgram>> stored_programs;
  // What it says of the graph's bindings: checked against the runtime's placement.
  std::optional<norra_model::StoredPlacement> stored_placement;
  if (!layout_path.empty()) {
    if (!walk_within_limits(graph)) return EXIT_REFUSED;
    norra_io::LayoutDocument document = load_layout(layout_path);
    layout = std::move(document.layout);
    stored_programs = std::move(document.programs);
    stored_placement = std::move(document.placement);
    if (const auto exceeded = stored_layout_limit_exceeded(*layout)) {
      throw UsageError{fmt::format("the layout {} holds {}, more than norra-host handles",
                                   norra_io::input_name(layout_path), *exceeded)};
    }
  } else {
    if (!walk_within_limits(graph)) return EXIT_REFUSED;
    auto built = nr::build_host_layout(graph);
    if (!built) {
      print_layout_refusal(built.error(), graph);
      return EXIT_REFUSED;
    }
    layout = std::move(*built);
  }
  norra_model::VerifyOptions options;
  options.placement = preferred;
  if (stored_programs) options.stored_programs = &*stored_programs;
  if (stored_placement) options.stored_placement = &*stored_placement;
  // Layouts with more transfers than one progress step report their progress on stderr.
  if (layout->inputs.size() + layout->outputs.size() > options.progress_every) {
    options.progress = [](const norra_model::VerifyProgress& progress) {
      report_progress(progress);
    };
  }
  const norra_model::VerifyReport report = norra_model::verify_layout(graph, *layout, options);
  // Without a finding, a model too small for the layout leaves nothing to report: the layout may
  // be right, so it is not refused.
  if (report.findings.empty() && !report.unfinished.empty()) {
    throw UsageError{"cannot verify: " + report.unfinished};
  }
  if (command.json) {
    if (!norra_io::write_verify_report(std::cout, report)) throw WriteError{"the output", errno};
  } else {
    write_stdout(format_verify_report(report));
  }
  return norra_model::verify_passed(report) ? EXIT_OK : EXIT_REFUSED;
}

}  // namespace norra_host
