/*
 * Runs a tile's host exchange program on a byte-level model and reports what it moved, or the
 * reason it stopped. run_program stores the packet words in the tile's memory and walks the
 * instructions; a send reads words back from that memory and passes them to take_word, which takes
 * them as payload or pairs them into headers for take_pair. These steps share one HostSide, built
 * anew for each run, while the Model with its window, tile memories and page count lives on
 * between runs. finish has to come after the last instruction, because only then can an incomplete
 * stream be told from an unfinished one.
 */
#include "norra/model/model.hpp"

#include <algorithm>
#include <utility>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/limits.hpp"

namespace norra_model {
namespace {

namespace nx = norra_exchange;
using nx::ADDRESS_SPACE_END;
using nx::hex;
using nx::hex_word;
using nx::HostPacketHeader;

// Program is the default kind; store passes Budget itself, and run_program hands on the kind of an
// inner error when it adds context to the message.
ModelError error(std::string message, ModelErrorKind kind = ModelErrorKind::Program) {
  return ModelError{std::move(message), kind};
}

// --- Instruction words the host exchange programs are made of -------------------------------
//
// The model reads the words on its own, with the formats' masks and patterns: only sends move
// data; the other encoders' words and the fixed words have no effect on the data it follows.
constexpr std::array<std::uint32_t, 6> FIXED_WORDS = {
    nx::EXCHANGE_OPEN_WORD, nx::SENDS_DONE_WORD,        nx::SOURCE_OPEN_WORD,
    nx::COMMAND_WAIT_WORD,  nx::TILE_TO_HOST_DONE_WORD, nx::SEQUENCE_END_WORD};

// Compares only the bits the format fixes. A send in another direction still counts as a send here
// and is refused by execute_send, which can name the direction.
bool is_send(std::uint32_t word) {
  return (word & nx::SEND_FIXED_MASK) == nx::SEND_PATTERN;
}

// run_program skips the words accepted here without any effect, so an instruction that moves data
// must not be added to this list.
bool is_known_non_send(std::uint32_t word) {
  if ((word & nx::SETZI_M_FIXED_MASK) == nx::SETZI_M_PATTERN) return true;
  if ((word & nx::PUT_SPECIAL_FROM_M8_FIXED_MASK) == nx::PUT_SPECIAL_FROM_M8_PATTERN) return true;
  if ((word & nx::SANS_FIXED_MASK) == nx::SANS_PATTERN) return true;
  if ((word & nx::DELAY_FIXED_MASK) == nx::DELAY_PATTERN) return true;
  return std::ranges::find(FIXED_WORDS, word) != FIXED_WORDS.end();
}

// --- Header words --------------------------------------------------------------------------
//
// Read with the masks drawn beside the header words in host_packet.hpp.

// The host offset and byte count of word1's address and length field.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> read_host_field(
    std::uint32_t word1, bool long_packet) {
  // The mask drops the route bit, which read_header checks on its own. For example 0x80000041
  // becomes 0x41: length 1 and address 4, so a Short packet of 4 bytes at host offset 0x10.
  const std::uint32_t field = word1 & nx::HOST_ADDRESS_LENGTH_MASK;
  const std::uint32_t length = field & nx::HOST_LENGTH_MASK;
  const std::uint64_t address = field >> nx::HOST_ADDRESS_SHIFT;
  if (!long_packet) {
    // The zero-byte read, whose whole field is 0, does not get this far: read_header recognises it
    // before calling here.
    if (length == 0) return std::unexpected("a Short packet of length 0 carries no bytes");
    return std::pair{static_cast<std::uint32_t>(address << nx::SHORT_UNIT_SHIFT),
                     length << nx::SHORT_UNIT_SHIFT};
  }
  // Needs 64 bits: the largest address, 0x7ffffff, gives 0x1ffffffc0, which in 32 bits would lose
  // its top bit and pass as a valid offset.
  const std::uint64_t host_offset = address << nx::LONG_UNIT_SHIFT;
  // Length 0 means the longest Long packet, 1024 bytes; other lengths count units of 64 bytes, so
  // 14 gives 896.
  const std::uint32_t bytes =
      length == 0 ? nx::LONG_PACKET_MAX_BYTES : length << nx::LONG_UNIT_SHIFT;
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

// The host's place in the word stream. payload_left and pending_word0 are not in use together: a
// pending word is taken out before its pair is read, and payload words bypass the pairing. Both
// outlast a single send, so a header or a payload may be spread over several sends.
struct HostSide {
  Model& model;
  std::uint16_t tile;  // the tile that runs the program
  ProgramRun run;
  std::optional<std::uint32_t> pending_word0;
  std::uint32_t payload_left = 0;  // bytes of the current tile-to-host packet still to come
  // 64 bits wide, because after a packet that ends at the very top of the window the cursor stands
  // at 2^32.
  std::uint64_t payload_cursor = 0;
  bool sequence_open = false;           // tile-to-host packets sent and not yet closed
  std::optional<Request> last_request;  // a served request awaiting its receipt
};

// The tile a host-to-tile route `low` (below 2048) reaches: the running tile when it is one of
// the two the route can mean.
std::uint16_t resolve_route(HostSide& host, std::uint16_t low) {
  // Low tile 5 gives high tile 2053. When the running tile is the low one, no note is made.
  const auto high = static_cast<std::uint16_t>(low + nx::HOST_TO_TILE_ROUTE_PERIOD);
  if (host.tile == low) return low;
  if (host.tile == high) {
    host.run.notes.push_back("host-to-tile header routes to tile " + std::to_string(low) + " or " +
                             std::to_string(high) + "; served into tile " + std::to_string(high) +
                             ", which runs the program");
    return high;
  }
  // This is a note and not an error, so the run goes on. A receipt send that follows will fail,
  // though, because it compares the served tile with the running one.
  host.run.notes.push_back("host-to-tile header routes to tile " + std::to_string(low) + " or " +
                           std::to_string(high) + ", neither runs the program (tile " +
                           std::to_string(host.tile) + "); served into tile " +
                           std::to_string(low));
  return low;
}

// A packet's bytes must lie inside the 32-bit window; the header format can name a few more.
std::expected<void, ModelError> check_in_window(const ModelHeader& header) {
  // The sum is made in 64 bits: 0xffffffc0 + 896 would wrap to 0x340 in 32 bits and pass. A packet
  // that ends exactly at 2^32 is accepted.
  if (std::uint64_t{header.host_offset} + header.bytes > ADDRESS_SPACE_END) {
    return std::unexpected(error(std::to_string(header.bytes) + " bytes at host offset " +
                                 hex(header.host_offset) + " run past the 32-bit host window"));
  }
  return {};
}

// Collects the bytes in a buffer first, so a missing window byte ends the request before the
// tile's memory is touched. The counters and last_request change only once the store has
// succeeded.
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
  // Replaces an earlier request that got no receipt. Receipts are optional, so finish does not ask
  // for one.
  host.last_request = Request{target, header.tile_address};
  return {};
}

// Gives meaning to two words that stand where a header is due. The control pairs are tested before
// read_header, which would refuse them because bit 31 of 1 and 2 is clear.
std::expected<void, ModelError> take_pair(HostSide& host, std::uint32_t word0,
                                          std::uint32_t word1) {
  // The lead words and the xreq words are the two control pairs: 1, 0 and 2, 0.
  static_assert(nx::LEAD_WORD1 == 0 && nx::XREQ_WORD1 == 0);
  if (word0 == nx::LEAD_WORD0 || word0 == nx::XREQ_WORD0) {
    if (word1 != 0) {
      return std::unexpected(error("control word " + std::to_string(word0) + " is followed by " +
                                   hex_word(word1) + " instead of 0"));
    }
    ++(word0 == nx::LEAD_WORD0 ? host.run.control_pairs : host.run.xreq_pairs);
    return {};
  }
  const auto header = read_header({word0, word1});
  if (!header) {
    return std::unexpected(
        error("packet header " + hex_word(word0) + " " + hex_word(word1) + ": " + header.error()));
  }
  switch (header->kind) {
    case ModelPacketKind::TileToHost:
      // A tile-to-host route carries the full tile number, so it is compared unreduced, unlike the
      // zero-byte read's route below.
      if (header->physical_tile != host.tile) {
        return std::unexpected(error("tile-to-host header names tile " +
                                     std::to_string(header->physical_tile) +
                                     " but the program runs on tile " + std::to_string(host.tile)));
      }
      if (auto inside = check_in_window(*header); !inside) return inside;
      host.sequence_open = true;
      // Makes take_word treat the next bytes / 4 words as payload. The size read from a header is
      // a multiple of 4 and not 0, so steps of four end exactly at 0.
      host.payload_left = header->bytes;
      host.payload_cursor = header->host_offset;
      ++host.run.tile_to_host_packets;
      // Records the range the header announces, before its payload arrives. If the payload runs
      // short, finish fails and the run is not returned.
      host.run.window_writes.push_back({host.tile, header->host_offset, header->bytes});
      return {};
    case ModelPacketKind::HostToTile:
      return serve_request(host, *header);
    case ModelPacketKind::ZeroByteRead:
      // One close header ends all tile-to-host packets since the previous close, so a second close
      // in a row is refused.
      if (!host.sequence_open) {
        return std::unexpected(error("zero-byte read header " + hex_word(word0) + " " +
                                     hex_word(word1) + " closes no tile-to-host packets"));
      }
      // The route holds the tile modulo 2048: a program on tile 2053 must close with route 5.
      if (header->physical_tile != (host.tile & nx::HOST_TO_TILE_ROUTE_MASK)) {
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
  // Payload is tested first, because data words may look like headers or control words and must
  // not be read as such.
  if (host.payload_left != 0) {
    // Lowest byte first, as in read_word and the loading loop of run_program: 0x12345678 is stored
    // as 78 56 34 12.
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

// Builds the word from single bytes, lowest address first, so that one unloaded byte among the
// four is reported with its own address.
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

// Reads and hands over one word at a time, so a later word can come from bytes that a request
// earlier in the same send has just placed in this tile. If a word fails, the effects of those
// before it stay in the model.
std::expected<void, ModelError> execute_send(HostSide& host, std::uint32_t word) {
  const std::uint32_t direction = word & nx::SEND_MAX_DIRECTION;
  // The field holds the count less one, so 0 sends one word.
  const std::uint32_t count = (word >> nx::SEND_COUNT_SHIFT & nx::SEND_MAX_COUNT_MINUS_ONE) + 1;
  // The base is a word index: 0x14058 * 4 is byte address 0x50160.
  const std::uint64_t base =
      std::uint64_t{word >> nx::SEND_BASE_SHIFT & nx::SEND_MAX_BASE_WORD} * 4;
  if (direction != nx::HOST_SEND_DIRECTION) {
    return std::unexpected(
        error("send in direction " + std::to_string(direction) + " does not go to the host"));
  }
  // The reference stays valid when serve_request adds another tile, because std::map does not move
  // its elements on insertion.
  const Memory& memory = tile_memory(host.model, host.tile);
  // A lone word right after a served request is the tile's receipt of it, not packet data.
  if (count == 1 && host.last_request && host.payload_left == 0 && !host.pending_word0) {
    const Request request = *host.last_request;
    // Used up whether or not the checks below pass, so a request gets at most one receipt and the
    // next lone word is stream data again.
    host.last_request.reset();
    // Compared before memory is read, so a request that went to another tile is reported as that
    // and not as an unloaded byte.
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

// The order of the checks picks the most exact message: an unfinished payload also leaves the
// sequence open, but is reported by the bytes still missing.
std::expected<void, ModelError> finish(const HostSide& host) {
  if (host.payload_left != 0) {
    return std::unexpected(error("program ended with " + std::to_string(host.payload_left) +
                                 " payload bytes of the tile-to-host packet at host offset " +
                                 hex(host.payload_cursor) + " not sent"));
  }
  if (host.pending_word0) {
    return std::unexpected(error("program ended after the first word " +
                                 hex_word(*host.pending_word0) + " of a packet header"));
  }
  if (host.sequence_open) {
    return std::unexpected(
        error("program ended without a zero-byte read header closing its tile-to-host packets"));
  }
  return {};
}

}  // namespace

// The range is checked as a whole before a byte is written, but the budget page by page, so a
// Budget error can leave the first part of the bytes stored. An empty range succeeds without
// taking a page.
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
      // The budget is shared by the window and all tile memories. Only a page not yet held counts,
      // so rewriting a held page works even when the budget is full.
      if (model.pages_used >= model.page_budget) {
        return std::unexpected(error("model memory budget of " + std::to_string(model.page_budget) +
                                         " pages of 4 KiB is used up",
                                     ModelErrorKind::Budget));
      }
      ++model.pages_used;
      page = memory.pages.try_emplace(page_index).first;
    }
    const std::uint64_t in_page = at % MODEL_PAGE_BYTES;
    // Stops at the end of the page or of the data, whichever comes first: 10 bytes at 4090 go as 6
    // into page 0 and 4 into page 1.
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

// The loaded bit tells a stored zero from a byte that was never written in a page already held.
// Addresses from 2^32 up find nothing, since store makes no pages there.
std::optional<std::uint8_t> peek(const Memory& memory, std::uint64_t address) {
  const auto page = memory.pages.find(address / MODEL_PAGE_BYTES);
  if (page == memory.pages.end()) return std::nullopt;
  const std::uint64_t in_page = address % MODEL_PAGE_BYTES;
  if (!page->second.loaded.test(in_page)) return std::nullopt;
  return page->second.bytes[in_page];
}

// Making the entry takes nothing from the page budget; store counts pages when bytes arrive.
Memory& tile_memory(Model& model, std::uint16_t tile) {
  return model.tiles[tile];
}

// Word0 is judged first: its opcode bits pick the direction, and the bits that must be clear rule
// out other words. Then the top bit of word1 must repeat the lowest bit of the tile, and only
// after that is the host field read.
std::expected<ModelHeader, std::string> read_header(HostPacketHeader header) {
  const std::uint32_t word0 = header.word0;
  const std::uint32_t word1 = header.word1;
  if ((word0 & nx::HOST_PACKET_OPCODE_BIT) == 0) {
    return std::unexpected(std::string("bit 31 of word0 is clear, so it is no packet header"));
  }
  const bool long_packet = (word0 & nx::LONG_PACKET_OPCODE_BIT) != 0;
  const std::uint32_t route_bit = word1 >> nx::HOST_ROUTE_WORD1_SHIFT;
  if ((word0 & nx::HOST_TO_TILE_OPCODE_BIT) != 0) {
    if ((word0 & nx::HOST_TO_TILE_SHORT_OPCODE) != nx::HOST_TO_TILE_SHORT_OPCODE ||
        (word0 & nx::HOST_TO_TILE_ZERO_BITS) != 0) {
      return std::unexpected(
          std::string("word0 has neither a host-to-tile nor a tile-to-host opcode"));
    }
    // 0xcc018200 gives tile 3, which is odd, so word1 must have its top bit set.
    const auto low_tile =
        static_cast<std::uint16_t>((word0 >> nx::HOST_ROUTE_SHIFT) & nx::HOST_TO_TILE_ROUTE_MASK);
    if ((low_tile & 1U) != route_bit) {
      return std::unexpected(
          std::string("the route bit of word1 disagrees with the tile of word0"));
    }
    const std::uint32_t tile_address =
        nx::TILE_EXCHANGE_WINDOW_BASE +
        ((word0 & nx::EXCHANGE_ADDRESS_MASK) << nx::EXCHANGE_ADDRESS_SHIFT);
    // Has to be asked before read_host_field, which refuses a Short length of 0. The same zero
    // field in a Long header is a request for 1024 bytes at host offset 0.
    if ((word1 & nx::HOST_ADDRESS_LENGTH_MASK) == 0 && !long_packet) {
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
  if ((word0 & nx::TILE_TO_HOST_ZERO_BITS) != 0) {
    return std::unexpected(
        std::string("word0 has neither a host-to-tile nor a tile-to-host opcode"));
  }
  // One bit wider than the host-to-tile route, so tiles up to 4095 come back whole.
  const auto tile =
      static_cast<std::uint16_t>((word0 >> nx::HOST_ROUTE_SHIFT) & nx::TILE_TO_HOST_ROUTE_MASK);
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

// Writes made before a failure stay in the model; only the ProgramRun is withheld.
std::expected<ProgramRun, ModelError> run_program(Model& model, std::uint16_t tile,
                                                  const norra_exchange::TileToHostProgram& program,
                                                  std::uint32_t packet_address) {
  // Sends address memory by word index, so packet words placed between word boundaries could not
  // be reached.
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
  // Overwrites whatever the tile held in this range, so data the program is to send must lie
  // outside it.
  if (auto loaded = store(model, tile_memory(model, tile), packet_address, packet_bytes); !loaded) {
    return std::unexpected(
        error("loading the packet words: " + loaded.error().message(), loaded.error().kind));
  }
  // With fresh state for each run, a half-read header, an unfinished payload or an open sequence
  // cannot carry over into the next program.
  HostSide host{model, tile, {}, {}, 0, 0, false, {}};
  for (std::size_t index = 0; index < program.instructions.size(); ++index) {
    const std::uint32_t word = program.instructions[index];
    if (is_send(word)) {
      if (auto sent = execute_send(host, word); !sent) {
        // Adds the instruction to the message but keeps the inner kind, so a used-up page budget
        // still shows as Budget.
        return std::unexpected(error("instruction " + std::to_string(index) + " (" +
                                         hex_word(word) + "): " + sent.error().message(),
                                     sent.error().kind));
      }
    } else if (!is_known_non_send(word)) {
      return std::unexpected(error("instruction " + std::to_string(index) + " (" + hex_word(word) +
                                   ") is no instruction the model knows"));
    }
  }
  if (auto finished = finish(host); !finished) return std::unexpected(finished.error());
  // host.run is a member and not a local variable, so without std::move it would be copied.
  return std::move(host.run);
}

}  // namespace norra_model
