// Conversions from Python values to the library's plain C++ values, with the refusals the module
// promises: a wrong type is a TypeError, an integer outside the field's width an OverflowError,
// and each names what the value was meant for.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norra/io/detail/type_traits.hpp"

namespace norra_python {

namespace py = pybind11;

inline std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// "an unsigned 32-bit integer (0..4294967295)": the range a refused integer was meant to fit.
template <std::unsigned_integral Int>
std::string integer_range_text() {
  return "an unsigned " + std::to_string(std::numeric_limits<Int>::digits) + "-bit integer (0.." +
         std::to_string(std::numeric_limits<Int>::max()) + ")";
}

// Whether a value is an integer: an int or an integer type of its own that says so (NumPy's),
// but never a bool, Python's or NumPy's, though both say they are integers too.
inline bool is_integer(py::handle value) {
  if (PyBool_Check(value.ptr())) return false;
  if (PyLong_Check(value.ptr())) return true;
  return PyIndex_Check(value.ptr()) != 0 &&
         std::string_view(Py_TYPE(value.ptr())->tp_name) != "numpy.bool_";
}

// An unsigned integer of exactly the type's width: bools, floats, strings and the like are a
// TypeError, negative or too large values an OverflowError.
template <std::unsigned_integral Int>
Int to_unsigned(py::handle value, std::string_view what) {
  if (!is_integer(value)) {
    raise(PyExc_TypeError, std::string(what) + ": expected an int, got " + type_name(value));
  }
  const auto integer = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!integer) throw py::error_already_set();
  const unsigned long long wide = PyLong_AsUnsignedLongLong(integer.ptr());
  if (PyErr_Occurred() != nullptr || !std::in_range<Int>(wide)) {
    PyErr_Clear();
    raise(PyExc_OverflowError, std::string(what) + ": " + py::repr(value).cast<std::string>() +
                                   " does not fit " + integer_range_text<Int>());
  }
  return static_cast<Int>(wide);
}

// The Python name of what a field or argument takes, for a refusal's text.
template <typename T>
std::string expected_name() {
  if constexpr (std::same_as<T, std::string>) {
    return "str";
  } else {
    if (const auto* info = py::detail::get_type_info(typeid(T)); info != nullptr) {
      return info->type->tp_name;
    }
    return "a value of its type";
  }
}

// Calls `visit(index, item)` for every item of a sequence, in order, each item held by a strong
// reference while it is visited: a sequence's __getitem__ may make a fresh object that nothing
// else holds. The length is asked once; an item the sequence then fails to give raises.
template <typename Visit>
void for_each_item(py::handle sequence, const Visit& visit) {
  const Py_ssize_t size = PySequence_Size(sequence.ptr());
  if (size < 0) throw py::error_already_set();
  for (Py_ssize_t index = 0; index < size; ++index) {
    const auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(sequence.ptr(), index));
    if (!item) throw py::error_already_set();
    visit(static_cast<std::size_t>(index), item);
  }
}

using norra_io::detail::IsOptional;
using norra_io::detail::IsVector;

// Any value a record field or argument holds: unsigned integers and lists of them with the
// checks above, everything else through pybind11's own casters (bound records, strings, enums).
template <typename T>
T to_value(py::handle value, std::string_view what) {
  if constexpr (std::same_as<T, bool>) {
    if (!PyBool_Check(value.ptr())) {
      raise(PyExc_TypeError, std::string(what) + ": expected a bool, got " + type_name(value));
    }
    return value.ptr() == Py_True;
  } else if constexpr (std::unsigned_integral<T>) {
    return to_unsigned<T>(value, what);
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_none()) return std::nullopt;
    return to_value<typename T::value_type>(value, what);
  } else if constexpr (IsVector<T>::value && !std::same_as<T, std::string>) {
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) ||
        PyBytes_Check(value.ptr())) {
      raise(PyExc_TypeError, std::string(what) + ": expected a sequence, got " + type_name(value));
    }
    T result;
    // The length of a list or tuple is its own; any other sequence's __len__ may say anything.
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
      result.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(value.ptr())));
    }
    for_each_item(value, [&](std::size_t index, const py::object& item) {
      result.push_back(to_value<typename T::value_type>(
          item, std::string(what) + "[" + std::to_string(index) + "]"));
    });
    return result;
  } else {
    // pybind11 loads None as a null record, refused only where it is used, with an error its
    // dispatcher takes for "try the next overload": None is refused here, by name, like any
    // other value of the wrong type.
    py::detail::make_caster<T> caster;
    if (!value.is_none() && caster.load(value, true)) return py::detail::cast_op<T>(caster);
    raise(PyExc_TypeError,
          std::string(what) + ": expected " + expected_name<T>() + ", got " + type_name(value));
  }
}

}  // namespace norra_python
