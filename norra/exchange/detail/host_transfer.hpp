// The machinery of host transfer planning that is not API: the one acceptance check of each
// direction and its validated result, the runs of equal packets a plan is cut into, the walk over
// them, and a memo of the check for callers that count many transfers of one shape. The planners
// of norra/exchange/host_transfer.hpp, the layout builder, the assemblers, the benchmarks and the
// fuzzers use these; users call the planners.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/exchange/refusal.hpp"

namespace norra_exchange::detail {

// The byte count of the next packet of a transfer with `remaining` bytes left at `host_offset`.
// `long_max_bytes` is at least 64; `remaining` and `host_offset` are multiples of 4.
[[nodiscard]] constexpr std::uint32_t next_packet_bytes(std::uint32_t host_offset,
                                                        std::uint32_t remaining,
                                                        std::uint32_t long_max_bytes) {
  const std::uint32_t page_bytes = HOST_PAGE_BYTES - host_offset % HOST_PAGE_BYTES;
  const std::uint32_t available = std::min(remaining, page_bytes);
  if (host_offset % 64 == 0 && available >= 64) {
    return std::min(available, long_max_bytes) / 64 * 64;  // Long
  }
  if (available <= SHORT_PACKET_MAX_BYTES) return available;  // Short tail up to page or end
  return 32;                                                  // Short step towards a multiple of 64
}

// The number of packets plan_host_transfer makes of `bytes` from `host_offset` with
// `long_max_bytes`, without planning them. Arguments as for next_packet_bytes; the result is
// exact whenever planning succeeds, and 0 for a long_max_bytes planning refuses.
[[nodiscard]] std::uint64_t planned_packet_count(std::uint32_t host_offset, std::uint32_t bytes,
                                                 std::uint32_t long_max_bytes);

// Whether planning can use `long_max_bytes` as its largest packet: at least 64. (Below 64 no Long
// packet fits, and 32-byte steps would never end.)
[[nodiscard]] constexpr bool valid_long_max_bytes(std::uint32_t long_max_bytes) {
  return long_max_bytes >= 64;
}

// The largest Long packet a valid `long_max_bytes` allows: every Long packet is cut down to a
// multiple of 64, so a largest packet of 100 bytes plans like one of 64.
[[nodiscard]] constexpr std::uint32_t long_packet_bytes(std::uint32_t long_max_bytes) {
  return long_max_bytes / 64 * 64;
}

// The runs of one stretch of a plan that stays inside one host page: `length` bytes from
// `host_offset`, both multiples of 4.
template <typename Visit>
constexpr void visit_page_runs(std::uint64_t host_offset, std::uint64_t length,
                               std::uint32_t long_max_bytes, Visit& visit) {
  if (host_offset % 64 != 0) {
    if (length <= SHORT_PACKET_MAX_BYTES) {
      visit(1, static_cast<std::uint32_t>(length));
      return;
    }
    if (host_offset % 64 != 32) {
      // 32-byte steps never reach a multiple of 64 from here; they go on while more than 60
      // bytes remain, then one Short packet takes the rest.
      const auto steps = static_cast<std::uint32_t>((length - SHORT_PACKET_MAX_BYTES + 31) / 32);
      visit(steps, 32);
      visit(1, static_cast<std::uint32_t>(length - std::uint64_t{32} * steps));
      return;
    }
    visit(1, 32);  // one 32-byte step reaches a multiple of 64
    length -= 32;
  }
  if (length >= long_max_bytes) {
    visit(static_cast<std::uint32_t>(length / long_max_bytes), long_max_bytes);
  }
  std::uint64_t rest = length % long_max_bytes;
  if (rest >= 64) {
    visit(1, static_cast<std::uint32_t>(rest / 64 * 64));
    rest %= 64;
  }
  if (rest != 0) visit(1, static_cast<std::uint32_t>(rest));
}

// Calls visit(packets, packet_bytes) for every run of equal consecutive packets of a plan of
// `bytes` from `host_offset`, in plan order: the byte counts next_packet_bytes gives one packet
// after the other, grouped. No run crosses a host page boundary. Arguments as for
// next_packet_bytes, with `long_max_bytes` a multiple of 64 (see long_packet_bytes); headers are
// not made, so nothing is refused.
template <typename Visit>
constexpr void for_each_packet_run(std::uint32_t host_offset, std::uint32_t bytes,
                                   std::uint32_t long_max_bytes, Visit&& visit) {
  std::uint64_t offset = host_offset;  // 64 bits: a transfer may end exactly at 2^32
  std::uint64_t remaining = bytes;
  // A whole page from its boundary is HOST_PAGE_BYTES / long_max_bytes packets of the largest
  // size whenever that size divides the page, so whole pages in a row make one run.
  const bool whole_pages_merge = HOST_PAGE_BYTES % long_max_bytes == 0;
  while (remaining != 0) {
    if (whole_pages_merge && offset % HOST_PAGE_BYTES == 0 && remaining >= HOST_PAGE_BYTES) {
      const std::uint64_t pages = remaining / HOST_PAGE_BYTES;
      visit(static_cast<std::uint32_t>(pages * (HOST_PAGE_BYTES / long_max_bytes)), long_max_bytes);
      offset += pages * HOST_PAGE_BYTES;
      remaining -= pages * HOST_PAGE_BYTES;
      continue;
    }
    const std::uint64_t length =
        std::min<std::uint64_t>(remaining, HOST_PAGE_BYTES - offset % HOST_PAGE_BYTES);
    visit_page_runs(offset, length, long_max_bytes, visit);
    offset += length;
    remaining -= length;
  }
}

// The most runs for_each_packet_run makes for a `long_max_bytes` that divides the host page (as
// both directions' largest packets do): up to four in a first page entered off its boundary (one
// 32-byte step, the largest packets, one multiple of 64, a tail; or 32-byte steps and a tail),
// one for all the whole pages after it, and up to three in a last page entered on its boundary.
inline constexpr std::size_t MAX_PACKET_RUNS = 8;

// Whether every chunk of a transfer takes a Short header at its host offset: every chunk starts
// below the transfer's end, and a Short header's host address field takes every offset below
// SHORT_PACKET_HOST_OFFSET_END (a Long one takes all).
[[nodiscard]] constexpr bool host_offsets_encodable(std::uint32_t host_offset,
                                                    std::uint32_t bytes) {
  return std::uint64_t{host_offset} + bytes <= SHORT_PACKET_HOST_OFFSET_END;
}

// A transfer the check of its direction has accepted: planning it makes no header that can be
// refused and no address that cannot advance, so the cut of its bytes into packets (the runs
// above, with the direction's largest packet) is all that is left to do.
template <TransferDirection direction>
struct AcceptedTransfer {
  static constexpr std::uint32_t LONG_MAX_BYTES = max_packet_bytes(direction);
  std::uint16_t physical_tile;
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
};

// Why the check refused a transfer: the argument check that failed and the value of the
// argument it refused, checked before any packet is planned; no `argument` for a header or an
// advance the chunk-by-chunk loop refuses, which the check may find up front without the loop
// (plan_refusal runs the loop to name the packet).
struct TransferRefused {
  std::optional<RefusalRule> argument;
  std::uint32_t value = 0;

  [[nodiscard]] constexpr Fault fault() const { return {argument.value_or(RefusalRule{}), value}; }
};

// The error the planners return for a refusal.
[[nodiscard]] constexpr ExchangeError planning_error(const TransferRefused& refused) {
  return refused.argument ? exchange_error(*refused.argument) : ExchangeError::host_packet();
}

// The one check of each direction: whether planning accepts the transfer, the rules in
// planning's order (the arguments, then each chunk's header and advance). Near a limit (the tile
// exchange window for host-to-tile, the Short packets' host offset limit for either) it makes
// the headers planning would make, a few hundred at most; elsewhere it decides from the fields.
// Every planner, count and reason starts here.
template <TransferDirection direction>
[[nodiscard]] std::expected<AcceptedTransfer<direction>, TransferRefused> accept_transfer(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);
extern template std::expected<AcceptedTransfer<TransferDirection::HostToTile>, TransferRefused>
accept_transfer<TransferDirection::HostToTile>(std::uint16_t, std::uint32_t, std::uint32_t,
                                               std::uint32_t);
extern template std::expected<AcceptedTransfer<TransferDirection::TileToHost>, TransferRefused>
accept_transfer<TransferDirection::TileToHost>(std::uint16_t, std::uint32_t, std::uint32_t,
                                               std::uint32_t);

// Whether the check accepts the transfer, for a caller that needs no more.
template <TransferDirection direction>
[[nodiscard]] bool accepts_transfer(std::uint16_t physical_tile, std::uint32_t tile_address,
                                    std::uint32_t host_offset, std::uint32_t bytes);
extern template bool accepts_transfer<TransferDirection::HostToTile>(std::uint16_t, std::uint32_t,
                                                                     std::uint32_t, std::uint32_t);
extern template bool accepts_transfer<TransferDirection::TileToHost>(std::uint16_t, std::uint32_t,
                                                                     std::uint32_t, std::uint32_t);

// The number of packets of an accepted transfer's plan.
template <TransferDirection direction>
[[nodiscard]] constexpr std::uint64_t packet_count(const AcceptedTransfer<direction>& accepted) {
  std::uint64_t packets = 0;
  for_each_packet_run(
      accepted.host_offset, accepted.bytes, AcceptedTransfer<direction>::LONG_MAX_BYTES,
      [&packets](std::uint32_t run, std::uint32_t /*packet_bytes*/) { packets += run; });
  return packets;
}

// A plan as its runs of equal consecutive chunks, for a caller that makes something of every
// chunk and can step through a run itself rather than read each chunk back: chunk i of a run is
// its first chunk with both addresses i * first.bytes higher and each header word i * step
// higher (modulo 2^32), exactly the chunk the planner writes there.
struct HostTransferRun {
  HostTransferChunk first;
  HostPacketHeader step;
  std::uint32_t packets;
};
struct HostTransferRuns {
  std::array<HostTransferRun, MAX_PACKET_RUNS> runs;  // the first `count` are the plan's
  std::size_t count;
  std::uint64_t packets;  // the plan's packet count, the sum of the runs'
};

// The plan of plan_tile_to_host as its runs in `out`, or the planner's error (then `out` holds
// nothing of use): the same check, then one walk over the runs, with no chunk written.
[[nodiscard]] std::expected<void, ExchangeError> plan_tile_to_host_runs(HostTransferRuns& out,
                                                                        std::uint16_t physical_tile,
                                                                        std::uint32_t tile_address,
                                                                        std::uint32_t host_offset,
                                                                        std::uint32_t bytes);

// A memo in front of a direction's check and count, for a caller that counts many transfers of
// the same shape, as a layout of one tensor per tile does. While every header takes its host
// offset (below the Short packets' limit) and the tile routes, planning refuses or cuts a
// transfer alike for its shape alone (its tile address, its offset in the host page and its
// size): the cut depends on the host offset only within the page, and no other rule looks at the
// host offset or the tile. So the counter remembers the last transfer it saw accepted, and a
// transfer of that shape on a routable tile below the limit has its count without the check.
template <TransferDirection direction>
class RepeatedShapeCounter {
 public:
  [[nodiscard]] std::expected<std::uint64_t, ExchangeError> operator()(std::uint16_t physical_tile,
                                                                       std::uint32_t tile_address,
                                                                       std::uint32_t host_offset,
                                                                       std::uint32_t bytes) {
    if (host_offset % HOST_PAGE_BYTES == page_offset_ && key_of(tile_address, bytes) == key_ &&
        check_host_tile(physical_tile) && host_offsets_encodable(host_offset, bytes)) {
      return packets_;
    }
    return count_and_remember(physical_tile, tile_address, host_offset, bytes);
  }

 private:
  // The tile address and the size in one word, compared at once (measured: the full-chip layout
  // 0.5 instructions a transfer fewer).
  static constexpr std::uint64_t key_of(std::uint32_t tile_address, std::uint32_t bytes) {
    return std::uint64_t{tile_address} << 32 | bytes;
  }

  // The check and count, remembered for an accepted transfer.
  std::expected<std::uint64_t, ExchangeError> count_and_remember(std::uint16_t physical_tile,
                                                                 std::uint32_t tile_address,
                                                                 std::uint32_t host_offset,
                                                                 std::uint32_t bytes);

  std::uint32_t page_offset_ = UINT32_MAX;  // no offset in a page: nothing remembered yet
  std::uint64_t key_ = 0;                   // key_of the tile address and size remembered
  std::uint64_t packets_ = 0;
};

extern template class RepeatedShapeCounter<TransferDirection::HostToTile>;
extern template class RepeatedShapeCounter<TransferDirection::TileToHost>;

using HostToTileCounter = RepeatedShapeCounter<TransferDirection::HostToTile>;
using TileToHostCounter = RepeatedShapeCounter<TransferDirection::TileToHost>;

}  // namespace norra_exchange::detail
