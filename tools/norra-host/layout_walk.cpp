#include "tools/norra-host/layout_walk.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/host_layout.hpp"
#include "tools/norra-host/explain.hpp"
#include "tools/norra-host/numbers.hpp"

namespace norra_host {

namespace nx = norra_exchange;
using norra_package::Binding;
using norra_package::RegionSlice;

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

[[nodiscard]] std::string binding_text(Side side, std::size_t index, const Binding& binding) {
  return fmt::format("host {} {} (binding {})", side == Side::Input ? "input" : "output",
                     quote_text(binding.name), index);
}

[[nodiscard]] std::string slice_text(Side side, std::size_t index, const Binding& binding,
                                     std::size_t slice_index, const RegionSlice& slice) {
  return fmt::format("{}, region slice {} (tile {}, tile address {:#x}, file offset {}, {} bytes)",
                     binding_text(side, index, binding), slice_index, slice.tile,
                     slice.tile_address, slice.file_offset, slice.size);
}

// Places one side's bindings as host_bindings_end does; false when a placement fails.
bool place_side(Side side, const std::vector<Binding>& bindings,
                std::vector<BindingPlacement>& placed, LayoutWalk& walk) {
  std::uint32_t cursor = norra_runtime::HOST_BINDING_ALIGNMENT;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    const Binding& binding = bindings[b];
    const auto base = norra_runtime::align_up(cursor, norra_runtime::HOST_BINDING_ALIGNMENT);
    if (!base) {
      walk.failure = {binding_text(side, b, binding),
                      fmt::format("the binding would start at host offset {:#x} rounded up to a "
                                  "multiple of 64, which passes the end of the 32-bit host window",
                                  cursor)};
      return false;
    }
    const auto size = norra_runtime::binding_size(binding);
    if (!size) {
      for (std::size_t s = 0; s < binding.slices.size(); ++s) {
        const RegionSlice& slice = binding.slices[s];
        if (slice.size > std::numeric_limits<std::uint64_t>::max() - slice.file_offset) {
          walk.failure = {slice_text(side, b, binding, s, slice),
                          fmt::format("file offset {} + size {} does not fit in 64 bits",
                                      slice.file_offset, slice.size)};
          return false;
        }
      }
      walk.failure = {binding_text(side, b, binding), ""};
      return false;
    }
    if (*size > U32_MAX - *base) {
      walk.failure = {binding_text(side, b, binding),
                      fmt::format("{} bytes placed at host offset {:#x} would end at {:#x}, past "
                                  "the end of the 32-bit host window",
                                  *size, *base, std::uint64_t{*base} + *size)};
      return false;
    }
    placed.push_back({side, b, binding.name, *base, *size});
    cursor = static_cast<std::uint32_t>(*base + *size);
  }
  return true;
}

[[nodiscard]] std::uint64_t side_end(const std::vector<BindingPlacement>& placed) {
  return placed.empty() ? norra_runtime::HOST_BINDING_ALIGNMENT
                        : placed.back().base + placed.back().size;
}

// Walks one side's region slices in the builder's order (host slices, narrowing, planning);
// false when a slice fails or the layout grows past the tool's limits.
bool walk_side(Side side, const std::vector<Binding>& bindings,
               const std::vector<BindingPlacement>& placed, LayoutWalk& walk) {
  const PlanDirection direction =
      side == Side::Input ? PlanDirection::HostToTile : PlanDirection::TileToHost;
  const std::uint32_t long_max =
      side == Side::Input ? nx::HOST_TO_TILE_MAX_PACKET_BYTES : nx::TILE_TO_HOST_MAX_PACKET_BYTES;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    const Binding& binding = bindings[b];
    const std::uint64_t base = placed[b].base;
    for (std::size_t s = 0; s < binding.slices.size(); ++s) {
      const RegionSlice& slice = binding.slices[s];
      const auto fail = [&](std::string why) {
        walk.failure = {slice_text(side, b, binding, s, slice), std::move(why)};
        return false;
      };
      // base + file_offset cannot wrap: the binding's end (at least file_offset) fits 32 bits.
      const std::uint64_t host_offset = base + slice.file_offset;
      if (host_offset > U32_MAX) {
        return fail(fmt::format("it would lie at host offset {:#x}, past the 32-bit host window",
                                host_offset));
      }
      if (slice.size > (U32_MAX + 1) - host_offset) {
        return fail(fmt::format("{} bytes from host offset {:#x} run past the 32-bit host window",
                                slice.size, host_offset));
      }
      if (slice.size > 0) {
        walk.host_slices += (host_offset + slice.size - 1) / nx::HOST_PAGE_BYTES -
                            host_offset / nx::HOST_PAGE_BYTES + 1;
      }
      if (slice.tile > std::numeric_limits<std::uint16_t>::max()) {
        return fail(fmt::format("tile {} does not fit in 16 bits (the highest physical tile is {})",
                                slice.tile, nx::MAX_PHYSICAL_TILE));
      }
      if (slice.size > U32_MAX) {
        return fail(fmt::format("size {} does not fit in 32 bits", slice.size));
      }
      const TransferRequest transfer{direction, static_cast<std::uint16_t>(slice.tile),
                                     slice.tile_address, static_cast<std::uint32_t>(host_offset),
                                     static_cast<std::uint32_t>(slice.size)};
      const std::uint64_t packets =
          nx::planned_packet_count(transfer.host_offset, transfer.bytes, long_max);
      (side == Side::Input ? walk.input_transfers : walk.output_packets) += packets;
      if (walk.input_transfers > MAX_LAYOUT_TRANSFERS) {
        walk.limit_exceeded =
            fmt::format("more than {} host-to-tile transfers", MAX_LAYOUT_TRANSFERS);
      } else if (walk.output_packets > MAX_OUTPUT_PACKETS) {
        walk.limit_exceeded = fmt::format("more than {} tile-to-host packets", MAX_OUTPUT_PACKETS);
      }
      if (walk.limit_exceeded) return false;
      if (auto why = explain_plan(transfer)) return fail(std::move(*why));
    }
  }
  return true;
}

}  // namespace

LayoutWalk walk_layout(const norra_runtime::ExecutableGraph& graph) {
  LayoutWalk walk;
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return walk;
  if (!place_side(Side::Input, graph.host_inputs, walk.inputs, walk)) return walk;
  if (!place_side(Side::Output, graph.host_outputs, walk.outputs, walk)) return walk;
  const std::uint64_t data_end =
      std::max({side_end(walk.inputs), side_end(walk.outputs), std::uint64_t{nx::HOST_PAGE_BYTES}});
  // The command page starts at the data end rounded up to a page, and must start below 2^32.
  if (data_end > U32_MAX + 1 - nx::HOST_PAGE_BYTES) {
    walk.failure = {"the host exchange window",
                    fmt::format("the bindings end at host offset {:#x}, so the command page after "
                                "them would start past the 32-bit host window",
                                data_end)};
    return walk;
  }
  if (!walk_side(Side::Input, graph.host_inputs, walk.inputs, walk)) return walk;
  walk_side(Side::Output, graph.host_outputs, walk.outputs, walk);
  return walk;
}

const BindingPlacement* placement_at(const std::vector<BindingPlacement>& placements,
                                     std::uint64_t host_offset) {
  // Placements come in ascending base and do not overlap. A binding of size 0 shares its base
  // only with the binding after it, so the last base not above the offset is the only candidate.
  const auto it = std::ranges::upper_bound(placements, host_offset, {}, &BindingPlacement::base);
  if (it == placements.begin()) return nullptr;
  const BindingPlacement& candidate = *(it - 1);
  return host_offset < candidate.base + candidate.size ? &candidate : nullptr;
}

std::string_view binding_at(const std::vector<BindingPlacement>& placements,
                            std::uint64_t host_offset) {
  const BindingPlacement* placement = placement_at(placements, host_offset);
  return placement != nullptr ? std::string_view(placement->name) : std::string_view{};
}

}  // namespace norra_host
