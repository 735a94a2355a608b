/*
 * Shortens the raw text before escaping it byte by byte, so a cut never splits an entity.
 */
#include "tools/norra-host/svg_text.hpp"

namespace norra_host {

std::string xml_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  const bool cut = text.size() > max_chars;
  // The limit counts bytes before escaping: at 60, a 61-byte text keeps 57 and gains three dots.
  for (const char c : text.substr(0, cut ? max_chars - 3 : max_chars)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte >= 0x7f ? '?' : c;
      }
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace norra_host
