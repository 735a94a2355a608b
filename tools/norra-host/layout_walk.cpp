/*
 * Gives the runtime's placed host bindings their names, checks a layout's size against the tool's
 * limits and words the place of a refusal. walk_layout asks the runtime for the placement and
 * hands a success to named_walk; an error goes back to the caller unchanged. The resulting
 * LayoutWalk holds one list per side, which placement_at and binding_at search by host offset. The
 * limit checks are separate calls, so a caller has to make them before it lists transfers or
 * packets.
 */
#include "tools/norra-host/layout_walk.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/io/numbers.hpp"

namespace norra_host {

namespace nr = norra_runtime;
namespace nx = norra_exchange;
using norra_package::Binding;
using norra_package::RegionSlice;

namespace {

// Pairs names with placements by index, so the graph has to be the one that was placed: with fewer
// bindings than placements, bindings[b] would read past the end.
[[nodiscard]] std::vector<PlacedBinding> named(nr::HostSide side,
                                               const std::vector<Binding>& bindings,
                                               const nr::SidePlacement& placed) {
  std::vector<PlacedBinding> result;
  result.reserve(placed.bindings.size());
  for (std::size_t b = 0; b < placed.bindings.size(); ++b) {
    result.push_back({side, b, bindings[b].name, placed.bindings[b].base, placed.bindings[b].size});
  }
  return result;
}

[[nodiscard]] std::string where_text(const nr::LayoutLocation& at,
                                     const nr::ExecutableGraph& graph) {
  std::string text = fmt::format("host {} {} (binding {})", nr::host_side_name(at.side),
                                 norra_io::quote_text(at.binding_name), at.binding);
  const auto& bindings = nr::host_bindings(graph, at.side);
  // The binding index is tested before it is used to reach the slices. Without a slice, or with an
  // index outside this graph, the text stops after the binding, whose name comes from the location
  // itself.
  if (!at.slice || at.binding >= bindings.size() ||
      *at.slice >= bindings[at.binding].slices.size()) {
    return text;
  }
  const RegionSlice& slice = bindings[at.binding].slices[*at.slice];
  // The slice lies at the binding's base plus its file offset: show both where the base is known.
  const std::string base =
      at.binding_base ? fmt::format(" from binding base {}", nx::hex(*at.binding_base)) : "";
  return text + fmt::format(
                    ", region slice {} (tile {}, tile address {}, file offset {}{}, {} "
                    "bytes)",
                    *at.slice, slice.tile, nx::hex(slice.tile_address), nx::hex(slice.file_offset),
                    base, slice.size);
}

}  // namespace

std::expected<LayoutWalk, nr::RuntimeError> walk_layout(const nr::ExecutableGraph& graph) {
  auto placement = nr::place_host_bindings(graph);
  if (!placement) return std::unexpected(placement.error());
  return named_walk(graph, std::move(*placement));
}

LayoutWalk named_walk(const nr::ExecutableGraph& graph, nr::HostPlacement placement) {
  LayoutWalk walk;
  walk.inputs = named(nr::HostSide::Input, graph.host_inputs, placement.inputs);
  walk.outputs = named(nr::HostSide::Output, graph.host_outputs, placement.outputs);
  // Moved last, because both calls above still read it.
  walk.placement = std::move(placement);
  return walk;
}

std::optional<std::string> layout_limit_exceeded(const nr::HostPlacement& placement) {
  // A count equal to the limit passes, and with both sides over only the input side is named.
  if (placement.inputs.transfers > MAX_LAYOUT_TRANSFERS) {
    return fmt::format("more than {} host-to-tile transfers", MAX_LAYOUT_TRANSFERS);
  }
  if (placement.outputs.packets > MAX_OUTPUT_PACKETS) {
    return fmt::format("more than {} tile-to-host packets", MAX_OUTPUT_PACKETS);
  }
  return std::nullopt;
}

std::optional<std::string> stored_layout_limit_exceeded(const nr::HostLayout& layout) {
  if (layout.inputs.size() > MAX_LAYOUT_TRANSFERS) {
    return fmt::format("more than {} host-to-tile transfers", MAX_LAYOUT_TRANSFERS);
  }
  std::uint64_t packets = 0;
  for (const nr::HostTransfer& transfer : layout.outputs) {
    const auto count = norra_exchange::tile_to_host_packet_count(
        transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes);
    packets += count ? *count : 1;
    // Tested after each transfer so that a long list ends early: at 4097 packets each, 8190
    // transfers give 33554430 and pass, and the 8191st returns.
    if (packets > MAX_OUTPUT_PACKETS) {
      return fmt::format("more than {} tile-to-host packets", MAX_OUTPUT_PACKETS);
    }
  }
  return std::nullopt;
}

std::optional<std::string> layout_refusal_where(const nr::RuntimeError& error,
                                                const nr::ExecutableGraph& graph) {
  const std::optional<nr::LayoutLocation>& location = error.location();
  if (!location) return std::nullopt;
  return where_text(*location, graph);
}

const PlacedBinding* placement_at(const std::vector<PlacedBinding>& placements,
                                  std::uint64_t host_offset) {
  // Placements come in ascending base and do not overlap. A binding of size 0 shares its base
  // only with the binding after it, so the last base not above the offset is the only candidate.
  const auto it = std::ranges::upper_bound(placements, host_offset, {}, &PlacedBinding::base);
  if (it == placements.begin()) return nullptr;
  const PlacedBinding& candidate = *(it - 1);
  // The end is exclusive, and the sum is made in 64 bits so that an end past 32 bits does not
  // wrap. With x at 64 of 6000 bytes and y at 6080, offset 6079 picks x, which ends at 6064, so
  // the result is nullptr.
  return host_offset < candidate.base + candidate.size ? &candidate : nullptr;
}

// The view points into the name held in placements, so it must not outlive that vector.
std::string_view binding_at(const std::vector<PlacedBinding>& placements,
                            std::uint64_t host_offset) {
  const PlacedBinding* placement = placement_at(placements, host_offset);
  return placement != nullptr ? std::string_view(placement->name) : std::string_view{};
}

}  // namespace norra_host
