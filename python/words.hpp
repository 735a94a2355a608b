// A program's words as Python sees them: a read-only sequence of int that also exports its
// memory, so numpy.asarray(program.instructions) is a uint32 array over the program's own
// vector, without a copy. The view keeps its program alive; programs are immutable from Python,
// so the memory under a view never moves.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace norra_python {

namespace py = pybind11;

struct WordsView {
  py::object owner;  // the program whose vector this is
  const std::vector<std::uint32_t>* words;
};

void register_words(py::module_& module);

// The view of one of `owner`'s vectors.
py::object words_of(py::handle owner, const std::vector<std::uint32_t>& words);

// numpy.asarray over the view: a read-only uint32 array sharing the program's memory.
py::object words_array(py::handle owner, const std::vector<std::uint32_t>& words);

}  // namespace norra_python
