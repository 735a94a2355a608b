// Checked arithmetic for the runtime: every sum that could exceed its width and every narrowing
// goes through these two helpers, so a value that does not fit becomes a RuntimeError instead of
// a wrapped number.
//
//   auto end = checked_add<std::uint64_t>(base, size, "host binding end overflow");
//   auto tile = narrow<std::uint16_t>(slice.tile);
#pragma once

#include <concepts>
#include <expected>
#include <limits>

#include "norra/runtime/error.hpp"

namespace norra_runtime {
namespace detail {

// The refusals are made out of line and marked cold: building the error's text is far larger
// than the check, and keeping it out of the callers lets every check inline into the loops that
// walk a layout's bindings and slices.
[[nodiscard, gnu::cold, gnu::noinline]] inline std::unexpected<RuntimeError> fixed_error(
    const char* overflow_message) {
  return std::unexpected(RuntimeError(overflow_message));
}

[[nodiscard, gnu::cold, gnu::noinline]] inline std::unexpected<RuntimeError> narrowing_error() {
  return std::unexpected(RuntimeError::narrowing());
}

}  // namespace detail

// a + b, or a RuntimeError with `overflow_message` when the sum does not fit in T.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::expected<T, RuntimeError> checked_add(T a, T b,
                                                                   const char* overflow_message) {
  if (a > std::numeric_limits<T>::max() - b) [[unlikely]] {
    return detail::fixed_error(overflow_message);
  }
  return static_cast<T>(a + b);
}

// `value` as a To, or the narrowing error when it does not fit.
template <std::unsigned_integral To, std::unsigned_integral From>
[[nodiscard]] constexpr std::expected<To, RuntimeError> narrow(From value) {
  if (value > std::numeric_limits<To>::max()) [[unlikely]] {
    return detail::narrowing_error();
  }
  return static_cast<To>(value);
}

}  // namespace norra_runtime
