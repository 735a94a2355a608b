// Unsigned integers as users write them: decimal ("4096") or hexadecimal with a 0x prefix
// ("0x53000"), and how a piece of user input is shown inside a message. Shared by the JSON reader
// and the command line, so both refuse and echo the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace norra_io {

// The range of one integer field and how messages name it.
struct UnsignedField {
  std::uint64_t max;
  std::string_view name;  // "an unsigned 32-bit integer"
};

inline constexpr UnsignedField U8{0xff, "an unsigned 8-bit integer"};
inline constexpr UnsignedField U16{0xffff, "an unsigned 16-bit integer"};
inline constexpr UnsignedField U32{0xffff'ffff, "an unsigned 32-bit integer"};
inline constexpr UnsignedField U64{0xffff'ffff'ffff'ffff, "an unsigned 64-bit integer"};

// Characters of user input a message shows before it cuts the rest.
inline constexpr std::size_t MAX_ECHOED_CHARS = 40;

// Parses `text` as decimal or 0x-hexadecimal digits, nothing else (no sign, no spaces), exactly:
// a value beyond the field is refused however many digits it has. The error is the whole message
// after the location: `expected an unsigned 16-bit integer, got 70000, which is above 65535`.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text,
                                                                       UnsignedField field);

// User input shown inside a message: control characters escaped, cut after MAX_ECHOED_CHARS
// characters with the full length said, so hostile input cannot flood or garble the terminal.
// echo_text leaves it bare (for numbers), quote_text puts it in double quotes (for strings).
[[nodiscard]] std::string echo_text(std::string_view text);
[[nodiscard]] std::string quote_text(std::string_view text);

// Text shown whole but made safe for a terminal: control characters escaped as echo_text does,
// nothing cut. For names and messages a table or report prints in full (a binding's name, a
// verify finding that names it).
[[nodiscard]] std::string escape_text(std::string_view text);

}  // namespace norra_io
