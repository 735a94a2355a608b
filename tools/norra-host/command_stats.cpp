// `norra-host stats [GRAPH]`: what a graph's layout costs, as tables, JSON or a picture.
#include <cerrno>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "norra/io/json.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/layout_statistics.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/diagnostics.hpp"
#include "tools/norra-host/layout_report.hpp"
#include "tools/norra-host/output.hpp"

namespace norra_host {

namespace nr = norra_runtime;

// Registers the stats command and runs it: a graph is laid out, its programs are placed, and the
// cost of the result is counted once and then written as tables, JSON or a picture. Each step
// needs the result of the one before, and a refusal returns before statistics are written. The
// picture can replace the text on standard output or go to a file beside it.
CLI::App* add_stats_command(CLI::App& app, StatsOptions& stats) {
  CLI::App* stats_cmd = app.add_subcommand(
      "stats",
      "Show what a graph's layout costs: packets, bytes and link efficiency per direction, the "
      "worst bindings and tiles, packet sizes, tile memory of the programs, page use");
  add_graph_argument(*stats_cmd, stats.graph_path);
  stats_cmd->add_flag("--json", stats.json,
                      "print the statistics as JSON; with it, messages on stderr are JSON lines");
  stats_cmd
      ->add_option("--svg", stats.svg_path,
                   "also write a picture of the packet sizes and tiles (SVG); - writes only "
                   "the picture, to standard output")
      ->type_name("FILE")
      ->check(path_given());
  stats.addresses.add_to(*stats_cmd, ", preferred");
  stats.warnings.add_to(*stats_cmd);
  return stats_cmd;
}

int run_stats(const StatsOptions& options) {
  options.warnings.check("stats");
  const bool svg_to_stdout = options.svg_path == "-";
  // The picture and the JSON would share one stream, so the pair is refused before the graph is
  // loaded.
  if (svg_to_stdout && options.json) {
    throw UsageError{
        "stats: --svg - writes the picture to stdout, which leaves no room for --json"};
  }
  const nr::PlacementPreferences preferred = options.addresses.preferences();
  // The picture's file is made before anything is read or printed, and replaced only once the
  // whole picture is written.
  std::optional<OutputFile> svg_file;
  // Left empty without --svg and for -. A refusal further down returns before commit, so an
  // existing picture is kept.
  if (!options.svg_path.empty() && !svg_to_stdout) svg_file.emplace(options.svg_path);
  const nr::ExecutableGraph graph = load_graph(options.graph_path);
  if (refused_by_warnings(graph, options.warnings)) return EXIT_REFUSED;
  // Only the outcome of the walk matters here: the placement it returns is dropped, as the
  // statistics are counted from the layout and the program placement.
  if (!walk_within_limits(graph)) return EXIT_REFUSED;
  const auto layout = nr::build_host_layout(graph);
  if (!layout) {
    print_layout_refusal(layout.error(), graph);
    return EXIT_REFUSED;
  }
  // Programs are placed on every run, with no option to ask for it, because the statistics take
  // their placement as an input.
  const auto placement = nr::place_host_programs(graph, *layout, preferred);
  if (!placement) {
    report_error(ErrorKind::Refused,
                 fmt::format("the programs cannot be placed: {}", placement.error().message()));
    return EXIT_REFUSED;
  }
  const auto statistics = nr::layout_statistics(graph, *layout, *placement);
  if (!statistics) {
    report_error(ErrorKind::Refused, fmt::format("the layout's statistics cannot be counted: {}",
                                                 statistics.error().message()));
    return EXIT_REFUSED;
  }
  const std::string title = options.graph_path.empty() ? "built-in example" : options.graph_path;
  // Returns early so that the tables are not written after the picture. No file is pending here,
  // since svg_file is not filled for -.
  if (svg_to_stdout) {
    write_stdout(render_statistics_svg(*statistics, "layout statistics: " + title));
    return EXIT_OK;
  }
  if (options.json) {
    if (!norra_io::write_layout_statistics(std::cout, *statistics)) {
      throw WriteError{"the output", errno};
    }
  } else {
    write_statistics(*statistics, title, write_stdout);
  }
  // Written after the tables or the JSON, from the same statistics, so the picture and the text
  // describe the same counts. If writing the text throws, commit is not reached.
  if (svg_file) {
    svg_file->write(render_statistics_svg(*statistics, "layout statistics: " + title));
    svg_file->commit();
    report_note(
        fmt::format("wrote the statistics picture to {}", norra_io::escape_text(options.svg_path)));
  }
  return EXIT_OK;
}

}  // namespace norra_host
