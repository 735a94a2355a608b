// `norra-host run GRAPH`: the graph laid out, then one call of it on the byte-level model
// (run_command.cpp).
#include "tools/norra-host/commands.hpp"

#include "norra/io/json.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_host {

namespace nr = norra_runtime;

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

}  // namespace norra_host
