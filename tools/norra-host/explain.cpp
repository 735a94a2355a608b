#include "tools/norra-host/explain.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"

namespace norra_host {

namespace nx = norra_exchange;

namespace {

// A send names its first word by word address in an 18-bit field.
constexpr std::uint64_t MAX_SEND_WORD = 0x3ffff;
// Host offsets a Short packet can name: its host address field holds the offset / 4 in 27 bits.
constexpr std::uint64_t SHORT_HOST_OFFSET_END = 0x2000'0000;
constexpr std::uint64_t ADDRESS_SPACE_END = std::uint64_t{1} << 32;
constexpr std::size_t LISTED_PACKETS = 8;

[[nodiscard]] std::uint32_t long_max_bytes(PlanDirection direction) {
  return direction == PlanDirection::HostToTile ? nx::HOST_TO_TILE_MAX_PACKET_BYTES
                                                : nx::TILE_TO_HOST_MAX_PACKET_BYTES;
}

[[nodiscard]] std::string window_text() {
  return fmt::format("the tile exchange window {:#x}..{:#x}", nx::TILE_EXCHANGE_WINDOW_BASE,
                     nx::TILE_EXCHANGE_WINDOW_END);
}

// Why `address` cannot be named by a host-to-tile or zero-byte read header; `what` names it.
[[nodiscard]] std::optional<std::string> explain_window_address(std::string_view what,
                                                                std::uint64_t address) {
  if (address < nx::TILE_EXCHANGE_WINDOW_BASE) {
    return fmt::format("{} {:#x} is below {} that host packets can write", what, address,
                       window_text());
  }
  if (address % nx::HOST_PACKET_ALIGNMENT != 0) {
    return fmt::format(
        "{} {:#x} is not a multiple of {}: host packets address tile memory in "
        "{}-byte units",
        what, address, nx::HOST_PACKET_ALIGNMENT, nx::HOST_PACKET_ALIGNMENT);
  }
  if (address >= nx::TILE_EXCHANGE_WINDOW_END) {
    return fmt::format("{} {:#x} is not inside {}", what, address, window_text());
  }
  return std::nullopt;
}

// Why a send cannot start at tile byte address `address`.
[[nodiscard]] std::optional<std::string> explain_send(std::string_view what,
                                                      std::uint64_t address) {
  if (address / 4 <= MAX_SEND_WORD) return std::nullopt;
  return fmt::format(
      "{} at tile address {:#x} is beyond the reach of a send: its word address "
      "{:#x} is above {:#x} (sends reach tile addresses below {:#x})",
      what, address, address / 4, MAX_SEND_WORD, (MAX_SEND_WORD + 1) * 4);
}

[[nodiscard]] std::optional<std::string> explain_packet_address(std::uint32_t packet_address) {
  if (packet_address % 8 == 0) return std::nullopt;
  return fmt::format("packet address {:#x} is not a multiple of 8", packet_address);
}

// Calls `visit(index, tile_address, host_offset, bytes)` for each packet planning would make of
// an accepted transfer, in order, without storing them; stops early when `visit` returns false.
template <typename Visit>
void for_each_packet(const TransferRequest& t, Visit visit) {
  std::uint32_t tile_address = t.tile_address;
  std::uint32_t host_offset = t.host_offset;
  std::uint32_t remaining = t.bytes;
  for (std::uint64_t index = 0; remaining != 0; ++index) {
    const std::uint32_t count =
        nx::next_packet_bytes(host_offset, remaining, long_max_bytes(t.direction));
    if (!visit(index, tile_address, host_offset, count)) return;
    // Accepted transfers end below 2^32 in both spaces, so neither sum wraps.
    tile_address += count;
    host_offset += count;
    remaining -= count;
  }
}

// "32 + 32" for the first packets of a plan.
[[nodiscard]] std::string packet_sizes(const TransferRequest& t) {
  std::string out;
  for_each_packet(t, [&](std::uint64_t index, std::uint32_t, std::uint32_t, std::uint32_t count) {
    if (index == LISTED_PACKETS) {
      out += " + ...";
      return false;
    }
    out += fmt::format("{}{}", index == 0 ? "" : " + ", count);
    return true;
  });
  return out;
}

[[nodiscard]] std::uint64_t packet_count(const TransferRequest& t) {
  return nx::planned_packet_count(t.host_offset, t.bytes, long_max_bytes(t.direction));
}

}  // namespace

std::string_view direction_text(PlanDirection direction) {
  return direction == PlanDirection::HostToTile ? "host-to-tile" : "tile-to-host";
}

std::expected<std::vector<nx::HostTransferChunk>, nx::ExchangeError> plan(
    const TransferRequest& t) {
  return t.direction == PlanDirection::HostToTile
             ? nx::plan_host_to_tile(t.physical_tile, t.tile_address, t.host_offset, t.bytes)
             : nx::plan_tile_to_host(t.physical_tile, t.tile_address, t.host_offset, t.bytes);
}

std::optional<std::string> explain_plan(const TransferRequest& t) {
  const bool to_tile = t.direction == PlanDirection::HostToTile;
  const std::string_view kind = direction_text(t.direction);
  // The argument checks, in planning's order.
  if (t.bytes == 0) return fmt::format("the {} transfer has 0 bytes; it needs at least 4", kind);
  if (t.bytes % 4 != 0) return fmt::format("byte count {} is not a multiple of 4", t.bytes);
  const std::uint32_t tile_alignment = to_tile ? nx::HOST_PACKET_ALIGNMENT : 4;
  if (t.tile_address % tile_alignment != 0) {
    return fmt::format(
        "tile address {:#x} is not a multiple of {}{}", t.tile_address, tile_alignment,
        to_tile ? ": host-to-tile packets address tile memory in 32-byte units" : "");
  }
  if (t.host_offset % 4 != 0) {
    return fmt::format("host offset {:#x} is not a multiple of 4", t.host_offset);
  }
  // Both addresses advance past the last byte and must still fit in 32 bits.
  if (std::uint64_t{t.tile_address} + t.bytes >= ADDRESS_SPACE_END) {
    return fmt::format("tile address {:#x} + {} bytes runs to the end of the 32-bit address space",
                       t.tile_address, t.bytes);
  }
  if (std::uint64_t{t.host_offset} + t.bytes >= ADDRESS_SPACE_END) {
    return fmt::format("host offset {:#x} + {} bytes runs to the end of the 32-bit host window",
                       t.host_offset, t.bytes);
  }
  if (!nx::validate_host_tile(t.physical_tile)) {
    return fmt::format("tile {} is above the highest physical tile {}", t.physical_tile,
                       nx::MAX_PHYSICAL_TILE);
  }
  // The packet makers' checks, packet by packet.
  std::optional<std::string> reason;
  std::uint32_t previous_host_offset = 0;
  std::uint32_t previous_bytes = 0;
  for_each_packet(t, [&](std::uint64_t index, std::uint32_t tile_address, std::uint32_t host_offset,
                         std::uint32_t count) {
    if (to_tile) {
      if (index > 0 && tile_address % nx::HOST_PACKET_ALIGNMENT != 0) {
        reason = fmt::format(
            "host-to-tile packet at host offset {:#x}: {} bytes reach the page boundary, leaving "
            "tile address {:#x}, which is not a multiple of 32, for the next packet",
            previous_host_offset, previous_bytes, tile_address);
      } else if (index > 0 && tile_address >= nx::TILE_EXCHANGE_WINDOW_END) {
        reason = fmt::format(
            "host-to-tile packet {} at host offset {:#x} would start at tile address {:#x}: {} "
            "bytes from tile address {:#x} run past the end of {}",
            index, host_offset, tile_address, t.bytes, t.tile_address, window_text());
      } else {
        reason = explain_window_address("tile address", tile_address);
      }
      if (reason) return false;
    }
    const auto size = nx::host_packet_size(host_offset, count);
    if (!size) {
      reason = fmt::format("{} packet at host offset {:#x}: {} bytes fit neither packet size class",
                           kind, host_offset, count);
      return false;
    }
    if (!nx::host_address_length(host_offset, count, *size)) {
      reason = fmt::format(
          "{} packet at host offset {:#x}: a {}-byte Short packet needs a host offset below {:#x}, "
          "since its header counts the host offset in 4-byte units",
          kind, host_offset, count, SHORT_HOST_OFFSET_END);
      return false;
    }
    previous_host_offset = host_offset;
    previous_bytes = count;
    return true;
  });
  return reason;
}

std::expected<nx::TileToHostProgram, nx::ExchangeError> assemble(const ProgramRequest& r) {
  const TransferRequest& t = r.transfer;
  switch (r.kind) {
    case ProgramKind::CommandRead:
      return nx::assemble_host_command_read_program(r.packet_address, r.command_address,
                                                    t.host_offset);
    case ProgramKind::ToTile:
      return nx::assemble_host_to_tile_program(t.physical_tile, t.tile_address, t.host_offset,
                                               t.bytes, r.packet_address);
    case ProgramKind::ToHost:
      return nx::assemble_tile_to_host_program(t.physical_tile, t.tile_address, t.host_offset,
                                               t.bytes, r.packet_address, r.zero_read_address);
    case ProgramKind::Source:
      return nx::assemble_tile_to_host_source_program(t.physical_tile, t.tile_address,
                                                      t.host_offset, t.bytes, r.packet_address,
                                                      r.zero_read_address);
    case ProgramKind::Coordinator:
      break;
  }
  if (r.header_count) {
    return nx::assemble_tile_to_host_coordinator_program(r.packet_address, *r.header_count);
  }
  // Like the runtime: plan the transfer only to count its packets.
  const auto chunks = plan(t);
  if (!chunks) return std::unexpected(chunks.error());
  return nx::assemble_tile_to_host_coordinator_program(r.packet_address, chunks->size());
}

namespace {

// The coordinator sequence's checks for a transfer of `headers` packets.
[[nodiscard]] std::optional<std::string> explain_coordinator(std::uint32_t packet_address,
                                                             std::uint64_t headers) {
  if (auto reason = explain_packet_address(packet_address)) return reason;
  // packet_address + 8 * (headers + 1), formed so that it cannot wrap in 64 bits either.
  if (headers >= (std::numeric_limits<std::uint64_t>::max() >> 4)) {
    return fmt::format("{} packets are more than any program can hold", headers);
  }
  const std::uint64_t xreq = std::uint64_t{packet_address} + 8 * (headers + 1);
  return explain_send(fmt::format("the xreq words at packet address + 8 x ({} + 1)", headers),
                      xreq);
}

// The source sequence's checks: header, payload and close sends, then the close header's tile
// address (which the packet words check last).
[[nodiscard]] std::optional<std::string> explain_source(const TransferRequest& t,
                                                        std::uint32_t packet_address,
                                                        std::uint32_t zero_read_address) {
  if (auto reason = explain_packet_address(packet_address)) return reason;
  std::optional<std::string> reason;
  std::uint64_t headers = 0;
  for_each_packet(
      t, [&](std::uint64_t index, std::uint32_t tile_address, std::uint32_t, std::uint32_t count) {
        headers = index + 1;
        reason = explain_send(fmt::format("the header of packet {}", index),
                              std::uint64_t{packet_address} + 8 * index);
        for (std::uint64_t offset = 0; !reason && offset < count / 4; offset += 64) {
          reason = explain_send(fmt::format("the payload of packet {}", index),
                                std::uint64_t{tile_address} + 4 * offset);
        }
        return !reason;
      });
  if (reason) return reason;
  if (auto close = explain_send("the close header", std::uint64_t{packet_address} + 8 * headers)) {
    return close;
  }
  return explain_window_address("zero-read address (the tile address the close header names)",
                                zero_read_address);
}

}  // namespace

std::optional<std::string> explain_program(const ProgramRequest& r) {
  const TransferRequest& t = r.transfer;
  switch (r.kind) {
    case ProgramKind::CommandRead: {
      if (auto reason = explain_packet_address(r.packet_address)) return reason;
      if (auto reason = explain_window_address("command address", r.command_address)) {
        return reason;
      }
      if (t.host_offset % 4 != 0) {
        return fmt::format("command host offset {:#x} is not a multiple of 4", t.host_offset);
      }
      if (t.host_offset >= SHORT_HOST_OFFSET_END) {
        return fmt::format(
            "command host offset {:#x} is not below {:#x}, the reach of the 4-byte "
            "Short request packet",
            t.host_offset, SHORT_HOST_OFFSET_END);
      }
      if (auto reason = explain_send("the request's packet words 0 and 1", r.packet_address)) {
        return reason;
      }
      return explain_send("the request header at packet address + 16",
                          std::uint64_t{r.packet_address} + 16);
    }
    case ProgramKind::ToTile: {
      if (auto reason = explain_plan(t)) return reason;
      if (const std::uint64_t packets = packet_count(t); packets > 1) {
        return fmt::format(
            "a host-to-tile program carries exactly one packet, but this transfer "
            "plans into {} packets of {} bytes",
            packets, packet_sizes(t));
      }
      if (auto reason = explain_packet_address(r.packet_address)) return reason;
      if (auto reason = explain_send("packet words 0 and 1", r.packet_address)) return reason;
      return explain_send("the packet header at packet address + 16",
                          std::uint64_t{r.packet_address} + 16);
    }
    case ProgramKind::ToHost: {
      if (auto reason = explain_plan(t)) return reason;
      if (auto reason = explain_coordinator(r.packet_address, packet_count(t))) return reason;
      return explain_source(t, r.packet_address, r.zero_read_address);
    }
    case ProgramKind::Source: {
      if (auto reason = explain_plan(t)) return reason;
      return explain_source(t, r.packet_address, r.zero_read_address);
    }
    case ProgramKind::Coordinator:
      break;
  }
  if (r.header_count) return explain_coordinator(r.packet_address, *r.header_count);
  if (auto reason = explain_plan(t)) return reason;
  return explain_coordinator(r.packet_address, packet_count(t));
}

}  // namespace norra_host
