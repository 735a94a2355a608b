// The bash completion of norra-host, made from the tool's own option tables, so that it offers
// exactly the commands and options the parser takes: `norra-host completion bash` prints it, and
// the build installs it into share/bash-completion/completions.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace norra_host {

// Commands of the help (hidden ones left out); per command its options, and for an option's value
// or a positional argument: the names a `one_of` check allows, files for a FILE, the commands for
// help's COMMAND, and nothing for numbers and addresses.
[[nodiscard]] std::string bash_completion(CLI::App& app);

}  // namespace norra_host
