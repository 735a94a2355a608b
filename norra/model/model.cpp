#include "norra/model/model.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "norra/exchange/limits.hpp"

namespace norra_model {
namespace {

using norra_exchange::HostPacketHeader;

constexpr std::uint64_t ADDRESS_SPACE_END = std::uint64_t{1} << 32;

std::string hex(std::uint64_t value) {
  std::array<char, 20> digits{};
  auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
  return "0x" + std::string(digits.data(), end);
}

std::string word_hex(std::uint32_t word) {
  std::string text = hex(word).substr(2);
  return "0x" + std::string(8 - text.size(), '0') + text;
}

ModelError error(std::string message) {
  return ModelError{std::move(message)};
}

// --- Instruction words the host exchange programs are made of -------------------------------
//
// send:                |31|30 .. 27|26 ....... 21|20 ......... 3|2 ... 0|
//                      | 0|  1111  |count minus 1|base word addr |  dir  |
// setzi_m:             |31 ... 24|23 .. 20|19 ... 0|    0x19 | register | immediate
// put_special_from_m8: 0x438080 | special register (bits 0..7)
// delay:               0x40a0 in bits 19..31 | cycles (bits 0..18)
// sans:                0x40c000 | selector (bits 0..7)
// The remaining words are fixed and have no effect on the data the model follows.
constexpr std::uint32_t SEND_MASK = 0xf800'0000;
constexpr std::uint32_t SEND_OPCODE = 0x7800'0000;
constexpr std::uint32_t SETZI_M_MASK = 0xff00'0000;
constexpr std::uint32_t SETZI_M_OPCODE = 0x1900'0000;
constexpr std::uint32_t BYTE_OPERAND_MASK = 0xffff'ff00;
constexpr std::uint32_t PUT_SPECIAL_OPCODE = 0x4380'8000;
constexpr std::uint32_t SANS_OPCODE = 0x40c0'0000;
constexpr std::uint32_t DELAY_MASK = 0xfff8'0000;
constexpr std::uint32_t DELAY_OPCODE = 0x40a0'0000;
constexpr std::array<std::uint32_t, 6> FIXED_WORDS = {0x4180'000f, 0x4180'0000, 0x4180'0001,
                                                      0x4180'0003, 0x4180'0007, 0x43a0'0000};
constexpr std::uint32_t HOST_DIRECTION = 3;

bool is_known_non_send(std::uint32_t word) {
  if ((word & SETZI_M_MASK) == SETZI_M_OPCODE) return true;
  if ((word & BYTE_OPERAND_MASK) == PUT_SPECIAL_OPCODE) return true;
  if ((word & BYTE_OPERAND_MASK) == SANS_OPCODE) return true;
  if ((word & DELAY_MASK) == DELAY_OPCODE) return true;
  return std::ranges::find(FIXED_WORDS, word) != FIXED_WORDS.end();
}

// --- Header words --------------------------------------------------------------------------
//
// word0, host-to-tile and zero-byte read:
//   |31 30 29|28|27 26|25 ..... 15|14 .. 10| 9 |8 ........ 0|
//   | 1  1  L| 0| 1  1| tile route|   0    | 1 | 32-byte unit|
// word0, tile-to-host:
//   |31|30|29|28 27|26 ..... 15|14 .. 0|
//   | 1| 0| L|  0  | tile route|   0   |
// word1: |31 tile bit 0|30 .. 4 host offset / unit|3 .. 0 length| (zero-byte read: bit 31 only)
constexpr std::uint32_t BIT31 = 0x8000'0000;
constexpr std::uint32_t BIT30 = 0x4000'0000;
constexpr std::uint32_t LONG_BIT = 0x2000'0000;
constexpr std::uint32_t HOST_TO_TILE_FIXED_SET = 0xcc00'0200;    // 31, 30, 27, 26, 9
constexpr std::uint32_t HOST_TO_TILE_FIXED_CLEAR = 0x1000'7c00;  // 28, 14..10
constexpr std::uint32_t TILE_TO_HOST_FIXED_CLEAR = 0x1800'7fff;  // 28, 27, 14..0
constexpr unsigned ROUTE_SHIFT = 15;
constexpr std::uint32_t HOST_TO_TILE_ROUTE_MASK = 0x7ff;  // bits 15..25; bit 26 is the opcode's
constexpr std::uint32_t TILE_TO_HOST_ROUTE_MASK = 0xfff;  // bits 15..26
constexpr std::uint32_t UNIT_MASK = 0x1ff;
constexpr std::uint32_t FIELD_MASK = 0x7fff'ffff;
constexpr std::uint32_t LENGTH_MASK = 0xf;
constexpr unsigned ADDRESS_SHIFT = 4;

// The host offset and byte count of word1's address and length field.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> read_host_field(
    std::uint32_t word1, bool long_packet) {
  const std::uint32_t field = word1 & FIELD_MASK;
  const std::uint32_t length = field & LENGTH_MASK;
  const std::uint64_t address = field >> ADDRESS_SHIFT;
  if (!long_packet) {
    if (length == 0) return std::unexpected("a Short packet of length 0 carries no bytes");
    return std::pair{static_cast<std::uint32_t>(address * 4), length * 4};
  }
  const std::uint64_t host_offset = address * 64;
  const std::uint32_t bytes = length == 0 ? norra_exchange::LONG_PACKET_MAX_BYTES : length * 64;
  if (host_offset >= ADDRESS_SPACE_END) {
    return std::unexpected("its host offset " + hex(host_offset) + " is beyond 32 bits");
  }
  return std::pair{static_cast<std::uint32_t>(host_offset), bytes};
}

// --- The host side of one run --------------------------------------------------------------

struct Request {
  std::uint16_t tile;
  std::uint32_t tile_address;
};

struct HostSide {
  Model& model;
  std::uint16_t tile;  // the tile that runs the program
  ProgramRun run;
  std::optional<std::uint32_t> pending_word0;
  std::uint32_t payload_left = 0;  // bytes of the current tile-to-host packet still to come
  std::uint64_t payload_cursor = 0;
  bool sequence_open = false;           // tile-to-host packets sent and not yet closed
  std::optional<Request> last_request;  // a served request awaiting its receipt
};

// The tile a host-to-tile route `low` (below 2048) reaches: the running tile when it is one of
// the two the route can mean.
std::uint16_t resolve_route(HostSide& host, std::uint16_t low) {
  const auto high = static_cast<std::uint16_t>(low + 2048);
  if (host.tile == low) return low;
  if (host.tile == high) {
    host.run.notes.push_back("host-to-tile header routes to tile " + std::to_string(low) + " or " +
                             std::to_string(high) + "; served into tile " + std::to_string(high) +
                             ", which runs the program");
    return high;
  }
  host.run.notes.push_back("host-to-tile header routes to tile " + std::to_string(low) + " or " +
                           std::to_string(high) + ", neither runs the program (tile " +
                           std::to_string(host.tile) + "); served into tile " +
                           std::to_string(low));
  return low;
}

// A packet's bytes must lie inside the 32-bit window; the header format can name a few more.
std::expected<void, ModelError> check_in_window(const ModelHeader& header) {
  if (std::uint64_t{header.host_offset} + header.bytes > ADDRESS_SPACE_END) {
    return std::unexpected(error(std::to_string(header.bytes) + " bytes at host offset " +
                                 hex(header.host_offset) + " run past the 32-bit host window"));
  }
  return {};
}

std::expected<void, ModelError> serve_request(HostSide& host, const ModelHeader& header) {
  if (auto inside = check_in_window(header); !inside) return inside;
  const std::uint16_t target = resolve_route(host, header.physical_tile);
  std::vector<std::uint8_t> bytes(header.bytes);
  for (std::uint32_t i = 0; i < header.bytes; ++i) {
    const std::uint64_t offset = std::uint64_t{header.host_offset} + i;
    const auto byte = peek(host.model.window, offset);
    if (!byte) {
      return std::unexpected(error("host-to-tile request for " + std::to_string(header.bytes) +
                                   " bytes at host offset " + hex(header.host_offset) +
                                   " reads host offset " + hex(offset) +
                                   ", which holds no loaded byte"));
    }
    bytes[i] = *byte;
  }
  auto stored = store(host.model, tile_memory(host.model, target), header.tile_address, bytes);
  if (!stored) return std::unexpected(stored.error());
  ++host.run.host_to_tile_requests;
  host.run.bytes_to_tile += header.bytes;
  host.run.tile_writes.push_back({target, header.tile_address, header.bytes});
  host.last_request = Request{target, header.tile_address};
  return {};
}

std::expected<void, ModelError> take_pair(HostSide& host, std::uint32_t word0,
                                          std::uint32_t word1) {
  if (word0 == 1 || word0 == 2) {
    if (word1 != 0) {
      return std::unexpected(error("control word " + std::to_string(word0) + " is followed by " +
                                   word_hex(word1) + " instead of 0"));
    }
    ++(word0 == 1 ? host.run.control_pairs : host.run.xreq_pairs);
    return {};
  }
  const auto header = read_header({word0, word1});
  if (!header) {
    return std::unexpected(
        error("packet header " + word_hex(word0) + " " + word_hex(word1) + ": " + header.error()));
  }
  switch (header->kind) {
    case ModelPacketKind::TileToHost:
      if (header->physical_tile != host.tile) {
        return std::unexpected(error("tile-to-host header names tile " +
                                     std::to_string(header->physical_tile) +
                                     " but the program runs on tile " + std::to_string(host.tile)));
      }
      if (auto inside = check_in_window(*header); !inside) return inside;
      host.sequence_open = true;
      host.payload_left = header->bytes;
      host.payload_cursor = header->host_offset;
      ++host.run.tile_to_host_packets;
      host.run.window_writes.push_back({host.tile, header->host_offset, header->bytes});
      return {};
    case ModelPacketKind::HostToTile:
      return serve_request(host, *header);
    case ModelPacketKind::ZeroByteRead:
      if (!host.sequence_open) {
        return std::unexpected(error("zero-byte read header " + word_hex(word0) + " " +
                                     word_hex(word1) + " closes no tile-to-host packets"));
      }
      if (header->physical_tile != (host.tile & HOST_TO_TILE_ROUTE_MASK)) {
        return std::unexpected(error("zero-byte read header routes to tile " +
                                     std::to_string(header->physical_tile) +
                                     " but the program runs on tile " + std::to_string(host.tile)));
      }
      host.sequence_open = false;
      ++host.run.close_headers;
      return {};
  }
  return {};
}

std::expected<void, ModelError> take_word(HostSide& host, std::uint32_t word) {
  if (host.payload_left != 0) {
    const std::array<std::uint8_t, 4> bytes = {
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    // The header was checked to end inside the window, so the cursor stays below 2^32 here.
    auto stored = store(host.model, host.model.window,
                        static_cast<std::uint32_t>(host.payload_cursor), bytes);
    if (!stored) return std::unexpected(stored.error());
    host.payload_cursor += 4;
    host.payload_left -= 4;
    host.run.bytes_to_host += 4;
    return {};
  }
  if (!host.pending_word0) {
    host.pending_word0 = word;
    return {};
  }
  const std::uint32_t word0 = *host.pending_word0;
  host.pending_word0.reset();
  return take_pair(host, word0, word);
}

std::expected<std::uint32_t, ModelError> read_word(const Memory& memory, std::uint16_t tile,
                                                   std::uint64_t address) {
  std::uint32_t word = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const auto byte = peek(memory, address + i);
    if (!byte) {
      return std::unexpected(error("send reads tile " + std::to_string(tile) + " memory at " +
                                   hex(address + i) + ", which holds no loaded byte"));
    }
    word |= static_cast<std::uint32_t>(*byte) << (8 * i);
  }
  return word;
}

std::expected<void, ModelError> execute_send(HostSide& host, std::uint32_t word) {
  const std::uint32_t direction = word & 0x7;
  const std::uint32_t count = ((word >> 21) & 0x3f) + 1;
  const std::uint64_t base = std::uint64_t{(word >> 3) & 0x3ffff} * 4;
  if (direction != HOST_DIRECTION) {
    return std::unexpected(
        error("send in direction " + std::to_string(direction) + " does not go to the host"));
  }
  const Memory& memory = tile_memory(host.model, host.tile);
  // A lone word right after a served request is the tile's receipt of it, not packet data.
  if (count == 1 && host.last_request && host.payload_left == 0 && !host.pending_word0) {
    const Request request = *host.last_request;
    host.last_request.reset();
    if (request.tile != host.tile || request.tile_address != base) {
      return std::unexpected(error("receipt send reads tile " + std::to_string(host.tile) + " at " +
                                   hex(base) + " but the request landed on tile " +
                                   std::to_string(request.tile) + " at " +
                                   hex(request.tile_address)));
    }
    auto receipt = read_word(memory, host.tile, base);
    if (!receipt) return std::unexpected(receipt.error());
    host.run.receipts.push_back(*receipt);
    return {};
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    auto sent = read_word(memory, host.tile, base + 4 * std::uint64_t{i});
    if (!sent) return std::unexpected(sent.error());
    if (auto taken = take_word(host, *sent); !taken) return taken;
  }
  return {};
}

std::expected<void, ModelError> finish(const HostSide& host) {
  if (host.payload_left != 0) {
    return std::unexpected(error("program ended with " + std::to_string(host.payload_left) +
                                 " payload bytes of the tile-to-host packet at host offset " +
                                 hex(host.payload_cursor) + " not sent"));
  }
  if (host.pending_word0) {
    return std::unexpected(error("program ended after the first word " +
                                 word_hex(*host.pending_word0) + " of a packet header"));
  }
  if (host.sequence_open) {
    return std::unexpected(
        error("program ended without a zero-byte read header closing its tile-to-host packets"));
  }
  return {};
}

}  // namespace

std::expected<void, ModelError> store(Model& model, Memory& memory, std::uint32_t address,
                                      std::span<const std::uint8_t> bytes) {
  if (std::uint64_t{address} + bytes.size() > ADDRESS_SPACE_END) {
    return std::unexpected(error(std::to_string(bytes.size()) + " bytes at " + hex(address) +
                                 " run past the 32-bit address space"));
  }
  std::uint64_t at = address;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t page_index = at / MODEL_PAGE_BYTES;
    auto page = memory.pages.find(page_index);
    if (page == memory.pages.end()) {
      if (model.pages_used >= model.page_budget) {
        return std::unexpected(error("model memory budget of " + std::to_string(model.page_budget) +
                                     " pages of 4 KiB is used up"));
      }
      ++model.pages_used;
      page = memory.pages.try_emplace(page_index).first;
    }
    const std::uint64_t in_page = at % MODEL_PAGE_BYTES;
    const std::uint64_t count =
        std::min<std::uint64_t>(MODEL_PAGE_BYTES - in_page, bytes.size() - done);
    for (std::uint64_t i = 0; i < count; ++i) {
      page->second.bytes[in_page + i] = bytes[done + i];
      page->second.loaded.set(in_page + i);
    }
    done += count;
    at += count;
  }
  return {};
}

std::optional<std::uint8_t> peek(const Memory& memory, std::uint64_t address) {
  const auto page = memory.pages.find(address / MODEL_PAGE_BYTES);
  if (page == memory.pages.end()) return std::nullopt;
  const std::uint64_t in_page = address % MODEL_PAGE_BYTES;
  if (!page->second.loaded.test(in_page)) return std::nullopt;
  return page->second.bytes[in_page];
}

Memory& tile_memory(Model& model, std::uint16_t tile) {
  return model.tiles[tile];
}

std::expected<ModelHeader, std::string> read_header(HostPacketHeader header) {
  const std::uint32_t word0 = header.word0;
  const std::uint32_t word1 = header.word1;
  if ((word0 & BIT31) == 0) {
    return std::unexpected(std::string("bit 31 of word0 is clear, so it is no packet header"));
  }
  const bool long_packet = (word0 & LONG_BIT) != 0;
  const std::uint32_t route_bit = word1 >> 31;
  if ((word0 & BIT30) != 0) {
    if ((word0 & HOST_TO_TILE_FIXED_SET) != HOST_TO_TILE_FIXED_SET ||
        (word0 & HOST_TO_TILE_FIXED_CLEAR) != 0) {
      return std::unexpected(
          std::string("word0 has neither a host-to-tile nor a tile-to-host opcode"));
    }
    const auto low_tile =
        static_cast<std::uint16_t>((word0 >> ROUTE_SHIFT) & HOST_TO_TILE_ROUTE_MASK);
    if ((low_tile & 1U) != route_bit) {
      return std::unexpected(
          std::string("the route bit of word1 disagrees with the tile of word0"));
    }
    const std::uint32_t tile_address =
        norra_exchange::TILE_EXCHANGE_WINDOW_BASE + (word0 & UNIT_MASK) * 32;
    if ((word1 & FIELD_MASK) == 0 && !long_packet) {
      return ModelHeader{ModelPacketKind::ZeroByteRead, false, low_tile, tile_address, 0, 0};
    }
    const auto field = read_host_field(word1, long_packet);
    if (!field) return std::unexpected(field.error());
    return ModelHeader{ModelPacketKind::HostToTile,
                       long_packet,
                       low_tile,
                       tile_address,
                       field->first,
                       field->second};
  }
  if ((word0 & TILE_TO_HOST_FIXED_CLEAR) != 0) {
    return std::unexpected(
        std::string("word0 has neither a host-to-tile nor a tile-to-host opcode"));
  }
  const auto tile = static_cast<std::uint16_t>((word0 >> ROUTE_SHIFT) & TILE_TO_HOST_ROUTE_MASK);
  if ((tile & 1U) != route_bit) {
    return std::unexpected(std::string("the route bit of word1 disagrees with the tile of word0"));
  }
  const auto field = read_host_field(word1, long_packet);
  if (!field) return std::unexpected(field.error());
  return ModelHeader{
      ModelPacketKind::TileToHost, long_packet, tile, 0, field->first, field->second};
}

std::uint64_t packets_of(const ProgramRun& run) {
  return run.tile_to_host_packets + run.host_to_tile_requests + run.close_headers;
}

std::expected<ProgramRun, ModelError> run_program(Model& model, std::uint16_t tile,
                                                  const norra_exchange::TileToHostProgram& program,
                                                  std::uint32_t packet_address) {
  if (packet_address % 4 != 0) {
    return std::unexpected(
        error("packet words at " + hex(packet_address) + " do not start on a word boundary"));
  }
  std::vector<std::uint8_t> packet_bytes;
  packet_bytes.reserve(program.packet_words.size() * 4);
  for (const std::uint32_t word : program.packet_words) {
    for (unsigned i = 0; i < 4; ++i) {
      packet_bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
  }
  if (auto loaded = store(model, tile_memory(model, tile), packet_address, packet_bytes); !loaded) {
    return std::unexpected(error("loading the packet words: " + loaded.error().message));
  }
  HostSide host{model, tile, {}, {}, 0, 0, false, {}};
  for (std::size_t index = 0; index < program.instructions.size(); ++index) {
    const std::uint32_t word = program.instructions[index];
    if ((word & SEND_MASK) == SEND_OPCODE) {
      if (auto sent = execute_send(host, word); !sent) {
        return std::unexpected(error("instruction " + std::to_string(index) + " (" +
                                     word_hex(word) + "): " + sent.error().message));
      }
    } else if (!is_known_non_send(word)) {
      return std::unexpected(error("instruction " + std::to_string(index) + " (" + word_hex(word) +
                                   ") is no instruction the model knows"));
    }
  }
  if (auto finished = finish(host); !finished) return std::unexpected(finished.error());
  return std::move(host.run);
}

}  // namespace norra_model
