// Graphs and layouts as Python dicts in exactly their JSON form: a dict is read by the same
// reader as the tool's files (one set of rules and messages), and to_dict() is what the writer
// writes, read back by Python's json. The module holds no copy of the format.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <sstream>
#include <string>

#include "norra/io/json.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "python/arguments.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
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

std::string to_json(const py::dict& document) {
  return py::module_::import("json").attr("dumps")(document).cast<std::string>();
}

nr::ExecutableGraph graph_from_dict(const py::dict& document) {
  auto graph = norra_io::parse_graph(to_json(document), DICT_SOURCE);
  if (!graph) raise(PyExc_ValueError, graph.error().message);
  return std::move(*graph);
}

// The layout and the programs of a layout document, read as `norra-host verify --layout` reads
// its file.
py::tuple layout_document_from_dict(const py::dict& document) {
  auto read = norra_io::read_layout_document(to_json(document), LAYOUT_DICT_SOURCE);
  if (!read) raise(PyExc_ValueError, read.error().message);
  norra_io::LayoutDocument& layout_document = *read;
  py::object programs = py::none();
  if (auto& stored = layout_document.programs; stored.has_value()) {
    programs = py::cast(std::move(*stored));
  }
  return py::make_tuple(std::move(layout_document.layout), std::move(programs));
}

}  // namespace

void register_documents(py::module_& m) {
  define(m, "graph_from_dict", &graph_from_dict, "document"_a,
         "An ExecutableGraph from a dict in the graph's JSON form, read by the tool's reader;\n"
         "raises ValueError with the reader's message (the JSON pointer of the value first).");
  define(m, "layout_document_from_dict", &layout_document_from_dict, "document"_a,
         "A layout document (what `norra-host layout --json` writes, or HostLayout.to_dict()) as\n"
         "(HostLayout, programs): the layout, checked as the tool's reader checks it, and the\n"
         "StoredProgram list of its \"programs\" key, or None without one; raises ValueError with\n"
         "the reader's message.");
  // Registered after the ExecutableGraph overload, so a graph object takes that one.
  define(
      m, "build_host_layout",
      [](const py::dict& document) {
        return unwrap(nr::build_host_layout(graph_from_dict(document)));
      },
      "document"_a,
      "With a dict in the graph's JSON form: reads it as the tool does (ValueError for a\n"
      "malformed one) and lays it out.");
  py::type::of<nr::ExecutableGraph>().attr("to_dict") = py::cpp_function(
      [](const nr::ExecutableGraph& graph) { return from_json(norra_io::to_json_text(graph)); },
      py::is_method(py::type::of<nr::ExecutableGraph>()),
      "The graph as a dict in its JSON form (graph_from_dict reads it back).");
  py::type::of<nr::HostLayout>().attr("to_dict") = py::cpp_function(
      [](const nr::HostLayout& layout, const std::optional<nr::ExecutableGraph>& graph) {
        std::ostringstream out;
        std::optional<nr::HostPlacement> placement;
        std::optional<nr::LayoutOrigins> origins;
        std::optional<norra_io::LayoutDetails> details;
        if (graph) {
          placement = unwrap(nr::place_host_bindings(*graph));
          origins = unwrap(nr::host_transfer_origins(*graph));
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
