/*
 * Parses unsigned integers from text and words the names and errors shown to users. parse_unsigned
 * accepts decimal, or hex after 0x, and checks every character through digit_value. It returns
 * either a value within the field's maximum or a message naming the field.
 */
#include "norra/io/numbers.hpp"

#include <string>

#include <fmt/format.h>

#include "norra/exchange/hex.hpp"

namespace norra_io {

namespace {

// Returns -1 for a character that is no digit in this base, so 'a' is 10 in base 16 but -1 in base
// 10.
[[nodiscard]] int digit_value(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

}  // namespace

std::string input_name(std::string_view path) {
  return path == STANDARD_STREAM ? std::string("standard input") : quote_text(path);
}

std::string source_name(std::string_view path) {
  return path == STANDARD_STREAM ? std::string("standard input") : escape_text(path);
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text,
                                                         UnsignedField field) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("expected {}, got {}{}", field.name, quote_text(text), why));
  };
  unsigned base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  // Catches both empty text and a bare "0x".
  if (digits.empty()) return refuse("");
  std::uint64_t value = 0;
  bool above = false;
  for (const char c : digits) {
    const int digit = digit_value(c, base);
    if (digit < 0) return refuse("");
    const auto d = static_cast<std::uint64_t>(digit);
    // value * base + d must stay within the field; checked before it is formed, so no wrap.
    // Past the field the digits are still checked, so "0xffffffffff\n" is refused for its byte.
    if (above || value > (field.max - d) / base) {
      above = true;
      continue;
    }
    value = value * base + d;
  }
  if (above) {
    // The limit is shown in the base the text used.
    return std::unexpected(
        fmt::format("expected {}, got {}, which is above {}", field.name, echo_text(text),
                    base == 16 ? norra_exchange::hex(field.max) : std::to_string(field.max)));
  }
  return value;
}

}  // namespace norra_io
