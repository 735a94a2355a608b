// The module's two exception types and the one way library results become Python values:
// a refused request raises norra.ExchangeError (a ValueError) or norra.RuntimeError.
#pragma once

#include <pybind11/pybind11.h>

#include <expected>
#include <utility>

#include "norra/exchange/error.hpp"
#include "norra/model/model.hpp"
#include "norra/runtime/error.hpp"

namespace norra_python {

namespace py = pybind11;

// Carried from the unwrapping below to the exception translator, which builds the Python
// exception; never leaves the module.
struct ExchangeFailure {
  norra_exchange::ExchangeError error;
};
struct RuntimeFailure {
  norra_runtime::RuntimeError error;
};
struct ModelFailure {
  norra_model::ModelError error;
};

// Creates norra.ExchangeError, norra.RuntimeError and norra.ModelError in the module and registers
// the translator.
void register_errors(py::module_& module);

template <typename T>
T unwrap(std::expected<T, norra_exchange::ExchangeError> result) {
  if (!result) throw ExchangeFailure{result.error()};
  return std::move(*result);
}

inline void unwrap(const std::expected<void, norra_exchange::ExchangeError>& result) {
  if (!result) throw ExchangeFailure{result.error()};
}

template <typename T>
T unwrap(std::expected<T, norra_runtime::RuntimeError> result) {
  if (!result) throw RuntimeFailure{std::move(result).error()};
  return std::move(*result);
}

inline void unwrap(std::expected<void, norra_runtime::RuntimeError> result) {
  if (!result) throw RuntimeFailure{std::move(result).error()};
}

template <typename T>
T unwrap(std::expected<T, norra_model::ModelError> result) {
  if (!result) throw ModelFailure{std::move(result).error()};
  return std::move(*result);
}

}  // namespace norra_python
