#include "norra/runtime/host_layout.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/checked.hpp"

namespace norra_runtime {
namespace {

using norra_exchange::HOST_PAGE_BYTES;
using norra_package::Binding;
using norra_package::HostSlice;
using norra_package::RegionSlice;

constexpr const char* BINDING_SIZE_OVERFLOW = "binding size overflow";
constexpr const char* COMMAND_PAGE_OFFSET_OVERFLOW = "command page offset overflow";
constexpr const char* HOST_SLICE_OFFSET_OVERFLOW = "host slice offset overflow";
constexpr const char* HOST_FILE_OFFSET_OVERFLOW = "host file offset overflow";
constexpr const char* HOST_INPUT_SIZE_OVERFLOW = "host input size overflow";
constexpr const char* HOST_OUTPUT_SIZE_OVERFLOW = "host output size overflow";
constexpr const char* HOST_PHASE_COUNT_OVERFLOW = "host phase count overflow";
// Refusals of the window arithmetic that the fixed texts above do not name.
constexpr const char* HOST_OFFSET_ALIGNMENT_OVERFLOW = "host offset alignment overflow";
constexpr const char* HOST_DATA_END_ALIGNMENT_OVERFLOW = "host data end alignment overflow";
constexpr const char* HOST_BINDING_END_OVERFLOW = "host binding end overflow";
constexpr const char* ALIGNMENT_NOT_POWER_OF_TWO = "host alignment is not a power of two";
constexpr const char* HOST_PAGE_SIZE_ZERO = "host page size is zero";
constexpr const char* TOO_MANY_HOST_SLICES = "host layout has too many host slices";

[[nodiscard]] std::expected<std::uint32_t, RuntimeError> align_up_or(std::uint32_t value,
                                                                     std::uint32_t alignment,
                                                                     const char* overflow) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) [[unlikely]] {
    return detail::fixed_error(ALIGNMENT_NOT_POWER_OF_TWO);
  }
  const auto raised = checked_add<std::uint32_t>(value, alignment - 1, overflow);
  if (!raised) return std::unexpected(raised.error());
  return *raised & ~(alignment - 1);
}

// Each binding's region slices live in a heap block of their own, so a walk over thousands of
// bindings would wait on memory once per binding. Asking for the slices a few bindings ahead
// overlaps those waits with the work on the current one.
constexpr std::size_t SLICE_PREFETCH_DISTANCE = 4;

void prefetch_slices_ahead(std::span<const Binding> bindings, std::size_t index) {
  if (index + SLICE_PREFETCH_DISTANCE < bindings.size()) {
    __builtin_prefetch(bindings[index + SLICE_PREFETCH_DISTANCE].slices.data());
  }
}

// Host slices append_host_slices cuts from `size` bytes at `host_offset`: one per page touched.
// Sizes past the 32-bit window are clamped; such a range fails before it is cut that far.
std::uint64_t host_slice_count(std::uint32_t host_offset, std::uint64_t size) {
  if (size == 0) return 0;
  const std::uint64_t clamped = std::min<std::uint64_t>(size, std::uint64_t{1} << 33);
  const std::uint64_t last = std::uint64_t{host_offset} + clamped - 1;
  return last / HOST_PAGE_BYTES - host_offset / HOST_PAGE_BYTES + 1;
}

// Where one region slice lands: its host offset and its position in the side's file.
struct PlacedSlice {
  const RegionSlice& slice;
  std::uint32_t host_offset;
  std::uint64_t file_offset;
};

// Walks one side's bindings as the window lays them out: each binding at the next multiple of
// 64 from host offset 64 on, each region slice at its binding's base plus its file offset, and
// the side's file offsets running on from binding to binding. on_slice sees every region slice
// in order; its error, or one of the walk's own, ends the walk.
template <typename OnSlice>
[[nodiscard]] std::expected<void, RuntimeError> walk_side(std::span<const Binding> bindings,
                                                          const char* file_size_overflow,
                                                          OnSlice&& on_slice) {
  std::uint32_t page_cursor = HOST_BINDING_ALIGNMENT;
  std::uint64_t file_cursor = 0;
  for (std::size_t index = 0; index != bindings.size(); ++index) {
    prefetch_slices_ahead(bindings, index);
    const Binding& binding = bindings[index];
    const auto size = binding_size(binding);
    if (!size) return std::unexpected(size.error());
    const auto page_base = align_up(page_cursor, HOST_BINDING_ALIGNMENT);
    if (!page_base) return std::unexpected(page_base.error());
    for (const RegionSlice& slice : binding.slices) {
      const auto offset =
          checked_add<std::uint64_t>(*page_base, slice.file_offset, HOST_SLICE_OFFSET_OVERFLOW);
      if (!offset) return std::unexpected(offset.error());
      const auto host_offset = narrow<std::uint32_t>(*offset);
      if (!host_offset) return std::unexpected(host_offset.error());
      const auto file_offset =
          checked_add<std::uint64_t>(file_cursor, slice.file_offset, HOST_FILE_OFFSET_OVERFLOW);
      if (!file_offset) return std::unexpected(file_offset.error());
      const auto placed = on_slice(PlacedSlice{slice, *host_offset, *file_offset});
      if (!placed) return std::unexpected(placed.error());
    }
    const auto end = checked_add<std::uint64_t>(*page_base, *size, HOST_BINDING_END_OVERFLOW);
    if (!end) return std::unexpected(end.error());
    const auto next_cursor = narrow<std::uint32_t>(*end);
    if (!next_cursor) return std::unexpected(next_cursor.error());
    page_cursor = *next_cursor;
    const auto next_file = checked_add<std::uint64_t>(file_cursor, *size, file_size_overflow);
    if (!next_file) return std::unexpected(next_file.error());
    file_cursor = *next_file;
  }
  return {};
}

// The host slices and transfers one side will hold, counted before anything is built so that
// every result vector is reserved once. Counting stops at the first region slice the layout
// would refuse; the layout then fails at or before that slice and its vectors are discarded.
struct SideCounts {
  std::uint64_t slices = 0;
  std::uint64_t transfers = 0;
};

SideCounts count_side(std::span<const Binding> bindings, HostDirection direction) {
  SideCounts counts;
  // A failed walk only marks where counting stopped; the real walk reports the error.
  const auto stopped =
      walk_side(bindings, "", [&](const PlacedSlice& placed) -> std::expected<void, RuntimeError> {
        const std::uint64_t slices = host_slice_count(placed.host_offset, placed.slice.size);
        const auto tile = narrow<std::uint16_t>(placed.slice.tile);
        const auto bytes = narrow<std::uint32_t>(placed.slice.size);
        if (slices > MAX_HOST_SLICES - counts.slices || !tile || !bytes) {
          return std::unexpected(RuntimeError::narrowing());
        }
        counts.slices += slices;
        if (direction == HostDirection::ToHost) {
          ++counts.transfers;
          return {};
        }
        // Counting stops at the first region slice planning refuses, so a graph that fails
        // reserves nothing for the slices after it.
        const auto packets = norra_exchange::host_to_tile_packet_count(
            *tile, placed.slice.tile_address, placed.host_offset, *bytes);
        if (!packets) return std::unexpected(RuntimeError(packets.error()));
        counts.transfers += *packets;
        return {};
      });
  static_cast<void>(stopped);
  return counts;
}

// Lays out one side: its host slices and, per region slice, the ToTile transfers of every
// planned packet or the one ToHost transfer of the whole slice.
[[nodiscard]] std::expected<void, RuntimeError> lay_out_side(std::span<const Binding> bindings,
                                                             HostDirection direction,
                                                             const char* file_size_overflow,
                                                             std::vector<HostSlice>& slices,
                                                             std::vector<HostTransfer>& transfers) {
  return walk_side(
      bindings, file_size_overflow,
      [&](const PlacedSlice& placed) -> std::expected<void, RuntimeError> {
        const RegionSlice& slice = placed.slice;
        // Overlapping region slices may describe far more bytes than the window holds; refuse
        // before cutting rather than let a hostile graph grow the slice list without bound.
        if (host_slice_count(placed.host_offset, slice.size) > MAX_HOST_SLICES - slices.size()) {
          return std::unexpected(RuntimeError(TOO_MANY_HOST_SLICES));
        }
        const auto appended = append_host_slices(slices, placed.host_offset, placed.file_offset,
                                                 slice.size, HOST_PAGE_BYTES);
        if (!appended) return std::unexpected(appended.error());
        const auto tile = narrow<std::uint16_t>(slice.tile);
        if (!tile) return std::unexpected(tile.error());
        const auto bytes = narrow<std::uint32_t>(slice.size);
        if (!bytes) return std::unexpected(bytes.error());
        if (direction == HostDirection::ToHost) {
          // The tiles send a whole region slice in one program, so one transfer stands for it;
          // planning only has to accept it.
          const auto accepted = norra_exchange::tile_to_host_packet_count(
              *tile, slice.tile_address, placed.host_offset, *bytes);
          if (!accepted) return std::unexpected(RuntimeError(accepted.error()));
          transfers.push_back(
              {HostDirection::ToHost, *tile, slice.tile_address, placed.host_offset, *bytes});
          return {};
        }
        // One ToTile transfer per planned packet. Once planning accepts the slice, the packets'
        // addresses and sizes follow from the planning rules alone, so no plan (and no header) is
        // made for them.
        const auto accepted = norra_exchange::host_to_tile_packet_count(*tile, slice.tile_address,
                                                                        placed.host_offset, *bytes);
        if (!accepted) return std::unexpected(RuntimeError(accepted.error()));
        std::uint32_t tile_address = slice.tile_address;
        std::uint32_t host_offset = placed.host_offset;
        norra_exchange::for_each_packet_run(
            host_offset, *bytes, norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES,
            [&](std::uint32_t packets, std::uint32_t packet_bytes) {
              for (std::uint32_t i = 0; i != packets; ++i) {
                transfers.push_back(
                    {HostDirection::ToTile, *tile, tile_address, host_offset, packet_bytes});
                tile_address += packet_bytes;  // inside 32 bits: planning accepted the slice
                host_offset += packet_bytes;
              }
            });
        return {};
      });
}

// Reserve sizes are at most MAX_HOST_SLICES or a count of packets of accepted slices, so they
// fit a size_t; the clamp only keeps the conversion explicit.
std::size_t reserve_size(std::uint64_t count) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX));
}

}  // namespace

std::expected<std::uint32_t, RuntimeError> align_up(std::uint32_t value, std::uint32_t alignment) {
  return align_up_or(value, alignment, HOST_OFFSET_ALIGNMENT_OVERFLOW);
}

std::expected<std::uint64_t, RuntimeError> binding_size(const Binding& binding) {
  std::uint64_t size = 0;
  for (const RegionSlice& slice : binding.slices) {
    const auto end =
        checked_add<std::uint64_t>(slice.file_offset, slice.size, BINDING_SIZE_OVERFLOW);
    if (!end) return std::unexpected(end.error());
    size = std::max(size, *end);
  }
  return size;
}

std::expected<std::uint32_t, RuntimeError> host_bindings_end(std::span<const Binding> bindings,
                                                             std::uint32_t start) {
  std::uint32_t cursor = start;
  for (std::size_t index = 0; index != bindings.size(); ++index) {
    prefetch_slices_ahead(bindings, index);
    const Binding& binding = bindings[index];
    const auto base = align_up(cursor, HOST_BINDING_ALIGNMENT);
    if (!base) return std::unexpected(base.error());
    const auto size = binding_size(binding);
    if (!size) return std::unexpected(size.error());
    const auto end = checked_add<std::uint64_t>(*base, *size, HOST_BINDING_END_OVERFLOW);
    if (!end) return std::unexpected(end.error());
    const auto next = narrow<std::uint32_t>(*end);
    if (!next) return std::unexpected(next.error());
    cursor = *next;
  }
  return cursor;
}

std::expected<void, RuntimeError> append_host_slices(std::vector<HostSlice>& slices,
                                                     std::uint32_t host_offset,
                                                     std::uint64_t file_offset, std::uint64_t size,
                                                     std::uint32_t page_bytes) {
  if (page_bytes == 0) return std::unexpected(RuntimeError(HOST_PAGE_SIZE_ZERO));
  // The window's pages are a power of two in size; a shift and a mask then stand in for a
  // division per piece, which costs more than the rest of the piece together.
  const bool power_of_two = (page_bytes & (page_bytes - 1)) == 0;
  const auto page_shift = static_cast<unsigned>(std::countr_zero(page_bytes));
  while (size != 0) {
    const std::uint32_t page = power_of_two ? host_offset >> page_shift : host_offset / page_bytes;
    const std::uint32_t page_offset =
        power_of_two ? host_offset & (page_bytes - 1) : host_offset % page_bytes;
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size, page_bytes - page_offset));
    slices.push_back({page, page_offset, file_offset, count});
    // Both offsets advance past the last piece too, so a range ending exactly at 2^32 fails.
    const auto next_host =
        checked_add<std::uint32_t>(host_offset, count, HOST_SLICE_OFFSET_OVERFLOW);
    if (!next_host) return std::unexpected(next_host.error());
    const auto next_file =
        checked_add<std::uint64_t>(file_offset, count, HOST_FILE_OFFSET_OVERFLOW);
    if (!next_file) return std::unexpected(next_file.error());
    host_offset = *next_host;
    file_offset = *next_file;
    size -= count;
  }
  return {};
}

std::expected<HostTransfer, RuntimeError> command_read_transfer(std::uint32_t host_offset) {
  return HostTransfer{HostDirection::CommandRead, 0, norra_exchange::TILE_EXCHANGE_WINDOW_BASE,
                      host_offset, COMMAND_WORD_BYTES};
}

std::expected<HostLayout, RuntimeError> build_host_layout(const ExecutableGraph& graph) {
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return HostLayout{};

  const auto input_page_end = host_bindings_end(graph.host_inputs, HOST_BINDING_ALIGNMENT);
  if (!input_page_end) return std::unexpected(input_page_end.error());
  const auto output_page_end = host_bindings_end(graph.host_outputs, HOST_BINDING_ALIGNMENT);
  if (!output_page_end) return std::unexpected(output_page_end.error());

  const auto data_end = align_up_or(std::max({*input_page_end, *output_page_end, HOST_PAGE_BYTES}),
                                    HOST_PAGE_BYTES, HOST_DATA_END_ALIGNMENT_OVERFLOW);
  if (!data_end) return std::unexpected(data_end.error());
  const std::uint32_t data_page_count = *data_end / HOST_PAGE_BYTES;
  const std::uint32_t command_page = data_page_count;
  // Both factors are below 2^32, so the 64-bit product is exact; only its narrowing can fail.
  const auto command_host_offset =
      narrow<std::uint32_t>(std::uint64_t{command_page} * HOST_PAGE_BYTES);
  if (!command_host_offset) return std::unexpected(RuntimeError(COMMAND_PAGE_OFFSET_OVERFLOW));
  const auto command_read = command_read_transfer(*command_host_offset);
  if (!command_read) return std::unexpected(command_read.error());

  const bool has_inputs = !graph.host_inputs.empty();
  const bool has_outputs = !graph.host_outputs.empty();
  const bool has_phases = !graph.schedule.phases.empty();
  const SideCounts input_counts = count_side(graph.host_inputs, HostDirection::ToTile);
  const SideCounts output_counts = count_side(graph.host_outputs, HostDirection::ToHost);

  HostLayout layout;
  std::vector<HostSlice> input_slices;
  std::vector<HostSlice> output_slices;
  input_slices.reserve(reserve_size(input_counts.slices));
  output_slices.reserve(reserve_size(output_counts.slices));
  layout.inputs.reserve(
      reserve_size(input_counts.transfers + (has_inputs ? 1U : 0U) + (has_phases ? 1U : 0U)));
  layout.outputs.reserve(reserve_size(output_counts.transfers + (has_outputs ? 1U : 0U)));

  if (has_inputs) layout.inputs.push_back(*command_read);
  const auto inputs = lay_out_side(graph.host_inputs, HostDirection::ToTile,
                                   HOST_INPUT_SIZE_OVERFLOW, input_slices, layout.inputs);
  if (!inputs) return std::unexpected(inputs.error());
  // A schedule with work to run reads the command word once more after the inputs are in.
  if (has_phases) layout.inputs.push_back(*command_read);

  if (has_outputs) layout.outputs.push_back(*command_read);
  const auto outputs = lay_out_side(graph.host_outputs, HostDirection::ToHost,
                                    HOST_OUTPUT_SIZE_OVERFLOW, output_slices, layout.outputs);
  if (!outputs) return std::unexpected(outputs.error());

  const auto with_inputs =
      checked_add<std::size_t>(1, layout.inputs.size(), HOST_PHASE_COUNT_OVERFLOW);
  if (!with_inputs) return std::unexpected(with_inputs.error());
  const auto host_phases =
      checked_add<std::size_t>(*with_inputs, layout.outputs.size(), HOST_PHASE_COUNT_OVERFLOW);
  if (!host_phases) return std::unexpected(host_phases.error());
  const auto phases = narrow<std::uint32_t>(*host_phases);
  if (!phases) return std::unexpected(phases.error());

  norra_package::HostExchange& protocol = layout.protocol;
  protocol.startup_mark = HOST_STARTUP_MARK;
  protocol.command_page = command_page;
  protocol.command_offset = 0;
  protocol.pages.reserve(std::size_t{data_page_count} + 1);
  for (std::uint64_t index = 0; index <= data_page_count; ++index) {
    protocol.pages.push_back({static_cast<std::uint32_t>(index), HOST_PAGE_BYTES});
  }
  protocol.attach_order.reserve(std::size_t{data_page_count} + 1);
  protocol.attach_order.push_back(command_page);
  for (std::uint32_t index = 0; index < data_page_count; ++index) {
    protocol.attach_order.push_back(index);
  }
  protocol.calls.reserve(1);
  protocol.calls.push_back({HOST_CALL_NAME, HOST_CALL_COMMAND, *phases, std::move(input_slices),
                            std::move(output_slices)});
  return layout;
}

}  // namespace norra_runtime
