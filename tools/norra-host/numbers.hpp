// Unsigned integers as users write them: decimal ("4096") or hexadecimal with a 0x prefix
// ("0x53000"). Shared by the command line and the JSON reader, so both refuse the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace norra_host {

// The range of one integer field and how messages name it.
struct UnsignedField {
  std::uint64_t max;
  std::string_view name;  // "an unsigned 32-bit integer"
};

inline constexpr UnsignedField U8{0xff, "an unsigned 8-bit integer"};
inline constexpr UnsignedField U16{0xffff, "an unsigned 16-bit integer"};
inline constexpr UnsignedField U32{0xffff'ffff, "an unsigned 32-bit integer"};
inline constexpr UnsignedField U64{0xffff'ffff'ffff'ffff, "an unsigned 64-bit integer"};

// Parses `text` as decimal or 0x-hexadecimal digits, nothing else (no sign, no spaces). The
// error is the whole message after the location: `expected an unsigned 16-bit integer, got 70000`.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text,
                                                                       UnsignedField field);

// A string shown inside a message: quoted, with control characters escaped, cut after 40
// characters, so hostile input cannot flood or garble the terminal.
[[nodiscard]] std::string quote_text(std::string_view text);

}  // namespace norra_host
