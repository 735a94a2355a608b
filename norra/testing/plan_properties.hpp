// The properties every accepted plan has, checked over one plan at a time by the unit tests and
// the fuzzers alike. Each check returns the first broken property as a sentence (tests print it,
// fuzzers stop on it) or nothing when the plan holds all of them:
//
//   EXPECT_EQ(norra_testing::plan_property_violation(*plan, request), std::nullopt);
//
// The properties: the plan has chunks, as many as planned_packet_count says; the chunks follow
// one another in both address spaces from the transfer's start and add up to its bytes; each
// chunk lies inside one host page, is of one packet size class and at most the direction's
// largest packet, and carries exactly the header the makers give for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"

namespace norra_testing {

// What a plan was asked for.
struct PlanRequest {
  norra_exchange::TransferDirection direction;
  std::uint16_t physical_tile;
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
};

// Whether a chunk's first and last host bytes lie in the same host page (an empty chunk does not).
[[nodiscard]] constexpr bool chunk_in_one_page(std::uint32_t host_offset, std::uint32_t bytes) {
  using norra_exchange::HOST_PAGE_BYTES;
  const std::uint64_t last_byte = std::uint64_t{host_offset} + bytes - 1;
  return bytes != 0 && host_offset / HOST_PAGE_BYTES == last_byte / HOST_PAGE_BYTES;
}

[[nodiscard]] constexpr bool chunk_in_one_page(const norra_exchange::HostTransferChunk& chunk) {
  return chunk_in_one_page(chunk.host_offset, chunk.bytes);
}

// Whether a chunk is a Short packet (4 to 60 bytes in steps of 4) or a Long one (a multiple of 64
// at a host offset that is one, up to `largest` bytes).
[[nodiscard]] constexpr bool chunk_has_size_class(const norra_exchange::HostTransferChunk& chunk,
                                                  std::uint32_t largest) {
  const bool is_short = chunk.bytes >= 4 && chunk.bytes <= norra_exchange::SHORT_PACKET_MAX_BYTES &&
                        chunk.bytes % 4 == 0 && chunk.host_offset % 4 == 0;
  const bool is_long = chunk.bytes >= 64 && chunk.bytes <= largest && chunk.bytes % 64 == 0 &&
                       chunk.host_offset % 64 == 0;
  return is_short || is_long;
}

namespace detail {

inline std::string chunk_text(std::size_t index, const norra_exchange::HostTransferChunk& chunk) {
  return "chunk " + std::to_string(index) + " (tile address " +
         norra_exchange::hex(chunk.tile_address) + ", host offset " +
         norra_exchange::hex(chunk.host_offset) + ", " + std::to_string(chunk.bytes) + " bytes)";
}

}  // namespace detail

// The first property `plan` breaks as the plan of `request`, or nothing.
[[nodiscard]] inline std::optional<std::string> plan_property_violation(
    std::span<const norra_exchange::HostTransferChunk> plan, const PlanRequest& request) {
  using norra_exchange::TransferDirection;
  if (plan.empty()) return "a successful plan has no chunk";
  const std::uint32_t largest = norra_exchange::max_packet_bytes(request.direction);
  const std::uint64_t count =
      norra_exchange::detail::planned_packet_count(request.host_offset, request.bytes, largest);
  if (plan.size() != count) {
    return "the plan has " + std::to_string(plan.size()) + " chunks, planned_packet_count says " +
           std::to_string(count);
  }
  std::uint64_t next_tile = request.tile_address;
  std::uint64_t next_host = request.host_offset;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const norra_exchange::HostTransferChunk& chunk = plan[i];
    if (chunk.tile_address != next_tile || chunk.host_offset != next_host) {
      return detail::chunk_text(i, chunk) + " does not start where the previous one ended";
    }
    if (!chunk_in_one_page(chunk)) {
      return detail::chunk_text(i, chunk) + " covers bytes of two host pages";
    }
    if (!norra_exchange::host_packet_size(chunk.host_offset, chunk.bytes) ||
        !chunk_has_size_class(chunk, largest)) {
      return detail::chunk_text(i, chunk) + " is of no size class or above the largest packet";
    }
    const auto header =
        request.direction == TransferDirection::HostToTile
            ? norra_exchange::host_to_tile_packet(request.physical_tile, chunk.tile_address,
                                                  chunk.host_offset, chunk.bytes)
            : norra_exchange::tile_to_host_packet(request.physical_tile, chunk.host_offset,
                                                  chunk.bytes);
    if (!header || !(*header == chunk.header)) {
      return detail::chunk_text(i, chunk) + "'s header is not the one made for it";
    }
    next_tile += chunk.bytes;
    next_host += chunk.bytes;
    total += chunk.bytes;
  }
  if (total != request.bytes) {
    return "the chunks add up to " + std::to_string(total) + " bytes, the transfer has " +
           std::to_string(request.bytes);
  }
  return std::nullopt;
}

}  // namespace norra_testing
