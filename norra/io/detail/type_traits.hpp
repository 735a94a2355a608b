// What kind of JSON value a member's C++ type is, for the reader and the writer of the field
// tables: an optional member (its key may be left out) and a list (a JSON array).
#pragma once

#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace norra_io::detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

// A list the reader fills.
template <typename T>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {};

// A list the writer walks: owned, or a view of the caller's.
template <typename T>
struct IsSequence : IsVector<T> {};
template <typename E>
struct IsSequence<std::span<E>> : std::true_type {};

}  // namespace norra_io::detail
