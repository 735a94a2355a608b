// Caller memory through the buffer protocol: bytes, bytearray, memoryview, NumPy arrays and
// anything else that exports one contiguous run of bytes, used in place without a copy.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "python/convert.hpp"

namespace norra_python {

enum class Access : std::uint8_t { Read, Write };

// One exported buffer, held (and so kept alive and unresizable) for the life of this object.
// A value without the buffer protocol or a read-only one where writing is asked is a TypeError,
// a non-contiguous one (a strided NumPy view) a ValueError; each names what it was for.
class ByteBuffer {
 public:
  ByteBuffer(py::handle value, std::string_view what, Access access) {
    if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_STRIDES) != 0) {
      PyErr_Clear();
      raise(PyExc_TypeError, std::string(what) +
                                 ": expected a buffer (bytes, bytearray, memoryview or NumPy "
                                 "array), got " +
                                 type_name(value));
    }
    // A refused buffer is given back at once: a destructor does not run for a constructor that
    // throws, and a held view keeps its exporter alive and unresizable.
    std::string refusal;
    PyObject* refused_as = nullptr;
    if (access == Access::Write && view_.readonly != 0) {
      refused_as = PyExc_TypeError;
      refusal = std::string(what) + ": the " + type_name(value) +
                " is read-only; pass a writable buffer (bytearray, NumPy array)";
    } else if (PyBuffer_IsContiguous(&view_, 'C') == 0) {
      refused_as = PyExc_ValueError;
      refusal = std::string(what) + ": the " + type_name(value) +
                " is not contiguous; pass a C-contiguous buffer";
    }
    if (refused_as != nullptr) {
      PyBuffer_Release(&view_);
      raise(refused_as, refusal);
    }
  }
  // Never moved: an exporter may point the view's shape and strides into the view itself.
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&&) = delete;
  ByteBuffer& operator=(ByteBuffer&&) = delete;
  ~ByteBuffer() { PyBuffer_Release(&view_); }

  [[nodiscard]] std::span<std::byte> bytes() const {
    return {static_cast<std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// A list or tuple of buffers, one per binding: "what[2]" names a refused one. Each buffer holds
// its exporter, so an item the sequence made afresh (a subclass's __getitem__) stays alive with
// it; a deque never moves the buffers it holds.
inline std::deque<ByteBuffer> byte_buffers(py::handle values, std::string_view what,
                                           Access access) {
  if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) {
    raise(PyExc_TypeError, std::string(what) +
                               ": expected a buffer or a list of buffers (one per binding), got " +
                               type_name(values));
  }
  std::deque<ByteBuffer> buffers;
  for_each_item(values, [&](std::size_t index, const py::object& item) {
    buffers.emplace_back(item, std::string(what) + "[" + std::to_string(index) + "]", access);
  });
  return buffers;
}

}  // namespace norra_python
