// `norra-host run GRAPH --input FILE --output FILE`: one call of a graph on the byte-level model.
// The input file (the host input bindings one after another) is staged into the host exchange
// window, every program runs where the runtime places it, and the output file (the host output
// bindings one after another) is what the output programs left in the window. `-` names stdin
// or stdout. Nothing is written unless the call ran to its end. With --json, stdout holds a run
// document (norra_io::RunDocument) once the output file is written.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_host {

struct RunCommandOptions {
  std::string graph_path;
  std::string input_path;
  std::string output_path;
  bool progress = false;  // report progress on stderr even for short runs and off a terminal
  bool json = false;      // a run document on stdout, and JSON lines on stderr
};

// Adds the `run` subcommand, filling `options` when it is parsed.
CLI::App* add_run_command(CLI::App& app, RunCommandOptions& options);

enum class RunOutcome : std::uint8_t {
  Done,      // the output file is written
  Refused,   // the library or the model refused the call (printed)
  BadInput,  // the input file cannot be read or has the wrong size (printed)
};

// Runs the call of `graph`, laid out as `layout`. Output that cannot be written throws WriteError.
[[nodiscard]] RunOutcome run_call_command(const norra_runtime::ExecutableGraph& graph,
                                          const norra_runtime::HostLayout& layout,
                                          const RunCommandOptions& options);

}  // namespace norra_host
