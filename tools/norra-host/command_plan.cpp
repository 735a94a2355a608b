// `norra-host plan DIRECTION`: one host transfer cut into packets, every header decoded.
#include <fmt/format.h>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/runtime/planning_direction.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/json_output.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/render.hpp"

namespace norra_host {

namespace nx = norra_exchange;
namespace nr = norra_runtime;

// Registers the plan command and runs it: the parsed options become one host transfer, which is
// planned and written as text or JSON. A transfer that cannot be planned is reported with an
// explanation and ends in EXIT_REFUSED.
CLI::App* add_plan_command(CLI::App& app, PlanOptions& options) {
  CLI::App* plan_cmd =
      app.add_subcommand("plan", "Cut one host transfer into packets and decode every header");
  plan_cmd->add_option("DIRECTION", options.direction, "to-tile or to-host")
      ->required()
      ->check(one_of({"to-tile", "to-host"}));
  options.transfer.add_to(*plan_cmd, true);
  plan_cmd->add_flag("--json", options.json,
                     "print the plan as JSON; with it, messages on stderr are JSON lines");
  return plan_cmd;
}

int run_plan(const PlanOptions& options) {
  // The option check lets only to-tile and to-host through, so whatever is not to-tile is to-host
  // here.
  const nr::HostTransfer transfer = options.transfer.request(
      options.direction == "to-tile" ? nr::HostDirection::ToTile : nr::HostDirection::ToHost);
  // Both writers plan and print in one call and hand back the same kind of result, so one test
  // below covers a refusal in either format.
  const auto written =
      options.json ? write_plan_json(transfer) : write_plan(transfer, write_stdout);
  if (!written) {
    print_refusal(fmt::format("the {} transfer cannot be planned: {}",
                              nx::direction_name(nr::planning_direction(transfer.direction)),
                              nx::to_string(written.error())),
                  explain_plan(transfer));
    return EXIT_REFUSED;
  }
  return EXIT_OK;
}

}  // namespace norra_host
