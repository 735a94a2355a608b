// Checked arithmetic: every sum or product that could exceed its width and every narrowing of the
// library goes through these helpers, so the overflow comparison is written once and a value that
// does not fit is seen as "none" instead of as a wrapped number. Each component turns "none" into
// its own error (the runtime's RuntimeError forms live in norra/runtime/checked.hpp).
//
//   const auto end = checked_add<std::uint64_t>(base, size);  // none past 2^64
//   const auto tile = narrow<std::uint16_t>(slice.tile);      // none above 65535
//
// Internal to the library: not installed.
#pragma once

#include <concepts>
#include <limits>
#include <optional>

namespace norra_exchange {

// a + b into `sum`, or false (and `sum` untouched) when the sum does not fit in T. The form for a
// loop that checks many sums: GCC 12 keeps a std::optional's flag in memory there (measured on the
// host layout's walk: 10 to 15 instructions a binding more).
template <std::unsigned_integral T>
[[nodiscard]] constexpr bool add_into(T a, T b, T& sum) noexcept {
  if (a > std::numeric_limits<T>::max() - b) [[unlikely]] {
    return false;
  }
  sum = static_cast<T>(a + b);
  return true;
}

// a + b, or none when the sum does not fit in T.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T sum{};
  if (!add_into(a, b, sum)) [[unlikely]] {
    return std::nullopt;
  }
  return sum;
}

// a * b, or none when the product does not fit in T.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  if (b != 0 && a > std::numeric_limits<T>::max() / b) [[unlikely]] {
    return std::nullopt;
  }
  return static_cast<T>(a * b);
}

// a + b, or T's largest value when the sum does not fit: for an end that only has to compare
// as "past everything".
template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
  return checked_add(a, b).value_or(std::numeric_limits<T>::max());
}

// `value` as a To into `narrowed`, or false (and `narrowed` untouched) when it does not fit: the
// loop form, as add_into.
template <std::unsigned_integral To, std::unsigned_integral From>
[[nodiscard]] constexpr bool narrow_into(From value, To& narrowed) noexcept {
  if (value > std::numeric_limits<To>::max()) [[unlikely]] {
    return false;
  }
  narrowed = static_cast<To>(value);
  return true;
}

// `value` as a To, or none when it does not fit.
template <std::unsigned_integral To, std::unsigned_integral From>
[[nodiscard]] constexpr std::optional<To> narrow(From value) noexcept {
  To narrowed{};
  if (!narrow_into(value, narrowed)) [[unlikely]] {
    return std::nullopt;
  }
  return narrowed;
}

}  // namespace norra_exchange
