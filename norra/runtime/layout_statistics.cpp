/*
 * Measures how well a host layout uses the link and the host pages. Each transfer goes through
 * TransferCounter, which gives its packet counts and fills a size histogram; statistics_of adds
 * those counts to the direction, the tile and, through the transfer's origin, the binding.
 * Consecutive transfers of one region slice are joined again to tell why packets are small, and
 * efficiencies are worked out only from finished sums before the worst bindings and tiles are
 * ranked. link_statistics takes the shorter path with the link counts alone. A refusal anywhere
 * ends the computation with that error.
 */
#include "norra/runtime/layout_statistics.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/detail/transfer_packet_counter.hpp"

namespace norra_runtime {

namespace nx = norra_exchange;

// Payload over payload plus headers, in units of the scale and rounded down: 300 payload bytes
// with 100 header bytes give three quarters of EFFICIENCY_SCALE.
std::uint32_t link_efficiency_ppm(std::uint64_t payload_bytes, std::uint64_t header_bytes) {
  // Below 2^44 the product with the scale stays inside 64 bits; larger sums (only overlapping
  // region slices reach them) are scaled down together first, which changes the ratio by far less
  // than one part per million.
  constexpr std::uint64_t exact_below = std::uint64_t{1} << 44;
  // Each half below the bound first, so that the sum cannot wrap.
  while (payload_bytes >= exact_below || header_bytes >= exact_below ||
         payload_bytes + header_bytes >= exact_below) {
    // Both are halved together, which keeps their ratio.
    payload_bytes >>= 1;
    header_bytes >>= 1;
  }
  const std::uint64_t all = payload_bytes + header_bytes;
  // No traffic counts as fully efficient, which also avoids dividing by zero.
  if (all == 0) return EFFICIENCY_SCALE;
  return static_cast<std::uint32_t>(payload_bytes * EFFICIENCY_SCALE / all);
}

std::string efficiency_text(std::uint32_t efficiency_ppm) {
  // Cuts off rather than rounds: 912,345 gives 91 and then 912 % 10 = 2, so "91.2%", and 999,999
  // gives "99.9%".
  return std::to_string(efficiency_ppm / 10'000) + "." +
         std::to_string(efficiency_ppm / 1'000 % 10) + "%";
}

namespace {

// Packets of every size of one direction, indexed by bytes / 4.
constexpr std::size_t SIZE_SLOTS = nx::LONG_PACKET_MAX_BYTES / 4 + 1;
// The two arrays share their index. A slot's class means something only where its packet count is
// not zero.
struct SizeHistogram {
  std::array<std::uint64_t, SIZE_SLOTS> packets{};
  std::array<nx::HostPacketSize, SIZE_SLOTS> size_class{};

  [[nodiscard]] std::vector<PacketSizeCount> counts() const {
    std::vector<PacketSizeCount> out;
    for (std::size_t slot = 0; slot < SIZE_SLOTS; ++slot) {
      // Skips unused slots, so a class that was not set is not reported. The result is ascending
      // by size, and slot 16 stands for 64 bytes.
      if (packets[slot] != 0) {
        out.push_back({static_cast<std::uint32_t>(slot * 4), size_class[slot], packets[slot]});
      }
    }
    return out;
  }
};

// Leaves efficiency_ppm out, because ratios cannot be added; finish_counts derives it from the
// sums.
void add_counts(LinkCounts& into, const LinkCounts& from) {
  into.transfers += from.transfers;
  into.packets += from.packets;
  into.short_packets += from.short_packets;
  into.long_packets += from.long_packets;
  into.payload_bytes += from.payload_bytes;
  into.header_bytes += from.header_bytes;
}

// Call it once everything has been added: later additions do not update the efficiency.
void finish_counts(LinkCounts& counts) {
  counts.efficiency_ppm = link_efficiency_ppm(counts.payload_bytes, counts.header_bytes);
}

// The link counts of one transfer, with its packets added to `sizes`: the count from the layout's
// packet counter, each packet's size from the planner's runs and its class from the header makers.
class TransferCounter {
 public:
  std::expected<LinkCounts, RuntimeError> operator()(const HostTransfer& transfer,
                                                     SizeHistogram& sizes) {
    const auto packets = count_(transfer);
    if (!packets) return std::unexpected(packets.error());
    // Filled by position, so it depends on the field order of LinkCounts. The short and long
    // counts start at zero and are filled by the runs below; the efficiency stays zero until
    // finish_counts.
    LinkCounts counts{1, *packets, 0, 0, transfer.bytes, *packets * HOST_PACKET_HEADER_BYTES, 0};
    std::optional<RuntimeError> refused;
    std::uint64_t offset = transfer.host_offset;
    const auto run = [&](std::uint32_t run_packets, std::uint32_t bytes) {
      // A refused class leaves the slot as it is; the refusal is returned below.
      const auto size = nx::host_packet_size(static_cast<std::uint32_t>(offset), bytes);
      // Advances before the refusal check, so a later run is still classed at its own offset. The
      // class of a run is taken from its first packet's offset and applies to all its packets.
      offset += std::uint64_t{run_packets} * bytes;
      if (!size) {
        // Keeps the first refusal when several runs are refused.
        if (!refused) refused = RuntimeError(size.error());
        return;
      }
      (*size == nx::HostPacketSize::Short ? counts.short_packets : counts.long_packets) +=
          run_packets;
      // The clamp keeps the index inside the arrays if a size exceeds the largest Long packet.
      const std::size_t slot = std::min<std::size_t>(bytes / 4, SIZE_SLOTS - 1);
      sizes.packets[slot] += run_packets;
      sizes.size_class[slot] = *size;
    };
    // A tile-to-host transfer may span many packets, so the planner's walk splits it into runs of
    // equal size. Every other direction, command reads included, is a single packet.
    if (transfer.direction == HostDirection::ToHost) {
      nx::detail::for_each_packet_run(
          transfer.host_offset, transfer.bytes,
          nx::detail::long_packet_bytes(nx::max_packet_bytes(nx::TransferDirection::TileToHost)),
          run);
    } else {
      run(1, transfer.bytes);  // the layout cuts host-to-tile transfers at packet bounds
    }
    // `sizes` may already hold packets of this transfer by now. Both callers return the error at
    // once and drop their histograms.
    if (refused) return std::unexpected(std::move(*refused));
    return counts;
  }

 private:
  detail::TransferPacketCounter count_;
};

// What in a set of region slices makes packets small, counted slice by slice.
struct SmallPacketCauses {
  std::uint64_t off_grid = 0;    // starting off a 32-byte boundary: 32-byte steps to the page end
  std::uint64_t half_grid = 0;   // starting 32 bytes past a multiple of 64: one 32-byte step
  std::uint64_t under_long = 0;  // fewer bytes than the smallest Long packet
  std::uint64_t tails = 0;       // ending in a Short tail
  std::uint64_t command_reads = 0;  // each one Short packet of the command word

  void add(const SmallPacketCauses& other) {
    command_reads += other.command_reads;
    off_grid += other.off_grid;
    half_grid += other.half_grid;
    under_long += other.under_long;
    tails += other.tails;
  }
};

// "1 region slice starts ..." or "3 region slices start ...".
std::string slices_text(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + (count == 1 ? " region slice " : " region slices ") +
         std::string(count == 1 ? one : many);
}

// Joins the causes that occurred with "; " in a fixed order. With none, the packets are as large
// as page bounds and the size limit allow, and a general sentence says so.
std::string reason_text(const SmallPacketCauses& causes) {
  std::vector<std::string> parts;
  if (causes.off_grid != 0) {
    parts.push_back(slices_text(
        causes.off_grid,
        "starts off a 32-byte boundary and so goes through the small-packet path (32-byte Short "
        "packets up to the page boundary)",
        "start off a 32-byte boundary and so go through the small-packet path (32-byte Short "
        "packets up to the page boundary)"));
  }
  if (causes.under_long != 0) {
    parts.push_back(slices_text(causes.under_long, "is under 64 bytes, too small for a Long packet",
                                "are under 64 bytes, too small for a Long packet"));
  }
  if (causes.half_grid != 0) {
    parts.push_back(
        slices_text(causes.half_grid,
                    "starts 32 bytes off the 64-byte grid and takes a 32-byte Short packet first",
                    "start 32 bytes off the 64-byte grid and take a 32-byte Short packet first"));
  }
  if (causes.tails != 0) {
    parts.push_back(slices_text(causes.tails, "ends in a Short tail", "end in a Short tail"));
  }
  if (causes.command_reads != 0) {
    parts.push_back(std::to_string(causes.command_reads) +
                    (causes.command_reads == 1 ? " command read" : " command reads") +
                    " of the command word, one Short packet each");
  }
  if (parts.empty()) {
    return "packets are cut at host page boundaries and at the largest packet size";
  }
  // There is at least one part here, since the empty case returned above.
  std::string text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) text += "; " + parts[i];
  return text;
}

// A region slice as its transfers show it: the first transfer starts it, and the bytes add up.
struct SliceExtent {
  std::uint32_t start = 0;
  std::uint64_t bytes = 0;
  std::uint16_t tile = 0;
};

// Worked from the start and the total length alone. A start of 32 with 100 bytes is half_grid, as
// 32 % 64 = 32, and a tail, as 132 % 64 = 4. A start of 48 with 200 bytes is off_grid, as 48 % 32
// = 16, and also a tail, as 248 % 64 = 56.
SmallPacketCauses slice_causes(const SliceExtent& slice) {
  SmallPacketCauses causes;
  constexpr std::uint32_t long_grid = 64;
  constexpr std::uint32_t short_step = 32;
  // A start off the 32-byte grid is off the 64-byte grid too; testing it first counts the slice
  // under one start cause only.
  if (slice.start % short_step != 0) {
    causes.off_grid = 1;
  } else if (slice.start % long_grid != 0) {
    causes.half_grid = 1;
  }
  // A slice too short for a Long packet is not also counted as having a tail.
  if (slice.bytes < long_grid) {
    causes.under_long = 1;
  } else if ((slice.start + slice.bytes) % long_grid != 0) {
    causes.tails = 1;
  }
  return causes;
}

// Rounded up: 3 packets for 2048 bytes are 1.5 per KiB and give 2. Zero payload gives 0 instead of
// a division by zero.
std::uint64_t packets_per_kib(const LinkCounts& counts) {
  if (counts.payload_bytes == 0) return 0;
  constexpr std::uint64_t kib = 1024;
  // Capped so that the multiplication by 1024 cannot wrap.
  const std::uint64_t packets =
      std::min<std::uint64_t>(counts.packets, std::numeric_limits<std::uint64_t>::max() / kib);
  return (packets * kib + counts.payload_bytes - 1) / counts.payload_bytes;
}

// The worst of `candidates` (lowest efficiency, then most packets, then first), at most
// MAX_LAYOUT_OFFENDERS of them.
std::vector<LayoutOffender> worst(std::vector<LayoutOffender> candidates) {
  const auto before = [](const LayoutOffender& a, const LayoutOffender& b) {
    if (a.link.efficiency_ppm != b.link.efficiency_ppm) {
      return a.link.efficiency_ppm < b.link.efficiency_ppm;
    }
    if (a.link.packets != b.link.packets) return a.link.packets > b.link.packets;
    // The last tie-break makes the order total for distinct entries, which matters because
    // partial_sort is not stable.
    return std::pair(a.side, a.index) < std::pair(b.side, b.index);
  };
  // Bounded by the number of candidates, so the middle iterator below stays within the vector.
  const std::size_t kept = std::min(candidates.size(), MAX_LAYOUT_OFFENDERS);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept),
                    candidates.end(), before);
  // Drops the tail, which partial_sort leaves in no particular order.
  candidates.resize(kept);
  return candidates;
}

// The data pages' use by the host slices of the protocol's call.
void count_pages(const norra_package::HostExchange& protocol, LayoutStatistics& out) {
  // The pages before the command page are the data pages, bounded by the pages that exist: a
  // command page of 2 among 3 pages gives 2.
  const auto data_pages =
      protocol.pages.empty()
          ? std::uint32_t{0}
          : std::min<std::uint32_t>(protocol.command_page,
                                    static_cast<std::uint32_t>(protocol.pages.size()));
  out.data_pages = data_pages;
  out.window_bytes = std::uint64_t{data_pages} * nx::HOST_PAGE_BYTES;
  out.pages.resize(data_pages);
  for (std::uint32_t i = 0; i < data_pages; ++i) out.pages[i].index = i;
  // Without a call nothing uses the window, so all of it is unused and the page entries keep their
  // zero counts.
  if (protocol.calls.empty()) {
    out.window_unused_bytes = out.window_bytes;
    return;
  }
  // Each side's runs as host ranges, sorted, so that the bytes both sides use count once.
  struct Range {
    std::uint64_t begin;
    std::uint64_t end;
  };
  std::vector<Range> ranges;
  // Only the first call is measured.
  const norra_package::HostCall& call = protocol.calls.front();
  ranges.reserve(call.inputs.size() + call.outputs.size());
  for (const bool input : {true, false}) {
    for (const norra_package::HostSlice& slice : input ? call.inputs : call.outputs) {
      // Leaves out slices on the command page or beyond, and keeps the index into out.pages in
      // range.
      if (slice.page >= data_pages) continue;
      // Offset and size are both clamped to the page, so the sum cannot wrap and each range stays
      // within one page.
      const std::uint64_t begin = std::min<std::uint64_t>(slice.page_offset, nx::HOST_PAGE_BYTES);
      const std::uint64_t end = std::min<std::uint64_t>(
          begin + std::min<std::uint64_t>(slice.size, nx::HOST_PAGE_BYTES), nx::HOST_PAGE_BYTES);
      // The per-side counts add every slice in full, so overlapping slices count more than once
      // here, unlike used_bytes below.
      PageStatistics& page = out.pages[slice.page];
      (input ? page.input_bytes : page.output_bytes) += end - begin;
      const std::uint64_t page_start = std::uint64_t{slice.page} * nx::HOST_PAGE_BYTES;
      ranges.push_back({page_start + begin, page_start + end});
    }
  }
  // Sorting by start alone is enough, because the sweep below tracks how far the bytes are
  // covered.
  std::ranges::sort(ranges, {}, &Range::begin);
  std::uint64_t covered_end = 0;
  std::uint64_t used = 0;
  // Adds only the bytes past what is already covered: ranges [0, 100) and [50, 150) add 100 and
  // then 50, so 150 bytes are used.
  for (const Range& range : ranges) {
    const std::uint64_t begin = std::max(range.begin, covered_end);
    // Skips empty and wholly covered ranges, so covered_end does not move back.
    if (range.end <= begin) continue;
    // A range lies in one page, so the start of its uncovered part names the page for all of it.
    out.pages[begin / nx::HOST_PAGE_BYTES].used_bytes += range.end - begin;
    used += range.end - begin;
    covered_end = range.end;
  }
  out.window_unused_bytes = out.window_bytes - std::min(used, out.window_bytes);
}

std::expected<LayoutStatistics, RuntimeError> statistics_of(const HostLayout& layout,
                                                            std::span<const LayoutBinding> bindings,
                                                            const LayoutOrigins& origins,
                                                            const ProgramPlacement& placement) {
  LayoutStatistics out;
  SizeHistogram to_tile_sizes;
  SizeHistogram to_host_sizes;
  TransferCounter count;

  // Bindings of each side, in the order `bindings` lists them.
  std::array<std::vector<std::size_t>, 2> side_bindings;
  // Translates an origin's binding number, which counts within a side, to a row: with input,
  // output, input listed, input binding 1 is row 2.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    side_bindings[bindings[i].side == HostSide::Input ? 0 : 1].push_back(i);
  }
  out.bindings.reserve(bindings.size());
  std::array<std::size_t, 2> positions{};
  for (const LayoutBinding& binding : bindings) {
    // The same per-side number that origins use, while the row in out.bindings follows the mixed
    // list.
    const std::size_t position = positions[binding.side == HostSide::Input ? 0 : 1]++;
    out.bindings.push_back({binding.side, position, binding.name, binding.base, binding.size, {}});
  }
  std::vector<SmallPacketCauses> binding_causes(bindings.size());

  constexpr std::size_t tile_slots = std::size_t{nx::MAX_PHYSICAL_TILE} + 1;
  std::vector<TileStatistics> tiles(tile_slots);
  std::vector<SmallPacketCauses> tile_causes(tile_slots);
  std::vector<bool> tile_seen(tile_slots, false);

  // One program object is reused for every assembly, so its instruction count is read before the
  // next call assembles into it.
  nx::TileToHostProgram program;
  const auto instructions =
      [&](const HostTransfer& transfer,
          HostProgramRole role) -> std::expected<std::uint64_t, RuntimeError> {
    const auto assembled = assemble_host_program_into(
        program, transfer, role, packet_address_of(placement, transfer.physical_tile),
        placement.command_address, placement.preferred.zero_read_address);
    if (!assembled) return std::unexpected(assembled.error());
    return program.instructions.size();
  };

  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    const bool input = side == HostSide::Input;
    const std::vector<HostTransfer>& transfers = input ? layout.inputs : layout.outputs;
    const std::vector<TransferOrigin>& side_origins = input ? origins.inputs : origins.outputs;
    const std::vector<std::size_t>& listed = side_bindings[input ? 0 : 1];
    // The region slice whose transfers are being read: (binding row, slice), while `open`.
    bool open = false;
    std::pair<std::size_t, std::size_t> open_slice{0, 0};
    SliceExtent extent;
    // Does nothing when no slice is open, so it can be called at every change and again at the
    // end. The causes go to the binding and to the tile of the slice's first transfer.
    const auto close_slice = [&] {
      if (!open) return;
      const SmallPacketCauses causes = slice_causes(extent);
      binding_causes[open_slice.first].add(causes);
      tile_causes[extent.tile].add(causes);
      open = false;
    };
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const HostTransfer& t = transfers[i];
      // Command reads are counted with the host-to-tile traffic.
      SizeHistogram& sizes = t.direction == HostDirection::ToHost ? to_host_sizes : to_tile_sizes;
      const auto counts = count(t, sizes);
      if (!counts) return std::unexpected(counts.error());
      add_counts(t.direction == HostDirection::ToHost ? out.link.to_host : out.link.to_tile,
                 *counts);

      // The clamp keeps the index within the tile tables.
      const std::size_t tile = std::min<std::size_t>(t.physical_tile, tile_slots - 1);
      TileStatistics& at = tiles[tile];
      tile_seen[tile] = true;
      add_counts(at.link, *counts);
      ++at.programs;
      const auto complete = instructions(t, HostProgramRole::Complete);
      if (!complete) return std::unexpected(complete.error());
      at.complete_instructions += *complete;
      // A tile-to-host transfer can also run as a coordinator and a source program, and the split
      // total takes both. Other transfers have one form, so it adds the same count to both totals.
      if (t.direction == HostDirection::ToHost) {
        const auto coordinator = instructions(t, HostProgramRole::Coordinator);
        if (!coordinator) return std::unexpected(coordinator.error());
        const auto source = instructions(t, HostProgramRole::Source);
        if (!source) return std::unexpected(source.error());
        at.split_instructions += *coordinator + *source;
      } else {
        at.split_instructions += *complete;
      }
      if (t.direction == HostDirection::CommandRead) {
        // Assigned, not added: several command reads on one tile share one command word, while
        // command_reads below counts each of them.
        at.command_bytes = COMMAND_WORD_BYTES;
        ++tile_causes[tile].command_reads;
      }

      // Where there are fewer origins than transfers, the rest are treated as having no binding.
      const TransferOrigin origin = i < side_origins.size() ? side_origins[i] : TransferOrigin{};
      const std::optional<std::size_t> binding = origin.binding();
      // A transfer with no binding, or with a number past the side's bindings, still counts for
      // its link and tile but ends the open slice.
      if (!binding || *binding >= listed.size()) {
        close_slice();
        continue;
      }
      const std::size_t row = listed[*binding];
      add_counts(out.bindings[row].link, *counts);
      // A transfer without a slice number is taken as slice 0 of its binding.
      const std::pair key{row, origin.slice().value_or(0)};
      // Slices are recognised by neighbouring transfers only: if another slice comes between two
      // transfers of one slice, that slice is closed and counted twice.
      if (!open || open_slice != key) {
        close_slice();
        open = true;
        open_slice = key;
        // Starts at zero bytes because this transfer's bytes are added just below, as for every
        // later one.
        extent = {t.host_offset, 0, static_cast<std::uint16_t>(tile)};
      }
      extent.bytes += t.bytes;
    }
    // The last slice of a side has no following transfer to close it.
    close_slice();
  }

  add_counts(out.link.total, out.link.to_tile);
  add_counts(out.link.total, out.link.to_host);
  // Efficiencies come after all sums are complete, the total included.
  finish_counts(out.link.to_tile);
  finish_counts(out.link.to_host);
  finish_counts(out.link.total);
  out.link.to_tile_sizes = to_tile_sizes.counts();
  out.link.to_host_sizes = to_host_sizes.counts();

  std::vector<LayoutOffender> binding_candidates;
  for (std::size_t row = 0; row < out.bindings.size(); ++row) {
    BindingStatistics& binding = out.bindings[row];
    finish_counts(binding.link);
    // A binding without packets would show full efficiency and has nothing to explain, so it is
    // not ranked.
    if (binding.link.packets == 0) continue;
    binding_candidates.push_back({OffenderKind::Binding, binding.side, binding.binding,
                                  binding.name, binding.link, packets_per_kib(binding.link),
                                  reason_text(binding_causes[row])});
  }
  std::vector<LayoutOffender> tile_candidates;
  for (std::size_t tile = 0; tile < tile_slots; ++tile) {
    if (!tile_seen[tile]) continue;
    TileStatistics& at = tiles[tile];
    at.tile = static_cast<std::uint16_t>(tile);
    finish_counts(at.link);
    at.packet_address = packet_address_of(placement, at.tile);
    // The binary search needs placement.tiles in ascending order by tile. It returns the first
    // tile not below the wanted one, hence the equality check that follows.
    const auto placed =
        std::ranges::lower_bound(placement.tiles, at.tile, {}, &TilePacketPlace::tile);
    if (placed != placement.tiles.end() && placed->tile == at.tile) {
      at.packet_bytes = placed->packet_bytes;
    }
    out.command_bytes += at.command_bytes;
    out.program_bytes += at.packet_bytes + at.command_bytes;
    // A tile can serve both sides, so the side given here is only a filler; among tiles, ties fall
    // to the tile number.
    tile_candidates.push_back({OffenderKind::Tile, HostSide::Input, tile,
                               "tile " + std::to_string(tile), at.link, packets_per_kib(at.link),
                               reason_text(tile_causes[tile])});
    // Copied once all its fields are set; the list comes out ascending by tile.
    out.tiles.push_back(at);
  }
  out.binding_offenders = worst(std::move(binding_candidates));
  out.tile_offenders = worst(std::move(tile_candidates));
  count_pages(layout.protocol, out);
  return out;
}

// The bindings of a graph as its layout places them.
std::vector<LayoutBinding> placed_bindings(const ExecutableGraph& graph,
                                           const HostPlacement& placement) {
  std::vector<LayoutBinding> out;
  out.reserve(graph.host_inputs.size() + graph.host_outputs.size());
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    const bool input = side == HostSide::Input;
    const auto& bindings = input ? graph.host_inputs : graph.host_outputs;
    const auto& placed = input ? placement.inputs.bindings : placement.outputs.bindings;
    // Stops at the shorter of the two lists, so neither is read past its end.
    for (std::size_t i = 0; i < bindings.size() && i < placed.size(); ++i) {
      out.push_back({side, bindings[i].name, placed[i].base, placed[i].size});
    }
  }
  return out;
}

}  // namespace

// Gives the link counts without needing bindings, origins or a placement. It assembles no
// programs, so it can only be refused by the packet planning, not by the assembler.
std::expected<LinkStatistics, RuntimeError> link_statistics(const HostLayout& layout) {
  LinkStatistics out;
  SizeHistogram to_tile_sizes;
  SizeHistogram to_host_sizes;
  TransferCounter count;
  for (const std::vector<HostTransfer>* transfers : {&layout.inputs, &layout.outputs}) {
    for (const HostTransfer& t : *transfers) {
      const bool to_host = t.direction == HostDirection::ToHost;
      const auto counts = count(t, to_host ? to_host_sizes : to_tile_sizes);
      if (!counts) return std::unexpected(counts.error());
      add_counts(to_host ? out.to_host : out.to_tile, *counts);
    }
  }
  add_counts(out.total, out.to_tile);
  add_counts(out.total, out.to_host);
  finish_counts(out.to_tile);
  finish_counts(out.to_host);
  finish_counts(out.total);
  out.to_tile_sizes = to_tile_sizes.counts();
  out.to_host_sizes = to_host_sizes.counts();
  return out;
}

// Placement, origins and layout are all derived from the same graph, so that origin i describes
// transfer i of its side. The first step refused decides the error.
std::expected<DescribedLayout, RuntimeError> describe_layout(const ExecutableGraph& graph) {
  auto placement = place_host_bindings(graph);
  if (!placement) return std::unexpected(placement.error());
  auto origins = host_transfer_origins(graph);
  if (!origins) return std::unexpected(origins.error());
  auto layout = build_host_layout(graph);
  if (!layout) return std::unexpected(layout.error());
  return DescribedLayout{std::move(*layout), placed_bindings(graph, *placement),
                         std::move(*origins)};
}

std::expected<LayoutStatistics, RuntimeError> layout_statistics(const DescribedLayout& described,
                                                                const ProgramPlacement& placement) {
  return statistics_of(described.layout, described.bindings, described.origins, placement);
}

// The layout comes from the caller, but bindings and origins are derived from the graph. The
// layout must therefore belong to that graph, or transfers would be credited to the wrong
// bindings.
std::expected<LayoutStatistics, RuntimeError> layout_statistics(const ExecutableGraph& graph,
                                                                const HostLayout& layout,
                                                                const ProgramPlacement& placement) {
  const auto placed = place_host_bindings(graph);
  if (!placed) return std::unexpected(placed.error());
  const auto origins = host_transfer_origins(graph);
  if (!origins) return std::unexpected(origins.error());
  return statistics_of(layout, placed_bindings(graph, *placed), *origins, placement);
}

}  // namespace norra_runtime
