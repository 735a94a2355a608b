// Unsigned integers as users write them: decimal ("4096") or hexadecimal with a 0x or 0X prefix
// ("0x53000", "0X53000"), how a piece of user input is shown inside a message, and how messages
// name an input. Shared by the JSON reader and the command line, so both refuse, echo and name
// the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "norra/runtime/echo.hpp"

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

// Parses `text` as decimal or 0x-hexadecimal digits (the prefix in either case), nothing else (no
// sign, no spaces), exactly: a value beyond the field is refused however many digits it has. The
// error is the whole message after the location: `expected an unsigned 16-bit integer, got 70000,
// which is above 65535`.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text,
                                                                       UnsignedField field);

// User input shown inside a message, and shown whole (norra/runtime/echo.hpp): the library's
// messages and the tool's echo it the same way.
using norra_runtime::echo_text;
using norra_runtime::escape_text;
using norra_runtime::MAX_ECHOED_CHARS;
using norra_runtime::quote_text;

// The path that names standard input (or standard output, where a command writes).
inline constexpr std::string_view STANDARD_STREAM = "-";

// How a message names the input at `path`: "standard input" for STANDARD_STREAM, otherwise the
// path, escaped as echo_text does. input_name quotes a path and cuts it (`cannot read
// "graph.json": ...`); source_name leaves it bare and whole, as the place before a line and column
// (`graph.json:3:7: ...`): it names a file that was read, so it is no longer than a path can be.
[[nodiscard]] std::string input_name(std::string_view path);
[[nodiscard]] std::string source_name(std::string_view path);

}  // namespace norra_io
