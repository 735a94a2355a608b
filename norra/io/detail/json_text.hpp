// The bytes of JSON numbers and strings, written at a place the caller has made room at: the
// decimal digits of an unsigned integer (as std::to_chars writes them) and the escaped bytes of a
// string. Both write with plain stores, a known number of bytes at most, so that a writer can
// check its room once per step rather than per byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace norra_io::detail {

// "00", "01", ... "99".
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The two digits of a number below 100 at `out`.
[[gnu::always_inline]] inline void put_pair(char* out, std::uint32_t below_100) {
  std::memcpy(out, &DIGIT_PAIRS[std::size_t{2} * below_100], 2);
}

// A number below 10,000 over 100, without a division: exact below 43,699.
[[nodiscard]] constexpr std::uint32_t hundreds_of(std::uint32_t below_10000) {
  return (below_10000 * 5243) >> 19;
}

// The four digits of a number below 10,000, leading zeros included.
[[gnu::always_inline]] inline void put_four(char* out, std::uint32_t below_10000) {
  const std::uint32_t high = hundreds_of(below_10000);
  put_pair(out, high);
  put_pair(out + 2, below_10000 - high * 100);
}

// The decimal digits of `value` at `out`, as std::to_chars writes them; returns their end. The
// digit count is found by comparisons (each field's values tend to keep their length, so the
// branches are well predicted), and the digits are written in pairs from a table, every pair
// at a place known from the count. Writing the full-chip layout document with std::to_chars
// (GCC 12) in its place takes 1.55x the time.
[[gnu::always_inline]] inline char* decimal(char* out, std::uint32_t value) {
  if (value < 100) {
    if (value < 10) {
      *out = static_cast<char>('0' + value);
      return out + 1;
    }
    put_pair(out, value);
    return out + 2;
  }
  if (value < 10000) {
    const std::uint32_t high = hundreds_of(value);
    const std::uint32_t low = value - high * 100;
    if (value < 1000) {
      *out = static_cast<char>('0' + high);
      put_pair(out + 1, low);
      return out + 3;
    }
    put_pair(out, high);
    put_pair(out + 2, low);
    return out + 4;
  }
  if (value < 100'000'000) {
    const std::uint32_t high = value / 10000;  // 1 to 9,999
    if (value < 1'000'000) {
      if (value < 100'000) {
        *out++ = static_cast<char>('0' + high);
      } else {
        put_pair(out, high);
        out += 2;
      }
    } else {
      const std::uint32_t top = hundreds_of(high);
      if (value < 10'000'000) {
        *out++ = static_cast<char>('0' + top);
      } else {
        put_pair(out, top);
        out += 2;
      }
      put_pair(out, high - top * 100);
      out += 2;
    }
    put_four(out, value - high * 10000);
    return out + 4;
  }
  const std::uint32_t top = value / 100'000'000;  // 1 to 42
  if (top < 10) {
    *out++ = static_cast<char>('0' + top);
  } else {
    put_pair(out, top);
    out += 2;
  }
  const std::uint32_t rest = value - top * 100'000'000;
  const std::uint32_t high = rest / 10000;
  put_four(out, high);
  put_four(out + 4, rest - high * 10000);
  return out + 8;
}

// The eight digits of a number below 10^8, leading zeros included.
[[gnu::always_inline]] inline char* eight_of(char* out, std::uint64_t below_10e8) {
  const auto value = static_cast<std::uint32_t>(below_10e8);
  const std::uint32_t high = value / 10000;
  put_four(out, high);
  put_four(out + 4, value - high * 10000);
  return out + 8;
}

// The same for 64 bits: above 2^32 - 1 in parts of eight digits.
[[gnu::always_inline]] inline char* decimal(char* out, std::uint64_t value) {
  if (value <= UINT32_MAX) return decimal(out, static_cast<std::uint32_t>(value));
  constexpr std::uint64_t TEN_TO_8 = 100'000'000;
  const std::uint64_t low = value % TEN_TO_8;
  value /= TEN_TO_8;  // at least 42
  if (value >= TEN_TO_8) {
    const std::uint64_t middle = value % TEN_TO_8;
    out = decimal(out, static_cast<std::uint32_t>(value / TEN_TO_8));  // at most 1,844
    out = eight_of(out, middle);
  } else {
    out = decimal(out, static_cast<std::uint32_t>(value));
  }
  return eight_of(out, low);
}

// Whether none of eight bytes needs escaping: none is below 0x20, a quote or a backslash. Each
// test sets a byte's high bit where the byte is below the bound (after an exclusive or with the
// character, where it equals it); lower bytes can only add false alarms above a true one.
[[nodiscard]] constexpr bool plain_chunk(std::uint64_t chunk) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGHS = 0x8080808080808080;
  const auto below = [](std::uint64_t bytes, std::uint64_t bound) {
    return (bytes - ONES * bound) & ~bytes & HIGHS;
  };
  return (below(chunk, 0x20) | below(chunk ^ (ONES * '"'), 1) | below(chunk ^ (ONES * '\\'), 1)) ==
         0;
}

// One byte of a string as JSON has it, at `out`; returns the end (at most six bytes on).
[[gnu::always_inline]] inline char* escaped(char* out, char c) {
  const auto put = [&](char letter) {
    out[0] = '\\';
    out[1] = letter;
    return out + 2;
  };
  switch (c) {
    case '"':
      return put('"');
    case '\\':
      return put('\\');
    case '\n':
      return put('n');
    case '\r':
      return put('r');
    case '\t':
      return put('t');
    case '\b':
      return put('b');
    case '\f':
      return put('f');
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        constexpr std::string_view digits = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = digits[byte >> 4];
        out[5] = digits[byte & 0xf];
        return out + 6;
      }
      *out = c;
      return out + 1;
  }
}

// The bytes of `text` as JSON has them inside its quotes, at `out`: eight at a time, copied and
// checked together, and from a byte that needs escaping on one by one. Writes at most 6 * size
// bytes.
[[gnu::always_inline]] inline char* string_bytes(char* out, std::string_view text) {
  const char* const from = text.data();
  const std::size_t size = text.size();
  std::size_t done = 0;
  for (; done + 8 <= size; done += 8) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, from + done, 8);
    if (!plain_chunk(chunk)) break;
    std::memcpy(out + done, &chunk, 8);
  }
  if (done + 8 > size && done != size && size >= 8) {
    // The last bytes as the eight that end the text, partly copied again.
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, from + size - 8, 8);
    if (plain_chunk(chunk)) {
      std::memcpy(out + size - 8, &chunk, 8);
      return out + size;
    }
  }
  out += done;
  for (; done < size; ++done) out = escaped(out, from[done]);
  return out;
}

}  // namespace norra_io::detail
