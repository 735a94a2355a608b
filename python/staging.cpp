// The host's work on every call: input tensors into the window's pages, the command word, output
// tensors back; and run_call, one call simulated on the byte-level model. Buffers are used in
// place through the buffer protocol; large copies run without the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norra/model/run_call.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/graph_warnings.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_window.hpp"
#include "python/arguments.hpp"
#include "python/buffers.hpp"
#include "python/errors.hpp"
#include "python/graphs.hpp"
#include "python/parts.hpp"

namespace norra_python {

namespace {

using namespace py::literals;
namespace np = norra_package;
namespace nr = norra_runtime;
namespace nm = norra_model;

// Copies at least this large run with the GIL released, so other Python threads go on meanwhile.
// The protocol is then copied first: the Python object it lives in could change under the copy.
constexpr std::uint64_t GIL_FREE_COPY_BYTES = std::uint64_t{1} << 20;

// Runs `copy(protocol)` with the GIL released when `bytes` is large, on a private copy of the
// protocol; the buffers are held by the caller, so their memory stays put.
template <typename Copy>
void run_copy(const np::HostExchange& protocol, std::uint64_t bytes, const Copy& copy) {
  if (bytes < GIL_FREE_COPY_BYTES) {
    unwrap(copy(protocol));
    return;
  }
  // A copy on purpose: the copy runs without the GIL, and Python could change `protocol` meanwhile.
  const np::HostExchange own = protocol;  // NOLINT(performance-unnecessary-copy-initialization)
  std::optional<nr::RuntimeError> refused;
  {
    const py::gil_scoped_release released;
    if (auto result = copy(own); !result) refused.emplace(std::move(result).error());
  }
  if (refused) throw RuntimeFailure{std::move(*refused)};
}

template <typename Span>
std::uint64_t total_bytes(const std::vector<Span>& spans) {
  std::uint64_t total = 0;
  for (const auto& span : spans) total += span.size();
  return total;
}

bool is_buffer(py::handle value) {
  return PyObject_CheckBuffer(value.ptr()) != 0;
}

// The library's name of a NumPy array's element type ("f32", "u8", "bool"), or none for a value
// that has no NumPy dtype (bytes, bytearray, memoryview: plain bytes) or one the library's names
// do not cover.
std::optional<std::string> dtype_name(py::handle value) {
  if (!py::hasattr(value, "dtype")) return std::nullopt;
  const py::object dtype = value.attr("dtype");
  if (!py::hasattr(dtype, "kind") || !py::hasattr(dtype, "itemsize")) return std::nullopt;
  const auto kind = py::str(dtype.attr("kind")).cast<std::string>();
  const auto itemsize = dtype.attr("itemsize").cast<std::uint64_t>();
  if (kind == "b" && itemsize == 1) return "bool";
  if (kind != "f" && kind != "u" && kind != "i") return std::nullopt;
  return kind + std::to_string(itemsize * 8);
}

// Whether NumPy has an element type of the library's name: "bool", or a kind (float, unsigned,
// signed) and the dtype's bits ("f32"); bf16, for one, has none.
bool numpy_has(const std::string& dtype, std::uint64_t bytes) {
  if (dtype == "bool") return true;
  return !dtype.empty() && std::string_view("fui").find(dtype.front()) != std::string_view::npos &&
         dtype.substr(1) == std::to_string(bytes * 8);
}

// With the graph: each buffer of a per-binding list against its host input binding. A NumPy
// array's element type must be the binding's dtype (for a dtype NumPy has no type of, such as
// bf16, one of its size, by the library's dtype_bytes), and every buffer must hold the binding's
// bytes (the library's placement of it); the refusal names the binding.
void check_bindings(const nr::ExecutableGraph& graph, py::handle inputs,
                    const std::deque<ByteBuffer>& buffers, const std::string& what) {
  if (buffers.size() != graph.host_inputs.size()) {
    const auto count = [](std::size_t n, const char* what) {
      return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    raise(PyExc_ValueError, what + ": the graph has " +
                                count(graph.host_inputs.size(), "host input binding") + ", got " +
                                count(buffers.size(), "buffer"));
  }
  const nr::HostPlacement placement = unwrap(nr::place_host_bindings(graph));
  for (std::size_t b = 0; b < buffers.size(); ++b) {
    const np::Binding& binding = graph.host_inputs[b];
    const std::string where = what + "[" + std::to_string(b) + "]: binding " +
                              py::repr(py::str(binding.name)).cast<std::string>();
    const auto item = py::reinterpret_steal<py::object>(
        PySequence_GetItem(inputs.ptr(), static_cast<Py_ssize_t>(b)));
    if (!item) throw py::error_already_set();
    const auto element = nr::dtype_bytes(binding.dtype);
    const auto name = dtype_name(item);
    if (element && name) {
      const bool fits = numpy_has(binding.dtype, *element) ? *name == binding.dtype
                                                           : nr::dtype_bytes(*name) == element;
      if (!fits) {
        raise(PyExc_TypeError, where + " is " + binding.dtype + ", got an array of " +
                                   py::str(item.attr("dtype")).cast<std::string>());
      }
    }
    const std::uint64_t size = placement.inputs.bindings[b].size;
    if (buffers[b].bytes().size() != size) {
      raise(PyExc_ValueError, where + " holds " + std::to_string(size) + " bytes, got " +
                                  std::to_string(buffers[b].bytes().size()));
    }
  }
}

// A per-binding list of input buffers as spans, checked against the graph when there is one.
struct InputBuffers {
  std::deque<ByteBuffer> buffers;
  std::vector<std::span<const std::byte>> spans;
};

void take_inputs(InputBuffers& out, py::handle inputs, const nr::ExecutableGraph* graph,
                 const std::string& what) {
  out.buffers = byte_buffers(inputs, what, Access::Read);
  if (graph != nullptr) check_bindings(*graph, inputs, out.buffers, what);
  out.spans.resize(out.buffers.size());
  for (std::size_t i = 0; i < out.buffers.size(); ++i) out.spans[i] = out.buffers[i].bytes();
}

}  // namespace

void register_staging(py::module_& m) {
  m.attr("MAX_HOST_WINDOW_THREADS") = nr::MAX_HOST_WINDOW_THREADS;

  define(m, "host_window_bytes", &nr::host_window_bytes, "protocol"_a,
         "Bytes of the window the protocol's pages cover (the size a window buffer must have "
         "at least).");
  define(
      m, "host_input_file_bytes",
      [](const np::HostExchange& protocol) { return unwrap(nr::host_input_file_bytes(protocol)); },
      "protocol"_a, "Size of the input file the call's input host slices describe.");
  define(
      m, "host_output_file_bytes",
      [](const np::HostExchange& protocol) { return unwrap(nr::host_output_file_bytes(protocol)); },
      "protocol"_a, "Size of the output file the call's output host slices describe.");

  define(
      m, "stage_inputs",
      [](const np::HostExchange& protocol, py::handle inputs, py::handle window,
         std::uint32_t threads, const py::object& graph) {
        std::optional<GraphIn> checked;
        if (!graph.is_none()) checked.emplace(graph_in(graph, "stage_inputs: graph"));
        const ByteBuffer target(window, "stage_inputs: window", Access::Write);
        const std::span<std::byte> window_bytes = target.bytes();
        if (is_buffer(inputs)) {
          const ByteBuffer file(inputs, "stage_inputs: input_file", Access::Read);
          const std::span<const std::byte> file_bytes = file.bytes();
          run_copy(protocol, file_bytes.size(), [&](const np::HostExchange& own) {
            return nr::stage_inputs(own, file_bytes, window_bytes, threads);
          });
          return;
        }
        InputBuffers in;
        take_inputs(in, inputs, checked ? &checked->get() : nullptr, "stage_inputs: input_file");
        run_copy(protocol, total_bytes(in.spans), [&](const np::HostExchange& own) {
          return nr::stage_inputs(own, in.spans, window_bytes, threads);
        });
      },
      "protocol"_a, "input_file"_a, "window"_a, "threads"_a = 1, "graph"_a = py::none(),
      "Copies the input file (the host input bindings one after another: one buffer) or the\n"
      "bindings themselves (a list of buffers, one per host input binding, in binding order) to\n"
      "the call's input host slices in `window`, a writable buffer of at least\n"
      "host_window_bytes(protocol) bytes. `threads` threads share the copy. Raises\n"
      "norra.RuntimeError, leaving the window untouched, for sizes the protocol does not\n"
      "describe. With `graph` (an ExecutableGraph or a graph dict), each buffer of a list is\n"
      "first checked against its binding: a NumPy array's dtype (TypeError) and every buffer's\n"
      "size (ValueError), the refusal naming the binding.");
  define(
      m, "collect_outputs",
      [](const np::HostExchange& protocol, py::handle window, py::handle outputs,
         std::uint32_t threads) {
        const ByteBuffer source(window, "collect_outputs: window", Access::Read);
        const std::span<const std::byte> window_bytes = source.bytes();
        if (is_buffer(outputs)) {
          const ByteBuffer file(outputs, "collect_outputs: output_file", Access::Write);
          const std::span<std::byte> file_bytes = file.bytes();
          run_copy(protocol, file_bytes.size(), [&](const np::HostExchange& own) {
            return nr::collect_outputs(own, window_bytes, file_bytes, threads);
          });
          return;
        }
        const auto buffers = byte_buffers(outputs, "collect_outputs: output_file", Access::Write);
        std::vector<std::span<std::byte>> spans(buffers.size());
        for (std::size_t i = 0; i < buffers.size(); ++i) spans[i] = buffers[i].bytes();
        run_copy(protocol, total_bytes(spans), [&](const np::HostExchange& own) {
          return nr::collect_outputs(own, window_bytes, spans, threads);
        });
      },
      "protocol"_a, "window"_a, "output_file"_a, "threads"_a = 1,
      "Copies the call's output host slices from `window` into the output file (one writable\n"
      "buffer) or into the bindings (a list of writable buffers, one per host output binding).\n"
      "Bytes no host slice covers are left as they were. Raises norra.RuntimeError, writing\n"
      "nothing, for sizes the protocol does not describe.");
  define(
      m, "write_command",
      [](const np::HostExchange& protocol, std::uint32_t call, py::handle window) {
        const ByteBuffer target(window, "write_command: window", Access::Write);
        unwrap(nr::write_command(protocol, call, target.bytes()));
      },
      "protocol"_a, "call"_a, "window"_a,
      "Writes the command word of protocol.calls[call], little-endian, at the command page and\n"
      "offset of `window`; raises norra.RuntimeError for an unknown call or a short window.");

  define(
      m, "run_call",
      [](GraphIn graph, const nr::HostLayout& layout, py::handle input_file,
         std::uint64_t page_budget) {
        nm::RunCallOptions options;
        options.page_budget = page_budget;
        const std::string what = "run_call: input_file";
        // The model runs without the GIL on copies of the graph and layout, which Python could
        // change meanwhile; the buffers are held, so their memory stays put.
        // NOLINTBEGIN(performance-unnecessary-copy-initialization)
        const nr::HostLayout own_layout = layout;
        // NOLINTEND(performance-unnecessary-copy-initialization)
        std::expected<std::vector<std::byte>, nm::ModelError> output;
        if (is_buffer(input_file)) {
          const ByteBuffer file(input_file, what, Access::Read);
          const std::span<const std::byte> file_bytes = file.bytes();
          const nr::ExecutableGraph own_graph = std::move(graph).own();
          const py::gil_scoped_release released;
          output = nm::run_call(own_graph, own_layout, file_bytes, options);
        } else {
          // One buffer per binding: staged by the runtime into a window the model then runs from.
          InputBuffers in;
          take_inputs(in, input_file, &graph.get(), what);
          const nr::ExecutableGraph own_graph = std::move(graph).own();
          const py::gil_scoped_release released;
          const np::HostExchange& protocol = own_layout.protocol;
          if (auto budget = nm::check_call_budget(protocol, page_budget); !budget) {
            output = std::unexpected(std::move(budget).error());
          } else {
            std::vector<std::byte> window(nr::host_window_bytes(protocol));
            auto staged = nr::stage_inputs(protocol, in.spans, window);
            if (staged && (!protocol.calls.empty() || !own_layout.inputs.empty() ||
                           !own_layout.outputs.empty())) {
              staged = nr::write_command(protocol, 0, window);
            }
            if (!staged) {
              output = std::unexpected(
                  nm::ModelError{"staging the inputs: " + staged.error().message()});
            } else {
              output = nm::run_call_from_window(own_graph, own_layout, window, options);
            }
          }
        }
        const std::vector<std::byte> bytes = unwrap(std::move(output));
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      },
      "graph"_a, "layout"_a, "input_file"_a, "page_budget"_a = nm::DEFAULT_PAGE_BUDGET,
      "One call of `graph` (an ExecutableGraph or a graph dict) laid out as `layout`, simulated\n"
      "on the byte-level model: the input file (a buffer: the host input bindings one after\n"
      "another; or a list of buffers, one per host input binding, checked against its binding as\n"
      "stage_inputs checks them given the graph) is staged, every program runs, and the output\n"
      "file comes back as bytes. Raises norra.ModelError with the step that failed; `page_budget`\n"
      "bounds the 4 KiB pages the call may hold.");
}

}  // namespace norra_python
