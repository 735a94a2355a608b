// Planning a transfer: the one check per direction, the walks over an accepted plan's runs, the
// planners and counts built on them, and the refusal reasons. They stay one translation unit (about
// 700 lines) because the planners are the check and the walks inlined into one body: spread over
// files, GCC could no longer flatten them, and a plan would cost about a fifth more instructions
// (see the hints below). The run writers, which know nothing of the rules, are in
// detail/run_writer.hpp.
#include "norra/exchange/host_transfer.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>

#include "norra/exchange/checked.hpp"
#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/detail/run_writer.hpp"
#include "norra/exchange/hex.hpp"

namespace norra_exchange {

using detail::AcceptedTransfer;
using detail::HostTransferRun;
using detail::HostTransferRuns;
using detail::next_packet_bytes;
using detail::planned_packet_count;
using detail::TransferRefused;
using detail::write_run;

namespace {

// The loop of the planning rules, chunk by chunk: makes each chunk's header with
// `packet(tile_address, host_offset, bytes)` and calls emit(chunk), then advances both addresses.
// It stops at the first refused header with the maker's error, or at an address that cannot
// advance past its chunk (the tile address first) with advance_refused(fault, chunk), an error of
// the maker's error type. `long_max_bytes` is a multiple of 64, at least 64.
template <typename PacketMaker, typename Emit, typename AdvanceRefused>
auto walk_chunks(std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
                 std::uint32_t long_max_bytes, PacketMaker&& packet, Emit&& emit,
                 AdvanceRefused&& advance_refused)
    -> std::expected<void, typename std::invoke_result_t<PacketMaker&, std::uint32_t, std::uint32_t,
                                                         std::uint32_t>::error_type> {
  while (bytes != 0) {
    const std::uint32_t count = next_packet_bytes(host_offset, bytes, long_max_bytes);
    const auto header = packet(tile_address, host_offset, count);
    if (!header) return std::unexpected(header.error());
    const HostTransferChunk chunk{tile_address, host_offset, count, *header};
    emit(chunk);
    const auto next_tile_address = checked_add(tile_address, count);
    if (!next_tile_address) {
      return std::unexpected(
          advance_refused(Fault{RefusalRule::TileAddressOverflow, tile_address}, chunk));
    }
    const auto next_host_offset = checked_add(host_offset, count);
    if (!next_host_offset) {
      return std::unexpected(
          advance_refused(Fault{RefusalRule::HostOffsetOverflow, host_offset}, chunk));
    }
    tile_address = *next_tile_address;
    host_offset = *next_host_offset;
    bytes -= count;
  }
  return {};
}

// HostPacket for an address that cannot advance past a chunk, as the planners report it.
constexpr ExchangeError advance_refused_as_host_packet(const Fault& fault,
                                                       const HostTransferChunk& /*chunk*/) {
  return exchange_error(fault.rule);
}

constexpr void ignore_chunk(const HostTransferChunk& /*chunk*/) {}

// The argument checks of a plan in `direction`, in their order, before any packet is planned.
constexpr std::optional<Fault> argument_fault(TransferDirection direction,
                                              std::uint32_t tile_address, std::uint32_t host_offset,
                                              std::uint32_t bytes) {
  if (bytes == 0) return Fault{RefusalRule::TransferBytesZero, 0};
  if (bytes % 4 != 0) return Fault{RefusalRule::BytesNotMultipleOf4, bytes};
  if (direction == TransferDirection::HostToTile) {
    if (tile_address % HOST_PACKET_ALIGNMENT != 0) {
      return Fault{RefusalRule::TileAddressOffGrid, tile_address};
    }
  } else if (tile_address % 4 != 0) {
    return Fault{RefusalRule::TileAddressNotMultipleOf4, tile_address};
  }
  if (host_offset % 4 != 0) return Fault{RefusalRule::HostOffsetNotMultipleOf4, host_offset};
  return std::nullopt;
}

// Whether both addresses can advance past the transfer's last chunk: planning refuses a transfer
// that ends at or beyond 2^32 in either address space.
constexpr bool ends_inside_address_space(std::uint32_t tile_address, std::uint32_t host_offset,
                                         std::uint32_t bytes) {
  return checked_add(tile_address, bytes) && checked_add(host_offset, bytes);
}

// A refusal the chunk-by-chunk loop meets past the argument checks.
constexpr TransferRefused REFUSED_IN_THE_LOOP{};

constexpr TransferRefused refused_argument(const Fault& fault) {
  // Argument faults carry the 32-bit argument they refuse.
  return {fault.rule, static_cast<std::uint32_t>(fault.value)};
}

// Whether a host-to-tile transfer near a limit plans: its headers made as planning makes them,
// a few hundred at most inside the window.
bool host_to_tile_headers_accepted(std::uint16_t physical_tile, std::uint32_t tile_address,
                                   std::uint32_t host_offset, std::uint32_t bytes) {
  return walk_chunks(
             tile_address, host_offset, bytes, HOST_TO_TILE_MAX_PACKET_BYTES,
             [physical_tile](std::uint32_t chunk_tile_address, std::uint32_t chunk_host_offset,
                             std::uint32_t chunk_bytes) {
               return host_to_tile_packet(physical_tile, chunk_tile_address, chunk_host_offset,
                                          chunk_bytes);
             },
             ignore_chunk, advance_refused_as_host_packet)
      .has_value();
}

// The same for a tile-to-host transfer past the Short packets' host offset limit, whose headers
// are the only ones left that can be refused. A whole page that starts on its boundary plans
// into Long packets of 256 bytes at multiples of 64, which a tile-to-host header takes at every
// host offset; only the partial first and last pages can hold Short packets, so only their
// packets have their headers made.
bool tile_to_host_headers_accepted(std::uint16_t physical_tile, std::uint32_t host_offset,
                                   std::uint32_t bytes) {
  std::uint32_t remaining = bytes;
  while (remaining != 0) {
    if (host_offset % HOST_PAGE_BYTES == 0 && remaining > HOST_PAGE_BYTES) {
      const std::uint32_t whole_pages = (remaining - 1) / HOST_PAGE_BYTES * HOST_PAGE_BYTES;
      host_offset += whole_pages;
      remaining -= whole_pages;
      continue;
    }
    const std::uint32_t count =
        next_packet_bytes(host_offset, remaining, TILE_TO_HOST_MAX_PACKET_BYTES);
    if (!tile_to_host_packet(physical_tile, host_offset, count)) return false;
    host_offset += count;
    remaining -= count;
  }
  return true;
}

// The checks of the two directions, inlined into the planners and counts. These and the small
// helpers of the walks are declared inline, which GCC's inliner weighs where a caller is not
// flattened: without it a full-chip program's assembly costs about 753 instructions rather than 747
// (the flattened planners do not move; the full-chip layout, 70.4 a transfer, does not either).
inline std::expected<AcceptedTransfer<TransferDirection::HostToTile>, TransferRefused>
check_host_to_tile(std::uint16_t physical_tile, std::uint32_t tile_address,
                   std::uint32_t host_offset, std::uint32_t bytes) {
  if (auto fault =
          argument_fault(TransferDirection::HostToTile, tile_address, host_offset, bytes)) {
    return std::unexpected(refused_argument(*fault));
  }
  // Every chunk must start inside the exchange window, so the last one starts below its end and
  // carries at most one packet's bytes. Refusing longer transfers (and any tile the headers
  // cannot route) up front gives the refusal the per-chunk headers would reach, without walking
  // to it.
  if (std::uint64_t{tile_address} + bytes >
          std::uint64_t{TILE_EXCHANGE_WINDOW_END} + HOST_TO_TILE_MAX_PACKET_BYTES ||
      !detail::check_host_tile(physical_tile)) {
    return std::unexpected(REFUSED_IN_THE_LOOP);
  }
  // Off the 32-byte grid in host offset, the packets up to the first page boundary add up to
  // the bytes left in that page, which is off the grid too; the first packet past the boundary
  // would then start at a tile address no header takes.
  if (host_offset % HOST_PACKET_ALIGNMENT != 0 &&
      host_offset % HOST_PAGE_BYTES + bytes > HOST_PAGE_BYTES) {
    return std::unexpected(REFUSED_IN_THE_LOOP);
  }
  if (!ends_inside_address_space(tile_address, host_offset, bytes)) {
    return std::unexpected(REFUSED_IN_THE_LOOP);
  }
  // No header can be refused when every chunk starts inside the window, on the 32-byte grid,
  // and at an encodable host offset. Chunks start below the transfer's end; they stay on the grid
  // when the host offset is a multiple of 32 (every chunk but the last is then a multiple of 32
  // bytes) or when the transfer stays in one page (only its last chunk may be off the grid).
  // (Transfers off the grid that leave their page were refused above.) Near a limit the headers
  // decide.
  const bool inside_window = tile_address >= TILE_EXCHANGE_WINDOW_BASE &&
                             std::uint64_t{tile_address} + bytes <= TILE_EXCHANGE_WINDOW_END;
  if ((!inside_window || !detail::host_offsets_encodable(host_offset, bytes)) &&
      !host_to_tile_headers_accepted(physical_tile, tile_address, host_offset, bytes)) {
    return std::unexpected(REFUSED_IN_THE_LOOP);
  }
  return AcceptedTransfer<TransferDirection::HostToTile>{physical_tile, tile_address, host_offset,
                                                         bytes};
}

inline std::expected<AcceptedTransfer<TransferDirection::TileToHost>, TransferRefused>
check_tile_to_host(std::uint16_t physical_tile, std::uint32_t tile_address,
                   std::uint32_t host_offset, std::uint32_t bytes) {
  if (auto fault =
          argument_fault(TransferDirection::TileToHost, tile_address, host_offset, bytes)) {
    return std::unexpected(refused_argument(*fault));
  }
  if (!detail::check_host_tile(physical_tile) ||
      !ends_inside_address_space(tile_address, host_offset, bytes)) {
    return std::unexpected(REFUSED_IN_THE_LOOP);
  }
  // After these, only a Short header at a high host offset can be refused.
  if (!detail::host_offsets_encodable(host_offset, bytes) &&
      !tile_to_host_headers_accepted(physical_tile, host_offset, bytes)) {
    return std::unexpected(REFUSED_IN_THE_LOOP);
  }
  return AcceptedTransfer<TransferDirection::TileToHost>{physical_tile, tile_address, host_offset,
                                                         bytes};
}

template <TransferDirection direction>
inline auto check_transfer(std::uint16_t physical_tile, std::uint32_t tile_address,
                           std::uint32_t host_offset, std::uint32_t bytes) {
  if constexpr (direction == TransferDirection::HostToTile) {
    return check_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  } else {
    return check_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  }
}

static_assert(HOST_PAGE_BYTES % HOST_TO_TILE_MAX_PACKET_BYTES == 0 &&
              HOST_PAGE_BYTES % TILE_TO_HOST_MAX_PACKET_BYTES == 0);

// The run of `packets` packets of `packet_bytes` from the given addresses: its first header made
// straight from the fields, with no check left that could fail, and the step between headers.
template <typename HeaderWords>
inline HostTransferRun make_run(std::uint32_t tile_address, std::uint32_t host_offset,
                                std::uint32_t packets, std::uint32_t packet_bytes,
                                HeaderWords words) {
  // Short packets carry at most 60 bytes, Long ones at least 64.
  const HostPacketSize size =
      packet_bytes > SHORT_PACKET_MAX_BYTES ? HostPacketSize::Long : HostPacketSize::Short;
  // The address and length field fits in 32 bits: the callers have shown the host offset
  // encodable.
  const HostPacketHeader header = words(
      tile_address,
      static_cast<std::uint32_t>(detail::address_length_field(host_offset, packet_bytes, size)),
      size);
  const HostPacketHeader step = HeaderWords::step(packet_bytes, size);
  return {{tile_address, host_offset, packet_bytes, header}, step, packets};
}

// The runs of an accepted plan, each with its first header made straight from its fields (no
// check is left that could fail), and the plan's packet count: the one walk that both sizes the
// plan and writes it. Flattened like the two walks below: each is one body with the run walk and
// the header words in registers (measured: without these and the planners' hints, 624 -> 739
// instructions a 4 KiB tile-to-host plan, 390 -> 599 into storage).
template <TransferDirection direction, typename HeaderWords>
[[gnu::flatten]] void collect_runs(HostTransferRuns& plan,
                                   const AcceptedTransfer<direction>& transfer, HeaderWords words) {
  std::uint32_t tile_address = transfer.tile_address;
  std::uint32_t host_offset = transfer.host_offset;
  // The run count and packet count in registers: kept in `plan` as the walk goes, each run's
  // count was stored and read back before the next.
  HostTransferRun* next = plan.runs.data();
  std::uint64_t packets_so_far = 0;
  detail::for_each_packet_run(
      host_offset, transfer.bytes, AcceptedTransfer<direction>::LONG_MAX_BYTES,
      [&](std::uint32_t packets, std::uint32_t packet_bytes) {
        // A plan whose largest packet divides the page has at most MAX_PACKET_RUNS runs.
        *next++ = make_run(tile_address, host_offset, packets, packet_bytes, words);
        packets_so_far += packets;
        // The callers keep both ends inside 32 bits.
        tile_address += packets * packet_bytes;
        host_offset += packets * packet_bytes;
      });
  plan.count = static_cast<std::size_t>(next - plan.runs.data());
  plan.packets = packets_so_far;
}

// The same walk writing each run as it comes into `out`, for a plan whose packet count is known to
// fit it.
template <TransferDirection direction, typename HeaderWords>
[[gnu::flatten]] void write_counted_plan(HostTransferChunk* out,
                                         const AcceptedTransfer<direction>& transfer,
                                         HeaderWords words) {
  std::uint32_t tile_address = transfer.tile_address;
  std::uint32_t host_offset = transfer.host_offset;
  detail::for_each_packet_run(
      host_offset, transfer.bytes, AcceptedTransfer<direction>::LONG_MAX_BYTES,
      [&](std::uint32_t packets, std::uint32_t packet_bytes) {
        out = write_run(out, make_run(tile_address, host_offset, packets, packet_bytes, words));
        tile_address += packets * packet_bytes;
        host_offset += packets * packet_bytes;
      });
}

// The first `packets` chunks of `run` from its chunk `skip` on.
HostTransferRun run_piece(const HostTransferRun& run, std::uint32_t skip, std::uint32_t packets) {
  const std::uint32_t skipped_bytes = skip * run.first.bytes;  // inside the plan: no wrap
  return {{run.first.tile_address + skipped_bytes,
           run.first.host_offset + skipped_bytes,
           run.first.bytes,
           {run.first.header.word0 + skip * run.step.word0,
            run.first.header.word1 + skip * run.step.word1}},
          run.step,
          packets};
}

// The planners' result, made here so that the vector is constructed in the caller's result: moved
// in from a temporary, its three pointers would be stored one by one and read back as a pair
// before those stores have left the store buffer.
using PlanResult = std::expected<std::vector<HostTransferChunk>, ExchangeError>;

// Chunks staged on the stack before they go into a vector, for plans with a long run: a vector
// cannot grow into storage it has not initialised, and while a short run's chunks cost two stores
// each wherever they are made (constructed in the vector from PlanChunks, 9 instructions a
// chunk), a long run is written a group of four or eight chunks at a time (write_long_run, about
// 2 a chunk), which only storage of our own allows; copying finished chunks from a stage in the
// cache is one memmove. Measured on the 127 chunks of 4092 bytes in 32-byte steps: 1244
// instructions staged, 1716 constructed in the vector.
constexpr std::uint32_t STAGE_CHUNKS = 256;

// A plan with a long run in a vector of exactly its size: written into a stage and copied when
// it fits the stage, a stage at a time when longer. Out of line, so that a short plan's planner
// keeps a small frame (without the stage) and fewer registers to save.
[[gnu::noinline, gnu::flatten]] PlanResult staged_plan(const HostTransferRuns& plan) {
  const std::span<const HostTransferRun> runs(plan.runs.data(), plan.count);
  // Allocated before any chunk is staged: an allocator's locked instruction (a thread-safe
  // heap's, a counting one's) would wait for the stage's stores to drain.
  PlanResult result(std::in_place);
  std::vector<HostTransferChunk>& chunks = *result;
  chunks.reserve(static_cast<std::size_t>(plan.packets));
  std::array<HostTransferChunk, STAGE_CHUNKS> stage;  // written before it is read
  if (plan.packets <= STAGE_CHUNKS) {
    HostTransferChunk* end = stage.data();
    for (const HostTransferRun& run : runs) end = write_run(end, run);
    chunks.insert(chunks.end(), stage.data(), end);
    return result;
  }
  for (const HostTransferRun& run : runs) {
    for (std::uint32_t done = 0; done != run.packets;) {
      const std::uint32_t piece = std::min(run.packets - done, STAGE_CHUNKS);
      HostTransferChunk* const end = write_run(stage.data(), run_piece(run, done, piece));
      chunks.insert(chunks.end(), stage.data(), end);
      done += piece;
    }
  }
  return result;
}

// The plan in a vector of exactly its size: one walk over its runs counts it. A plan too short
// for a long run is allocated once and each chunk constructed in the vector from its run, with
// no stage and no memmove (when this was chosen, a 4 KiB tile-to-host plan from 64 took 0.96x to
// 1.02x of that time's floor so, 1.35x to 1.48x staged); one with a long run is staged.
template <TransferDirection direction, typename HeaderWords>
[[gnu::flatten]] PlanResult plan_vector(const AcceptedTransfer<direction>& transfer,
                                        HeaderWords words) {
  HostTransferRuns plan;  // written by the walk before it is read
  collect_runs(plan, transfer, words);
  if (plan.packets < detail::LONG_RUN_PACKETS) {  // no run is long
    return PlanResult(std::in_place, detail::PlanChunks::begin(plan.runs.data(), plan.count),
                      detail::PlanChunks::end(plan.runs.data(), plan.count, plan.packets));
  }
  return staged_plan(plan);
}

}  // namespace

namespace detail {

template <TransferDirection direction>
std::expected<AcceptedTransfer<direction>, TransferRefused> accept_transfer(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  return check_transfer<direction>(physical_tile, tile_address, host_offset, bytes);
}

template std::expected<AcceptedTransfer<TransferDirection::HostToTile>, TransferRefused>
accept_transfer<TransferDirection::HostToTile>(std::uint16_t, std::uint32_t, std::uint32_t,
                                               std::uint32_t);
template std::expected<AcceptedTransfer<TransferDirection::TileToHost>, TransferRefused>
accept_transfer<TransferDirection::TileToHost>(std::uint16_t, std::uint32_t, std::uint32_t,
                                               std::uint32_t);

template <TransferDirection direction>
bool accepts_transfer(std::uint16_t physical_tile, std::uint32_t tile_address,
                      std::uint32_t host_offset, std::uint32_t bytes) {
  return check_transfer<direction>(physical_tile, tile_address, host_offset, bytes).has_value();
}

template bool accepts_transfer<TransferDirection::HostToTile>(std::uint16_t, std::uint32_t,
                                                              std::uint32_t, std::uint32_t);
template bool accepts_transfer<TransferDirection::TileToHost>(std::uint16_t, std::uint32_t,
                                                              std::uint32_t, std::uint32_t);

template <TransferDirection direction>
std::expected<std::uint64_t, ExchangeError> RepeatedShapeCounter<direction>::count_and_remember(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  const auto accepted = check_transfer<direction>(physical_tile, tile_address, host_offset, bytes);
  if (!accepted) return std::unexpected(planning_error(accepted.error()));
  page_offset_ = host_offset % HOST_PAGE_BYTES;
  key_ = key_of(tile_address, bytes);
  packets_ = packet_count(*accepted);
  return packets_;
}

template class RepeatedShapeCounter<TransferDirection::HostToTile>;
template class RepeatedShapeCounter<TransferDirection::TileToHost>;

}  // namespace detail

std::uint64_t detail::planned_packet_count(std::uint32_t host_offset, std::uint32_t bytes,
                                           std::uint32_t long_max_bytes) {
  if (!detail::valid_long_max_bytes(long_max_bytes)) return 0;
  std::uint64_t packets = 0;
  detail::for_each_packet_run(
      host_offset, bytes, detail::long_packet_bytes(long_max_bytes),
      [&packets](std::uint32_t run, std::uint32_t /*packet_bytes*/) { packets += run; });
  return packets;
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes, const HostPacketMaker& packet) {
  if (!detail::valid_long_max_bytes(long_max_bytes)) {
    return std::unexpected(ExchangeError::host_packet());
  }
  long_max_bytes = detail::long_packet_bytes(long_max_bytes);
  std::vector<HostTransferChunk> chunks;
  // A transfer that ends past 2^32 - 1 is doomed: the loop ends at a refused header or at the
  // advance past it. It is walked without storing anything, so that it reserves nothing.
  const bool doomed = !ends_inside_address_space(tile_address, host_offset, bytes);
  if (!doomed) chunks.reserve(planned_packet_count(host_offset, bytes, long_max_bytes));
  const auto walked = walk_chunks(
      tile_address, host_offset, bytes, long_max_bytes, packet,
      [&](const HostTransferChunk& chunk) {
        if (!doomed) chunks.push_back(chunk);
      },
      advance_refused_as_host_packet);
  if (!walked) return std::unexpected(walked.error());
  return chunks;
}

namespace {

// The count of an accepted transfer or the planner's error.
template <TransferDirection direction>
inline std::expected<std::uint64_t, ExchangeError> checked_packet_count(std::uint16_t physical_tile,
                                                                        std::uint32_t tile_address,
                                                                        std::uint32_t host_offset,
                                                                        std::uint32_t bytes) {
  const auto accepted = check_transfer<direction>(physical_tile, tile_address, host_offset, bytes);
  if (!accepted) return std::unexpected(detail::planning_error(accepted.error()));
  return detail::packet_count(*accepted);
}

}  // namespace

std::expected<std::uint64_t, ExchangeError> host_to_tile_packet_count(std::uint16_t physical_tile,
                                                                      std::uint32_t tile_address,
                                                                      std::uint32_t host_offset,
                                                                      std::uint32_t bytes) {
  return checked_packet_count<TransferDirection::HostToTile>(physical_tile, tile_address,
                                                             host_offset, bytes);
}

std::expected<std::uint64_t, ExchangeError> tile_to_host_packet_count(std::uint16_t physical_tile,
                                                                      std::uint32_t tile_address,
                                                                      std::uint32_t host_offset,
                                                                      std::uint32_t bytes) {
  return checked_packet_count<TransferDirection::TileToHost>(physical_tile, tile_address,
                                                             host_offset, bytes);
}

std::expected<std::uint64_t, ExchangeError> packet_count(TransferDirection direction,
                                                         std::uint16_t physical_tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes) {
  return direction == TransferDirection::HostToTile
             ? host_to_tile_packet_count(physical_tile, tile_address, host_offset, bytes)
             : tile_to_host_packet_count(physical_tile, tile_address, host_offset, bytes);
}

namespace {

// Inside a run every header field is linear in the chunk's position: the exchange address and the
// host address grow by the packet's units and, all of them being encodable, never carry into a
// neighbouring field. So each header is the previous one plus `step`, in which the address and
// length field grows by that of a host offset of one packet's bytes with no length. (The packets
// of a run of several are on the 32-byte grid, Long ones on multiples of 64; a run of one never
// steps.)
inline std::uint32_t address_length_step(std::uint32_t packet_bytes, HostPacketSize size) {
  return static_cast<std::uint32_t>(detail::address_length_field(packet_bytes, 0, size));
}

// The header words of an accepted plan's chunks, from fields planning has shown encodable, and
// their step inside a run.
struct HostToTileWords {
  std::uint16_t physical_tile;
  HostPacketHeader operator()(std::uint32_t chunk_tile_address, std::uint32_t address_length,
                              HostPacketSize size) const {
    return detail::host_to_tile_words(
        physical_tile, detail::exchange_address_unit(chunk_tile_address), address_length, size);
  }
  static HostPacketHeader step(std::uint32_t packet_bytes, HostPacketSize size) {
    return {packet_bytes >> EXCHANGE_ADDRESS_SHIFT, address_length_step(packet_bytes, size)};
  }
};

struct TileToHostWords {
  std::uint16_t physical_tile;
  HostPacketHeader operator()(std::uint32_t /*tile_address*/, std::uint32_t address_length,
                              HostPacketSize size) const {
    return detail::tile_to_host_words(physical_tile, address_length, size);
  }
  static HostPacketHeader step(std::uint32_t packet_bytes, HostPacketSize size) {
    return {0, address_length_step(packet_bytes, size)};
  }
};

template <TransferDirection direction>
auto header_words(std::uint16_t physical_tile) {
  if constexpr (direction == TransferDirection::HostToTile) {
    return HostToTileWords{physical_tile};
  } else {
    return TileToHostWords{physical_tile};
  }
}

// The chunks of an accepted plan, handed over one at a time from its runs.
template <TransferDirection direction>
std::expected<std::uint64_t, ExchangeError> emit_chunks(std::uint16_t physical_tile,
                                                        std::uint32_t tile_address,
                                                        std::uint32_t host_offset,
                                                        std::uint32_t bytes,
                                                        const HostTransferChunkVisit& emit) {
  const auto accepted = check_transfer<direction>(physical_tile, tile_address, host_offset, bytes);
  if (!accepted) return std::unexpected(detail::planning_error(accepted.error()));
  HostTransferRuns plan;  // written by the walk before it is read
  collect_runs(plan, *accepted, header_words<direction>(physical_tile));
  for (std::size_t r = 0; r != plan.count; ++r) {
    for (std::uint32_t i = 0; i != plan.runs[r].packets; ++i) {
      emit(run_piece(plan.runs[r], i, 1).first);
    }
  }
  return plan.packets;
}

}  // namespace

std::expected<std::uint64_t, ExchangeError> for_each_host_to_tile_chunk(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, const HostTransferChunkVisit& emit) {
  return emit_chunks<TransferDirection::HostToTile>(physical_tile, tile_address, host_offset, bytes,
                                                    emit);
}

std::expected<std::uint64_t, ExchangeError> for_each_tile_to_host_chunk(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, const HostTransferChunkVisit& emit) {
  return emit_chunks<TransferDirection::TileToHost>(physical_tile, tile_address, host_offset, bytes,
                                                    emit);
}

std::expected<std::uint64_t, ExchangeError> for_each_chunk(
    TransferDirection direction, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, const HostTransferChunkVisit& emit) {
  return direction == TransferDirection::HostToTile
             ? for_each_host_to_tile_chunk(physical_tile, tile_address, host_offset, bytes, emit)
             : for_each_tile_to_host_chunk(physical_tile, tile_address, host_offset, bytes, emit);
}

// Both planners check first, without allocating; a plan they accept has no header left that
// could be refused, so one walk over its runs gives the exact packet count and every run's first
// chunk, and the chunks are written from those into storage sized once. Each is flattened, check
// and walk in one body (with a staged plan's writing out of line: measured, flattened against
// not, 79 against 81 instructions a refusal, 498 against 503 a 16 KiB page-aligned plan, 1304
// against 1309 for 4092 bytes at 4 mod 64).
[[gnu::flatten]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  const auto accepted = check_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!accepted) return std::unexpected(detail::planning_error(accepted.error()));
  return plan_vector(*accepted, HostToTileWords{physical_tile});
}

[[gnu::flatten]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  const auto accepted = check_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!accepted) return std::unexpected(detail::planning_error(accepted.error()));
  return plan_vector(*accepted, TileToHostWords{physical_tile});
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan(TransferDirection direction,
                                                                  std::uint16_t physical_tile,
                                                                  std::uint32_t tile_address,
                                                                  std::uint32_t host_offset,
                                                                  std::uint32_t bytes) {
  return direction == TransferDirection::HostToTile
             ? plan_host_to_tile(physical_tile, tile_address, host_offset, bytes)
             : plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
}

namespace {

// The chunks go to the front of `out` when all of them fit.
template <TransferDirection direction>
inline std::expected<std::uint64_t, ExchangeError> plan_into_storage(
    std::span<HostTransferChunk> out, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes) {
  const auto accepted = check_transfer<direction>(physical_tile, tile_address, host_offset, bytes);
  if (!accepted) return std::unexpected(detail::planning_error(accepted.error()));
  const std::uint64_t packets = detail::packet_count(*accepted);
  if (packets <= out.size()) {
    write_counted_plan(out.data(), *accepted, header_words<direction>(physical_tile));
  }
  return packets;
}

}  // namespace

// Flattened, check, count and walk in one body (measured: 291 -> 279 instructions a 16 KiB plan).
[[gnu::flatten]] std::expected<std::uint64_t, ExchangeError> plan_host_to_tile_into(
    std::span<HostTransferChunk> out, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes) {
  return plan_into_storage<TransferDirection::HostToTile>(out, physical_tile, tile_address,
                                                          host_offset, bytes);
}

[[gnu::flatten]] std::expected<std::uint64_t, ExchangeError> plan_tile_to_host_into(
    std::span<HostTransferChunk> out, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes) {
  return plan_into_storage<TransferDirection::TileToHost>(out, physical_tile, tile_address,
                                                          host_offset, bytes);
}

std::expected<std::uint64_t, ExchangeError> plan_into(
    TransferDirection direction, std::span<HostTransferChunk> out, std::uint16_t physical_tile,
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes) {
  return direction == TransferDirection::HostToTile
             ? plan_host_to_tile_into(out, physical_tile, tile_address, host_offset, bytes)
             : plan_tile_to_host_into(out, physical_tile, tile_address, host_offset, bytes);
}

// The runs of the one walk the planners write their chunks from.
std::expected<void, ExchangeError> detail::plan_tile_to_host_runs(HostTransferRuns& out,
                                                                  std::uint16_t physical_tile,
                                                                  std::uint32_t tile_address,
                                                                  std::uint32_t host_offset,
                                                                  std::uint32_t bytes) {
  const auto accepted = check_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!accepted) return std::unexpected(detail::planning_error(accepted.error()));
  collect_runs(out, *accepted, TileToHostWords{physical_tile});
  return {};
}

std::string_view direction_name(TransferDirection direction) noexcept {
  return direction == TransferDirection::HostToTile ? "host-to-tile" : "tile-to-host";
}

// The check decides; a refusal past the argument checks is named by running the chunk-by-chunk
// loop to the packet where it is met.
std::optional<Refusal> plan_refusal(TransferDirection direction, std::uint16_t physical_tile,
                                    std::uint32_t tile_address, std::uint32_t host_offset,
                                    std::uint32_t bytes) {
  const bool to_tile = direction == TransferDirection::HostToTile;
  const auto refused = [&]() -> std::optional<TransferRefused> {
    if (to_tile) {
      const auto accepted = check_host_to_tile(physical_tile, tile_address, host_offset, bytes);
      if (accepted) return std::nullopt;
      return accepted.error();
    }
    const auto accepted = check_tile_to_host(physical_tile, tile_address, host_offset, bytes);
    if (accepted) return std::nullopt;
    return accepted.error();
  }();
  if (!refused) return std::nullopt;
  if (refused->argument) {
    const Fault fault = refused->fault();
    return make_refusal(fault,
                        fault_text(fault, {physical_tile, tile_address, host_offset, bytes}));
  }
  std::uint64_t packet = 0;  // the position of the chunk whose header is being made, plus one
  const auto reason = [&](const Fault& fault, const PacketFields& fields) {
    return make_refusal(fault, std::string(direction_name(direction)) + " packet " +
                                   std::to_string(packet - 1) + " at host offset " +
                                   hex(fields.host_offset) + ": " + fault_text(fault, fields));
  };
  const auto walked = walk_chunks(
      tile_address, host_offset, bytes, max_packet_bytes(direction),
      [&](std::uint32_t chunk_tile_address, std::uint32_t chunk_host_offset,
          std::uint32_t chunk_bytes) -> std::expected<HostPacketHeader, Refusal> {
        ++packet;
        const auto header =
            to_tile
                ? detail::make_host_to_tile_header(physical_tile, chunk_tile_address,
                                                   chunk_host_offset, chunk_bytes)
                : detail::make_tile_to_host_header(physical_tile, chunk_host_offset, chunk_bytes);
        if (!header) {
          return std::unexpected(reason(
              header.error(), {physical_tile, chunk_tile_address, chunk_host_offset, chunk_bytes}));
        }
        return *header;
      },
      ignore_chunk,
      [&](const Fault& fault, const HostTransferChunk& chunk) {
        return reason(fault, {physical_tile, chunk.tile_address, chunk.host_offset, chunk.bytes});
      });
  if (!walked) return walked.error();
  return std::nullopt;  // not reached: the loop meets every refusal of the check
}

std::optional<Refusal> plan_host_to_tile_refusal(std::uint16_t physical_tile,
                                                 std::uint32_t tile_address,
                                                 std::uint32_t host_offset, std::uint32_t bytes) {
  return plan_refusal(TransferDirection::HostToTile, physical_tile, tile_address, host_offset,
                      bytes);
}

std::optional<Refusal> plan_tile_to_host_refusal(std::uint16_t physical_tile,
                                                 std::uint32_t tile_address,
                                                 std::uint32_t host_offset, std::uint32_t bytes) {
  return plan_refusal(TransferDirection::TileToHost, physical_tile, tile_address, host_offset,
                      bytes);
}

}  // namespace norra_exchange
