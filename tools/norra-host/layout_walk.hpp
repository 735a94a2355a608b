// The library's placement of a graph's host bindings, named for the tool's tables and page map,
// and the rendering of a located layout refusal. Every rule comes from
// norra_runtime::place_host_bindings; this file only adds names and words.
//
//   auto walk = walk_layout(graph);
//   if (!walk) print(*layout_refusal_where(walk.error(), graph),
//   nr::layout_refusal_why(walk.error())); else if (auto too_big =
//   layout_limit_exceeded(walk->placement)) ...  // the tool's own policy
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_host {

// One of the runtime's placed bindings (norra_runtime::BindingPlacement) with its side, index and
// name: it lies in the host exchange window at host offsets base .. base + size.
struct PlacedBinding {
  norra_runtime::HostSide side;
  std::size_t index;  // position in host_inputs or host_outputs
  std::string name;
  std::uint32_t base;
  std::uint64_t size;
};

struct LayoutWalk {
  std::vector<PlacedBinding> inputs;  // placed bindings, in order
  std::vector<PlacedBinding> outputs;
  norra_runtime::HostPlacement placement;
};

// The placement of the graph's bindings, or the library's located refusal.
[[nodiscard]] std::expected<LayoutWalk, norra_runtime::RuntimeError> walk_layout(
    const norra_runtime::ExecutableGraph& graph);

// The graph's placement (place_host_bindings) with its bindings named.
[[nodiscard]] LayoutWalk named_walk(const norra_runtime::ExecutableGraph& graph,
                                    norra_runtime::HostPlacement placement);

// The most a layout may hold before the tool refuses to show it: the tool's own output policy,
// not a rule of the layout. Region slices may overlap, so a few kilobytes of JSON could otherwise
// ask for gigabytes of listing; the limits leave room for both sides of a full window.
inline constexpr std::uint64_t MAX_LAYOUT_TRANSFERS = std::uint64_t{1} << 23;
inline constexpr std::uint64_t MAX_OUTPUT_PACKETS = std::uint64_t{1} << 25;

// What of the placement passes the tool's limits ("more than 8388608 host-to-tile transfers"),
// or nullopt.
[[nodiscard]] std::optional<std::string> layout_limit_exceeded(
    const norra_runtime::HostPlacement& placement);

// The same limits for a layout that came from elsewhere (verify --layout), counted from its own
// transfers: a small document can name transfers of gigabytes. A transfer the planners refuse
// counts as one packet; verify reports it.
[[nodiscard]] std::optional<std::string> stored_layout_limit_exceeded(
    const norra_runtime::HostLayout& layout);

// Where the library refused the layout, as text: `host input "x" (binding 0), region slice 2
// (tile 3, tile address 0x40000, file offset 0x40 from binding base 0x80, 64 bytes)`; nullopt
// for an error without a location.
[[nodiscard]] std::optional<std::string> layout_refusal_where(
    const norra_runtime::RuntimeError& error, const norra_runtime::ExecutableGraph& graph);

// Why is the library's norra_runtime::layout_refusal_why.

// The placement whose host range holds `host_offset`, from a side's placements, or nullptr.
[[nodiscard]] const PlacedBinding* placement_at(const std::vector<PlacedBinding>& placements,
                                                std::uint64_t host_offset);

// The name of that binding; empty if none.
[[nodiscard]] std::string_view binding_at(const std::vector<PlacedBinding>& placements,
                                          std::uint64_t host_offset);

}  // namespace norra_host
