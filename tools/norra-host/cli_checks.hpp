// Checks of command-line values that the option parser runs, with messages that show the value
// as every message shows user input: escaped and cut (norra_io::echo_text).
//
//   command->add_option("GRAPH", path, "...")->check(path_given("omit GRAPH for the example"));
//   command->add_option("KIND", kind, "...")->check(one_of({"to-tile", "to-host"}));
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "norra/io/numbers.hpp"

namespace norra_host {

// Refuses an empty path: "" names no file, and is never taken for the path left out (which may
// mean the built-in example, or no file written). `hint` says what to do instead, or is empty.
// The message reads `GRAPH: the path is empty; HINT`.
inline CLI::Validator path_given(std::string hint = {}) {
  return {[hint = std::move(hint)](const std::string& value) {
            if (!value.empty()) return std::string{};
            return hint.empty() ? std::string("the path is empty")
                                : fmt::format("the path is empty; {}", hint);
          },
          ""};
}

inline constexpr const char* ONE_OF = "one_of";

// One of `names`, shown in the help as `{a,b}`; another value is refused as `X not in {a,b}`.
inline CLI::Validator one_of(std::vector<std::string> names) {
  std::string shown = fmt::format("{{{}}}", fmt::join(names, ","));
  return {[names = std::move(names), shown](const std::string& value) {
            for (const std::string& name : names) {
              if (value == name) return std::string{};
            }
            return fmt::format("{} not in {}", norra_io::echo_text(value), shown);
          },
          shown, ONE_OF};
}

// The names an option's one_of check allows, in order (none without such a check).
inline std::vector<std::string> one_of_names(CLI::Option& option) {
  std::vector<std::string> names;
  const CLI::Validator* check = nullptr;
  try {
    check = option.get_validator(ONE_OF);
  } catch (const CLI::OptionNotFound&) {
    return names;
  }
  // The description one_of gives: "{a,b}".
  std::string shown = check->get_description();
  if (shown.size() < 2) return names;
  shown = shown.substr(1, shown.size() - 2);
  for (std::size_t at = 0; at <= shown.size();) {
    const std::size_t comma = std::min(shown.find(',', at), shown.size());
    names.push_back(shown.substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

}  // namespace norra_host
