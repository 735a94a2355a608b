// `norra-host plan DIRECTION`: one host transfer cut into packets, every header decoded.
#include <fmt/format.h>

#include "norra/exchange/error.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/json_output.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/render.hpp"

namespace norra_host {

namespace nx = norra_exchange;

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
  const PlanDirection direction =
      options.direction == "to-tile" ? PlanDirection::HostToTile : PlanDirection::TileToHost;
  const TransferRequest transfer = options.transfer.request(direction);
  const auto written =
      options.json ? write_plan_json(transfer) : write_plan(transfer, write_stdout);
  if (!written) {
    print_refusal(fmt::format("the {} transfer cannot be planned: {}", direction_text(direction),
                              nx::to_string(written.error())),
                  explain_plan(transfer));
    return EXIT_REFUSED;
  }
  return EXIT_OK;
}

}  // namespace norra_host
