// The one way addresses, offsets and words are written in texts: lower-case hexadecimal after
// 0x, without padding ("0x50000", "0x0"); a 32-bit word as a whole can also be written with all
// eight of its digits ("0x0000abcd"), so that the words of a listing line up.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace norra_exchange {

[[nodiscard]] inline std::string hex(std::uint64_t value) {
  std::array<char, 2 + 16> digits{'0', 'x'};
  char* const end = std::to_chars(digits.data() + 2, digits.data() + digits.size(), value, 16).ptr;
  return {digits.data(), end};
}

[[nodiscard]] inline std::string hex_word(std::uint32_t word) {
  constexpr std::size_t word_digits = 8;
  std::array<char, 2 + word_digits> digits{'0', 'x', '0', '0', '0', '0', '0', '0', '0', '0'};
  std::array<char, word_digits> unpadded{};
  char* const end = std::to_chars(unpadded.data(), unpadded.data() + unpadded.size(), word, 16).ptr;
  const auto count = static_cast<std::size_t>(end - unpadded.data());
  std::copy(unpadded.data(), end, digits.data() + digits.size() - count);
  return {digits.data(), digits.size()};
}

}  // namespace norra_exchange
