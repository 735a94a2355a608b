// The tool's commands: each adds its subcommand and options to the tool's parser, and runs once
// they are parsed, returning the exit status (EXIT_OK, EXIT_REFUSED or EXIT_INPUT). Input
// errors are thrown as UsageError, failed writes as WriteError; main.cpp prints both.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/norra-host/command_common.hpp"
#include "tools/norra-host/run_command.hpp"

namespace norra_host {

// ----- layout (command_layout.cpp) -----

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
CLI::App* add_layout_command(CLI::App& app, LayoutOptions& layout);
[[nodiscard]] int run_layout(const LayoutOptions& options);

// ----- plan (command_plan.cpp) -----

struct PlanOptions {
  std::string direction;
  TransferOptions transfer;
  bool json = false;
};
CLI::App* add_plan_command(CLI::App& app, PlanOptions& options);
[[nodiscard]] int run_plan(const PlanOptions& options);

// ----- program (command_program.cpp) -----

struct ProgramOptions {
  std::string kind;
  TransferOptions transfer;
  AddressOptions addresses;
  std::string header_count;
  const CLI::Option* header_count_option = nullptr;
  bool json = false;
};
CLI::App* add_program_command(CLI::App& app, ProgramOptions& program);
[[nodiscard]] int run_program(const ProgramOptions& options);

// ----- verify (command_verify.cpp) -----

struct VerifyCommandOptions {
  std::string graph_path;
  std::string layout_path;
  bool json = false;
  WarningOptions warnings;
  AddressOptions addresses;
};
CLI::App* add_verify_command(CLI::App& app, VerifyCommandOptions& verify);
[[nodiscard]] int run_verify(const VerifyCommandOptions& command);

// ----- run (command_run.cpp; its options and call in run_command.hpp) -----

[[nodiscard]] int run_run(const RunCommandOptions& options);

// ----- stats (command_stats.cpp) -----

struct StatsOptions {
  std::string graph_path;
  bool json = false;
  std::string svg_path;
  WarningOptions warnings;
  AddressOptions addresses;
};
CLI::App* add_stats_command(CLI::App& app, StatsOptions& stats);
[[nodiscard]] int run_stats(const StatsOptions& options);

// ----- diff (command_diff.cpp) -----

struct DiffOptions {
  std::string before_path;
  std::string after_path;
  bool json = false;
  bool programs = false;
  std::string role = "complete";
  const CLI::Option* role_option = nullptr;
};
CLI::App* add_diff_command(CLI::App& app, DiffOptions& diff);
[[nodiscard]] int run_diff(const DiffOptions& options);

// ----- decode (command_decode.cpp) -----

struct DecodeOptions {
  std::vector<std::string> words;
  std::vector<std::string> header;
  bool json = false;
};
CLI::App* add_decode_command(CLI::App& app, DecodeOptions& options);
[[nodiscard]] int run_decode(const DecodeOptions& options);

// ----- help and the parser's refusals (command_help.cpp) -----

CLI::App* add_help_command(CLI::App& app, std::string& topic);
// `norra-host help [COMMAND]`: the same text as `norra-host [COMMAND] --help`.
[[nodiscard]] int run_help(const CLI::App& app, const std::string& topic);

// The message for what the option parser refused, naming the nearest known option or command.
[[nodiscard]] std::string parse_error_text(const CLI::App& app, const CLI::ParseError& error);

}  // namespace norra_host
