#include "norra/io/numbers.hpp"

#include <string>

#include <fmt/format.h>

#include "norra/exchange/hex.hpp"

namespace norra_io {

namespace {

[[nodiscard]] int digit_value(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at the start of `text`, or 0.
// Overlong forms, surrogates, code points past U+10FFFF and the C1 controls (U+0080..U+009F,
// which terminals obey as control characters) do not count as well-formed here.
[[nodiscard]] std::size_t utf8_sequence(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xbf;
  if (lead == 0xc2) {
    length = 2;
    low = 0xa0;
  } else if (lead > 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  }
  if (length == 0 || text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

// Escapes quotes (when quoted), backslashes, control bytes and bytes that are not well-formed
// UTF-8; cuts after `max_chars` characters.
[[nodiscard]] std::string escaped(std::string_view text, bool quoted, std::size_t max_chars) {
  std::string out;
  std::size_t shown = 0;
  std::size_t i = 0;
  for (; i < text.size() && shown < max_chars; ++shown) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      if (const std::size_t length = utf8_sequence(text.substr(i)); length != 0) {
        out += text.substr(i, length);
        i += length;
        continue;
      }
      out += fmt::format("\\x{:02x}", byte);
    } else if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
    ++i;
  }
  if (quoted) out = '"' + out + '"';
  if (i < text.size()) {
    // The full length in the same characters as those shown: a UTF-8 sequence counts as one.
    std::size_t total = shown;
    for (; i < text.size(); ++total) {
      const std::size_t length =
          static_cast<unsigned char>(text[i]) >= 0x80 ? utf8_sequence(text.substr(i)) : 0;
      i += length != 0 ? length : 1;
    }
    out += fmt::format("... ({} characters)", total);
  }
  return out;
}

}  // namespace

std::string echo_text(std::string_view text) {
  return escaped(text, false, MAX_ECHOED_CHARS);
}

std::string quote_text(std::string_view text) {
  return escaped(text, true, MAX_ECHOED_CHARS);
}

std::string escape_text(std::string_view text) {
  return escaped(text, false, text.size());
}

std::string input_name(std::string_view path) {
  return path == STANDARD_STREAM ? std::string("standard input") : quote_text(path);
}

std::string source_name(std::string_view path) {
  return path == STANDARD_STREAM ? std::string("standard input") : std::string(path);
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
    return std::unexpected(
        fmt::format("expected {}, got {}, which is above {}", field.name, echo_text(text),
                    base == 16 ? norra_exchange::hex(field.max) : std::to_string(field.max)));
  }
  return value;
}

}  // namespace norra_io
