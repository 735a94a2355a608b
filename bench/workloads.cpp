#include "bench/workloads.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "norra/exchange/detail/host_transfer.hpp"

namespace norra_bench {

using norra_exchange::HostTransferChunk;
using norra_exchange::TileToHostProgram;
using norra_package::Binding;
using norra_package::HostSlice;
using norra_runtime::ExecutableGraph;
using norra_runtime::HostDirection;
using norra_runtime::HostLayout;
using norra_runtime::HostProgramRole;

namespace {

// Serves as both the shape and the slice size of a full-chip binding, so one slice covers its
// binding exactly.
constexpr std::uint32_t FULL_CHIP_BINDING_BYTES = 4096;
constexpr std::uint32_t FULL_CHIP_TILE_ADDRESS = 0x53000;

// The graphs carry a schedule without phases, as the self-check's does.
ExecutableGraph graph_of(std::vector<Binding> inputs, std::vector<Binding> outputs) {
  // The fields are filled by position. Inputs and outputs have the same type, so swapping them
  // would still compile and silently exchange the two sides.
  return ExecutableGraph{
      {{}, {}, {}, FULL_CHIP_TILES, {}}, {}, {}, std::move(inputs), std::move(outputs)};
}

// Counts what a vector has allocated, spare room included; size_bytes below counts only the
// elements in use. Neither follows pointers, so nested vectors and strings have to be added by the
// caller.
template <typename T>
std::uint64_t capacity_bytes(const std::vector<T>& values) {
  return std::uint64_t{values.capacity()} * sizeof(T);
}

template <typename T>
std::uint64_t size_bytes(const std::vector<T>& values) {
  return std::uint64_t{values.size()} * sizeof(T);
}

}  // namespace

Plan run_plan(const PlanWorkload& workload) {
  if (workload.direction == TransferDirection::HostToTile) {
    return norra_exchange::plan_host_to_tile(workload.physical_tile, workload.tile_address,
                                             workload.host_offset, workload.bytes);
  }
  return norra_exchange::plan_tile_to_host(workload.physical_tile, workload.tile_address,
                                           workload.host_offset, workload.bytes);
}

namespace {

constexpr std::size_t FLOOR_SOURCE_PLACES = 8;

}  // namespace

PlanRecords plan_records(const PlanWorkload& workload) {
  const std::uint32_t long_max = norra_exchange::max_packet_bytes(workload.direction);
  const auto reserved = static_cast<std::size_t>(
      norra_exchange::detail::planned_packet_count(workload.host_offset, workload.bytes, long_max));
  if (auto plan = run_plan(workload)) {
    std::vector<PagePlacedChunks> placed;
    for (std::size_t place = 0; place != FLOOR_SOURCE_PLACES; ++place) {
      placed.emplace_back(*plan, place * (MEMORY_PAGE_BYTES / FLOOR_SOURCE_PLACES));
    }
    return {std::move(*plan), reserved, false, std::move(placed)};
  }
  // A refused plan makes its chunks up to the page boundary it cannot cross; planning just
  // those bytes gives them.
  const std::uint32_t to_page_end =
      norra_exchange::HOST_PAGE_BYTES - workload.host_offset % norra_exchange::HOST_PAGE_BYTES;
  PlanWorkload accepted = workload;
  accepted.bytes = to_page_end;
  auto partial = run_plan(accepted);
  return {partial ? std::move(*partial) : std::vector<HostTransferChunk>{}, reserved, true, {}};
}

namespace {

// A plan's records are copied at most 2 KiB at a time, the fastest copy of them here: glibc
// copies a larger block with `rep movsb`, which on the benchmark machine takes 23 ns for the 2540
// bytes of 127 chunks where two copies below that size take 18 ns (and 66 ns against 48 ns for 8
// KiB; from about 50 KiB on, past the first-level cache, `rep movsb` is the faster).
constexpr std::size_t COPY_PIECE_CHUNKS = 2048 / sizeof(HostTransferChunk);

// Calls copy(piece, chunks before it) for the records in pieces of at most COPY_PIECE_CHUNKS.
template <typename Copy>
void copy_in_pieces(std::span<const HostTransferChunk> records, Copy&& copy) {
  for (std::size_t done = 0; done < records.size(); done += COPY_PIECE_CHUNKS) {
    copy(records.subspan(done, std::min(COPY_PIECE_CHUNKS, records.size() - done)), done);
  }
}

// glibc's memcpy, called: GCC expands a memcpy of a size it can bound (a piece is at most 2 KiB)
// inline as `rep movsq`, which takes about twice as long here; the empty asm hides the bound.
void call_memcpy(void* to, const void* from, std::size_t bytes) {
  asm("" : "+r"(bytes));
  std::memcpy(to, from, bytes);
}

}  // namespace

Plan plan_floor(const PlanRecords& records) {
  if (records.refused) return std::unexpected(norra_exchange::ExchangeError::host_packet());
  std::vector<HostTransferChunk> chunks;
  chunks.reserve(records.reserved);
  copy_in_pieces(records.floor_source(chunks.data()),
                 [&chunks](std::span<const HostTransferChunk> piece, std::size_t /*done*/) {
                   chunks.insert(chunks.end(), piece.begin(), piece.end());  // a memmove
                 });
  return chunks;
}

std::expected<std::uint64_t, norra_exchange::ExchangeError> run_plan_into(
    const PlanWorkload& workload, std::span<HostTransferChunk> out) {
  if (workload.direction == TransferDirection::HostToTile) {
    return norra_exchange::plan_host_to_tile_into(
        out, workload.physical_tile, workload.tile_address, workload.host_offset, workload.bytes);
  }
  return norra_exchange::plan_tile_to_host_into(out, workload.physical_tile, workload.tile_address,
                                                workload.host_offset, workload.bytes);
}

std::expected<std::uint64_t, norra_exchange::ExchangeError> plan_into_floor(
    const PlanRecords& records, std::span<HostTransferChunk> out) {
  if (records.refused) return std::unexpected(norra_exchange::ExchangeError::host_packet());
  copy_in_pieces(records.floor_source(out.data()),
                 [&out](std::span<const HostTransferChunk> piece, std::size_t done) {
                   call_memcpy(out.data() + done, piece.data(), piece.size_bytes());
                 });
  return records.chunks.size();
}

PagePlacedChunks::PagePlacedChunks(std::span<const HostTransferChunk> chunks,
                                   std::size_t page_offset)
    : storage_(chunks.size() + MEMORY_PAGE_BYTES / 4), count_(chunks.size()) {
  // Elements are 20 bytes apart from a start on a multiple of 4, and 20 * k for k below 1024 (a
  // page in multiples of 4) meets every multiple of 4 modulo a page: so does one of the first 1024.
  while (memory_page_offset(storage_.data() + first_) != page_offset) ++first_;
  std::ranges::copy(chunks, storage_.begin() + static_cast<std::ptrdiff_t>(first_));
}

PagePlacedChunks plan_storage(const PlanRecords& records) {
  return {records.chunks, 0};  // what it holds before a plan is written there does not matter
}

std::span<const HostTransferChunk> PlanRecords::floor_source(const void* destination) const {
  const std::size_t half_a_page_away =
      (memory_page_offset(destination) + MEMORY_PAGE_BYTES / 2) % MEMORY_PAGE_BYTES;
  return placed[half_a_page_away / (MEMORY_PAGE_BYTES / FLOOR_SOURCE_PLACES)].chunks();
}

ExecutableGraph full_chip_graph() {
  std::vector<Binding> bindings;
  bindings.reserve(FULL_CHIP_TILES);
  for (std::uint32_t tile = 0; tile < FULL_CHIP_TILES; ++tile) {
    bindings.push_back({"payload" + std::to_string(tile),
                        "u8",
                        {FULL_CHIP_BINDING_BYTES},
                        {{tile, FULL_CHIP_TILE_ADDRESS, 0, FULL_CHIP_BINDING_BYTES}}});
  }
  // The copy has to come before the move in the next statement, which empties bindings.
  std::vector<Binding> outputs = bindings;
  return graph_of(std::move(bindings), std::move(outputs));
}

ExecutableGraph tiles_graph(std::uint16_t tiles) {
  ExecutableGraph graph = full_chip_graph();
  // Shrinking destroys the bindings past the first `tiles` but keeps the outer vector's capacity
  // for 1472, so size and capacity differ in these graphs. A count above 1472 would append empty
  // bindings instead.
  graph.host_inputs.resize(tiles);
  graph.host_outputs.resize(tiles);
  return graph;
}

ExecutableGraph large_window_graph() {
  constexpr std::uint32_t binding_count = LARGE_WINDOW_SLICES / LARGE_WINDOW_SLICES_PER_BINDING;
  std::vector<Binding> bindings;
  bindings.reserve(binding_count);
  // Runs on across bindings rather than restarting, which gives the round-robin: binding 0 covers
  // tiles 0 to 15, and binding 92 starts at slice 1472, back on tile 0.
  std::uint32_t slice_index = 0;
  for (std::uint32_t b = 0; b < binding_count; ++b) {
    Binding binding{
        "window" + std::to_string(b),
        "u8",
        {LARGE_WINDOW_SLICES_PER_BINDING / LARGE_WINDOW_SLICE_DEPTH * LARGE_WINDOW_SLICE_BYTES},
        {}};
    binding.slices.reserve(LARGE_WINDOW_SLICES_PER_BINDING);
    for (std::uint32_t k = 0; k < LARGE_WINDOW_SLICES_PER_BINDING; ++k, ++slice_index) {
      // The offset wraps every 16 / 4 = 4 slices: k = 5 gives 1 * 16384, the same file range as k
      // = 1 but on another tile. The largest end is 4 * 16384 = 65536, exactly the binding's
      // shape.
      binding.slices.push_back(
          {slice_index % FULL_CHIP_TILES, norra_exchange::TILE_EXCHANGE_WINDOW_BASE,
           std::uint64_t{k % (LARGE_WINDOW_SLICES_PER_BINDING / LARGE_WINDOW_SLICE_DEPTH)} *
               LARGE_WINDOW_SLICE_BYTES,
           LARGE_WINDOW_SLICE_BYTES});
    }
    bindings.push_back(std::move(binding));
  }
  std::vector<Binding> outputs = bindings;
  return graph_of(std::move(bindings), std::move(outputs));
}

ExecutableGraph largest_window_graph(std::uint32_t extra) {
  std::vector<Binding> bindings;
  bindings.reserve(LARGEST_WINDOW_BINDINGS + extra);
  std::uint32_t slice_index = 0;
  for (std::uint32_t b = 0; b < LARGEST_WINDOW_BINDINGS + extra; ++b) {
    Binding binding{"window" + std::to_string(b), "u8", {LARGEST_WINDOW_BINDING_BYTES}, {}};
    binding.slices.reserve(LARGE_WINDOW_SLICES_PER_BINDING);
    for (std::uint32_t k = 0; k < LARGE_WINDOW_SLICES_PER_BINDING; ++k, ++slice_index) {
      binding.slices.push_back(
          {slice_index % FULL_CHIP_TILES, norra_exchange::TILE_EXCHANGE_WINDOW_BASE,
           std::uint64_t{k} * LARGE_WINDOW_SLICE_BYTES, LARGE_WINDOW_SLICE_BYTES});
    }
    bindings.push_back(std::move(binding));
  }
  std::vector<Binding> outputs = bindings;
  return graph_of(std::move(bindings), std::move(outputs));
}

// Overlapping slices count once per slice, not once per file byte. The large window graph
// therefore gives 1 GiB a side although its bindings span 256 MiB.
std::uint64_t binding_bytes(const ExecutableGraph& graph) {
  std::uint64_t total = 0;
  for (const auto* side : {&graph.host_inputs, &graph.host_outputs}) {
    for (const Binding& binding : *side) {
      for (const auto& slice : binding.slices) total += slice.size;
    }
  }
  return total;
}

// The sum mixes tiles, addresses and sizes and means nothing as a quantity. It makes the result
// depend on the four fields, so a caller that uses it keeps the reads from being optimised away.
std::uint64_t read_region_slices(const ExecutableGraph& graph) {
  std::uint64_t sum = 0;
  for (const auto* side : {&graph.host_inputs, &graph.host_outputs}) {
    for (const Binding& binding : *side) {
      for (const auto& slice : binding.slices) {
        sum += slice.tile + slice.tile_address + slice.file_offset + slice.size;
      }
    }
  }
  return sum;
}

// Copying the whole layout is the fastest way to make its vectors: each is allocated at its
// exact size and its records are copied with one memmove.
HostLayout layout_floor(const HostLayout& reference) {
  return reference;
}

void layout_into_floor(HostLayout& kept, const HostLayout& reference) {
  // Storage is reused only where it is large enough. If kept holds more calls than the reference,
  // the surplus calls are destroyed and their inner vectors freed with them.
  kept = reference;  // copy assignment: every vector overwritten in the storage it holds
}

namespace {

// Every vector of `to` made `from`'s size, its records zero: written once, nothing read.
template <typename T>
void write_sized(std::vector<T>& to, const std::vector<T>& from) {
  to.assign(from.size(), T{});
}

void write_layout(HostLayout& kept, const HostLayout& reference) {
  write_sized(kept.inputs, reference.inputs);
  write_sized(kept.outputs, reference.outputs);
  norra_package::HostExchange& protocol = kept.protocol;
  const norra_package::HostExchange& from = reference.protocol;
  protocol.startup_mark = from.startup_mark;
  protocol.command_page = from.command_page;
  protocol.command_offset = from.command_offset;
  write_sized(protocol.pages, from.pages);
  write_sized(protocol.attach_order, from.attach_order);
  protocol.calls.resize(from.calls.size());
  for (std::size_t c = 0; c < from.calls.size(); ++c) {
    protocol.calls[c].name = from.calls[c].name;
    protocol.calls[c].command = from.calls[c].command;
    protocol.calls[c].phases = from.calls[c].phases;
    write_sized(protocol.calls[c].inputs, from.calls[c].inputs);
    write_sized(protocol.calls[c].outputs, from.calls[c].outputs);
  }
}

}  // namespace

HostLayout layout_write_floor(const HostLayout& reference) {
  HostLayout layout;
  layout.protocol.calls.reserve(reference.protocol.calls.size());
  write_layout(layout, reference);
  return layout;
}

void layout_into_write_floor(HostLayout& kept, const HostLayout& reference) {
  write_layout(kept, reference);
}

// Works on two levels: the calls vector accounts for the HostCall objects, and the loop adds the
// buffers those objects own. The extra byte for a long name is its terminator.
std::uint64_t layout_vector_bytes(const HostLayout& layout) {
  const norra_package::HostExchange& protocol = layout.protocol;
  std::uint64_t bytes = capacity_bytes(layout.inputs) + capacity_bytes(layout.outputs) +
                        capacity_bytes(protocol.pages) + capacity_bytes(protocol.attach_order) +
                        capacity_bytes(protocol.calls);
  for (const norra_package::HostCall& call : protocol.calls) {
    bytes += capacity_bytes(call.inputs) + capacity_bytes(call.outputs);
    // A name longer than the string's inline buffer lives on the heap as well.
    if (call.name.capacity() > std::string().capacity()) bytes += call.name.capacity() + 1;
  }
  return bytes;
}

// Unlike layout_vector_bytes, this adds a call name's characters whatever their number, without a
// terminator, so the figure does not depend on the string's inline buffer.
std::uint64_t layout_record_bytes(const HostLayout& layout) {
  const norra_package::HostExchange& protocol = layout.protocol;
  std::uint64_t bytes = size_bytes(layout.inputs) + size_bytes(layout.outputs) +
                        size_bytes(protocol.pages) + size_bytes(protocol.attach_order) +
                        size_bytes(protocol.calls);
  for (const norra_package::HostCall& call : protocol.calls) {
    bytes += size_bytes(call.inputs) + size_bytes(call.outputs) + call.name.size();
  }
  return bytes;
}

// Counts the elements of the two vectors only, not the TileToHostProgram objects that hold them.
std::uint64_t program_record_bytes(std::span<const TileToHostProgram> programs) {
  std::uint64_t bytes = 0;
  for (const TileToHostProgram& program : programs) {
    bytes += size_bytes(program.instructions) + size_bytes(program.packet_words);
  }
  return bytes;
}

std::vector<ProgramRequest> complete_programs(const HostLayout& layout,
                                              const norra_runtime::ProgramPlacement& placement) {
  std::vector<ProgramRequest> requests;
  requests.reserve(layout.inputs.size() + layout.outputs.size());
  for (const auto* side : {&layout.inputs, &layout.outputs}) {
    for (const norra_runtime::HostTransfer& transfer : *side) {
      // The packet address is looked up per transfer from its physical tile, while the command
      // address is the same for the whole placement.
      requests.push_back({transfer, HostProgramRole::Complete,
                          norra_runtime::packet_address_of(placement, transfer.physical_tile),
                          placement.command_address});
    }
  }
  return requests;
}

std::vector<ProgramRequest> split_programs(const HostLayout& layout,
                                           const norra_runtime::ProgramPlacement& placement) {
  std::vector<ProgramRequest> requests;
  // An upper bound: 1472 outputs reserve 2944 requests, and outputs skipped below leave part of it
  // unused.
  requests.reserve(2 * layout.outputs.size());
  for (const norra_runtime::HostTransfer& transfer : layout.outputs) {
    // The outputs side is filtered by direction rather than assumed to hold ToHost transfers
    // alone.
    if (transfer.direction != HostDirection::ToHost) continue;
    const std::uint32_t packet_address =
        norra_runtime::packet_address_of(placement, transfer.physical_tile);
    // The pair shares one transfer and one packet address and stays adjacent, coordinator first,
    // so requests 2i and 2i + 1 belong together.
    requests.push_back(
        {transfer, HostProgramRole::Coordinator, packet_address, placement.command_address});
    requests.push_back(
        {transfer, HostProgramRole::Source, packet_address, placement.command_address});
  }
  return requests;
}

std::expected<TileToHostProgram, norra_runtime::RuntimeError> run_program(
    const ProgramRequest& request) {
  return norra_runtime::assemble_host_program(request.transfer, request.role,
                                              request.packet_address, request.command_address,
                                              norra_runtime::DEFAULT_ZERO_READ_ADDRESS);
}

TileToHostProgram program_floor(const TileToHostProgram& reference) {
  return reference;  // two vectors of exact size, each one memmove
}

std::expected<void, norra_runtime::RuntimeError> run_program_into(TileToHostProgram& program,
                                                                  const ProgramRequest& request) {
  return norra_runtime::assemble_host_program_into(program, request.transfer, request.role,
                                                   request.packet_address, request.command_address,
                                                   norra_runtime::DEFAULT_ZERO_READ_ADDRESS);
}

void program_into_floor(TileToHostProgram& program, const TileToHostProgram& reference) {
  // Within the storage the program already holds: one memmove per vector.
  program.instructions.assign(reference.instructions.begin(), reference.instructions.end());
  // The reference must be a different object from program, since assign may not read from the
  // vector it overwrites. Storage grows only when a reference is longer than the capacity kept so
  // far.
  program.packet_words.assign(reference.packet_words.begin(), reference.packet_words.end());
}

}  // namespace norra_bench
