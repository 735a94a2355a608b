// Graphs and layouts as Python dicts in exactly their JSON form: a dict is read, straight from its
// Python objects, by the same reader as the tool's files (one set of rules and messages), and
// to_dict() is what the writer writes, read back by Python's json. The module holds no copy of the
// format.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "norra/io/json.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "python/arguments.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/graphs.hpp"
#include "python/parts.hpp"

namespace norra_python {

namespace {

using namespace py::literals;
namespace nr = norra_runtime;

// What names a dict in the reader's messages ("graph: /schedule: missing key ...").
constexpr const char* DICT_SOURCE = "graph";
constexpr const char* LAYOUT_DICT_SOURCE = "layout";

py::object from_json(const std::string& text) {
  return py::module_::import("json").attr("loads")(text);
}

// Python's values as the reader's tree: dicts are objects, lists and tuples arrays, str strings,
// int (and NumPy's integers) and float numbers, bool booleans, None null, as Python's json would
// write them. Every node the walk visits is held by a strong reference during its visit, so a
// value whose __index__ changes the dict cannot free what the walk is looking at. A value JSON
// holds nothing like (a set, bytes, a NumPy float) is an Other, named by its type.
class PythonTree final : public norra_io::DocumentTree {
 public:
  explicit PythonTree(py::handle root) : root_(root.ptr()) {}

  [[nodiscard]] Node root() const override { return root_; }

  [[nodiscard]] Kind kind(Node node) const override {
    PyObject* value = object(node);
    // The common kinds first: a graph is mostly dicts, lists, ints and strs.
    if (PyDict_CheckExact(value)) return Kind::Object;
    if (PyLong_CheckExact(value)) return Kind::Number;
    if (PyList_CheckExact(value)) return Kind::Array;
    if (value == Py_None) return Kind::Null;
    if (PyBool_Check(value)) return Kind::Bool;
    if (is_integer(value)) return Kind::Number;
    if (PyFloat_Check(value)) {
      return std::isfinite(PyFloat_AS_DOUBLE(value)) ? Kind::Number : Kind::Other;
    }
    if (PyUnicode_Check(value)) return utf8(value) ? Kind::String : Kind::Other;
    if (PyDict_Check(value)) return Kind::Object;
    if (PyList_Check(value) || PyTuple_Check(value)) return Kind::Array;
    return Kind::Other;
  }

  [[nodiscard]] bool boolean(Node node) const override { return object(node) == Py_True; }

  [[nodiscard]] std::optional<std::uint64_t> unsigned_integer(Node node) const override {
    PyObject* value = object(node);
    if (PyLong_CheckExact(value)) {
      const unsigned long long wide = PyLong_AsUnsignedLongLong(value);
      if (PyErr_Occurred() == nullptr) return std::uint64_t{wide};
      PyErr_Clear();
      return std::nullopt;
    }
    if (!is_integer(value)) return std::nullopt;
    const auto integer = py::reinterpret_steal<py::object>(PyNumber_Index(value));
    if (!integer) {
      PyErr_Clear();
      return std::nullopt;
    }
    const unsigned long long wide = PyLong_AsUnsignedLongLong(integer.ptr());
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::uint64_t{wide};
  }

  [[nodiscard]] std::string number_text(Node node) const override {
    PyObject* value = object(node);
    if (is_integer(value)) {
      const auto integer = py::reinterpret_steal<py::object>(PyNumber_Index(value));
      if (integer) return text_of(integer.ptr());
      PyErr_Clear();
    }
    return text_of(value);
  }

  [[nodiscard]] std::string_view string(Node node) const override {
    return utf8(object(node)).value_or(std::string_view{});
  }

  [[nodiscard]] std::string other_text(Node node) const override {
    refused_other_ = true;
    PyObject* value = object(node);
    if (PyFloat_Check(value)) return "the float " + text_of(value);
    if (PyUnicode_Check(value)) return "a str that UTF-8 cannot hold";
    return "a value of type " + type_name(value);
  }

  void for_each_item(Node node, const ItemVisit& visit) const override {
    PyObject* value = object(node);
    // A list's length is asked again before each item: nothing the walk runs may shorten it, but
    // the walk takes no chance.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
      const auto item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(value, i));
      visit(item.ptr());
    }
  }

  void for_each_member(Node node, const MemberVisit& visit) const override {
    PyObject* value = object(node);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    std::string key_text;
    while (PyDict_Next(value, &position, &key, &member) != 0) {
      const auto held_key = py::reinterpret_borrow<py::object>(key);
      const auto held_member = py::reinterpret_borrow<py::object>(member);
      std::optional<std::string_view> text = PyUnicode_Check(key) ? utf8(key) : std::nullopt;
      if (!text) {
        // json.dumps writes an int key as its digits; any other key is named by its type.
        key_text = PyLong_CheckExact(key) ? text_of(key) : "(a key of type " + type_name(key) + ")";
        text = key_text;
      }
      visit(*text, held_member.ptr());
    }
  }

  // Whether a refusal named a value JSON holds nothing like.
  [[nodiscard]] bool refused_other() const { return refused_other_; }

 private:
  static PyObject* object(Node node) { return static_cast<PyObject*>(const_cast<void*>(node)); }

  static std::optional<std::string_view> utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string_view(bytes, static_cast<std::size_t>(size));
  }

  static std::string text_of(PyObject* value) {
    const auto text = py::reinterpret_steal<py::object>(PyObject_Repr(value));
    if (!text) {
      PyErr_Clear();
      return "?";
    }
    return std::string(utf8(text.ptr()).value_or("?"));
  }

  PyObject* root_;
  mutable bool refused_other_ = false;
};

template <typename T>
T read_tree(py::handle value, std::string_view source, const auto& read) {
  const PythonTree tree(value);
  auto result = read(tree, source);
  if (!result) {
    raise(tree.refused_other() ? PyExc_TypeError : PyExc_ValueError, result.error().message());
  }
  return std::move(*result);
}

nr::ExecutableGraph graph_from_dict(const py::dict& document) {
  return read_tree<nr::ExecutableGraph>(document, DICT_SOURCE, norra_io::read_graph_tree);
}

// The layout and the programs of a layout document, read as `norra-host verify --layout` reads
// its file.
py::tuple layout_document_from_dict(const py::dict& document) {
  auto layout_document = read_tree<norra_io::LayoutDocument>(document, LAYOUT_DICT_SOURCE,
                                                             norra_io::read_layout_document_tree);
  py::object programs = py::none();
  if (auto& stored = layout_document.programs; stored.has_value()) {
    programs = py::cast(std::move(*stored));
  }
  return py::make_tuple(std::move(layout_document.layout), std::move(programs));
}

}  // namespace

GraphIn graph_in(py::handle value, std::string_view what) {
  if (py::isinstance<nr::ExecutableGraph>(value)) {
    return {py::reinterpret_borrow<py::object>(value), value.cast<const nr::ExecutableGraph&>()};
  }
  if (PyDict_Check(value.ptr())) {
    return GraphIn(read_tree<nr::ExecutableGraph>(value, what, norra_io::read_graph_tree));
  }
  raise(PyExc_TypeError,
        std::string(what) + ": expected ExecutableGraph or dict, got " + type_name(value));
}

norra_io::LayoutDocument layout_document_in(py::handle value, std::string_view what) {
  return read_tree<norra_io::LayoutDocument>(value, what, norra_io::read_layout_document_tree);
}

void register_documents(py::module_& m) {
  define(m, "graph_from_dict", &graph_from_dict, "document"_a,
         "An ExecutableGraph from a dict in the graph's JSON form, read by the tool's reader;\n"
         "raises ValueError with the reader's message (the JSON pointer of the value first).");
  define(m, "layout_document_from_dict", &layout_document_from_dict, "document"_a,
         "A layout document (what `norra-host layout --json` writes, or HostLayout.to_dict()) as\n"
         "(HostLayout, programs): the layout, checked as the tool's reader checks it, and the\n"
         "StoredProgram list of its \"programs\" key, or None without one; raises ValueError with\n"
         "the reader's message.");
  py::type::of<nr::ExecutableGraph>().attr("to_dict") = py::cpp_function(
      [](const nr::ExecutableGraph& graph) { return from_json(norra_io::to_json_text(graph)); },
      py::is_method(py::type::of<nr::ExecutableGraph>()),
      "The graph as a dict in its JSON form (graph_from_dict reads it back).");
  py::type::of<nr::HostLayout>().attr("to_dict") = py::cpp_function(
      [](const nr::HostLayout& layout, const std::optional<nr::ExecutableGraph>& graph) {
        std::ostringstream out;
        std::optional<nr::HostPlacement> placement;
        std::optional<nr::TransferOriginWalk> origins;
        std::optional<norra_io::LayoutDetails> details;
        if (graph) {
          placement = unwrap(nr::place_host_bindings(*graph));
          origins = unwrap(nr::TransferOriginWalk::of(*graph));
          details.emplace(norra_io::LayoutDetails{*graph, *placement, *origins});
        }
        if (!norra_io::write_layout_document(out, layout, nullptr, 0,
                                             details ? &*details : nullptr)) {
          raise(PyExc_RuntimeError, "the layout document could not be written");
        }
        return from_json(out.str());
      },
      py::is_method(py::type::of<nr::HostLayout>()), "graph"_a = py::none(),
      "The layout document as a dict. With the graph the layout was built from, it is what\n"
      "`norra-host layout --json` writes: every transfer also carries its binding, region slice,\n"
      "pages and packets, and the layout a bindings table; without it, the transfers alone.");
}

}  // namespace norra_python
