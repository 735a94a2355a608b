// What a host layout costs: packets and bytes on the link per direction, the sizes of the packets,
// the cost of every binding and tile, the tile memory the host programs take, how full the
// window's pages are, and the bindings and tiles that spend the most on packet headers, each with
// the reason the layout gives for it.
//
// Every figure is counted from the library's own answers: a transfer's packets from
// the transfer packet counter, the packet sizes from the planner's runs (for_each_packet_run), each
// packet's class from the header makers' host_packet_size, the bytes of the two header words from
// HostPacketHeader, and the programs' sizes from assembling them where the placement puts them.
//
//   auto layout = build_host_layout(graph);
//   auto placement = place_host_programs(graph, *layout);
//   auto statistics = layout_statistics(graph, *layout, *placement);
//   std::printf("%u ppm\n", statistics->total.efficiency_ppm);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "norra/exchange/host_packet.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/program_placement.hpp"

namespace norra_runtime {

// Every packet opens with its two header words.
inline constexpr std::uint64_t HOST_PACKET_HEADER_BYTES = sizeof(norra_exchange::HostPacketHeader);
static_assert(HOST_PACKET_HEADER_BYTES == 8);

// Link efficiency is given in parts per million, so that it is exact in every form (text, JSON,
// Python) and the same in all of them.
inline constexpr std::uint32_t EFFICIENCY_SCALE = 1'000'000;

// How many of each statistics' worst bindings and tiles are listed.
inline constexpr std::size_t MAX_LAYOUT_OFFENDERS = 10;

// The link cost of a set of transfers.
struct LinkCounts {
  std::uint64_t transfers = 0;
  std::uint64_t packets = 0;
  std::uint64_t short_packets = 0;
  std::uint64_t long_packets = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t header_bytes = 0;  // HOST_PACKET_HEADER_BYTES per packet
  // payload / (payload + header) in parts per million, rounded down; EFFICIENCY_SCALE for no
  // packets (nothing is spent on headers).
  std::uint32_t efficiency_ppm = EFFICIENCY_SCALE;
  friend bool operator==(const LinkCounts&, const LinkCounts&) = default;
};

// The link efficiency of `payload_bytes` carried with `header_bytes` of headers, as LinkCounts
// gives it.
[[nodiscard]] std::uint32_t link_efficiency_ppm(std::uint64_t payload_bytes,
                                                std::uint64_t header_bytes);

// Packets of one payload size, in one direction.
struct PacketSizeCount {
  std::uint32_t bytes;
  norra_exchange::HostPacketSize size_class;
  std::uint64_t packets;
  friend bool operator==(const PacketSizeCount&, const PacketSizeCount&) = default;
};

// The link cost of a layout alone: per direction and in total, and the histogram of packet sizes
// per direction (every size that occurs, ascending; sizes are multiples of 4 up to the largest
// packet, so a direction has at most a few hundred). Command reads are host-to-tile packets and
// count there.
struct LinkStatistics {
  LinkCounts to_tile;
  LinkCounts to_host;
  LinkCounts total;
  std::vector<PacketSizeCount> to_tile_sizes;
  std::vector<PacketSizeCount> to_host_sizes;
  friend bool operator==(const LinkStatistics&, const LinkStatistics&) = default;
};

// Refused only for a transfer the planners refuse (none of a built layout's).
[[nodiscard]] std::expected<LinkStatistics, RuntimeError> link_statistics(const HostLayout& layout);

// A binding as a layout places it: side, name and host range base .. base + size.
struct LayoutBinding {
  HostSide side;
  std::string name;
  std::uint32_t base;
  std::uint64_t size;
  friend bool operator==(const LayoutBinding&, const LayoutBinding&) = default;
};

// A layout together with its bindings and where each transfer comes from, as statistics and
// layout differences need them: from a graph (describe_layout) or from a layout document.
// `origins` follows HostLayout's transfers; an origin's binding indexes the bindings of the
// transfer's side, in the order they appear in `bindings`.
struct DescribedLayout {
  HostLayout layout;
  std::vector<LayoutBinding> bindings;  // the inputs, then the outputs
  LayoutOrigins origins;
  friend bool operator==(const DescribedLayout&, const DescribedLayout&) = default;
};

// The graph's layout (build_host_layout), its bindings' places (place_host_bindings) and its
// transfers' origins (host_transfer_origins), or the builder's refusal.
[[nodiscard]] std::expected<DescribedLayout, RuntimeError> describe_layout(
    const ExecutableGraph& graph);

// The cost of one binding: its transfers' link counts.
struct BindingStatistics {
  HostSide side;
  std::size_t binding;  // index in its side's bindings
  std::string name;
  std::uint32_t base;
  std::uint64_t size;
  LinkCounts link;
  friend bool operator==(const BindingStatistics&, const BindingStatistics&) = default;
};

// The cost of one tile: the link counts of the transfers it runs, the tile memory its host
// programs take (the packet words of its largest program at its packet address, and on the tile
// that receives it the command word) and the instructions of its programs, all complete and with
// every tile-to-host transfer split into coordinator and source.
struct TileStatistics {
  std::uint16_t tile;
  LinkCounts link;
  std::uint64_t programs = 0;  // complete programs: one per transfer
  std::uint32_t packet_address = 0;
  std::uint64_t packet_bytes = 0;
  std::uint64_t command_bytes = 0;
  std::uint64_t complete_instructions = 0;
  std::uint64_t split_instructions = 0;
  friend bool operator==(const TileStatistics&, const TileStatistics&) = default;
};

// One data page: the bytes of it the host slices of each side use, and of both together (inputs
// and outputs share the window, so a byte may be used by both).
struct PageStatistics {
  std::uint32_t index;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t used_bytes = 0;
  friend bool operator==(const PageStatistics&, const PageStatistics&) = default;
};

enum class OffenderKind : std::uint8_t { Binding = 0, Tile = 1 };

// A binding or tile among those with the lowest link efficiency. Lower efficiency is the same as
// more packets per KiB of payload, so one order lists both. `reason` says what in the layout makes
// the packets small.
struct LayoutOffender {
  OffenderKind kind;
  HostSide side;      // a binding's side (Input for a tile)
  std::size_t index;  // the binding's index in its side, or the tile
  std::string name;   // the binding's name, or "tile N"
  LinkCounts link;
  std::uint64_t packets_per_kib = 0;  // packets per 1024 payload bytes, rounded up
  std::string reason;
  friend bool operator==(const LayoutOffender&, const LayoutOffender&) = default;
};

struct LayoutStatistics {
  LinkStatistics link;
  std::vector<BindingStatistics> bindings;  // the inputs, then the outputs
  std::vector<TileStatistics> tiles;        // ascending by tile; every tile a transfer runs on
  std::vector<PageStatistics> pages;        // the data pages, ascending
  std::uint32_t data_pages = 0;
  std::uint64_t window_bytes = 0;                 // data pages * HOST_PAGE_BYTES
  std::uint64_t window_unused_bytes = 0;          // of the data pages, used by neither side
  std::uint64_t command_bytes = 0;                // the command word, on the command page
  std::uint64_t program_bytes = 0;                // every tile's packet words and the command word
  std::vector<LayoutOffender> binding_offenders;  // at most MAX_LAYOUT_OFFENDERS, worst first
  std::vector<LayoutOffender> tile_offenders;
  friend bool operator==(const LayoutStatistics&, const LayoutStatistics&) = default;
};

// The statistics of `described` with its programs where `placement` puts them. Refused with the
// library's error when a transfer does not plan or its program does not assemble (neither happens
// for a layout built from a graph and placed by place_host_programs).
[[nodiscard]] std::expected<LayoutStatistics, RuntimeError> layout_statistics(
    const DescribedLayout& described, const ProgramPlacement& placement);

// The same for a graph and its layout: the bindings and origins come from the graph.
[[nodiscard]] std::expected<LayoutStatistics, RuntimeError> layout_statistics(
    const ExecutableGraph& graph, const HostLayout& layout, const ProgramPlacement& placement);

// "91.2%": parts per million as a percentage with one decimal, rounded down, as listings show it.
[[nodiscard]] std::string efficiency_text(std::uint32_t efficiency_ppm);

}  // namespace norra_runtime
