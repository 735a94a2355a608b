// Module functions whose integer and bool arguments are converted as record fields are: a bool
// where an integer is meant (or an integer where a bool is) is a TypeError, an integer outside the
// argument's width an OverflowError, and each names the function and the argument
// ("plan_host_to_tile: physical_tile: expected an int, got bool"). A graph argument (GraphIn) is
// an ExecutableGraph or a graph dict, converted the same way ("run_call: graph: /schedule: ...").
// Other arguments go through pybind11's own casters.
//
//   define(m, "sans", &nx::sans, "selector"_a, "The sans instruction word.");
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/convert.hpp"
#include "python/graphs.hpp"

namespace norra_python {

// An integer or bool argument as Python gave it, converted by to_value once its name is known.
template <typename T>
struct Checked {
  py::object value;
};

template <typename T>
concept checked_argument = std::integral<T> || std::same_as<T, GraphIn>;

template <typename F>
struct signature_of : signature_of<decltype(&F::operator())> {};
template <typename R, typename... A>
struct signature_of<R (*)(A...)> {
  using type = R(A...);
};
template <typename R, typename... A>
struct signature_of<R (*)(A...) noexcept> {
  using type = R(A...);
};
template <typename R, typename C, typename... A>
struct signature_of<R (C::*)(A...) const> {
  using type = R(A...);
};
template <typename R, typename C, typename... A>
struct signature_of<R (C::*)(A...) const noexcept> {
  using type = R(A...);
};

// What the bound function takes for a C++ parameter, and what it holds once converted.
template <typename A>
using Passed = std::conditional_t<checked_argument<std::remove_cvref_t<A>>,
                                  Checked<std::remove_cvref_t<A>>, A>;
template <typename A>
using Held =
    std::conditional_t<checked_argument<std::remove_cvref_t<A>>, std::remove_cvref_t<A>, A>;

template <typename A>
Held<A> take(Passed<A>& passed, const std::string& what) {
  if constexpr (std::same_as<std::remove_cvref_t<A>, GraphIn>) {
    return graph_in(passed.value, what);
  } else if constexpr (checked_argument<std::remove_cvref_t<A>>) {
    static_assert(std::unsigned_integral<std::remove_cvref_t<A>>,
                  "to_value converts unsigned integers and bool only");
    return to_value<std::remove_cvref_t<A>>(passed.value, what);
  } else {
    return std::forward<Passed<A>>(passed);
  }
}

template <typename F, typename R, typename... A, typename... Extra>
void define_as(py::module_& m, const char* name, F function, std::type_identity<R(A...)> /*kind*/,
               const Extra&... extra) {
  // "function: argument" for each argument, made once here rather than on every call.
  std::vector<std::string> whats;
  (
      [&] {
        if constexpr (std::derived_from<Extra, py::arg>) {
          whats.push_back(std::string(name) + ": " + extra.name);
        }
      }(),
      ...);
  if (whats.size() != sizeof...(A)) {
    throw std::logic_error(std::string(name) + ": every argument needs its name");
  }
  m.def(
      name,
      [function, whats = std::move(whats)](Passed<A>... passed) -> R {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> R {
          // Braces convert left to right: the first bad argument is the one named.
          std::tuple<Held<A>...> held{take<A>(passed, whats[I])...};
          return std::apply(function, std::move(held));
        }(std::index_sequence_for<A...>{});
      },
      extra...);
}

template <typename F, typename... Extra>
void define(py::module_& m, const char* name, F function, const Extra&... extra) {
  define_as(m, name, std::move(function),
            std::type_identity<typename signature_of<std::decay_t<F>>::type>{}, extra...);
}

}  // namespace norra_python

namespace pybind11::detail {

// Takes any object: to_value refuses it with the function's and argument's names.
template <typename T>
struct type_caster<norra_python::Checked<T>> {
  using Value = norra_python::Checked<T>;
  PYBIND11_TYPE_CASTER(Value, (const_name<std::is_same_v<T, norra_python::GraphIn>>(
                                  const_name("ExecutableGraph | dict"),
                                  const_name<std::is_same_v<T, bool>>("bool", "int"))));
  bool load(handle source, bool /*convert*/) {
    value.value = reinterpret_borrow<object>(source);
    return true;
  }
};

}  // namespace pybind11::detail
