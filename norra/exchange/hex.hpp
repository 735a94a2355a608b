// The one way addresses, offsets and words are written in texts: lower-case hexadecimal after
// 0x, without padding ("0x50000", "0x0").
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace norra_exchange {

[[nodiscard]] inline std::string hex(std::uint64_t value) {
  std::array<char, 2 + 16> digits{'0', 'x'};
  char* const end = std::to_chars(digits.data() + 2, digits.data() + digits.size(), value, 16).ptr;
  return {digits.data(), end};
}

}  // namespace norra_exchange
