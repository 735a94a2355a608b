// `norra-host help [COMMAND]`, and the messages for what the option parser refused: both name
// the tool's commands and options, with the nearest known name for a mistyped one.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "norra/io/numbers.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/suggest.hpp"

namespace norra_host {

using norra_io::echo_text;

namespace {

// The long names of a command's options ("--tile", "--help"), in the order they were added.
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// The commands of the help: hidden ones (no group, such as `completion`) are left out.
std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) {
    if (!command->get_group().empty()) names.push_back(command->get_name());
  }
  return names;
}

// " (did you mean X?)" when one of `names` is close to `given`.
std::string did_you_mean(std::string_view given, const std::vector<std::string>& names) {
  const auto nearest = nearest_name(given, names);
  return nearest ? fmt::format(" (did you mean {}?)", *nearest) : std::string{};
}

}  // namespace

// Arguments the parser could not place come first: an unknown option or command is the likeliest
// cause of any other complaint (a "required" option mistyped), and the nearest known name is
// suggested. Every argument is shown escaped and cut.
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& error) {
  const std::vector<const CLI::App*> parsed =
      app.get_subcommands([](const CLI::App* command) { return command->parsed(); });
  const CLI::App* command = parsed.empty() ? nullptr : parsed.front();
  const std::string prefix = command ? command->get_name() + ": " : std::string{};
  for (const std::string& argument : app.remaining(true)) {
    if (argument.starts_with("-")) {
      const std::string name = argument.substr(0, argument.find('='));
      if (command == nullptr && !nearest_name(name, option_names(app))) {
        return fmt::format("unknown option {}: options follow a command (norra-host --help)",
                           echo_text(name));
      }
      const std::vector<std::string> known = option_names(command ? *command : app);
      // An option of the command given before it: the parser reads options after their command.
      if (command != nullptr && std::ranges::find(known, name) != known.end()) {
        return fmt::format("{}{} goes after the command (norra-host {} {} ...)", prefix, name,
                           command->get_name(), name);
      }
      return fmt::format("{}unknown option {}{}", prefix, echo_text(name),
                         did_you_mean(name, known));
    }
    if (command == nullptr) {
      return fmt::format("unknown command {}{}", echo_text(argument),
                         did_you_mean(argument, command_names(app)));
    }
    return fmt::format("{}unexpected argument {}", prefix, echo_text(argument));
  }
  if (command == nullptr) {
    return fmt::format("give a command: {} (norra-host --help)",
                       fmt::join(command_names(app), ", "));
  }
  // The parser's own texts may hold a value as it was given (`Could not convert: --json = X`):
  // escaped, though not cut, as they are not split into their parts.
  return fmt::format("{}{} (norra-host {} --help)", prefix, norra_io::escape_text(error.what()),
                     command->get_name());
}

CLI::App* add_help_command(CLI::App& app, std::string& topic) {
  CLI::App* help_cmd = app.add_subcommand("help", "Show the help of the tool or of one command");
  help_cmd->add_option("COMMAND", topic, "the command to show the help of");
  return help_cmd;
}

int run_help(const CLI::App& app, const std::string& topic) {
  if (topic.empty()) {
    // app.help() would show the help of the command being run, `help` itself.
    write_stdout(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
    return EXIT_OK;
  }
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == topic) {
      write_stdout(command->help(app.get_name()));
      return EXIT_OK;
    }
  }
  throw UsageError{fmt::format("help: unknown command {}{}", echo_text(topic),
                               did_you_mean(topic, command_names(app)))};
}

}  // namespace norra_host
