// Host transfer planning: every plan that succeeds keeps the plan properties (it starts at the
// transfer, its chunks follow one another in both address spaces, conserve the bytes, stay inside
// one host page, are each of one size class and at most the direction's largest packet, and carry
// the header the makers give for exactly that chunk); a refusal is fine.
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using norra_fuzz::finding;
  norra_fuzz::FuzzInput input{data, size};
  const auto tile = input.take<std::uint16_t>();
  const auto tile_address = input.take<std::uint32_t>();
  const auto host_offset = input.take<std::uint32_t>();
  // Up to 1 MiB per transfer: long enough to cross many pages, short enough to plan quickly.
  const std::uint32_t bytes = input.take<std::uint32_t>() % (std::uint32_t{1} << 20);
  const bool to_tile = (input.take<std::uint8_t>() & 1) != 0;
  const auto plan = to_tile
                        ? norra_exchange::plan_host_to_tile(tile, tile_address, host_offset, bytes)
                        : norra_exchange::plan_tile_to_host(tile, tile_address, host_offset, bytes);
  if (!plan) return 0;
  if (plan->empty()) finding("a successful plan has no chunk");
  const std::uint32_t largest = to_tile ? norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES
                                        : norra_exchange::TILE_TO_HOST_MAX_PACKET_BYTES;
  std::uint64_t next_tile = tile_address;
  std::uint64_t next_host = host_offset;
  std::uint64_t total = 0;
  for (const auto& chunk : *plan) {
    if (chunk.tile_address != next_tile || chunk.host_offset != next_host) {
      finding("a chunk does not start where the previous one ended");
    }
    if (chunk.bytes == 0 || chunk.host_offset / norra_exchange::HOST_PAGE_BYTES !=
                                (std::uint64_t{chunk.host_offset} + chunk.bytes - 1) /
                                    norra_exchange::HOST_PAGE_BYTES) {
      finding("a chunk covers bytes of two host pages");
    }
    const bool is_short = chunk.bytes >= 4 &&
                          chunk.bytes <= norra_exchange::SHORT_PACKET_MAX_BYTES &&
                          chunk.bytes % 4 == 0 && chunk.host_offset % 4 == 0;
    const bool is_long = chunk.bytes >= 64 && chunk.bytes <= largest && chunk.bytes % 64 == 0 &&
                         chunk.host_offset % 64 == 0;
    if (!is_short && !is_long) finding("a chunk is of no size class or above the largest packet");
    const auto header =
        to_tile ? norra_exchange::host_to_tile_packet(tile, chunk.tile_address, chunk.host_offset,
                                                      chunk.bytes)
                : norra_exchange::tile_to_host_packet(tile, chunk.host_offset, chunk.bytes);
    if (!header || !(*header == chunk.header))
      finding("a chunk's header is not the one made for it");
    next_tile += chunk.bytes;
    next_host += chunk.bytes;
    total += chunk.bytes;
  }
  if (total != bytes) finding("the chunks do not add up to the transfer's bytes");
  return 0;
}
