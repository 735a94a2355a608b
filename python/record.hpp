// Plain records as Python classes: keyword (or positional, in field order) construction with
// checked conversions, attributes named after the fields, equality and a readable repr. A field
// holding a record reads as a view of it (`layout.protocol.command_page = 2` sets the layout's);
// a list field reads as a copy, elements included, and is changed by setting the whole field.
//
//   Record<HostPacketHeader>(m, "HostPacketHeader", "doc")
//       .field("word0", &HostPacketHeader::word0, "first header word", Show::Hex)
//       .field("word1", &HostPacketHeader::word1, "second header word", Show::Hex);
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "python/convert.hpp"

namespace norra_python {

using namespace pybind11::literals;

enum class Show : std::uint8_t { Decimal, Hex };

// Which fields a constructor needs: the leading scalars (see Record::required), or none.
enum class Given : std::uint8_t { Leading, Optional };

// repr of an unsigned integer in hex (words, addresses), or of anything else as Python shows it.
inline std::string shown(py::handle value, Show show) {
  if (show == Show::Hex && PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    return py::str("{:#x}").attr("format")(value).cast<std::string>();
  }
  return py::repr(value).cast<std::string>();
}

template <typename T>
struct is_variant : std::false_type {};
template <typename... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

// A field read as a view of the record's own member: a nested record, whose storage stays where
// it is for the life of the record that holds it (the view keeps that record alive). Lists,
// optionals, variants and maps are read as copies: setting the field frees what their elements
// lived in, and a view of an element would outlive it.
template <typename M>
constexpr bool viewed = std::is_class_v<M> && !IsVector<M>::value && !IsOptional<M>::value &&
                        !is_variant<M>::value && !is_map<M>::value && !std::same_as<M, std::string>;

template <typename T>
class Record {
 public:
  using Setter = std::function<void(T&, py::handle)>;

  // A record whose fields Python may set; `frozen` records are results only (their fields
  // must not change under a view of them). A record whose C++ defaults mean something
  // (Given::Optional: the preferred placement, an empty protocol) takes every field as optional.
  Record(py::handle scope, const char* name, const char* doc, bool frozen = false,
         Given given = Given::Leading)
      : cls_(scope, name, doc), state_(std::make_shared<State>()), frozen_(frozen) {
    state_->name = name;
    state_->given = given;
    if (!frozen_) {
      auto state = state_;
      cls_.def(py::init([state](const py::args& args, const py::kwargs& kwargs) {
                 return make(*state, args, kwargs);
               }),
               "Fields by position in their order, or by name (the class's signature). The\n"
               "integer, bool, str and enum fields that lead the record must be given; lists,\n"
               "optional values and nested records default to empty, later scalars to zero.");
    }
    auto state = state_;
    cls_.def("__repr__", [state](py::handle self) {
      std::string text = state->name + "(";
      for (std::size_t i = 0; i < state->fields.size(); ++i) {
        if (i != 0) text += ", ";
        text += state->fields[i].name + "=" +
                shown(self.attr(state->fields[i].name.c_str()), state->fields[i].show);
      }
      return text + ")";
    });
    if constexpr (std::equality_comparable<T>) add_equality();
  }

 private:
  void add_equality() {
    cls_.def(
        "__eq__",
        [](const T& self, py::handle other) -> py::object {
          if (!py::isinstance<T>(other))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
          return py::bool_(self == other.cast<const T&>());
        },
        py::is_operator());
    cls_.attr("__hash__") = py::none();
  }

 public:
  template <typename M>
  Record& field(const char* name, M T::* member, const char* doc, Show show = Show::Decimal) {
    const std::string what = state_->name + "." + name;
    Setter setter = [member, what](T& record, py::handle value) {
      record.*member = to_value<M>(value, what);
    };
    // A scalar has no empty value that means anything: it must be given (see required()). A
    // list, an optional value, a map or a nested record defaults to its empty form.
    constexpr bool required =
        std::is_arithmetic_v<M> || std::is_enum_v<M> || std::same_as<M, std::string>;
    state_->fields.push_back({name, show, setter, required, py::cast(T{}.*member)});
    if (!frozen_) update_signature();
    py::cpp_function getter;
    if constexpr (viewed<M>) {
      getter = py::cpp_function([member](T& record) -> M& { return record.*member; },
                                py::return_value_policy::reference_internal);
    } else {
      getter = py::cpp_function([member](const T& record) -> M { return record.*member; });
    }
    if (frozen_) {
      cls_.def_property_readonly(name, getter, doc);
    } else {
      cls_.def_property(
          name, getter,
          py::cpp_function([setter](T& record, py::handle value) { setter(record, value); }), doc);
    }
    return *this;
  }

  py::class_<T>& cls() { return cls_; }

 private:
  struct Field {
    std::string name;
    Show show;
    Setter set;
    bool required;
    py::object empty;  // the value of a field not given
  };

  struct State {
    Given given = Given::Leading;
    std::string name;
    std::vector<Field> fields;
  };

  // Fields are positional in their order, and a Python signature has no required parameter after
  // one with a default: the scalars before the first field with an empty form must be given, and
  // a scalar after it defaults to zero (Schedule's tile_count, after its lists).
  [[nodiscard]] static std::vector<bool> required(const State& state) {
    std::vector<bool> result(state.fields.size());
    bool leading = state.given == Given::Leading;
    for (std::size_t i = 0; i < state.fields.size(); ++i) {
      leading = leading && state.fields[i].required;
      result[i] = leading;
    }
    return result;
  }

  // The class's signature (inspect.signature, help()), made again as each field is added.
  void update_signature() {
    const py::module_ inspect = py::module_::import("inspect");
    const py::object parameter = inspect.attr("Parameter");
    const py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    const std::vector<bool> needed = required(*state_);
    py::list parameters;
    for (std::size_t i = 0; i < state_->fields.size(); ++i) {
      const Field& field = state_->fields[i];
      parameters.append(needed[i] ? parameter(field.name, kind)
                                  : parameter(field.name, kind, "default"_a = field.empty));
    }
    cls_.attr("__signature__") = inspect.attr("Signature")(parameters);
  }

  static T make(const State& state, const py::args& args, const py::kwargs& kwargs) {
    if (args.size() > state.fields.size()) {
      raise(PyExc_TypeError, state.name + "() takes at most " +
                                 std::to_string(state.fields.size()) + " fields, got " +
                                 std::to_string(args.size()));
    }
    T record{};
    std::vector<bool> given(state.fields.size(), false);
    for (std::size_t i = 0; i < args.size(); ++i) {
      state.fields[i].set(record, args[i]);
      given[i] = true;
    }
    for (const auto& [key, value] : kwargs) {
      const auto name = py::cast<std::string>(key);
      std::size_t i = 0;
      while (i < state.fields.size() && state.fields[i].name != name) ++i;
      if (i == state.fields.size()) {
        raise(PyExc_TypeError, state.name + "() has no field '" + name + "'");
      }
      if (given[i]) raise(PyExc_TypeError, state.name + "() got field '" + name + "' twice");
      state.fields[i].set(record, value);
      given[i] = true;
    }
    const std::vector<bool> needed = required(state);
    std::string missing;
    std::size_t count = 0;
    for (std::size_t i = 0; i < state.fields.size(); ++i) {
      if (!needed[i] || given[i]) continue;
      missing += (missing.empty() ? "'" : ", '") + state.fields[i].name + "'";
      ++count;
    }
    if (count != 0) {
      raise(PyExc_TypeError,
            state.name + "() is missing field" + (count == 1 ? " " : "s ") + missing);
    }
    return record;
  }

  py::class_<T> cls_;
  std::shared_ptr<State> state_;
  bool frozen_;
};

}  // namespace norra_python
