/*
 * Chooses tile addresses for packet words and the command word that avoid the graph's own data.
 * place_host_programs finds the largest packet size per tile, gathers each tile's binding and
 * preload bytes as merged half-open ranges, and has free_place search them for a gap. Packet words
 * are placed before the command word, because the command word must also avoid those of tile 0.
 */
#include "norra/runtime/program_placement.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/byte_ranges.hpp"

namespace norra_runtime {
namespace {

constexpr std::uint64_t COMMAND_WORD_BYTES_64 = COMMAND_WORD_BYTES;

using norra_exchange::hex;

using Range = ByteRange;

// Works for any nonzero alignment, not just powers of two: with 32, 0x50101 becomes 0x50120 and
// 0x50100 stays.
std::uint64_t align_up64(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// `taken` must be sorted and merged: then only the first range beginning after `begin` and the one
// before it need testing. With 0x50000..0x50200 taken, a probe at 0x50200 is free because ends are
// exclusive.
bool meets(const std::vector<Range>& taken, std::uint64_t begin, std::uint64_t size) {
  const auto after = std::ranges::upper_bound(taken, begin, {}, &Range::begin);
  if (after != taken.end() && after->begin < begin + size) return true;
  return after != taken.begin() && std::prev(after)->end > begin;
}

// `preferred` when [preferred, preferred + size) is inside [low, high) and meets none of
// `taken` (merged); otherwise the lowest aligned place in [low, high) that meets none.
std::optional<std::uint32_t> free_place(const std::vector<Range>& taken, std::uint64_t size,
                                        std::uint64_t preferred, std::uint64_t low,
                                        std::uint64_t high, std::uint64_t alignment) {
  // The preferred address is not rounded, so it is aligned only if the caller passes an aligned
  // one.
  if (low <= preferred && preferred + size <= high && !meets(taken, preferred, size)) {
    return static_cast<std::uint32_t>(preferred);
  }
  std::uint64_t candidate = align_up64(low, alignment);
  // The ranges ascend, so the first gap that fits is the lowest. The max keeps the candidate from
  // dropping below `low`: searching from 0x50000 with 0..32 and 0x50000..0x50200 taken, the first
  // range changes nothing and the second moves it to 0x50200.
  for (const Range& range : taken) {
    if (candidate + size <= range.begin) break;
    candidate = std::max(candidate, align_up64(range.end, alignment));
  }
  // The candidate never decreases, so one bound test covers both a gap between ranges and the
  // space after the last.
  if (candidate + size > high) return std::nullopt;
  return static_cast<std::uint32_t>(candidate);
}

void take_binding_bytes(std::map<std::uint16_t, std::vector<Range>>& taken,
                        const std::vector<norra_package::Binding>& bindings) {
  for (const norra_package::Binding& binding : bindings) {
    for (const norra_package::RegionSlice& slice : binding.slices) {
      // A tile beyond 16 bits runs no program; a slice past 2^32 is clipped to the address space.
      if (slice.size == 0 || slice.tile > 0xffff) continue;
      const std::uint64_t begin = slice.tile_address;
      const std::uint64_t end =
          begin + std::min<std::uint64_t>(slice.size, norra_exchange::ADDRESS_SPACE_END);
      taken[static_cast<std::uint16_t>(slice.tile)].push_back({begin, end});
    }
  }
}

// The words the graph preloads into tile memory are its data as much as the bindings are.
void take_initial_buffer_bytes(std::map<std::uint16_t, std::vector<Range>>& taken,
                               const std::vector<InitialBuffer>& buffers) {
  for (const InitialBuffer& buffer : buffers) {
    // An empty buffer would give a range with begin == end, which meets() counts as a hit when it
    // lies strictly inside the probed bytes.
    if (buffer.words.empty()) continue;
    const std::uint64_t begin = buffer.address;
    const std::uint64_t end =
        std::min<std::uint64_t>(begin + std::uint64_t{buffer.words.size()} * sizeof(std::uint32_t),
                                norra_exchange::ADDRESS_SPACE_END);
    taken[buffer.tile].push_back({begin, end});
  }
}

// Bytes of packet words the transfer's programs need, or nothing when they cannot be sized.
std::optional<std::uint64_t> packet_bytes(const HostTransfer& transfer) {
  const auto size = host_packet_size(transfer);
  if (!size) return std::nullopt;
  return *size;
}

}  // namespace

std::expected<ProgramPlacement, RuntimeError> place_host_programs(
    const ExecutableGraph& graph, const HostLayout& layout, const PlacementPreferences& preferred) {
  std::map<std::uint16_t, std::uint64_t> needed;
  bool command_reads = false;
  for (const auto* transfers : {&layout.inputs, &layout.outputs}) {
    for (const HostTransfer& transfer : *transfers) {
      command_reads = command_reads || transfer.direction == HostDirection::CommandRead;
      // Indexing creates the entry even when the size is unknown, so such a tile is still listed.
      // Programs of 24 and 32 bytes on one tile need 32.
      auto& bytes = needed[transfer.physical_tile];
      bytes = std::max(bytes, packet_bytes(transfer).value_or(0));
    }
  }
  std::map<std::uint16_t, std::vector<Range>> taken;
  take_binding_bytes(taken, graph.host_inputs);
  take_binding_bytes(taken, graph.host_outputs);
  take_initial_buffer_bytes(taken, graph.initial_buffers);
  // The lists were appended in graph order, while free_place needs them sorted and without
  // overlaps, so this must follow all three calls.
  for (auto& [tile, ranges] : taken) merge_byte_ranges(ranges);

  static const std::vector<Range> nothing;
  const auto taken_on = [&](std::uint16_t tile) -> const std::vector<Range>& {
    const auto found = taken.find(tile);
    return found == taken.end() ? nothing : found->second;
  };

  ProgramPlacement placement;
  placement.preferred = preferred;
  // Stays as given when the layout has no command read, even if graph data covers it.
  placement.command_address = preferred.command_address;
  placement.tiles.reserve(needed.size());
  // The map yields tiles in ascending order, which the binary search in packet_address_of depends
  // on.
  for (const auto& [tile, bytes] : needed) {
    const auto place =
        free_place(taken_on(tile), bytes, preferred.packet_address, 0,
                   norra_exchange::SEND_TILE_ADDRESS_END, norra_exchange::PACKET_ADDRESS_ALIGNMENT);
    if (!place) {
      return std::unexpected(RuntimeError(
          "no free tile memory below " + hex(norra_exchange::SEND_TILE_ADDRESS_END) + " on tile " +
          std::to_string(tile) + " for " + std::to_string(bytes) + " bytes of packet words"));
    }
    placement.tiles.push_back({tile, *place, bytes});
  }
  if (command_reads) {
    // The request of a command read always names tile 0, which also runs the command reads.
    std::vector<Range> tile_zero = taken_on(0);
    const std::uint32_t packets = packet_address_of(placement, 0);
    tile_zero.push_back({packets, packets + needed[0]});
    // Tile 0's packet words may lie below ranges already listed, for example at 0, so the list is
    // merged again before the search.
    merge_byte_ranges(tile_zero);
    const auto place =
        free_place(tile_zero, COMMAND_WORD_BYTES_64, preferred.command_address,
                   norra_exchange::TILE_EXCHANGE_WINDOW_BASE,
                   norra_exchange::TILE_EXCHANGE_WINDOW_END, norra_exchange::HOST_PACKET_ALIGNMENT);
    if (!place) {
      return std::unexpected(
          RuntimeError("no free 32-byte unit in tile 0's exchange window for the command word"));
    }
    placement.command_address = *place;
  }
  return placement;
}

std::uint32_t packet_address_of(const ProgramPlacement& placement, std::uint16_t tile) {
  const auto found = std::ranges::lower_bound(placement.tiles, tile, {}, &TilePacketPlace::tile);
  // lower_bound stops at the first tile not less than `tile`: asking for 4 when only 5 is listed
  // finds 5, so the tile itself must be compared.
  if (found == placement.tiles.end() || found->tile != tile) {
    return placement.preferred.packet_address;
  }
  return found->packet_address;
}

}  // namespace norra_runtime
