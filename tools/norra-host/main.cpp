// norra-host: lays out a graph's host bindings and shows every page, packet and tile program, or
// the reason the graph cannot be laid out.
//
// Exit status: 0 success; 1 the layout, plan, program, header, verify or run was refused; 2 usage
// or input errors (unreadable file, malformed JSON, values out of range, a graph too large for the
// tool), and output that could not be written (a full disk, a closed pipe).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "norra/exchange/decode.hpp"
#include "norra/exchange/hex.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/io/json.hpp"
#include "norra/io/numbers.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/graph_warnings.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"
#include "norra/runtime/layout_diff.hpp"
#include "norra/runtime/layout_statistics.hpp"
#include "norra/runtime/program_placement.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/completion.hpp"
#include "tools/norra-host/diagnostics.hpp"
#include "tools/norra-host/example.hpp"
#include "tools/norra-host/explain.hpp"
#include "tools/norra-host/json_output.hpp"
#include "tools/norra-host/layout_report.hpp"
#include "tools/norra-host/layout_walk.hpp"
#include "tools/norra-host/listing.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/page_map.hpp"
#include "tools/norra-host/render.hpp"
#include "tools/norra-host/run_command.hpp"
#include "tools/norra-host/suggest.hpp"
#include "tools/norra-host/verify_report.hpp"
#include "tools/norra-host/words.hpp"

namespace {

namespace nx = norra_exchange;
namespace nr = norra_runtime;
using namespace norra_host;
using norra_io::echo_text;
using norra_io::ErrorKind;
using norra_io::parse_unsigned;
using norra_io::quote_text;
using norra_io::U16;
using norra_io::U32;
using norra_io::U64;
using norra_io::UnsignedField;

constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_INPUT = 2;

// An input error: printed, and the command ends with status 2.
struct UsageError {
  std::string message;
};

// The long names of a command's options ("--tile", "--help"), in the order they were added.
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// The commands of the help: hidden ones (no group, such as `completion`) are left out.
std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) {
    if (!command->get_group().empty()) names.push_back(command->get_name());
  }
  return names;
}

// " (did you mean X?)" when one of `names` is close to `given`.
std::string did_you_mean(std::string_view given, const std::vector<std::string>& names) {
  const auto nearest = nearest_name(given, names);
  return nearest ? fmt::format(" (did you mean {}?)", *nearest) : std::string{};
}

// The message for what the option parser refused. Arguments it could not place come first: an
// unknown option or command is the likeliest cause of any other complaint (a "required" option
// mistyped), and the nearest known name is suggested. Every argument is shown escaped and cut.
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& error) {
  const std::vector<const CLI::App*> parsed =
      app.get_subcommands([](const CLI::App* command) { return command->parsed(); });
  const CLI::App* command = parsed.empty() ? nullptr : parsed.front();
  const std::string prefix = command ? command->get_name() + ": " : std::string{};
  for (const std::string& argument : app.remaining(true)) {
    if (argument.starts_with("-")) {
      const std::string name = argument.substr(0, argument.find('='));
      if (command == nullptr && !nearest_name(name, option_names(app))) {
        return fmt::format("unknown option {}: options follow a command (norra-host --help)",
                           echo_text(name));
      }
      const std::vector<std::string> known = option_names(command ? *command : app);
      // An option of the command given before it: the parser reads options after their command.
      if (command != nullptr && std::ranges::find(known, name) != known.end()) {
        return fmt::format("{}{} goes after the command (norra-host {} {} ...)", prefix, name,
                           command->get_name(), name);
      }
      return fmt::format("{}unknown option {}{}", prefix, echo_text(name),
                         did_you_mean(name, known));
    }
    if (command == nullptr) {
      return fmt::format("unknown command {}{}", echo_text(argument),
                         did_you_mean(argument, command_names(app)));
    }
    return fmt::format("{}unexpected argument {}", prefix, echo_text(argument));
  }
  if (command == nullptr) {
    return fmt::format("give a command: {} (norra-host --help)",
                       fmt::join(command_names(app), ", "));
  }
  // The parser's own texts may hold a value as it was given (`Could not convert: --json = X`):
  // escaped, though not cut, as they are not split into their parts.
  return fmt::format("{}{} (norra-host {} --help)", prefix, norra_io::escape_text(error.what()),
                     command->get_name());
}

// An option's text as an integer of the field's width, or a UsageError naming the option.
template <typename T>
T option_value(const std::string& option, const std::string& text, UnsignedField field) {
  const auto value = parse_unsigned(text, field);
  if (!value) throw UsageError{fmt::format("{}: {}", option, value.error())};
  return static_cast<T>(*value);
}

// Options shared by plan and program, kept as text so that both hex and decimal are accepted
// and refusals name the option.
struct TransferOptions {
  std::string tile = "0";
  std::string tile_address = "0";
  std::string host_offset = "0";
  std::string bytes = "0";
  std::vector<const CLI::Option*> options;  // as added, to see which were given

  void add_to(CLI::App& app, bool required) {
    const auto add = [&](const char* name, std::string& value, const std::string& help) {
      auto* option =
          app.add_option(name, value, help)
              ->type_name(std::string_view(name) == "--tile-address" ? "ADDRESS" : "NUMBER");
      if (required) option->required();
      options.push_back(option);
    };
    add("--tile", tile, fmt::format("physical tile (0..{})", nx::MAX_PHYSICAL_TILE));
    add("--tile-address", tile_address, "tile byte address, decimal or 0x hex");
    add("--host-offset", host_offset, "host exchange window byte offset, decimal or 0x hex");
    add("--bytes", bytes, "bytes to move");
  }
  [[nodiscard]] TransferRequest request(PlanDirection direction) const {
    return {direction, option_value<std::uint16_t>("--tile", tile, U16),
            option_value<std::uint32_t>("--tile-address", tile_address, U32),
            option_value<std::uint32_t>("--host-offset", host_offset, U32),
            option_value<std::uint32_t>("--bytes", bytes, U32)};
  }
};

void print_refusal(const std::string& error, const std::optional<std::string>& why) {
  report_error(ErrorKind::Refused, error, why);
}

// ----- layout -----------------------------------------------------------------------------------

// The tile addresses a program's data lies at. `program` takes them as they are; `layout
// --programs` and `verify` hand them to the runtime's placement as preferred addresses.
struct AddressOptions {
  std::string packet_address = nx::hex(nr::DEFAULT_PACKET_ADDRESS);
  std::string command_address = nx::hex(nr::DEFAULT_COMMAND_ADDRESS);
  std::string zero_read_address = nx::hex(nr::DEFAULT_ZERO_READ_ADDRESS);
  const CLI::Option* packet = nullptr;
  const CLI::Option* command = nullptr;
  const CLI::Option* zero_read = nullptr;

  void add_to(CLI::App& app, std::string_view which) {
    packet = app.add_option("--packet-address", packet_address,
                            fmt::format("tile address of the packet words{} (default {})", which,
                                        nx::hex(nr::DEFAULT_PACKET_ADDRESS)))
                 ->type_name("ADDRESS");
    command =
        app.add_option(
               "--command-address", command_address,
               fmt::format("command read: tile address the command word lands at{} (default {})",
                           which, nx::hex(nr::DEFAULT_COMMAND_ADDRESS)))
            ->type_name("ADDRESS");
    zero_read =
        app.add_option("--zero-read-address", zero_read_address,
                       fmt::format("tile-to-host: tile address the close header names (default {})",
                                   nx::hex(nr::DEFAULT_ZERO_READ_ADDRESS)))
            ->type_name("ADDRESS");
  }
  [[nodiscard]] std::vector<const CLI::Option*> all() const { return {packet, command, zero_read}; }
  [[nodiscard]] nr::PlacementPreferences preferences() const {
    return {option_value<std::uint32_t>("--packet-address", packet_address, U32),
            option_value<std::uint32_t>("--command-address", command_address, U32),
            option_value<std::uint32_t>("--zero-read-address", zero_read_address, U32)};
  }
};

bool given(const CLI::Option* option) {
  return option->count() > 0;
}

// A UsageError for the first of `options` that was given: `COMMAND: --x does not apply WHY`.
void refuse_given(std::string_view command, const std::vector<const CLI::Option*>& options,
                  std::string_view why) {
  for (const CLI::Option* option : options) {
    if (given(option)) {
      throw UsageError{fmt::format("{}: {} does not apply {}", command, option->get_name(), why)};
    }
  }
}

// A UsageError for the first of `options` that was not given.
void require_given(std::string_view command, const std::vector<const CLI::Option*>& options) {
  for (const CLI::Option* option : options) {
    if (!given(option)) {
      throw UsageError{fmt::format("{}: {} is required", command, option->get_name())};
    }
  }
}

// What to do with the library's warnings about a graph: print them, drop them, or print them and
// refuse (--werror), as a compiler does.
struct WarningOptions {
  bool silent = false;
  bool as_errors = false;

  void add_to(CLI::App& app) {
    app.add_flag("--no-warnings", silent, "do not print warnings about the graph");
    app.add_flag("--werror", as_errors, "treat warnings about the graph as errors (exit 1)");
  }
  void check(std::string_view command) const {
    if (silent && as_errors) {
      throw UsageError{fmt::format("{}: --no-warnings and --werror exclude each other", command)};
    }
  }
};

// Prints the graph's warnings on stderr, one line each; true when --werror refuses the graph.
bool refused_by_warnings(const nr::ExecutableGraph& graph, const WarningOptions& options) {
  if (options.silent) return false;
  std::uint64_t count = 0;
  nr::for_each_graph_warning(graph, [&count](const nr::GraphWarning& warning) {
    ++count;
    report_warning(warning);
    return true;
  });
  if (count == 0 || !options.as_errors) return false;
  report_error(ErrorKind::Refused,
               fmt::format("{} treated as {} (--werror)", count_text(count, "warning"),
                           count == 1 ? "an error" : "errors"));
  return true;
}

struct LayoutOptions {
  std::string graph_path;
  WarningOptions warnings;
  bool json = false;
  bool programs = false;
  std::string role = "complete";
  const CLI::Option* role_option = nullptr;
  AddressOptions addresses;
  std::string svg_path;
};

ProgramRequest program_request(const nr::HostTransfer& t, const ListedProgram& listed) {
  const nr::HostProgramRole role = listed.role;
  ProgramKind kind = ProgramKind::ToHost;
  if (t.direction == nr::HostDirection::CommandRead) kind = ProgramKind::CommandRead;
  if (t.direction == nr::HostDirection::ToTile) kind = ProgramKind::ToTile;
  if (role == nr::HostProgramRole::Coordinator) kind = ProgramKind::Coordinator;
  if (role == nr::HostProgramRole::Source) kind = ProgramKind::Source;
  const PlanDirection direction = t.direction == nr::HostDirection::ToHost
                                      ? PlanDirection::TileToHost
                                      : PlanDirection::HostToTile;
  return {kind,
          {direction, t.physical_tile, t.tile_address, t.host_offset, t.bytes},
          listed.packet_address,
          listed.command_address,
          listed.zero_read_address,
          std::nullopt};
}

// The graph in `path`, or the built-in example when no path is given (said in one line).
nr::ExecutableGraph load_graph(const std::string& path) {
  if (path.empty()) {
    report_note(EXAMPLE_NOTE);
    return example_graph();
  }
  auto read = norra_io::read_graph_file(path);
  if (!read && read.error().layout_document) {
    throw UsageError{
        fmt::format("{} (to check it against its graph: norra-host verify GRAPH "
                    "--layout {})",
                    read.error().message(), echo_text(path))};
  }
  if (!read) throw UsageError{read.error().message()};
  return std::move(*read);
}

// Prints why the library refused to lay out the graph, naming the binding and region slice.
void print_layout_refusal(const nr::RuntimeError& error, const nr::ExecutableGraph& graph) {
  const auto where = layout_refusal_where(error, graph);
  const std::optional<nr::LayoutLocation>& location = error.location();
  report_error(ErrorKind::Refused, fmt::format("the graph cannot be laid out: {}", error.message()),
               layout_refusal_why(error), location ? &*location : nullptr, where.value_or(""));
}

// The placement of a graph's bindings; nullopt (after printing why) when the library refuses
// the graph, a UsageError when the layout is beyond the tool's limits.
std::optional<LayoutWalk> walk_within_limits(const nr::ExecutableGraph& graph) {
  auto walk = walk_layout(graph);
  if (!walk) {
    print_layout_refusal(walk.error(), graph);
    return std::nullopt;
  }
  if (const auto exceeded = layout_limit_exceeded(walk->placement)) {
    throw UsageError{
        fmt::format("the layout of this graph would hold {}, more than norra-host "
                    "handles",
                    *exceeded)};
  }
  return std::move(*walk);
}

int run_layout(const LayoutOptions& options) {
  if (!options.programs) {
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
  if (!options.svg_path.empty() && !map_to_stdout) map_file.emplace(options.svg_path);
  const nr::ExecutableGraph graph = load_graph(options.graph_path);
  if (refused_by_warnings(graph, options.warnings)) return EXIT_REFUSED;
  const std::string title = options.graph_path.empty() ? "built-in example" : options.graph_path;
  const std::optional<LayoutWalk> walk = walk_within_limits(graph);
  if (!walk) return EXIT_REFUSED;
  const auto layout = nr::build_host_layout(graph);
  if (!layout) {
    print_layout_refusal(layout.error(), graph);
    return EXIT_REFUSED;
  }

  const bool split = options.role == "split";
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
    const norra_io::ProgramSource programs = [&](const norra_io::ProgramSink& sink) {
      bool open = true;
      for_each_listed_program(*layout, *placement, split, [&](const ListedProgram& listed) {
        if (!open) return;
        const std::string_view side = listed.output ? "output" : "input";
        const nr::HostTransfer& t =
            (listed.output ? layout->outputs : layout->inputs)[listed.transfer];
        if (!listed.program) {
          status = EXIT_REFUSED;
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
        open = sink({side,
                     listed.transfer,
                     role_name(listed.role),
                     listed.packet_address,
                     t.direction == nr::HostDirection::CommandRead
                         ? std::optional(listed.command_address)
                         : std::nullopt,
                     listed.program->instructions,
                     listed.program->packet_words,
                     {}});
      });
    };
    const auto origins = nr::host_transfer_origins(graph);
    if (!origins) {
      print_layout_refusal(origins.error(), graph);
      return EXIT_REFUSED;
    }
    const norra_io::LayoutDetails details{graph, walk->placement, *origins};
    if (!norra_io::write_layout_document(std::cout, *layout, options.programs ? &programs : nullptr,
                                         2, &details)) {
      throw WriteError{"the output", errno};
    }
  } else if (!map_to_stdout) {
    write_layout(*layout, *walk, graph, write_stdout);
    if (options.programs) {
      write_stdout(format_placement_notes(*placement));
      for_each_listed_program(*layout, *placement, split, [&](const ListedProgram& listed) {
        const std::string_view side = listed.output ? "output" : "input";
        const nr::HostTransfer& t =
            (listed.output ? layout->outputs : layout->inputs)[listed.transfer];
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
    write_stdout(render_page_map(*layout, *walk, graph, "host exchange window: " + title));
  } else if (map_file) {
    map_file->write(render_page_map(*layout, *walk, graph, "host exchange window: " + title));
    map_file->commit();
    report_note(fmt::format("wrote the page map to {}", norra_io::escape_text(options.svg_path)));
  }
  return status;
}

// ----- verify -----------------------------------------------------------------------------------

// The layout document in `path`, as `layout --json` writes it.
norra_io::LayoutDocument load_layout(const std::string& path) {
  const auto text = norra_io::read_input_file(path);
  if (!text) throw UsageError{text.error().message()};
  auto document =
      norra_io::read_layout_document(*text, norra_io::source_name(path), text->capacity());
  if (!document) throw UsageError{document.error().message()};
  return std::move(*document);
}

struct VerifyCommandOptions {
  std::string graph_path;
  std::string layout_path;
  bool json = false;
  WarningOptions warnings;
  AddressOptions addresses;
};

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

// ----- stats ------------------------------------------------------------------------------------

struct StatsOptions {
  std::string graph_path;
  bool json = false;
  std::string svg_path;
  WarningOptions warnings;
  AddressOptions addresses;
};

int run_stats(const StatsOptions& options) {
  options.warnings.check("stats");
  const bool svg_to_stdout = options.svg_path == "-";
  if (svg_to_stdout && options.json) {
    throw UsageError{
        "stats: --svg - writes the picture to stdout, which leaves no room for --json"};
  }
  const nr::PlacementPreferences preferred = options.addresses.preferences();
  // The picture's file is made before anything is read or printed, and replaced only once the
  // whole picture is written.
  std::optional<OutputFile> svg_file;
  if (!options.svg_path.empty() && !svg_to_stdout) svg_file.emplace(options.svg_path);
  const nr::ExecutableGraph graph = load_graph(options.graph_path);
  if (refused_by_warnings(graph, options.warnings)) return EXIT_REFUSED;
  if (!walk_within_limits(graph)) return EXIT_REFUSED;
  const auto layout = nr::build_host_layout(graph);
  if (!layout) {
    print_layout_refusal(layout.error(), graph);
    return EXIT_REFUSED;
  }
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
  if (svg_file) {
    svg_file->write(render_statistics_svg(*statistics, "layout statistics: " + title));
    svg_file->commit();
    report_note(
        fmt::format("wrote the statistics picture to {}", norra_io::escape_text(options.svg_path)));
  }
  return EXIT_OK;
}

// ----- diff -------------------------------------------------------------------------------------

struct DiffOptions {
  std::string before_path;
  std::string after_path;
  bool json = false;
  bool programs = false;
  std::string role = "complete";
  const CLI::Option* role_option = nullptr;
};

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
  const auto text = norra_io::read_input_file(path);
  if (!text) throw UsageError{text.error().message()};
  const std::string source = norra_io::source_name(path);
  auto input = std::make_unique<DiffInput>();
  auto graph = norra_io::parse_graph(*text, source);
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
    for_each_listed_program(layout, *placement, options.role == "split",
                            [&](const ListedProgram& listed) {
                              Made m{listed.output ? nr::HostSide::Output : nr::HostSide::Input,
                                     listed.transfer,
                                     listed.role,
                                     !listed.program,
                                     0,
                                     0};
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

// ----- run --------------------------------------------------------------------------------------

int run_run(const RunCommandOptions& options) {
  if (options.json && options.output_path == norra_io::STANDARD_STREAM) {
    throw UsageError{
        "run: --output - writes the output file to stdout, which leaves no room for --json"};
  }
  const nr::ExecutableGraph graph = load_graph(options.graph_path);
  if (!walk_within_limits(graph)) return EXIT_REFUSED;
  const auto layout = nr::build_host_layout(graph);
  if (!layout) {
    print_layout_refusal(layout.error(), graph);
    return EXIT_REFUSED;
  }
  switch (run_call_command(graph, *layout, options)) {
    case RunOutcome::Done:
      return EXIT_OK;
    case RunOutcome::Refused:
      return EXIT_REFUSED;
    case RunOutcome::BadInput:
      break;
  }
  return EXIT_INPUT;
}

// ----- plan, program, decode
// ----------------------------------------------------------------------

int run_plan(const std::string& direction_name, const TransferOptions& options, bool json) {
  const PlanDirection direction =
      direction_name == "to-tile" ? PlanDirection::HostToTile : PlanDirection::TileToHost;
  const TransferRequest transfer = options.request(direction);
  const auto written = json ? write_plan_json(transfer) : write_plan(transfer, write_stdout);
  if (!written) {
    print_refusal(fmt::format("the {} transfer cannot be planned: {}", direction_text(direction),
                              nx::to_string(written.error())),
                  explain_plan(transfer));
    return EXIT_REFUSED;
  }
  return EXIT_OK;
}

struct ProgramOptions {
  std::string kind;
  TransferOptions transfer;
  AddressOptions addresses;
  std::string header_count;
  const CLI::Option* header_count_option = nullptr;
  bool json = false;
};

// Every option the program kind does not read is refused, and every one it needs is required:
// each kind reads the fields ProgramRequest lists for it.
void check_program_options(const ProgramOptions& options, ProgramKind kind) {
  const std::string command = "program " + options.kind;
  const std::string to_kind = fmt::format("to {} programs", options.kind);
  const std::vector<const CLI::Option*>& transfer = options.transfer.options;
  const AddressOptions& addresses = options.addresses;
  if (kind != ProgramKind::CommandRead) refuse_given(command, {addresses.command}, to_kind);
  if (kind != ProgramKind::ToHost && kind != ProgramKind::Source) {
    refuse_given(command, {addresses.zero_read}, to_kind);
  }
  if (kind != ProgramKind::Coordinator) {
    refuse_given(command, {options.header_count_option}, to_kind);
  }
  switch (kind) {
    case ProgramKind::CommandRead:
      // The command read names its own tile, tile address and length; only the host offset of
      // the command word is the caller's.
      refuse_given(command, {transfer[0], transfer[1], transfer[3]}, to_kind);
      require_given(command, {transfer[2]});
      return;
    case ProgramKind::Coordinator:
      if (given(options.header_count_option)) {
        refuse_given(command, transfer, "with --header-count, which replaces the transfer");
        return;
      }
      if (std::ranges::none_of(transfer, given)) {
        throw UsageError{
            fmt::format("{}: give the transfer (--tile, --tile-address, --host-offset, --bytes) or "
                        "--header-count",
                        command)};
      }
      require_given(command, transfer);
      return;
    default:
      require_given(command, transfer);
  }
}

int run_program(const ProgramOptions& options) {
  ProgramKind kind = ProgramKind::ToHost;
  if (options.kind == "command-read") kind = ProgramKind::CommandRead;
  if (options.kind == "to-tile") kind = ProgramKind::ToTile;
  if (options.kind == "coordinator") kind = ProgramKind::Coordinator;
  if (options.kind == "source") kind = ProgramKind::Source;
  check_program_options(options, kind);
  const nr::PlacementPreferences addresses = options.addresses.preferences();
  const ProgramRequest request{
      kind,
      options.transfer.request(kind == ProgramKind::ToTile || kind == ProgramKind::CommandRead
                                   ? PlanDirection::HostToTile
                                   : PlanDirection::TileToHost),
      addresses.packet_address,
      addresses.command_address,
      addresses.zero_read_address,
      options.header_count.empty() ? std::nullopt
                                   : std::optional(option_value<std::uint64_t>(
                                         "--header-count", options.header_count, U64))};
  const auto program = assemble(request);
  if (!program) {
    print_refusal(fmt::format("the {} program cannot be assembled: {}", options.kind,
                              program.error().message()),
                  explain_program(request));
    return EXIT_REFUSED;
  }
  if (options.json) {
    write_program_json(options.kind, request, *program);
    return EXIT_OK;
  }
  const TransferRequest& t = request.transfer;
  std::string what;
  switch (kind) {
    case ProgramKind::CommandRead:
      what = fmt::format("command read of host offset {} into tile address {}",
                         nx::hex(t.host_offset), nx::hex(request.command_address));
      break;
    case ProgramKind::Coordinator:
      if (request.header_count) {
        what = fmt::format("coordinator for {} packets", *request.header_count);
        break;
      }
      [[fallthrough]];
    default:
      what = fmt::format("{} program: tile {}, tile address {}, host offset {}, {} bytes",
                         options.kind, t.physical_tile, nx::hex(t.tile_address),
                         nx::hex(t.host_offset), t.bytes);
  }
  print_stdout("{}\n{}", what, render_program(*program, request.packet_address, ""));
  return EXIT_OK;
}

int run_decode(const std::vector<std::string>& words, const std::vector<std::string>& header,
               bool json) {
  std::optional<nx::HostPacketHeader> given_header;
  if (!header.empty()) {
    const nx::HostPacketHeader h{option_value<std::uint32_t>("--header", header.at(0), U32),
                                 option_value<std::uint32_t>("--header", header.at(1), U32)};
    const auto decoded = nx::decode_host_packet_header(h);
    if (!decoded) {
      report_error(ErrorKind::Refused,
                   fmt::format("{} {} is not a host packet header: {}", nx::hex_word(h.word0),
                               nx::hex_word(h.word1), decoded.error()));
      return EXIT_REFUSED;
    }
    given_header = h;
    if (!json) {
      print_stdout("{} {}  {}\n", nx::hex_word(h.word0), nx::hex_word(h.word1),
                   nx::to_string(*decoded));
    }
  }
  // With --header alone there are no words, and no table to head.
  if (words.empty() && !json) return EXIT_OK;
  std::vector<std::uint32_t> values;
  values.reserve(words.size());
  for (const std::string& w : words) values.push_back(option_value<std::uint32_t>("WORD", w, U32));
  if (json) {
    write_decode_json(given_header, values);
  } else {
    write_stdout(render_instruction_words(values));
  }
  return EXIT_OK;
}

// `norra-host help [COMMAND]`: the same text as `norra-host [COMMAND] --help`.
int run_help(const CLI::App& app, const std::string& topic) {
  if (topic.empty()) {
    // app.help() would show the help of the command being run, `help` itself.
    write_stdout(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
    return EXIT_OK;
  }
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == topic) {
      write_stdout(command->help(app.get_name()));
      return EXIT_OK;
    }
  }
  throw UsageError{fmt::format("help: unknown command {}{}", echo_text(topic),
                               did_you_mean(topic, command_names(app)))};
}

int run(int argc, char** argv) {
  CLI::App app{
      "norra-host: lay out a graph's host bindings and show every page, packet and "
      "tile program."};
  app.set_version_flag("-V,--version", std::string("norra-host ") + NORRA_HOST_VERSION);
  app.require_subcommand(1);

  LayoutOptions layout;
  CLI::App* layout_cmd = app.add_subcommand(
      "layout", "Lay out a graph (JSON, see docs/graph-format.md) or the built-in example");
  layout_cmd
      ->add_option("GRAPH", layout.graph_path,
                   "graph file, - for standard input; omit for the built-in example")
      ->type_name("FILE")
      ->check(path_given("omit GRAPH for the built-in example"));
  layout_cmd->add_flag("--json", layout.json,
                       "print the layout (and programs) as JSON; with it, messages on stderr are "
                       "JSON lines");
  layout_cmd->add_flag("--programs", layout.programs,
                       "add every transfer's tile program, disassembled");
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

  std::string plan_direction;
  TransferOptions plan_options;
  CLI::App* plan_cmd =
      app.add_subcommand("plan", "Cut one host transfer into packets and decode every header");
  plan_cmd->add_option("DIRECTION", plan_direction, "to-tile or to-host")
      ->required()
      ->check(one_of({"to-tile", "to-host"}));
  plan_options.add_to(*plan_cmd, true);
  bool plan_json = false;
  plan_cmd->add_flag("--json", plan_json,
                     "print the plan as JSON; with it, messages on stderr are JSON lines");

  ProgramOptions program;
  CLI::App* program_cmd =
      app.add_subcommand("program", "Assemble one tile program and disassemble it");
  program_cmd
      ->add_option("KIND", program.kind,
                   "command-read, to-tile, to-host, coordinator "
                   "or source")
      ->required()
      ->check(one_of({"command-read", "to-tile", "to-host", "coordinator", "source"}));
  program.transfer.add_to(*program_cmd, false);
  program.addresses.add_to(*program_cmd, "");
  program.header_count_option =
      program_cmd
          ->add_option("--header-count", program.header_count,
                       "coordinator: packet count, instead of planning the transfer")
          ->type_name("NUMBER");
  program_cmd->add_flag("--json", program.json,
                        "print the program as JSON; with it, messages on stderr are JSON lines");

  VerifyCommandOptions verify;
  CLI::App* verify_cmd = app.add_subcommand(
      "verify",
      fmt::format("Lay out a graph, run every transfer's programs on a byte-level model of the "
                  "host exchange and check that every byte of every binding lands (exit 0), or "
                  "list what does not, up to {} findings (exit 1); a layout too large for the "
                  "model cannot be verified (exit 2)",
                  norra_model::MAX_VERIFY_FINDINGS));
  verify_cmd
      ->add_option("GRAPH", verify.graph_path,
                   "graph file, - for standard input; omit for the built-in example")
      ->type_name("FILE")
      ->check(path_given("omit GRAPH for the built-in example"));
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

  RunCommandOptions run_options;
  CLI::App* run_cmd = add_run_command(app, run_options);

  StatsOptions stats;
  CLI::App* stats_cmd = app.add_subcommand(
      "stats",
      "Show what a graph's layout costs: packets, bytes and link efficiency per direction, the "
      "worst bindings and tiles, packet sizes, tile memory of the programs, page use");
  stats_cmd
      ->add_option("GRAPH", stats.graph_path,
                   "graph file, - for standard input; omit for the built-in example")
      ->type_name("FILE")
      ->check(path_given("omit GRAPH for the built-in example"));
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

  DiffOptions diff;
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

  std::vector<std::string> words;
  std::vector<std::string> header;
  CLI::App* decode_cmd = app.add_subcommand(
      "decode", "Decode instruction words, or with --header W0 W1 a host packet header");
  decode_cmd->add_option("WORD", words, "instruction words, decimal or 0x hex")->type_name("WORD");
  decode_cmd->add_option("--header", header, "the two words of a host packet header")
      ->expected(2)
      ->type_name("WORD");
  bool decode_json = false;
  decode_cmd->add_flag("--json", decode_json,
                       "print the decoding as JSON; with it, messages on stderr are JSON lines");

  // Hidden: the bash completion script, made from the option tables above (the build installs it).
  std::string completion_shell;
  CLI::App* completion_cmd =
      app.add_subcommand("completion", "Print the shell completion script")->group("");
  completion_cmd->add_option("SHELL", completion_shell, "bash")
      ->required()
      ->check(one_of({"bash"}));

  std::string help_topic;
  CLI::App* help_cmd = app.add_subcommand("help", "Show the help of the tool or of one command");
  help_cmd->add_option("COMMAND", help_topic, "the command to show the help of");

  // Set once every command is added: commands take the footer of the tool as they are made, and
  // the exit statuses belong to the tool's own help.
  app.footer(
      "Exit status:\n"
      "  0  success\n"
      "  1  refused: the graph cannot be laid out, a plan, program or header is refused, "
      "verify found a byte that does not land, run cannot carry the call out on the model, or "
      "--werror met a warning; for diff: the layouts differ\n"
      "  2  usage or input error: bad options, an unreadable file, malformed JSON, values out of "
      "range, an input file of the wrong size for run, a graph too large for the tool or for the "
      "model of verify and run, or output that could not be written");
  try {
    // Usage lines name the tool, not the path it was started from.
    std::vector<const char*> args(argv, argv + argc);
    if (!args.empty()) args[0] = "norra-host";
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& error) {
    // Help and the version go to stdout as the parser formats them, through the tool's checked
    // writes; everything else is a message.
    if (error.get_exit_code() == 0) {
      std::ostringstream text;
      static_cast<void>(app.exit(error, text, text));
      write_stdout(text.view());
      return EXIT_OK;
    }
    // --json counts once it was read, even where the parser refused another argument.
    use_json_diagnostics(std::ranges::any_of(app.get_subcommands({}), [](const CLI::App* command) {
      return command->get_option_no_throw("--json") != nullptr && command->count("--json") > 0;
    }));
    report_error(ErrorKind::Input, parse_error_text(app, error));
    return EXIT_INPUT;
  }
  use_json_diagnostics(
      (layout_cmd->parsed() && layout.json) || (verify_cmd->parsed() && verify.json) ||
      (stats_cmd->parsed() && stats.json) || (diff_cmd->parsed() && diff.json) ||
      (plan_cmd->parsed() && plan_json) || (program_cmd->parsed() && program.json) ||
      (decode_cmd->parsed() && decode_json) || (run_cmd->parsed() && run_options.json));
  try {
    if (help_cmd->parsed()) return run_help(app, help_topic);
    if (completion_cmd->parsed()) {
      write_stdout(bash_completion(app));
      return EXIT_OK;
    }
    if (layout_cmd->parsed()) return run_layout(layout);
    if (verify_cmd->parsed()) return run_verify(verify);
    if (run_cmd->parsed()) return run_run(run_options);
    if (stats_cmd->parsed()) return run_stats(stats);
    if (diff_cmd->parsed()) return run_diff(diff);
    if (plan_cmd->parsed()) return run_plan(plan_direction, plan_options, plan_json);
    if (program_cmd->parsed()) return run_program(program);
    if (words.empty() && header.empty()) {
      throw UsageError{"decode: give instruction words, or --header W0 W1"};
    }
    return run_decode(words, header, decode_json);
  } catch (const UsageError& error) {
    report_error(ErrorKind::Input, error.message);
    return EXIT_INPUT;
  }
}

// Runs the command and makes sure what it wrote reached stdout: a write that failed turns any
// status into EXIT_INPUT with its message.
int run_and_finish(int argc, char** argv) {
  try {
    const int status = run(argc, argv);
    finish_stdout();
    return status;
  } catch (const WriteError& error) {
    if (const std::string text = write_error_text(error); !text.empty()) {
      report_error(ErrorKind::Output, text);
    }
    return EXIT_INPUT;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing is expected to throw beyond the tool's own UsageError; anything else (memory
  // exhaustion, a library exception) still ends with a message and status 2 rather than an abort.
  ignore_write_signals();
  try {
    return run_and_finish(argc, argv);
  } catch (const std::bad_alloc&) {
    report_error(ErrorKind::Input,
                 "out of memory: the input is too large for the memory available");
  } catch (const std::exception& error) {
    report_error(ErrorKind::Internal, fmt::format("internal error: {}", error.what()));
  } catch (...) {
    report_error(ErrorKind::Internal, "internal error");
  }
  return EXIT_INPUT;
}
