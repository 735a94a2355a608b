#include "tools/norra-host/completion.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/norra-host/cli_checks.hpp"

namespace norra_host {
namespace {

// The commands a user sees: hidden ones (no group) left out.
std::vector<CLI::App*> shown_commands(CLI::App& app) {
  return app.get_subcommands([](const CLI::App* command) { return !command->get_group().empty(); });
}

// Every name of an option: "-h", "--help".
std::vector<std::string> names_of(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames()) names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

// How many words an option reads after it (0 for a flag).
int values_of(const CLI::Option& option) {
  return option.get_expected_max() == 0 ? 0 : std::max(option.get_items_expected_min(), 1);
}

// The shell words that offer `words`.
std::string words_reply(const std::vector<std::string>& words) {
  return fmt::format(R"(COMPREPLY=($(compgen -W "{}" -- "$cur")))", fmt::join(words, " "));
}

// The shell words that complete one value: choices, files, commands or nothing.
std::string value_reply(CLI::Option& option, const std::vector<std::string>& commands) {
  if (option.get_name() == "COMMAND") return words_reply(commands);
  if (const std::vector<std::string> names = one_of_names(option); !names.empty()) {
    return words_reply(names);
  }
  if (option.get_type_name() == "FILE") {
    return "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
  }
  return ":";  // a number, an address or a word: nothing to offer
}

}  // namespace

std::string bash_completion(CLI::App& app) {
  std::vector<std::string> commands;
  for (const CLI::App* command : shown_commands(app)) commands.push_back(command->get_name());
  std::vector<std::string> top_options;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : names_of(*option)) top_options.push_back(name);
  }

  std::string values_cases;   // "COMMAND OPTION") echo N ;;
  std::string command_cases;  // per command: option values, options, positionals
  for (CLI::App* command : shown_commands(app)) {
    const std::string& name = command->get_name();
    std::vector<std::string> options;
    std::string prev_cases;
    std::vector<CLI::Option*> positionals;
    for (CLI::Option* option : command->get_options()) {
      if (!option->nonpositional()) {
        positionals.push_back(option);
        continue;
      }
      const std::vector<std::string> names = names_of(*option);
      options.insert(options.end(), names.begin(), names.end());
      const int values = values_of(*option);
      if (values == 0) continue;
      for (const std::string& n : names) {
        values_cases += fmt::format("    \"{} {}\") echo {} ;;\n", name, n, values);
      }
      prev_cases += fmt::format("        {}) {}; return ;;\n", fmt::join(names, "|"),
                                value_reply(*option, commands));
    }
    std::string positional_cases;
    for (std::size_t i = 0; i < positionals.size(); ++i) {
      // The last positional that takes many words completes every word past it too.
      const bool many = i + 1 == positionals.size() && positionals[i]->get_items_expected_max() > 1;
      positional_cases += fmt::format("        {}) {} ;;\n", many ? "*" : std::to_string(i),
                                      value_reply(*positionals[i], commands));
    }
    command_cases += fmt::format(
        "    {})\n"
        "      case $prev in\n"
        "{}"
        "      esac\n"
        "      if [[ $cur == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))\n"
        "        return\n"
        "      fi\n"
        "      case $positional in\n"
        "{}"
        "      esac ;;\n",
        name, prev_cases, fmt::join(options, " "), positional_cases);
  }

  return fmt::format(
      "# bash completion for norra-host: made by `norra-host completion bash` from the tool's own\n"
      "# option tables; do not edit.\n"
      "\n"
      "# How many words OPTION of COMMAND reads after it.\n"
      "_norra_host_values() {{\n"
      "  case \"$1 $2\" in\n"
      "{}"
      "    *) echo 0 ;;\n"
      "  esac\n"
      "}}\n"
      "\n"
      "_norra_host() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=\"\" command=\"\" word\n"
      "  local -i i positional=0\n"
      "  ((COMP_CWORD > 0)) && prev=${{COMP_WORDS[COMP_CWORD - 1]}}\n"
      "  COMPREPLY=()\n"
      "  # The command, then how many positional words follow it before the one completed.\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=${{COMP_WORDS[i]}}\n"
      "    if [[ -z $command ]]; then\n"
      "      case $word in\n"
      "        {}) command=$word ;;\n"
      "      esac\n"
      "    elif [[ $word == -?* ]]; then\n"
      "      # --option=value: bash may give the = and the value as words of their own.\n"
      "      if [[ ${{COMP_WORDS[i + 1]}} == = ]]; then\n"
      "        i+=2\n"
      "      elif [[ $word != *=* ]]; then\n"
      "        i+=$(_norra_host_values \"$command\" \"$word\")\n"
      "      fi\n"
      "    else\n"
      "      positional+=1\n"
      "    fi\n"
      "  done\n"
      "  # A value of an option given in the form --option=value is completed as the value.\n"
      "  if [[ $cur == --*=* ]]; then\n"
      "    prev=${{cur%%=*}}\n"
      "    cur=${{cur#*=}}\n"
      "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
      "    prev=${{COMP_WORDS[COMP_CWORD - 2]}}\n"
      "  elif [[ $cur == = ]]; then\n"
      "    cur=\"\"\n"
      "  fi\n"
      "  case $command in\n"
      "    \"\")\n"
      "      COMPREPLY=($(compgen -W \"{} {}\" -- \"$cur\")) ;;\n"
      "{}"
      "  esac\n"
      "}}\n"
      "\n"
      "complete -F _norra_host norra-host\n",
      values_cases, fmt::join(commands, "|"), fmt::join(commands, " "), fmt::join(top_options, " "),
      command_cases);
}

}  // namespace norra_host
