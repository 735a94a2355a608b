// Host transfer planning: one transfer between a host offset and a tile address, cut into the
// ordered host packets that carry it, each with its finished header.
//
// A plan never lets a packet cover bytes of two host pages. Inside a page it takes Long packets
// (multiples of 64 bytes, up to the direction's maximum) wherever the host offset is a multiple of
// 64, 32-byte Short packets to reach such an offset, and one Short packet for a tail of at most
// 60 bytes before a page boundary or the end.
//
//   auto plan = plan_host_to_tile(5, 0x50000, 4064, 1200);  // 32 + 1024 + 128 + 16 bytes
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/exchange/refusal.hpp"

namespace norra_exchange {

struct HostTransferChunk {
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
  HostPacketHeader header;

  friend constexpr bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

enum class TransferDirection : std::uint8_t { HostToTile, TileToHost };

// The largest packet planning makes in `direction`.
[[nodiscard]] constexpr std::uint32_t max_packet_bytes(TransferDirection direction) {
  return direction == TransferDirection::HostToTile ? HOST_TO_TILE_MAX_PACKET_BYTES
                                                    : TILE_TO_HOST_MAX_PACKET_BYTES;
}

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

namespace detail {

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

}  // namespace detail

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
    detail::visit_page_runs(offset, length, long_max_bytes, visit);
    offset += length;
    remaining -= length;
  }
}

// The most runs for_each_packet_run makes for a `long_max_bytes` that divides the host page (as
// both directions' largest packets do): up to four in a first page entered off its boundary (one
// 32-byte step, the largest packets, one multiple of 64, a tail; or 32-byte steps and a tail),
// one for all the whole pages after it, and up to three in a last page entered on its boundary.
inline constexpr std::size_t MAX_PACKET_RUNS = 8;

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

// The number of packets a plan of `bytes` from `host_offset` has, without planning it, so that a
// plan reserves its vector exactly once. Arguments as for next_packet_bytes; the result is exact
// whenever planning succeeds, and 0 for a long_max_bytes planning refuses.
[[nodiscard]] std::uint64_t planned_packet_count(std::uint32_t host_offset, std::uint32_t bytes,
                                                 std::uint32_t long_max_bytes);

// Whether both addresses can advance past the transfer's last chunk: planning refuses a transfer
// that ends at or beyond 2^32 in either address space.
[[nodiscard]] constexpr bool ends_inside_address_space(std::uint32_t tile_address,
                                                       std::uint32_t host_offset,
                                                       std::uint32_t bytes) {
  return std::uint64_t{tile_address} + bytes < ADDRESS_SPACE_END &&
         std::uint64_t{host_offset} + bytes < ADDRESS_SPACE_END;
}

namespace detail {

// The argument checks of a plan in `direction`, in their order, before any packet is planned.
[[nodiscard]] constexpr std::optional<Fault> transfer_argument_fault(TransferDirection direction,
                                                                     std::uint32_t tile_address,
                                                                     std::uint32_t host_offset,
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

// HostPacket for an address that cannot advance past a chunk, as the planners report it.
struct AdvanceRefusedAsHostPacket {
  constexpr ExchangeError operator()(const Fault& fault, const HostTransferChunk& /*chunk*/) const {
    return exchange_error(fault.rule);
  }
};

}  // namespace detail

// The common loop of both directions, chunk by chunk: makes each chunk's header with
// `packet(tile_address, host_offset, bytes)` and calls emit(chunk), then advances both addresses.
// It stops at the first refused header with the maker's error, or at an address that cannot
// advance past its chunk (the tile address first) with advance_refused(fault, chunk), an error of
// the maker's error type. `long_max_bytes` must be at least 64; callers check the transfer's
// arguments first.
template <typename PacketMaker, typename Emit,
          typename AdvanceRefused = detail::AdvanceRefusedAsHostPacket>
[[nodiscard]] constexpr auto walk_host_transfer(std::uint32_t tile_address,
                                                std::uint32_t host_offset, std::uint32_t bytes,
                                                std::uint32_t long_max_bytes, PacketMaker&& packet,
                                                Emit&& emit, AdvanceRefused&& advance_refused = {})
    -> std::expected<void, typename std::invoke_result_t<PacketMaker&, std::uint32_t, std::uint32_t,
                                                         std::uint32_t>::error_type> {
  constexpr std::uint64_t address_max = 0xffff'ffff;
  while (bytes != 0) {
    const std::uint32_t count = next_packet_bytes(host_offset, bytes, long_max_bytes);
    const auto header = packet(tile_address, host_offset, count);
    if (!header) return std::unexpected(header.error());
    const HostTransferChunk chunk{tile_address, host_offset, count, *header};
    emit(chunk);
    if (std::uint64_t{tile_address} + count > address_max) {
      return std::unexpected(
          advance_refused(Fault{RefusalRule::TileAddressOverflow, tile_address}, chunk));
    }
    if (std::uint64_t{host_offset} + count > address_max) {
      return std::unexpected(
          advance_refused(Fault{RefusalRule::HostOffsetOverflow, host_offset}, chunk));
    }
    tile_address += count;
    host_offset += count;
    bytes -= count;
  }
  return {};
}

// The plan of that loop with a caller's header maker, in a vector reserved once. A largest
// packet below 64 bytes is refused with HostPacket; any other is cut down to a multiple of 64
// for each Long packet. The maker's own error comes back wherever the loop meets it first.
template <typename PacketMaker>
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes, PacketMaker&& packet) {
  if (!valid_long_max_bytes(long_max_bytes)) return std::unexpected(ExchangeError::host_packet());
  long_max_bytes = long_packet_bytes(long_max_bytes);
  if (!ends_inside_address_space(tile_address, host_offset, bytes)) {
    // Doomed: the loop ends at a refused header or at the advance past 2^32. Walk it without
    // storing anything, so that a doomed plan reserves nothing.
    const auto walked = walk_host_transfer(tile_address, host_offset, bytes, long_max_bytes,
                                           std::forward<PacketMaker>(packet),
                                           [](const HostTransferChunk& /*chunk*/) {});
    if (!walked) return std::unexpected(walked.error());
    return std::unexpected(ExchangeError::host_packet());  // not reached: the end wraps
  }
  std::vector<HostTransferChunk> chunks;
  chunks.reserve(planned_packet_count(host_offset, bytes, long_max_bytes));
  const auto walked = walk_host_transfer(
      tile_address, host_offset, bytes, long_max_bytes, std::forward<PacketMaker>(packet),
      [&chunks](const HostTransferChunk& chunk) { chunks.push_back(chunk); });
  if (!walked) return std::unexpected(walked.error());
  return chunks;
}

// The refusals a host-to-tile plan makes before its first header, with the HostPacket its headers
// would reach later: misalignment, a tile no header can route, a transfer too long to start every
// chunk inside the tile exchange window, one off the 32-byte grid that leaves its host page, and
// an end past 2^32 - 1 in either address space. A transfer that passes can still have a header
// refused (a chunk below the window, or a Short one at a host offset too high to encode).
[[nodiscard]] std::expected<void, ExchangeError> check_host_to_tile_transfer(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// The same for a tile-to-host plan: misalignment, a tile no header can route and an end past
// 2^32 - 1. Then only a Short header at a host offset too high to encode can be refused.
[[nodiscard]] std::expected<void, ExchangeError> check_tile_to_host_transfer(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// The number of packets plan_host_to_tile would return, or the error it would return, without
// making the plan: nothing is allocated, and only a transfer near a limit has its headers made
// (the tile exchange window keeps those to a few hundred packets).
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> host_to_tile_packet_count(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// The same for plan_tile_to_host. Only the partial first and last host pages of a transfer that
// reaches past the Short packets' host offset limit have their headers made: whole pages from
// their boundary plan into Long packets, which every host offset takes.
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> tile_to_host_packet_count(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// The plans of plan_host_to_tile and plan_tile_to_host handed over one chunk at a time, so that a
// caller showing millions of packets never holds them: emit(chunk) is called for every chunk, in
// plan order, with the chunk those planners would return. The verdict comes first: a refused
// transfer emits nothing and returns the planner's error; an accepted one returns its packet count.
template <typename Emit>
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> for_each_host_to_tile_chunk(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, Emit&& emit) {
  const auto packets = host_to_tile_packet_count(physical_tile, tile_address, host_offset, bytes);
  if (!packets) return std::unexpected(packets.error());
  const auto walked = walk_host_transfer(
      tile_address, host_offset, bytes, HOST_TO_TILE_MAX_PACKET_BYTES,
      [physical_tile](std::uint32_t chunk_tile_address, std::uint32_t chunk_host_offset,
                      std::uint32_t chunk_bytes) {
        return host_to_tile_packet(physical_tile, chunk_tile_address, chunk_host_offset,
                                   chunk_bytes);
      },
      std::forward<Emit>(emit));
  if (!walked) return std::unexpected(walked.error());
  return packets;
}

template <typename Emit>
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> for_each_tile_to_host_chunk(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, Emit&& emit) {
  const auto packets = tile_to_host_packet_count(physical_tile, tile_address, host_offset, bytes);
  if (!packets) return std::unexpected(packets.error());
  const auto walked = walk_host_transfer(
      tile_address, host_offset, bytes, TILE_TO_HOST_MAX_PACKET_BYTES,
      [physical_tile](std::uint32_t /*tile_address*/, std::uint32_t chunk_host_offset,
                      std::uint32_t chunk_bytes) {
        return tile_to_host_packet(physical_tile, chunk_host_offset, chunk_bytes);
      },
      std::forward<Emit>(emit));
  if (!walked) return std::unexpected(walked.error());
  return packets;
}

// A packet count for a caller that counts many transfers of the same shape, as a layout of one
// tensor per tile does. A plan's packets depend on its host offset only within the host page, and
// below the Short packets' host offset limit each direction's verdict accepts or refuses a shape
// alike on every host page and routable tile (within the limits it remembers under, below). So
// the counter remembers the last transfer it counted within those limits, and a transfer with the
// same tile address, offset in its page and size, to a routable tile and below the Short packets'
// host offset limit, has the same count without its verdict or run walk. Every other transfer is
// counted as the direction's packet count counts it.
//   - HostToTileCounter (host_to_tile_packet_count) remembers only transfers inside the tile
//     exchange window, where the verdict makes no header.
//   - TileToHostCounter (tile_to_host_packet_count) remembers every transfer it accepts: its
//     verdict looks at the host offset only modulo 4 and makes headers only past the limit.
template <TransferDirection direction>
class RepeatedShapeCounter {
 public:
  [[nodiscard, gnu::always_inline]] std::expected<std::uint64_t, ExchangeError> operator()(
      std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
      std::uint32_t bytes) {
    if (host_offset % HOST_PAGE_BYTES == page_offset_ && tile_address == tile_address_ &&
        bytes == bytes_ && physical_tile <= MAX_PHYSICAL_TILE &&
        std::uint64_t{host_offset} + bytes <= SHORT_PACKET_HOST_OFFSET_END) {
      return packets_;
    }
    return count_and_remember(physical_tile, tile_address, host_offset, bytes);
  }

 private:
  std::expected<std::uint64_t, ExchangeError> count_and_remember(std::uint16_t physical_tile,
                                                                 std::uint32_t tile_address,
                                                                 std::uint32_t host_offset,
                                                                 std::uint32_t bytes);

  std::uint32_t page_offset_ = UINT32_MAX;  // no offset in a page: nothing remembered yet
  std::uint32_t tile_address_ = 0;
  std::uint32_t bytes_ = 0;
  std::uint64_t packets_ = 0;
};

using HostToTileCounter = RepeatedShapeCounter<TransferDirection::HostToTile>;
using TileToHostCounter = RepeatedShapeCounter<TransferDirection::TileToHost>;

template <>
std::expected<std::uint64_t, ExchangeError> HostToTileCounter::count_and_remember(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);
template <>
std::expected<std::uint64_t, ExchangeError> TileToHostCounter::count_and_remember(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// Host bytes into a tile's exchange window: packets up to 1024 bytes, every one at a tile address
// that is a multiple of 32 inside [0x50000, 0x54000).
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// Tile bytes to the host: packets up to 256 bytes from any tile address that is a multiple of 4.
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// The plans of plan_host_to_tile and plan_tile_to_host written into the caller's storage rather
// than a new vector, for a caller that plans many transfers into memory it already holds: no
// allocation, and no zeroing of chunks that are about to be written. The result is the plan's
// packet count, or the planner's error. The chunks go to the front of `out` only when all of
// them fit; a count above out.size() means nothing was written, and the count is the storage to
// provide for the next call.
//
//   std::vector<HostTransferChunk> storage(64);
//   auto count = plan_host_to_tile_into(storage, 5, 0x50000, 0x4000, 16384);  // 16 chunks
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> plan_host_to_tile_into(
    std::span<HostTransferChunk> out, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes);
[[nodiscard]] std::expected<std::uint64_t, ExchangeError> plan_tile_to_host_into(
    std::span<HostTransferChunk> out, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes);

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
// nothing of use): the same verdict, then one walk over the runs, with no chunk written.
[[nodiscard]] std::expected<void, ExchangeError> plan_tile_to_host_runs(HostTransferRuns& out,
                                                                        std::uint16_t physical_tile,
                                                                        std::uint32_t tile_address,
                                                                        std::uint32_t host_offset,
                                                                        std::uint32_t bytes);

// Why plan_host_to_tile refuses the transfer, nullopt exactly when it accepts it: the first rule
// planning meets, in its order. An argument check names the argument ("host offset 0x2 is not a
// multiple of 4"); a refusal inside the chunk-by-chunk loop names the packet it stopped at
// ("host-to-tile packet 16 at host offset 0x4000: tile address 0x54000 is not inside the tile
// exchange window 0x50000..0x54000"). The planner's up-front refusals are explained by running
// that loop, so their reason is the one the loop meets first.
[[nodiscard]] std::optional<Refusal> plan_host_to_tile_refusal(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes);

// The same for plan_tile_to_host.
[[nodiscard]] std::optional<Refusal> plan_tile_to_host_refusal(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes);

// Either of the two, by direction.
[[nodiscard]] std::optional<Refusal> plan_refusal(TransferDirection direction,
                                                  std::uint16_t physical_tile,
                                                  std::uint32_t tile_address,
                                                  std::uint32_t host_offset, std::uint32_t bytes);

// "host-to-tile" or "tile-to-host".
[[nodiscard]] std::string_view direction_name(TransferDirection direction) noexcept;

}  // namespace norra_exchange
