// `norra-host program KIND`: one tile program assembled and disassembled.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "norra/exchange/hex.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/json_output.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/render.hpp"

namespace norra_host {

namespace nx = norra_exchange;
namespace nr = norra_runtime;
using norra_io::U64;

CLI::App* add_program_command(CLI::App& app, ProgramOptions& program) {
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
  return program_cmd;
}

namespace {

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

}  // namespace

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

}  // namespace norra_host
