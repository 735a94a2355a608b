#include "norra/exchange/host_transfer.hpp"

#include <string>

#include "norra/exchange/hex.hpp"

namespace norra_exchange {
namespace {

// Plans a transfer of `packet_count` packets none of whose headers can be refused (the callers have
// shown it) run by run: each header comes straight from its fields, with no check left that could
// fail. The chunks are those of plan_host_transfer with the checked header maker. The vector is
// sized once to the exact count and then filled in place, so the loop keeps its cursors in
// registers instead of going through push_back's capacity check for every chunk.
template <typename HeaderWords>
std::vector<HostTransferChunk> plan_unrefused(std::uint32_t tile_address, std::uint32_t host_offset,
                                              std::uint32_t bytes, std::uint32_t long_max_bytes,
                                              std::uint64_t packet_count, HeaderWords words) {
  std::vector<HostTransferChunk> chunks(static_cast<std::size_t>(packet_count));
  HostTransferChunk* out = chunks.data();
  for_each_packet_run(
      host_offset, bytes, long_max_bytes, [&](std::uint32_t packets, std::uint32_t packet_bytes) {
        // Short packets carry at most 60 bytes, Long ones at least 64.
        const HostPacketSize size =
            packet_bytes > SHORT_PACKET_MAX_BYTES ? HostPacketSize::Long : HostPacketSize::Short;
        // Header of the chunk at the given addresses. The address and length field fits in
        // 32 bits: the callers have shown the host offset encodable.
        const auto header_at = [&](std::uint32_t at_tile_address, std::uint32_t at_host_offset) {
          return words(at_tile_address,
                       static_cast<std::uint32_t>(
                           detail::address_length_field(at_host_offset, packet_bytes, size)),
                       size);
        };
        // Inside a run every header field is linear in the chunk's position: the exchange address
        // and the host address grow by the packet's units and, all of them being encodable, never
        // carry into a neighbouring field. So each header is the previous one plus the step
        // between the first two.
        HostPacketHeader header = header_at(tile_address, host_offset);
        HostPacketHeader step{0, 0};
        if (packets > 1) {
          const HostPacketHeader second =
              header_at(tile_address + packet_bytes, host_offset + packet_bytes);
          step = {second.word0 - header.word0, second.word1 - header.word1};
        }
        std::uint32_t chunk_tile_address = tile_address;
        std::uint32_t chunk_host_offset = host_offset;
        HostTransferChunk* run_out = out;
        for (std::uint32_t i = 0; i != packets; ++i) {
          *run_out++ = {chunk_tile_address, chunk_host_offset, packet_bytes, header};
          chunk_tile_address += packet_bytes;  // the callers keep both ends inside 32 bits
          chunk_host_offset += packet_bytes;
          header.word0 += step.word0;  // past the run's last chunk these are never stored
          header.word1 += step.word1;
        }
        out = run_out;
        tile_address = chunk_tile_address;
        host_offset = chunk_host_offset;
      });
  return chunks;
}

// Whether no chunk header of a transfer can be refused for its host offset: every chunk starts
// below the end, and a Short header's host address field takes every offset below
// SHORT_PACKET_HOST_OFFSET_END (a Long one takes all).
constexpr bool host_offsets_encodable(std::uint32_t host_offset, std::uint32_t bytes) {
  return std::uint64_t{host_offset} + bytes <= SHORT_PACKET_HOST_OFFSET_END;
}

}  // namespace

std::uint64_t planned_packet_count(std::uint32_t host_offset, std::uint32_t bytes,
                                   std::uint32_t long_max_bytes) {
  if (!valid_long_max_bytes(long_max_bytes)) return 0;
  std::uint64_t packets = 0;
  for_each_packet_run(
      host_offset, bytes, long_packet_bytes(long_max_bytes),
      [&packets](std::uint32_t run, std::uint32_t /*packet_bytes*/) { packets += run; });
  return packets;
}

std::expected<void, ExchangeError> check_host_to_tile_transfer(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes) {
  if (auto fault = detail::transfer_argument_fault(TransferDirection::HostToTile, tile_address,
                                                   host_offset, bytes)) {
    return std::unexpected(exchange_error(fault->rule));
  }
  // Every chunk must start inside the exchange window, so the last one starts below its end and
  // carries at most one packet's bytes. Refusing longer transfers (and any tile the headers
  // cannot route) up front gives the same HostPacket the per-chunk headers would, without
  // reserving room for chunks that are never made.
  if (std::uint64_t{tile_address} + bytes >
          std::uint64_t{TILE_EXCHANGE_WINDOW_END} + HOST_TO_TILE_MAX_PACKET_BYTES ||
      physical_tile > MAX_PHYSICAL_TILE) {
    return std::unexpected(ExchangeError::host_packet());
  }
  // Off the 32-byte grid in host offset, the packets up to the first page boundary add up to
  // the bytes left in that page, which is off the grid too; the first packet past the boundary
  // would then start at a tile address no header takes.
  if (host_offset % HOST_PACKET_ALIGNMENT != 0 &&
      host_offset % HOST_PAGE_BYTES + bytes > HOST_PAGE_BYTES) {
    return std::unexpected(ExchangeError::host_packet());
  }
  if (!ends_inside_address_space(tile_address, host_offset, bytes)) {
    return std::unexpected(ExchangeError::host_packet());
  }
  return {};
}

std::expected<void, ExchangeError> check_tile_to_host_transfer(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes) {
  if (auto fault = detail::transfer_argument_fault(TransferDirection::TileToHost, tile_address,
                                                   host_offset, bytes)) {
    return std::unexpected(exchange_error(fault->rule));
  }
  if (auto tile = validate_host_tile(physical_tile); !tile) return std::unexpected(tile.error());
  if (!ends_inside_address_space(tile_address, host_offset, bytes)) {
    return std::unexpected(ExchangeError::host_packet());
  }
  return {};
}

std::expected<std::uint64_t, ExchangeError> host_to_tile_packet_count(std::uint16_t physical_tile,
                                                                      std::uint32_t tile_address,
                                                                      std::uint32_t host_offset,
                                                                      std::uint32_t bytes) {
  if (auto checked = check_host_to_tile_transfer(physical_tile, tile_address, host_offset, bytes);
      !checked) {
    return std::unexpected(checked.error());
  }
  // No header can be refused when every chunk starts inside the window, on the 32-byte grid,
  // and at an encodable host offset. Chunks start below the transfer's end; they stay on the grid
  // when the host offset is a multiple of 32 (every chunk but the last is then a multiple of 32
  // bytes) or when the transfer stays in one page (only its last chunk may be off the grid).
  // (Transfers off the grid that leave their page were refused above.)
  if (tile_address >= TILE_EXCHANGE_WINDOW_BASE &&
      std::uint64_t{tile_address} + bytes <= TILE_EXCHANGE_WINDOW_END &&
      host_offsets_encodable(host_offset, bytes)) {
    return planned_packet_count(host_offset, bytes, HOST_TO_TILE_MAX_PACKET_BYTES);
  }
  // Near a limit, make every header as planning would; the window keeps this short.
  std::uint64_t packets = 0;
  const auto walked = walk_host_transfer(
      tile_address, host_offset, bytes, HOST_TO_TILE_MAX_PACKET_BYTES,
      [physical_tile](std::uint32_t chunk_tile_address, std::uint32_t chunk_host_offset,
                      std::uint32_t chunk_bytes) {
        return host_to_tile_packet(physical_tile, chunk_tile_address, chunk_host_offset,
                                   chunk_bytes);
      },
      [&packets](const HostTransferChunk& /*chunk*/) { ++packets; });
  if (!walked) return std::unexpected(walked.error());
  return packets;
}

std::expected<std::uint64_t, ExchangeError> tile_to_host_packet_count(std::uint16_t physical_tile,
                                                                      std::uint32_t tile_address,
                                                                      std::uint32_t host_offset,
                                                                      std::uint32_t bytes) {
  if (auto checked = check_tile_to_host_transfer(physical_tile, tile_address, host_offset, bytes);
      !checked) {
    return std::unexpected(checked.error());
  }
  const std::uint64_t packets =
      planned_packet_count(host_offset, bytes, TILE_TO_HOST_MAX_PACKET_BYTES);
  // After the checks, only a Short header at a high host offset can be refused.
  if (host_offsets_encodable(host_offset, bytes)) return packets;
  std::uint32_t remaining = bytes;
  while (remaining != 0) {
    // A whole page that starts on its boundary plans into Long packets of 256 bytes at multiples
    // of 64, which a tile-to-host header takes at every host offset; only the partial first and
    // last pages can hold Short packets, so only their packets need their headers made.
    if (host_offset % HOST_PAGE_BYTES == 0 && remaining > HOST_PAGE_BYTES) {
      const std::uint32_t whole_pages = (remaining - 1) / HOST_PAGE_BYTES * HOST_PAGE_BYTES;
      host_offset += whole_pages;
      remaining -= whole_pages;
      continue;
    }
    const std::uint32_t count =
        next_packet_bytes(host_offset, remaining, TILE_TO_HOST_MAX_PACKET_BYTES);
    const auto header = tile_to_host_packet(physical_tile, host_offset, count);
    if (!header) return std::unexpected(header.error());
    host_offset += count;
    remaining -= count;
  }
  return packets;
}

// Both planners find the verdict and the exact packet count first, without allocating; a plan
// they accept has no header left that could be refused, so it is filled straight from the
// fields into a vector sized once.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  const auto packets = host_to_tile_packet_count(physical_tile, tile_address, host_offset, bytes);
  if (!packets) return std::unexpected(packets.error());
  return plan_unrefused(tile_address, host_offset, bytes, HOST_TO_TILE_MAX_PACKET_BYTES, *packets,
                        [physical_tile](std::uint32_t chunk_tile_address,
                                        std::uint32_t address_length, HostPacketSize size) {
                          return detail::host_to_tile_words(
                              physical_tile, detail::exchange_address_unit(chunk_tile_address),
                              address_length, size);
                        });
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  const auto packets = tile_to_host_packet_count(physical_tile, tile_address, host_offset, bytes);
  if (!packets) return std::unexpected(packets.error());
  return plan_unrefused(tile_address, host_offset, bytes, TILE_TO_HOST_MAX_PACKET_BYTES, *packets,
                        [physical_tile](std::uint32_t /*tile_address*/,
                                        std::uint32_t address_length, HostPacketSize size) {
                          return detail::tile_to_host_words(physical_tile, address_length, size);
                        });
}

std::string_view direction_name(TransferDirection direction) noexcept {
  return direction == TransferDirection::HostToTile ? "host-to-tile" : "tile-to-host";
}

std::optional<Refusal> plan_refusal(TransferDirection direction, std::uint16_t physical_tile,
                                    std::uint32_t tile_address, std::uint32_t host_offset,
                                    std::uint32_t bytes) {
  const bool to_tile = direction == TransferDirection::HostToTile;
  if (auto fault = detail::transfer_argument_fault(direction, tile_address, host_offset, bytes)) {
    return make_refusal(*fault,
                        fault_text(*fault, {physical_tile, tile_address, host_offset, bytes}));
  }
  const bool accepted =
      to_tile
          ? host_to_tile_packet_count(physical_tile, tile_address, host_offset, bytes).has_value()
          : tile_to_host_packet_count(physical_tile, tile_address, host_offset, bytes).has_value();
  if (accepted) return std::nullopt;
  // The planner refused after the argument checks; the loop says at which packet and why.
  std::uint64_t packet = 0;  // the position of the chunk whose header is being made, plus one
  const auto refused = [&](const Fault& fault, const PacketFields& fields) {
    return make_refusal(fault, std::string(direction_name(direction)) + " packet " +
                                   std::to_string(packet - 1) + " at host offset " +
                                   hex(fields.host_offset) + ": " + fault_text(fault, fields));
  };
  const auto walked = walk_host_transfer(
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
          return std::unexpected(refused(
              header.error(), {physical_tile, chunk_tile_address, chunk_host_offset, chunk_bytes}));
        }
        return *header;
      },
      [](const HostTransferChunk& /*chunk*/) {},
      [&](const Fault& fault, const HostTransferChunk& chunk) {
        return refused(fault, {physical_tile, chunk.tile_address, chunk.host_offset, chunk.bytes});
      });
  if (!walked) return walked.error();
  return std::nullopt;  // not reached: the loop meets every refusal of the planner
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
