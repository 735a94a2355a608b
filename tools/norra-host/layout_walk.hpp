// The tool's own walk over a graph's host bindings, in the layout builder's order and with its
// helpers (binding_size, align_up, planning). The builder answers a refusal with the bare
// RuntimeError; the walk finds which binding and region slice was being laid out and why, places
// every binding for the tables and the page map, and counts what the layout will hold so that a
// hostile graph is refused before it is built.
//
//   const LayoutWalk walk = walk_layout(graph);
//   if (walk.limit_exceeded) ...        // refuse: the layout would be too large
//   auto layout = norra_runtime::build_host_layout(graph);
//   if (!layout && walk.failure) ...    // name walk.failure->where, explain walk.failure->why
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norra/runtime/executable_graph.hpp"

namespace norra_host {

enum class Side : std::uint8_t { Input, Output };

// Where one binding lies in the host exchange window: host offsets base .. base + size.
struct BindingPlacement {
  Side side;
  std::size_t index;  // position in host_inputs or host_outputs
  std::string name;
  std::uint32_t base;
  std::uint64_t size;
};

struct LayoutFailure {
  std::string where;  // `host input "x" (binding 0), region slice 2 (tile 3, ...)`
  std::string why;    // the rule that failed, its field and value
};

// The most a layout may hold before the tool refuses to build it. Region slices may overlap, so
// a few kilobytes of JSON could otherwise ask for gigabytes; the limits leave room for both sides
// of a full 4 GiB window (4 GiB is 2^22 host-to-tile packets of 1024 bytes and 2^24 tile-to-host
// packets of 256 bytes). Host slices need no limit here: the layout builder refuses more than
// MAX_HOST_SLICES a side before it cuts them.
inline constexpr std::uint64_t MAX_LAYOUT_TRANSFERS = std::uint64_t{1} << 23;
inline constexpr std::uint64_t MAX_OUTPUT_PACKETS = std::uint64_t{1} << 25;

struct LayoutWalk {
  std::vector<BindingPlacement> inputs;  // placed bindings, in order
  std::vector<BindingPlacement> outputs;
  std::optional<LayoutFailure> failure;  // the first step of the builder that fails
  std::optional<std::string> limit_exceeded;
  std::uint64_t host_slices = 0;
  std::uint64_t input_transfers = 0;  // host-to-tile packets, one transfer each
  std::uint64_t output_packets = 0;   // tile-to-host packets the output transfers plan into
};

[[nodiscard]] LayoutWalk walk_layout(const norra_runtime::ExecutableGraph& graph);

// The placement whose host range holds `host_offset`, from a side's placements, or nullptr.
[[nodiscard]] const BindingPlacement* placement_at(const std::vector<BindingPlacement>& placements,
                                                   std::uint64_t host_offset);

// The name of that binding; empty if none.
[[nodiscard]] std::string_view binding_at(const std::vector<BindingPlacement>& placements,
                                          std::uint64_t host_offset);

}  // namespace norra_host
