// norra-host: lays out a graph's host bindings and shows every page, packet and tile program, or
// the reason the graph cannot be laid out. Each command lives in its command_*.cpp; this file
// builds the parser, picks the command and turns what went wrong into a message and a status.
//
// Exit status: 0 success; 1 the layout, plan, program, header, verify or run was refused; 2 usage
// or input errors (unreadable file, malformed JSON, values out of range, a graph too large for the
// tool), and output that could not be written (a full disk, a closed pipe).
#include <algorithm>
#include <exception>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/completion.hpp"
#include "tools/norra-host/diagnostics.hpp"
#include "tools/norra-host/output.hpp"

namespace {

using namespace norra_host;

int run(int argc, char** argv) {
  CLI::App app{
      "norra-host: lay out a graph's host bindings and show every page, packet and "
      "tile program."};
  app.set_version_flag("-V,--version", std::string("norra-host ") + NORRA_HOST_VERSION);
  app.require_subcommand(1);

  LayoutOptions layout;
  CLI::App* layout_cmd = add_layout_command(app, layout);
  PlanOptions plan;
  CLI::App* plan_cmd = add_plan_command(app, plan);
  ProgramOptions program;
  CLI::App* program_cmd = add_program_command(app, program);
  VerifyCommandOptions verify;
  CLI::App* verify_cmd = add_verify_command(app, verify);
  RunCommandOptions run_options;
  CLI::App* run_cmd = add_run_command(app, run_options);
  StatsOptions stats;
  CLI::App* stats_cmd = add_stats_command(app, stats);
  DiffOptions diff;
  CLI::App* diff_cmd = add_diff_command(app, diff);
  DecodeOptions decode;
  CLI::App* decode_cmd = add_decode_command(app, decode);

  // Hidden: the bash completion script, made from the option tables above (the build installs it).
  std::string completion_shell;
  CLI::App* completion_cmd =
      app.add_subcommand("completion", "Print the shell completion script")->group("");
  completion_cmd->add_option("SHELL", completion_shell, "bash")
      ->required()
      ->check(one_of({"bash"}));

  std::string help_topic;
  CLI::App* help_cmd = add_help_command(app, help_topic);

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
      (plan_cmd->parsed() && plan.json) || (program_cmd->parsed() && program.json) ||
      (decode_cmd->parsed() && decode.json) || (run_cmd->parsed() && run_options.json));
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
    if (plan_cmd->parsed()) return run_plan(plan);
    if (program_cmd->parsed()) return run_program(program);
    return run_decode(decode);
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
