// `norra-host layout [GRAPH]`: the layout's tables, with --programs every transfer's program,
// with --json the layout document, with --svg a page map of the window.
#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "norra/io/json.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/diagnostics.hpp"
#include "tools/norra-host/explain.hpp"
#include "tools/norra-host/listing.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/page_map.hpp"
#include "tools/norra-host/render.hpp"
#include "tools/norra-host/verify_report.hpp"

namespace norra_host {

namespace nr = norra_runtime;

// Registers the options of the layout command and carries it out: a graph is laid out and written
// as tables or as a JSON document, with an optional page map. Control passes a row of gates, from
// option conflicts through loading, warnings, the binding walk and the layout to the placing of
// programs, and a refusal at one of them ends the command before the listing starts. One walk of
// the bindings feeds every output and is handed over on first use, so the JSON document has to be
// written before the page map is rendered.
CLI::App* add_layout_command(CLI::App& app, LayoutOptions& layout) {
  CLI::App* layout_cmd = app.add_subcommand(
      "layout", "Lay out a graph (JSON, see docs/graph-format.md) or the built-in example");
  add_graph_argument(*layout_cmd, layout.graph_path);
  layout_cmd->add_flag("--json", layout.json,
                       "print the layout (and programs) as JSON; with it, messages on stderr are "
                       "JSON lines");
  layout_cmd->add_flag("--programs", layout.programs,
                       "add every transfer's tile program, disassembled");
  // The option object is kept beside its value so that run_layout can tell a --role that was given
  // from one left out.
  layout.role_option =
      layout_cmd->add_option("--role", layout.role, "programs of tile-to-host transfers")
          ->check(one_of({"complete", "split"}));
  layout.addresses.add_to(*layout_cmd, ", preferred");
  layout_cmd
      ->add_option(
          "--svg", layout.svg_path,
          "also write a page map of the window (SVG), which replaces the file only once it is "
          "complete; - writes only the map, to standard output")
      ->type_name("FILE")
      ->check(path_given());
  layout.warnings.add_to(*layout_cmd);
  return layout_cmd;
}

namespace {

// Rebuilds the request behind a listed program so that explain_program can look into its refusal.
// The header count at the end stays empty, as the transfer itself is given.
ProgramRequest program_request(const nr::HostTransfer& t, const ListedProgram& listed) {
  return {t,
          listed.role,
          listed.packet_address,
          listed.command_address,
          listed.zero_read_address,
          std::nullopt};
}

}  // namespace

int run_layout(const LayoutOptions& options) {
  if (!options.programs) {
    // The role and the addresses matter only to programs, so giving one of them without --programs
    // is refused instead of ignored.
    std::vector<const CLI::Option*> program_options = options.addresses.all();
    program_options.insert(program_options.begin(), options.role_option);
    refuse_given("layout", program_options, "without --programs");
  }
  options.warnings.check("layout");
  // `--svg -` makes the map the command's output, in place of the tables.
  const bool map_to_stdout = options.svg_path == "-";
  if (map_to_stdout && (options.json || options.programs)) {
    throw UsageError{
        fmt::format("layout: --svg - writes the map to stdout, which leaves no room "
                    "for {}",
                    options.json ? "--json" : "--programs")};
  }
  const nr::PlacementPreferences preferred = options.addresses.preferences();
  // The page map's file is made before anything is read or printed, and replaced only once the
  // whole map is written.
  std::optional<OutputFile> map_file;
  // Stays empty without --svg and for -, which the end of the function uses to tell whether a file
  // is to be written. The refusals below return before commit, so they leave an existing file as
  // it was.
  if (!options.svg_path.empty() && !map_to_stdout) map_file.emplace(options.svg_path);
  const nr::ExecutableGraph graph = load_graph(options.graph_path);
  if (refused_by_warnings(graph, options.warnings)) return EXIT_REFUSED;
  const std::string title = options.graph_path.empty() ? "built-in example" : options.graph_path;
  std::optional<nr::HostPlacement> placement_of_bindings = walk_within_limits(graph);
  if (!placement_of_bindings) return EXIT_REFUSED;
  // The bindings are named only for the tables and the page map, which take the placement over:
  // the layout document needs the placement alone, and a graph of many bindings would hold their
  // names twice.
  std::optional<LayoutWalk> named;
  // The first call hands the placement over and later calls return the same object, so tables
  // followed by a page map name the bindings once. After that call placement_of_bindings still
  // tests as filled, but its value may have been moved from and must not be read.
  const auto walk = [&]() -> const LayoutWalk& {
    if (!named) named = named_walk(graph, std::move(*placement_of_bindings));
    return *named;
  };
  const auto layout = nr::build_host_layout(graph);
  if (!layout) {
    print_layout_refusal(layout.error(), graph);
    return EXIT_REFUSED;
  }

  const bool split = options.role == "split";
  // A program that cannot be assembled sets this to EXIT_REFUSED without stopping the listing: the
  // other programs and the page map are still written, and the code is returned at the end.
  int status = EXIT_OK;
  // The listing is written program by program as it is assembled, after the layout's tables (or
  // inside the layout document): memory holds one program at a time, however long the listing.
  std::optional<nr::ProgramPlacement> placement;
  if (options.programs) {
    // The programs run where the runtime places them, as verify runs them.
    auto placed = nr::place_host_programs(graph, *layout, preferred);
    if (!placed) {
      report_error(ErrorKind::Refused,
                   fmt::format("the programs cannot be placed: {}", placed.error().message()));
      return EXIT_REFUSED;
    }
    placement = std::move(*placed);
  }
  if (options.json) {
    // Handed to write_layout_document, which gets the programs through it. It captures by
    // reference, so a status set in here reaches the return at the end.
    const norra_io::ProgramSource programs = [&](const norra_io::ProgramSink& sink) {
      bool open = true;
      for_each_listed_program(*layout, *placement, split, [&](const ListedProgram& listed) {
        // The callback returns nothing and so cannot end the walk: once the sink has answered
        // false, the remaining programs are passed over here.
        if (!open) return;
        const std::string_view side = nr::host_side_name(listed.side);
        const nr::HostTransfer& t = listed_transfer(*layout, listed);
        if (!listed.program) {
          status = EXIT_REFUSED;
          // A refused program still gets an entry: the error text in the last field, with address
          // 0, no command address and no instructions before it.
          open = sink({side,
                       listed.transfer,
                       role_name(listed.role),
                       0,
                       std::nullopt,
                       {},
                       {},
                       listed.program.error().message()});
          return;
        }
        // The command address is passed on only when this direction and role read one; otherwise
        // the entry holds none.
        open = sink({side,
                     listed.transfer,
                     role_name(listed.role),
                     listed.packet_address,
                     nr::host_program_inputs(t.direction, listed.role).command_address
                         ? std::optional(listed.command_address)
                         : std::nullopt,
                     listed.program->instructions,
                     listed.program->packet_words,
                     {}});
      });
    };
    // Worked out before the document is begun, so a refusal here does not leave half a document on
    // standard output.
    const auto origins = nr::TransferOriginWalk::of(graph);
    if (!origins) {
      print_layout_refusal(origins.error(), graph);
      return EXIT_REFUSED;
    }
    const norra_io::LayoutDetails details{graph, *placement_of_bindings, *origins};
    // Without --programs a null pointer is passed, because the source dereferences the program
    // placement, which is filled only under that option.
    if (!norra_io::write_layout_document(std::cout, *layout, options.programs ? &programs : nullptr,
                                         2, &details)) {
      throw WriteError{"the output", errno};
    }
  } else if (!map_to_stdout) {
    write_layout(*layout, walk(), graph, write_stdout);
    if (options.programs) {
      write_stdout(format_placement_notes(*placement));
      for_each_listed_program(*layout, *placement, split, [&](const ListedProgram& listed) {
        const std::string_view side = nr::host_side_name(listed.side);
        const nr::HostTransfer& t = listed_transfer(*layout, listed);
        if (!listed.program) {
          status = EXIT_REFUSED;
          const auto why = explain_program(program_request(t, listed));
          print_stdout("\n{} transfer {} ({}), {} program: refused: {}\n{}", side, listed.transfer,
                       transfer_text(t), role_name(listed.role), listed.program.error().message(),
                       why ? fmt::format("  why: {}\n", *why) : "");
          return;
        }
        print_stdout("\n{} transfer {} ({}), {} program:\n{}", side, listed.transfer,
                     transfer_text(t), role_name(listed.role),
                     render_program(*listed.program, listed.packet_address, "  "));
      });
    }
  }
  if (map_to_stdout) {
    write_stdout(render_page_map(*layout, walk(), graph, "host exchange window: " + title));
  } else if (map_file) {
    // The note follows commit, so it is not printed while the old file is still in place.
    map_file->write(render_page_map(*layout, walk(), graph, "host exchange window: " + title));
    map_file->commit();
    report_note(fmt::format("wrote the page map to {}", norra_io::escape_text(options.svg_path)));
  }
  return status;
}

}  // namespace norra_host
