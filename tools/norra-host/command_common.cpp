/*
 * Registers the option groups that several commands share, turns their text into typed requests,
 * and loads and lays out graphs. The parser fills the strings and flags first; request,
 * preferences and check read them afterwards and throw UsageError on bad input. A graph command
 * can then pass its path to load_graph and the result to walk_within_limits. Refusals by the
 * library are printed here and reported through the return value, whereas input errors travel as
 * exceptions.
 */
#include "tools/norra-host/command_common.hpp"

#include <utility>

#include "norra/exchange/limits.hpp"
#include "norra/io/json.hpp"
#include "norra/runtime/graph_warnings.hpp"
#include "norra/runtime/host_layout.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/diagnostics.hpp"
#include "tools/norra-host/example.hpp"
#include "tools/norra-host/words.hpp"

namespace norra_host {

namespace nx = norra_exchange;
namespace nr = norra_runtime;
using norra_io::echo_text;
using norra_io::U16;
using norra_io::U32;

// The parser keeps references to the strings and writes them while parsing, so this object must
// stay in place until parsing is over. The saved option pointers belong to `app` and are valid
// only as long as it is.
void TransferOptions::add_to(CLI::App& app, bool required) {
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

// Braced initialisation evaluates left to right, so with several bad values the tile is the one
// reported. Parsing against the 16-bit field comes before the narrowing cast: 70000 is refused
// instead of wrapping to 4464.
nr::HostTransfer TransferOptions::request(nr::HostDirection direction) const {
  return {direction, option_value<std::uint16_t>("--tile", tile, U16),
          option_value<std::uint32_t>("--tile-address", tile_address, U32),
          option_value<std::uint32_t>("--host-offset", host_offset, U32),
          option_value<std::uint32_t>("--bytes", bytes, U32)};
}

// `which` is placed straight after a word in the help text, so a non-empty value must bring its
// own leading space. It is left out of the zero-read help.
void AddressOptions::add_to(CLI::App& app, std::string_view which) {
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

nr::PlacementPreferences AddressOptions::preferences() const {
  return {option_value<std::uint32_t>("--packet-address", packet_address, U32),
          option_value<std::uint32_t>("--command-address", command_address, U32),
          option_value<std::uint32_t>("--zero-read-address", zero_read_address, U32)};
}

void WarningOptions::add_to(CLI::App& app) {
  app.add_flag("--no-warnings", silent, "do not print warnings about the graph");
  app.add_flag("--werror", as_errors, "treat warnings about the graph as errors (exit 1)");
}

// Needs the parsed flags, so it belongs after parsing. Without it --no-warnings would win
// silently, because refused_by_warnings returns before it looks at as_errors.
void WarningOptions::check(std::string_view command) const {
  if (silent && as_errors) {
    throw UsageError{fmt::format("{}: --no-warnings and --werror exclude each other", command)};
  }
}

// An omitted argument leaves `path` empty, which load_graph takes as the request for the example.
// The check refuses an explicit "" so that the two cases stay distinct.
void add_graph_argument(CLI::App& app, std::string& path) {
  app.add_option("GRAPH", path, "graph file, - for standard input; omit for the built-in example")
      ->type_name("FILE")
      ->check(path_given("omit GRAPH for the built-in example"));
}

// Counts appearances on the command line, so an option set to its default value still counts as
// given.
bool given(const CLI::Option* option) {
  return option->count() > 0;
}

// "First" follows the order of `options`, not the order typed by the user.
void refuse_given(std::string_view command, const std::vector<const CLI::Option*>& options,
                  std::string_view why) {
  for (const CLI::Option* option : options) {
    if (given(option)) {
      throw UsageError{fmt::format("{}: {} does not apply {}", command, option->get_name(), why)};
    }
  }
}

void require_given(std::string_view command, const std::vector<const CLI::Option*>& options) {
  for (const CLI::Option* option : options) {
    if (!given(option)) {
      throw UsageError{fmt::format("{}: {} is required", command, option->get_name())};
    }
  }
}

// Each warning is reported as it is visited, and the verdict follows the last one, so --werror
// still shows the full set before the summary error.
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

void print_refusal(const std::string& error, const std::optional<std::string>& why) {
  report_error(ErrorKind::Refused, error, why);
}

nr::ExecutableGraph load_graph(const std::string& path) {
  if (path.empty()) {
    report_note(EXAMPLE_NOTE);
    return example_graph();
  }
  auto read = norra_io::read_graph_file(path);
  // Tested before the general failure below, which would otherwise drop the hint that a layout
  // document belongs to verify's --layout option.
  if (!read && read.error().layout_document) {
    throw UsageError{
        fmt::format("{} (to check it against its graph: norra-host verify GRAPH "
                    "--layout {})",
                    read.error().message(), echo_text(path))};
  }
  if (!read) throw UsageError{read.error().message()};
  // The graph sits inside the expected, so a plain return of *read would copy it.
  return std::move(*read);
}

void print_layout_refusal(const nr::RuntimeError& error, const nr::ExecutableGraph& graph) {
  const auto where = layout_refusal_where(error, graph);
  const std::optional<nr::LayoutLocation>& location = error.location();
  // A refusal without a location passes a null pointer, and one without a known place an empty
  // string. The pointer refers into `error`, which outlives this call.
  report_error(ErrorKind::Refused, fmt::format("the graph cannot be laid out: {}", error.message()),
               nr::layout_refusal_why(error), location ? &*location : nullptr, where.value_or(""));
}

// The two failures differ for callers: nullopt means the reason is already printed and the caller
// picks the outcome, as diff does by throwing its own UsageError. Exceeding the tool's limits
// throws from here.
std::optional<nr::HostPlacement> walk_within_limits(const nr::ExecutableGraph& graph) {
  auto walk = nr::place_host_bindings(graph);
  if (!walk) {
    print_layout_refusal(walk.error(), graph);
    return std::nullopt;
  }
  if (const auto exceeded = layout_limit_exceeded(*walk)) {
    throw UsageError{
        fmt::format("the layout of this graph would hold {}, more than norra-host "
                    "handles",
                    *exceeded)};
  }
  return std::move(*walk);
}

}  // namespace norra_host
