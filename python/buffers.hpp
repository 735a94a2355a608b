// Caller memory through the buffer protocol: bytes, bytearray, memoryview, NumPy arrays and
// anything else that exports one contiguous run of bytes, used in place without a copy.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    held_ = true;
    if (access == Access::Write && view_.readonly != 0) {
      raise(PyExc_TypeError, std::string(what) + ": the " + type_name(value) +
                                 " is read-only; pass a writable buffer (bytearray, NumPy array)");
    }
    if (PyBuffer_IsContiguous(&view_, 'C') == 0) {
      raise(PyExc_ValueError, std::string(what) + ": the " + type_name(value) +
                                  " is not contiguous; pass a C-contiguous buffer");
    }
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept : view_(other.view_), held_(other.held_) {
    other.held_ = false;
  }
  ByteBuffer& operator=(ByteBuffer&&) = delete;
  ~ByteBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }

  [[nodiscard]] std::span<std::byte> bytes() const {
    return {static_cast<std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A list or tuple of buffers, one per binding: "what[2]" names a refused one.
inline std::vector<ByteBuffer> byte_buffers(py::handle values, std::string_view what,
                                            Access access) {
  if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) {
    raise(PyExc_TypeError, std::string(what) +
                               ": expected a buffer or a list of buffers (one per binding), got " +
                               type_name(values));
  }
  std::vector<ByteBuffer> buffers;
  const auto sequence = py::reinterpret_borrow<py::sequence>(values);
  buffers.reserve(sequence.size());
  std::size_t index = 0;
  for (const py::handle item : sequence) {
    buffers.emplace_back(item, std::string(what) + "[" + std::to_string(index) + "]", access);
    ++index;
  }
  return buffers;
}

}  // namespace norra_python
