// Reads integers off a fuzz input, little-endian, with zeros once the bytes run out, so that every
// input, however short, is one well-defined case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace norra_fuzz {

struct FuzzInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  template <typename T>
  T take() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      const std::uint8_t byte = at < size ? data[at] : 0;
      ++at;
      value = static_cast<T>(value | static_cast<T>(static_cast<T>(byte) << (8 * i)));
    }
    return value;
  }
  [[nodiscard]] bool empty() const { return at >= size; }
};

// A finding: says what broke and stops the fuzzer here, with its input saved.
[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

}  // namespace norra_fuzz
