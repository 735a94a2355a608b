// The runtime's forms of the exchange's checked arithmetic (norra/exchange/checked.hpp): the same
// comparisons, with a RuntimeError for a value that does not fit.
//
//   auto end = checked_add<std::uint64_t>(base, size, "host binding end overflow");
//   auto tile = narrow<std::uint16_t>(slice.tile);
//
// Internal to the library: not installed.
#pragma once

#include <concepts>
#include <expected>

#include "norra/exchange/checked.hpp"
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
  const std::optional<T> sum = norra_exchange::checked_add(a, b);
  if (!sum) [[unlikely]] {
    return detail::fixed_error(overflow_message);
  }
  return *sum;
}

// `value` as a To, or the narrowing error when it does not fit.
template <std::unsigned_integral To, std::unsigned_integral From>
[[nodiscard]] constexpr std::expected<To, RuntimeError> narrow(From value) {
  const std::optional<To> narrowed = norra_exchange::narrow<To>(value);
  if (!narrowed) [[unlikely]] {
    return detail::narrowing_error();
  }
  return *narrowed;
}

}  // namespace norra_runtime
