// A graph argument: an ExecutableGraph, or a dict in the graph's JSON form, read straight from its
// Python objects by the tool's reader (one set of rules and messages, no JSON text in between).
// define() converts it as it does integers, naming the function and the argument in every
// refusal ("run_call: graph: /schedule: missing key \"tile_count\"").
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>
#include <utility>

#include "norra/io/json.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_python {

namespace py = pybind11;

class GraphIn {
 public:
  GraphIn(py::object record, const norra_runtime::ExecutableGraph& graph)
      : record_(std::move(record)), graph_(&graph) {}
  explicit GraphIn(norra_runtime::ExecutableGraph graph)
      : owned_(std::move(graph)), graph_(&*owned_) {}
  GraphIn(const GraphIn&) = delete;
  GraphIn& operator=(const GraphIn&) = delete;
  GraphIn(GraphIn&& other) noexcept
      : record_(std::move(other.record_)),
        owned_(std::move(other.owned_)),
        graph_(owned_ ? &*owned_ : other.graph_) {}
  GraphIn& operator=(GraphIn&&) = delete;
  ~GraphIn() = default;

  [[nodiscard]] const norra_runtime::ExecutableGraph& get() const { return *graph_; }
  // The graph for a caller that keeps it while Python runs: a dict's graph as it is, a record's
  // as a copy (Python could change the record meanwhile).
  [[nodiscard]] norra_runtime::ExecutableGraph own() && {
    if (owned_) return std::move(*owned_);
    return *graph_;
  }

 private:
  py::object record_;  // keeps a record's graph alive
  std::optional<norra_runtime::ExecutableGraph> owned_;
  const norra_runtime::ExecutableGraph* graph_;
};

// An ExecutableGraph or a graph dict; a dict the reader refuses is a ValueError (a TypeError when
// what it refused is no value JSON holds), anything else a TypeError, each starting "what: ".
GraphIn graph_in(py::handle value, std::string_view what);

// A layout document dict, read as `norra-host verify --layout` reads its file.
norra_io::LayoutDocument layout_document_in(py::handle value, std::string_view what);

}  // namespace norra_python
