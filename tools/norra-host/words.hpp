// Counts written as a reader expects them: "1 binding", "2 bindings", "0 region slices".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norra_host {

// The noun as `count` of it is written: with an "s" unless count is 1 (every noun the tool
// counts takes one).
[[nodiscard]] inline std::string noun_for(std::uint64_t count, std::string_view noun) {
  return fmt::format("{}{}", noun, count == 1 ? "" : "s");
}

// `count` and its noun: "1 binding", "3 region slices".
[[nodiscard]] inline std::string count_text(std::uint64_t count, std::string_view noun) {
  return fmt::format("{} {}", count, noun_for(count, noun));
}

}  // namespace norra_host
