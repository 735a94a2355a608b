// `norra-host program KIND`: one tile program assembled and disassembled.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "norra/exchange/hex.hpp"
#include "norra/runtime/host_program.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/json_output.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/render.hpp"

namespace norra_host {

namespace nx = norra_exchange;
namespace nr = norra_runtime;
using norra_io::U64;

// Registers the program command, checks that the options fit the chosen KIND, then assembles one
// tile program and prints it as text or JSON. KIND is first turned into a transfer direction and a
// program role, and the inputs the runtime names for that pair decide which options are refused
// and which are required. Only after that check are the option values gathered into a request,
// which assembly, the explanation of a refusal and both output formats share.
CLI::App* add_program_command(CLI::App& app, ProgramOptions& program) {
  CLI::App* program_cmd =
      app.add_subcommand("program", "Assemble one tile program and disassemble it");
  program_cmd
      ->add_option("KIND", program.kind,
                   "command-read, to-tile, to-host, coordinator "
                   "or source")
      ->required()
      ->check(one_of({"command-read", "to-tile", "to-host", "coordinator", "source"}));
  // Which transfer options are needed depends on KIND, so check_program_options settles it after
  // parsing.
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

using Role = nr::HostProgramRole;

// The transfer direction and program role KIND names: a direction's complete program by the
// direction's name, a half of a split tile-to-host program by its role's name.
std::pair<nr::HostDirection, Role> program_kind(std::string_view kind) {
  // Only a tile-to-host transfer has split halves here, so coordinator and source both map to
  // ToHost and differ in role alone.
  if (kind == "command-read") return {nr::HostDirection::CommandRead, Role::Complete};
  if (kind == "to-tile") return {nr::HostDirection::ToTile, Role::Complete};
  if (kind == nr::host_program_role_name(Role::Coordinator)) {
    return {nr::HostDirection::ToHost, Role::Coordinator};
  }
  if (kind == nr::host_program_role_name(Role::Source)) {
    return {nr::HostDirection::ToHost, Role::Source};
  }
  // Reached by to-host, the one kind left of those the option check accepts.
  return {nr::HostDirection::ToHost, Role::Complete};
}

// Every option the program does not read is refused, and every one it needs is required: the
// program is made from the inputs the runtime names for its direction and role.
void check_program_options(const ProgramOptions& options, const nr::HostProgramInputs& inputs,
                           Role role) {
  const std::string command = "program " + options.kind;
  const std::string to_kind = fmt::format("to {} programs", options.kind);
  const std::vector<const CLI::Option*>& transfer = options.transfer.options;
  // Picked by position, so this relies on the options being stored in the order listed here; a new
  // option placed before --host-offset would shift the index.
  const CLI::Option* host_offset = transfer[2];  // --tile, --tile-address, --host-offset, --bytes
  const AddressOptions& addresses = options.addresses;
  if (!inputs.command_address) refuse_given(command, {addresses.command}, to_kind);
  if (!inputs.zero_read_address) refuse_given(command, {addresses.zero_read}, to_kind);
  if (role != Role::Coordinator) refuse_given(command, {options.header_count_option}, to_kind);
  // These programs are finished with here: the return keeps them from the last line, which would
  // demand all the transfer options.
  if (!inputs.transfer) {
    // A program of fixed tile, tile address and length, such as the command read's, takes at
    // most the host offset.
    std::vector<const CLI::Option*> unread;
    for (const CLI::Option* option : transfer) {
      // Options are compared by pointer. If the program reads a host offset, --tile,
      // --tile-address and --bytes are collected for refusal; if it does not, --host-offset joins
      // them.
      if (option != host_offset || !inputs.host_offset) unread.push_back(option);
    }
    refuse_given(command, unread, to_kind);
    if (inputs.host_offset) require_given(command, {host_offset});
    return;
  }
  if (role == Role::Coordinator) {
    // A given count stands in for the whole transfer, so even one transfer option beside it is
    // refused and none is required.
    if (given(options.header_count_option)) {
      refuse_given(command, transfer, "with --header-count, which replaces the transfer");
      return;
    }
    // Catches a coordinator given neither form, so that the message can name both. With --tile
    // alone this test passes, and the full set is then required by the last line.
    if (std::ranges::none_of(transfer, given)) {
      throw UsageError{
          fmt::format("{}: give the transfer (--tile, --tile-address, --host-offset, --bytes) or "
                      "--header-count",
                      command)};
    }
  }
  require_given(command, transfer);
}

}  // namespace

int run_program(const ProgramOptions& options) {
  const auto [direction, role] = program_kind(options.kind);
  // Comes before the request is built, so options that do not fit KIND are dealt with before the
  // transfer's values are used.
  check_program_options(options, nr::host_program_inputs(direction, role), role);
  const nr::PlacementPreferences addresses = options.addresses.preferences();
  // The header count is converted only when its text is not empty; otherwise the field stays empty
  // and the program is assembled from the transfer.
  const ProgramRequest request{options.transfer.request(direction),
                               role,
                               addresses.packet_address,
                               addresses.command_address,
                               addresses.zero_read_address,
                               options.header_count.empty()
                                   ? std::nullopt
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
  const nr::HostTransfer& t = request.transfer;
  std::string what;
  // The destination shown is the command address, as --tile-address is not an option this kind
  // takes.
  if (direction == nr::HostDirection::CommandRead) {
    what = fmt::format("command read of host offset {} into tile address {}",
                       nx::hex(t.host_offset), nx::hex(request.command_address));
  } else if (role == Role::Coordinator && request.header_count) {
    // With a count no transfer was given, so there is no tile, address or length to describe. A
    // coordinator made from a transfer takes the general text below.
    what = fmt::format("coordinator for {} packets", *request.header_count);
  } else {
    what =
        fmt::format("{} program: tile {}, tile address {}, host offset {}, {} bytes", options.kind,
                    t.physical_tile, nx::hex(t.tile_address), nx::hex(t.host_offset), t.bytes);
  }
  print_stdout("{}\n{}", what, render_program(*program, request.packet_address, ""));
  return EXIT_OK;
}

}  // namespace norra_host
