// What the tool's commands share: exit statuses, the input error that ends a command with status
// 2, the option groups several commands take, and loading and laying out a graph with the
// refusals printed the one way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "norra/exchange/hex.hpp"
#include "norra/io/numbers.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/program_placement.hpp"
#include "tools/norra-host/explain.hpp"
#include "tools/norra-host/layout_walk.hpp"

namespace norra_host {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REFUSED = 1;
inline constexpr int EXIT_INPUT = 2;

// An input error: printed, and the command ends with status 2.
struct UsageError {
  std::string message;
};

// An option's text as an integer of the field's width, or a UsageError naming the option.
template <typename T>
T option_value(const std::string& option, const std::string& text, norra_io::UnsignedField field) {
  const auto value = norra_io::parse_unsigned(text, field);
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

  void add_to(CLI::App& app, bool required);
  [[nodiscard]] norra_runtime::HostTransfer request(norra_runtime::HostDirection direction) const;
};

// The tile addresses a program's data lies at. `program` takes them as they are; `layout
// --programs` and `verify` hand them to the runtime's placement as preferred addresses.
struct AddressOptions {
  std::string packet_address = norra_exchange::hex(norra_runtime::DEFAULT_PACKET_ADDRESS);
  std::string command_address = norra_exchange::hex(norra_runtime::DEFAULT_COMMAND_ADDRESS);
  std::string zero_read_address = norra_exchange::hex(norra_runtime::DEFAULT_ZERO_READ_ADDRESS);
  const CLI::Option* packet = nullptr;
  const CLI::Option* command = nullptr;
  const CLI::Option* zero_read = nullptr;

  void add_to(CLI::App& app, std::string_view which);
  [[nodiscard]] std::vector<const CLI::Option*> all() const { return {packet, command, zero_read}; }
  [[nodiscard]] norra_runtime::PlacementPreferences preferences() const;
};

// What to do with the library's warnings about a graph: print them, drop them, or print them and
// refuse (--werror), as a compiler does.
struct WarningOptions {
  bool silent = false;
  bool as_errors = false;

  void add_to(CLI::App& app);
  void check(std::string_view command) const;
};

// The optional GRAPH argument of the commands that lay out a graph: a file, - for standard input,
// or nothing for the built-in example.
void add_graph_argument(CLI::App& app, std::string& path);

[[nodiscard]] bool given(const CLI::Option* option);

// A UsageError for the first of `options` that was given: `COMMAND: --x does not apply WHY`.
void refuse_given(std::string_view command, const std::vector<const CLI::Option*>& options,
                  std::string_view why);

// A UsageError for the first of `options` that was not given.
void require_given(std::string_view command, const std::vector<const CLI::Option*>& options);

// Prints the graph's warnings on stderr, one line each; true when --werror refuses the graph.
[[nodiscard]] bool refused_by_warnings(const norra_runtime::ExecutableGraph& graph,
                                       const WarningOptions& options);

// Prints a refusal of the library with its reason.
void print_refusal(const std::string& error, const std::optional<std::string>& why);

// The graph in `path`, or the built-in example when no path is given (said in one line).
[[nodiscard]] norra_runtime::ExecutableGraph load_graph(const std::string& path);

// Prints why the library refused to lay out the graph, naming the binding and region slice.
void print_layout_refusal(const norra_runtime::RuntimeError& error,
                          const norra_runtime::ExecutableGraph& graph);

// The placement of a graph's bindings; nullopt (after printing why) when the library refuses
// the graph, a UsageError when the layout is beyond the tool's limits. named_walk names its
// bindings for the tables and the page map.
[[nodiscard]] std::optional<norra_runtime::HostPlacement> walk_within_limits(
    const norra_runtime::ExecutableGraph& graph);

}  // namespace norra_host
