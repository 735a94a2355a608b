// The host's work on every call: input tensors into the window's pages, the command word, output
// tensors back; and run_call, one call simulated on the byte-level model. Buffers are used in
// place through the buffer protocol; large copies run without the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "norra/model/run_call.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/host_window.hpp"
#include "python/arguments.hpp"
#include "python/buffers.hpp"
#include "python/errors.hpp"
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
         std::uint32_t threads) {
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
        const auto buffers = byte_buffers(inputs, "stage_inputs: input_file", Access::Read);
        std::vector<std::span<const std::byte>> spans(buffers.size());
        for (std::size_t i = 0; i < buffers.size(); ++i) spans[i] = buffers[i].bytes();
        run_copy(protocol, total_bytes(spans), [&](const np::HostExchange& own) {
          return nr::stage_inputs(own, spans, window_bytes, threads);
        });
      },
      "protocol"_a, "input_file"_a, "window"_a, "threads"_a = 1,
      "Copies the input file (the host input bindings one after another: one buffer) or the\n"
      "bindings themselves (a list of buffers, one per host input binding, in binding order) to\n"
      "the call's input host slices in `window`, a writable buffer of at least\n"
      "host_window_bytes(protocol) bytes. `threads` threads share the copy. Raises\n"
      "norra.RuntimeError, leaving the window untouched, for sizes the protocol does not\n"
      "describe.");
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
      [](const nr::ExecutableGraph& graph, const nr::HostLayout& layout, py::handle input_file,
         std::uint64_t page_budget) {
        const ByteBuffer file(input_file, "run_call: input_file", Access::Read);
        const std::span<const std::byte> file_bytes = file.bytes();
        nm::RunCallOptions options;
        options.page_budget = page_budget;
        // The model runs without the GIL on copies of the graph and layout, which Python could
        // change meanwhile.
        // NOLINTBEGIN(performance-unnecessary-copy-initialization)
        const nr::ExecutableGraph own_graph = graph;
        const nr::HostLayout own_layout = layout;
        // NOLINTEND(performance-unnecessary-copy-initialization)
        std::expected<std::vector<std::byte>, nm::ModelError> output;
        {
          const py::gil_scoped_release released;
          output = nm::run_call(own_graph, own_layout, file_bytes, options);
        }
        const std::vector<std::byte> bytes = unwrap(std::move(output));
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      },
      "graph"_a, "layout"_a, "input_file"_a, "page_budget"_a = nm::DEFAULT_PAGE_BUDGET,
      "One call of `graph` laid out as `layout`, simulated on the byte-level model: the input\n"
      "file (a buffer: the host input bindings one after another) is staged, every program runs,\n"
      "and the output file comes back as bytes. Raises norra.ModelError with the step that\n"
      "failed; `page_budget` bounds the 4 KiB pages the call may hold.");
}

}  // namespace norra_python
