/*
 * Exposes a program's word vector to Python as a sequence and a buffer. words_of wraps a pointer
 * to the vector together with a reference to its owner, which keeps the pointer valid. Single
 * items, iteration and the buffer read the vector in place, while slices, tolist and comparison
 * with other sequences go through a fresh list from to_list. register_words must run before
 * words_of or words_array, since pybind11 can convert a WordsView only once its class is
 * registered.
 */
#include "python/words.hpp"

#include <pybind11/stl.h>

#include <cstddef>
#include <string>

#include "python/convert.hpp"

namespace norra_python {

namespace {

// The index of item `position` (negative counts from the end), or IndexError.
std::size_t checked_index(const WordsView& view, py::ssize_t position) {
  // Signed, so that a negative position can be added to it: with 3 words, -1 becomes 2, while -4
  // becomes -1 and is refused.
  const auto size = static_cast<py::ssize_t>(view.words->size());
  const py::ssize_t index = position < 0 ? position + size : position;
  if (index < 0 || index >= size) {
    raise(PyExc_IndexError, "word index " + std::to_string(position) + " out of range for " +
                                std::to_string(size) + " words");
  }
  return static_cast<std::size_t>(index);
}

py::list to_list(const WordsView& view) {
  py::list list(view.words->size());
  for (std::size_t i = 0; i < view.words->size(); ++i) list[i] = py::int_((*view.words)[i]);
  return list;
}

}  // namespace

void register_words(py::module_& module) {
  py::class_<WordsView>(module, "Words", py::buffer_protocol(),
                        "A program's 32-bit words: a read-only sequence of int that NumPy can "
                        "view without a copy (numpy.asarray gives dtype uint32).")
      .def("__len__", [](const WordsView& view) { return view.words->size(); })
      .def("__getitem__",
           [](const WordsView& view, py::ssize_t position) {
             return (*view.words)[checked_index(view, position)];
           })
      .def("__getitem__",
           [](const WordsView& view, const py::slice& slice) {
             // Python's own list slicing handles steps, negative bounds and clamping; the result
             // is a plain list, not a view.
             return to_list(view).attr("__getitem__")(slice);
           })
      .def(
          "__iter__",
          [](const WordsView& view) {
            return py::make_iterator(view.words->begin(), view.words->end());
          },
          py::keep_alive<0, 1>())
      .def(
          "__eq__",
          [](const WordsView& view, py::handle other) -> py::object {
            if (py::isinstance<WordsView>(other)) {
              return py::bool_(*view.words == *other.cast<const WordsView&>().words);
            }
            // A str passes the sequence check, so it is excluded by name. NotImplemented lets
            // Python try the other operand before it settles on unequal.
            if (!PySequence_Check(other.ptr()) || PyUnicode_Check(other.ptr())) {
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            }
            return to_list(view).attr("__eq__")(
                py::list(py::reinterpret_borrow<py::object>(other)));
          },
          py::is_operator())
      .def("__repr__",
           [](const WordsView& view) {
             std::string text = "Words([";
             for (std::size_t i = 0; i < view.words->size(); ++i) {
               if (i != 0) text += ", ";
               // The width of 10 counts the 0x prefix, so 26 prints as 0x0000001a.
               text += py::str("{:#010x}").attr("format")((*view.words)[i]).cast<std::string>();
             }
             return text + "])";
           })
      .def("tolist", &to_list, "The words as a new list of int.")
      .def_buffer([](const WordsView& view) {
        // Static, because the exported pointer is used after this lambda returns.
        static std::uint32_t none = 0;  // an empty vector may have no storage at all
        auto* data = view.words->empty() ? &none : const_cast<std::uint32_t*>(view.words->data());
        // The final true marks the buffer read-only, which is what makes the const_cast above
        // acceptable.
        return py::buffer_info(data, sizeof(std::uint32_t),
                               py::format_descriptor<std::uint32_t>::format(), 1,
                               {static_cast<py::ssize_t>(view.words->size())},
                               {static_cast<py::ssize_t>(sizeof(std::uint32_t))}, true);
      });
  module.attr("Words").attr("__hash__") = py::none();
}

py::object words_of(py::handle owner, const std::vector<std::uint32_t>& words) {
  // Only the address of `words` is kept, so the vector must live inside the object `owner` refers
  // to.
  return py::cast(WordsView{py::reinterpret_borrow<py::object>(owner), &words});
}

py::object words_array(py::handle owner, const std::vector<std::uint32_t>& words) {
  return py::module_::import("numpy").attr("asarray")(words_of(owner, words));
}

}  // namespace norra_python
