// How a piece of user input (a binding's name, a key, a path) is shown inside a message: control
// characters and bytes that are not UTF-8 escaped, so hostile input cannot garble the terminal,
// and, where it is echoed, cut after MAX_ECHOED_CHARS characters with the full length said, so a
// message stays short however long the input is. Every library and tool message that repeats
// user input goes through these.
//
//   "host input " + quote_text(binding.name)   // host input "x", host input "nnnn... (500000
//   characters)"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norra_runtime {

// Characters of user input a message shows before it cuts the rest.
inline constexpr std::size_t MAX_ECHOED_CHARS = 40;

// Escaped and cut: echo_text leaves it bare (for numbers), quote_text puts it in double quotes,
// escaping quotes and backslashes inside (for strings and names).
[[nodiscard]] std::string echo_text(std::string_view text);
[[nodiscard]] std::string quote_text(std::string_view text);

// Text shown whole but made safe for a terminal: escaped as echo_text does, nothing cut. For
// names and messages a table or report prints in full.
[[nodiscard]] std::string escape_text(std::string_view text);

}  // namespace norra_runtime
