#include "norra/runtime/echo.hpp"

#include <cstdint>
#include <cstring>

namespace norra_runtime {
namespace {

// A byte as \x and two lower-case hex digits ("\x1b").
void append_escaped_byte(std::string& out, unsigned char byte) {
  constexpr std::string_view digits = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4U];
  out += digits[byte & 0xfU];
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
      append_escaped_byte(out, byte);
    } else if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      append_escaped_byte(out, byte);
    } else {
      out += c;
    }
    ++i;
  }
  if (quoted) out = '"' + out + '"';
  if (i < text.size()) {
    // The full length in the same characters as those shown: a UTF-8 sequence counts as one.
    // Names are mostly ASCII: eight such bytes are eight characters, taken a word at a time.
    std::size_t total = shown;
    constexpr std::uint64_t high_bits = 0x8080'8080'8080'8080;
    while (i < text.size()) {
      std::uint64_t word = 0;
      if (text.size() - i >= sizeof word) {
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & high_bits) == 0) {
          i += sizeof word;
          total += sizeof word;
          continue;
        }
      }
      const std::size_t length =
          static_cast<unsigned char>(text[i]) >= 0x80 ? utf8_sequence(text.substr(i)) : 0;
      i += length != 0 ? length : 1;
      ++total;
    }
    out += "... (" + std::to_string(total) + " characters)";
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

}  // namespace norra_runtime
