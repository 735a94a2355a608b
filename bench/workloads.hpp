// The benchmark workloads, built in code and deterministic, and their floors.
//
// A floor makes exactly the result of its workload (chunks, transfers, host slices, program
// words) the fastest way there is: by copying a result computed once beforehand, each vector
// allocated at the capacity the library gives it and filled with memmove (a plan's in pieces of
// at most 2 KiB, from a source placed away from its destination: see PlanRecords). It is what a
// workload would cost if computing each record were free, so a workload's time over its floor's
// is the price of the computing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"
#include "norra/runtime/program_placement.hpp"

namespace norra_bench {

using Plan =
    std::expected<std::vector<norra_exchange::HostTransferChunk>, norra_exchange::ExchangeError>;

using norra_exchange::TransferDirection;

// One call of plan_host_to_tile or plan_tile_to_host.
struct PlanWorkload {
  std::string_view name;
  TransferDirection direction;
  std::uint16_t physical_tile;
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
};

// 16 KiB at a page-aligned host offset (16 packets of 1024 bytes); 16 KiB at a host offset of
// 4 mod 64, which is refused where it reaches the next page (a 60-byte tail leaves the tile
// address off the 32-byte grid), after 127 packets; the same path as far as it is accepted, the
// 4092 bytes up to that page boundary (126 packets of 32 bytes and one of 60); and 4 KiB to the
// host from host offset 64 (17 packets).
inline constexpr PlanWorkload PLAN_WORKLOADS[] = {
    {"plan_host_to_tile/16KiB_page_aligned", TransferDirection::HostToTile, 5, 0x50000, 0x4000,
     16384},
    {"plan_host_to_tile/16KiB_at_4_mod_64_refused", TransferDirection::HostToTile, 5, 0x50000,
     0x4004, 16384},
    {"plan_host_to_tile/4092B_at_4_mod_64", TransferDirection::HostToTile, 5, 0x50000, 0x4004,
     4092},
    {"plan_tile_to_host/4KiB_from_64", TransferDirection::TileToHost, 5, 0x53000, 64, 4096},
};

// The library call of a planning workload.
[[nodiscard]] Plan run_plan(const PlanWorkload& workload);

// The processor's memory page (not the host exchange window's page, which happens to be as long):
// where a benchmark's blocks fall against it moves their copies' speed.
inline constexpr std::size_t MEMORY_PAGE_BYTES = 4096;

// Where `address` falls in its memory page.
[[nodiscard]] inline std::size_t memory_page_offset(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) % MEMORY_PAGE_BYTES;
}

// Chunks placed at a given offset in a memory page, in storage of their own.
class PagePlacedChunks {
 public:
  PagePlacedChunks() = default;
  PagePlacedChunks(std::span<const norra_exchange::HostTransferChunk> chunks,
                   std::size_t page_offset);

  [[nodiscard]] std::span<norra_exchange::HostTransferChunk> chunks() {
    return {storage_.data() + first_, count_};
  }
  [[nodiscard]] std::span<const norra_exchange::HostTransferChunk> chunks() const {
    return {storage_.data() + first_, count_};
  }

 private:
  std::vector<norra_exchange::HostTransferChunk> storage_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

// What a planning workload writes: the chunks it makes (up to its refusal, for a refused one)
// and the capacity it reserves for them; and copies of them for the floors to copy from.
struct PlanRecords {
  std::vector<norra_exchange::HostTransferChunk> chunks;
  std::size_t reserved;
  bool refused;
  // The chunks at eight places in a page, every 512 bytes, for floor_source.
  std::vector<PagePlacedChunks> placed;

  // The copy a floor writing to `destination` copies from: the one half a page away from it. On
  // the benchmark machine a small copy whose source sits near the same place in its page as its
  // destination takes up to half as long again as one from far off (340 bytes: 3.5 to 4.8 ns
  // against 2.5 to 2.9 ns), so the floor does not pay for where the heap put the two.
  [[nodiscard]] std::span<const norra_exchange::HostTransferChunk> floor_source(
      const void* destination) const;
};
[[nodiscard]] PlanRecords plan_records(const PlanWorkload& workload);

// Storage a caller holds for a plan: room for its chunks from the start of a page, so that
// neither side's stores straddle a page by where the heap happened to put it.
[[nodiscard]] PagePlacedChunks plan_storage(const PlanRecords& records);

// The floor of a planning workload: the records copied into a vector reserved the same way (one
// allocation of the plan's size), in memmoves of at most 2 KiB (the fastest copy of a plan's
// records on the benchmark machine). A refused plan has no floor: nothing written stands for
// finding the refusal, so its "floor" only returns the error and is shown without a ratio.
[[nodiscard]] Plan plan_floor(const PlanRecords& records);

// The same call planning into the caller's storage (plan_host_to_tile_into or
// plan_tile_to_host_into): the packet count, or the planner's error.
[[nodiscard]] std::expected<std::uint64_t, norra_exchange::ExchangeError> run_plan_into(
    const PlanWorkload& workload, std::span<norra_exchange::HostTransferChunk> out);

// Its floor: plain memcpys of the records into the same storage, which the caller holds already,
// at most 2 KiB each as plan_floor copies them (for a refused plan, which writes nothing there,
// only the error).
[[nodiscard]] std::expected<std::uint64_t, norra_exchange::ExchangeError> plan_into_floor(
    const PlanRecords& records, std::span<norra_exchange::HostTransferChunk> out);

// 1,472 tiles, each with one 4 KiB host input and one 4 KiB host output binding held at 0x53000:
// the self-check's binding, once per tile.
inline constexpr std::uint16_t FULL_CHIP_TILES = 1472;
[[nodiscard]] norra_runtime::ExecutableGraph full_chip_graph();
// The first `tiles` tiles of the full-chip graph: one 4 KiB host input and one 4 KiB host output
// binding each.
[[nodiscard]] norra_runtime::ExecutableGraph tiles_graph(std::uint16_t tiles);

// 65,536 region slices of 16 KiB, each at 0x50000 (the whole tile exchange window), in bindings
// of 16 slices spread round-robin over the 1,472 tiles: 1 GiB of host input and the same 1 GiB
// of host output. A binding's slices lie four deep (file offsets repeat every 4 slices), so the
// bindings fill 256 MiB of the window: a layout must keep its command page where a command read
// reaches it, below 512 MiB.
inline constexpr std::uint32_t LARGE_WINDOW_SLICES = 65536;
inline constexpr std::uint32_t LARGE_WINDOW_SLICES_PER_BINDING = 16;
inline constexpr std::uint32_t LARGE_WINDOW_SLICE_DEPTH = 4;
inline constexpr std::uint32_t LARGE_WINDOW_SLICE_BYTES = 16384;
[[nodiscard]] norra_runtime::ExecutableGraph large_window_graph();

// The largest window the layout builder accepts with no two slices sharing bytes: bindings of 16
// region slices of 16 KiB (the whole tile exchange window, on the tiles in turn), each slice the
// next 16 KiB of its binding's file, and as many bindings as end at or below
// MAX_HOST_BINDING_END (2,047: 511.75 MiB of host input and the same of output, one run in the
// window and in the file). `extra` more bindings make a graph the builder refuses.
inline constexpr std::uint32_t LARGEST_WINDOW_BINDING_BYTES =
    LARGE_WINDOW_SLICES_PER_BINDING * LARGE_WINDOW_SLICE_BYTES;
inline constexpr std::uint32_t LARGEST_WINDOW_BINDINGS =
    (norra_runtime::MAX_HOST_BINDING_END - norra_runtime::HOST_BINDING_ALIGNMENT) /
    LARGEST_WINDOW_BINDING_BYTES;
[[nodiscard]] norra_runtime::ExecutableGraph largest_window_graph(std::uint32_t extra = 0);

// Bytes of binding data a graph lays out, both sides together.
[[nodiscard]] std::uint64_t binding_bytes(const norra_runtime::ExecutableGraph& graph);

// Reads the fields a layout reads of every region slice on both sides (tile, tile address, file
// offset, size) and sums them: the least a layout of the graph reads, in each of its walks.
[[nodiscard]] std::uint64_t read_region_slices(const norra_runtime::ExecutableGraph& graph);

// The floor of build_host_layout: a copy of `reference`, every vector at its exact size as the
// builder reserves them.
[[nodiscard]] norra_runtime::HostLayout layout_floor(const norra_runtime::HostLayout& reference);

// The floor of build_host_layout_into: `reference` copied into the layout the caller keeps, whose
// vectors keep their storage (past the first copy nothing is allocated).
void layout_into_floor(norra_runtime::HostLayout& kept, const norra_runtime::HostLayout& reference);

// Write-only floors, for a layout whose records do not fit the caches: a copy floor would read
// as many bytes as it writes, which the builder never reads. These allocate what the builder
// allocates (every vector at `reference`'s size) and write every record's bytes (as zeros), read
// nothing else; the second into the layout the caller keeps.
[[nodiscard]] norra_runtime::HostLayout layout_write_floor(
    const norra_runtime::HostLayout& reference);
void layout_into_write_floor(norra_runtime::HostLayout& kept,
                             const norra_runtime::HostLayout& reference);

// Heap bytes of the vectors a layout holds (their capacities), the records themselves included.
[[nodiscard]] std::uint64_t layout_vector_bytes(const norra_runtime::HostLayout& layout);

// Bytes of the records a layout or a list of programs holds (sizes, not capacities): what a
// plain memcpy beside the floor copies.
[[nodiscard]] std::uint64_t layout_record_bytes(const norra_runtime::HostLayout& layout);
[[nodiscard]] std::uint64_t program_record_bytes(
    std::span<const norra_exchange::TileToHostProgram> programs);

// One program to assemble: a transfer of a layout, a role, and where the runtime places the
// program's packet words and the command word.
struct ProgramRequest {
  norra_runtime::HostTransfer transfer;
  norra_runtime::HostProgramRole role;
  std::uint32_t packet_address;
  std::uint32_t command_address;
};

// The complete program of every transfer of a layout, inputs then outputs, at `placement`.
[[nodiscard]] std::vector<ProgramRequest> complete_programs(
    const norra_runtime::HostLayout& layout, const norra_runtime::ProgramPlacement& placement);
// The coordinator and then the source program of every ToHost output of a layout.
[[nodiscard]] std::vector<ProgramRequest> split_programs(
    const norra_runtime::HostLayout& layout, const norra_runtime::ProgramPlacement& placement);

[[nodiscard]] std::expected<norra_exchange::TileToHostProgram, norra_runtime::RuntimeError>
run_program(const ProgramRequest& request);

// The floor of one assembly: a copy of `reference`, two vectors of exact size as the assemblers
// reserve them.
[[nodiscard]] norra_exchange::TileToHostProgram program_floor(
    const norra_exchange::TileToHostProgram& reference);

// The same request assembled into a program the caller keeps from one request to the next
// (assemble_host_program_into), and its floor: a copy of `reference` into that program.
[[nodiscard]] std::expected<void, norra_runtime::RuntimeError> run_program_into(
    norra_exchange::TileToHostProgram& program, const ProgramRequest& request);
void program_into_floor(norra_exchange::TileToHostProgram& program,
                        const norra_exchange::TileToHostProgram& reference);

}  // namespace norra_bench
