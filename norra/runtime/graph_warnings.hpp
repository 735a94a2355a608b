// Warnings about a graph's host bindings: what the host layout accepts but is probably a mistake.
// None of them stops a layout from being built; each names the binding (and region slice) it is
// about, so that a caller can show it, count it or treat it as an error.
//
//   for_each_graph_warning(graph, [](const GraphWarning& warning) {
//     std::fprintf(stderr, "warning: %s\n", warning.text.c_str());
//     return true;  // keep going
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_runtime {

enum class GraphWarningKind : std::uint8_t {
  // A host input region slice whose last byte lies past the tile exchange window: its packets
  // start inside the window, so planning accepts them, but the bytes land beyond it.
  PastExchangeWindow,
  // Two region slices of one side that share bytes of one tile's memory: the later one wins.
  OverlappingSlices,
  // Bytes of a binding's file that no region slice covers: they are carried but never used.
  BindingGaps,
  // A binding whose dtype and shape give a size other than the end of its region slices.
  SizeMismatch,
  // A binding whose dtype is not one of the element types this system knows (see dtype_bytes): its
  // size cannot be checked, and a host that stages its data cannot tell what an element is.
  UnknownDtype,
};

// A short stable name for each kind ("past-exchange-window", "overlapping-slices",
// "binding-gaps", "size-mismatch", "unknown-dtype").
[[nodiscard]] std::string_view graph_warning_name(GraphWarningKind kind);

struct GraphWarning {
  GraphWarningKind kind;
  HostSide side;        // host_inputs or host_outputs
  std::size_t binding;  // index in its side's bindings
  std::string binding_name;
  std::optional<std::size_t> region_slice;  // index in the binding's slices, where one is meant
  // One sentence, location first: `host input "x" (binding 0), region slice 1: ...`; names are
  // echoed as quote_text does (escaped, and cut after MAX_ECHOED_CHARS with the length said).
  std::string text;
  friend bool operator==(const GraphWarning&, const GraphWarning&) = default;
};

// Bytes per element of the dtypes the graph compiler emits ("u8", "f32", ...), or nothing for a
// dtype this system does not know (such a binding gets an unknown-dtype warning in place of the
// size check).
[[nodiscard]] std::optional<std::uint64_t> dtype_bytes(std::string_view dtype);

// The dtypes dtype_bytes knows, in the order of its table, comma-separated ("bool, u8, ...").
[[nodiscard]] std::string_view known_dtypes();

// Calls visit for every warning, inputs before outputs, and per side in this order: past the
// window, overlaps, gaps, then per binding an unknown dtype or a size mismatch (each in binding
// and slice order). Stops when visit
// returns false. Work and memory are O(n log n) and O(n) in the number of region slices.
void for_each_graph_warning(const ExecutableGraph& graph,
                            const std::function<bool(const GraphWarning&)>& visit);

}  // namespace norra_runtime
