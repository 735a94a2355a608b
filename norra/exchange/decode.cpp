/*
 * Turns instruction words and host packet headers back into fields and text, and builds an
 * annotated listing of a whole program from them. A word is compared with the fixed words first
 * and then with the mask and pattern of each format; encoding sends the fields back through the
 * encoders. The listing combines both decoders: it finds which packet words the sends read, gives
 * each pair of words a role from that and from its header, and only then writes the lines. The
 * tables are constants checked at compile time and no mutable state is shared, so the public
 * functions can be called in any order.
 */
#include "norra/exchange/decode.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/limits.hpp"

namespace norra_exchange {
namespace {

// The bits each instruction format fixes and their pattern, as instructions.hpp draws them.
struct InstructionClass {
  // The pattern may only have bits that the mask also has; a pattern bit outside the mask would
  // keep the format from matching any word.
  std::uint32_t mask;
  std::uint32_t pattern;
};
constexpr InstructionClass SANS_CLASS{SANS_FIXED_MASK, SANS_PATTERN};
constexpr InstructionClass SETZI_M_CLASS{SETZI_M_FIXED_MASK, SETZI_M_PATTERN};
constexpr InstructionClass PUT_SPECIAL_CLASS{PUT_SPECIAL_FROM_M8_FIXED_MASK,
                                             PUT_SPECIAL_FROM_M8_PATTERN};
constexpr InstructionClass DELAY_CLASS{DELAY_FIXED_MASK, DELAY_PATTERN};
constexpr InstructionClass SEND_CLASS{SEND_FIXED_MASK, SEND_PATTERN};
constexpr InstructionClass ENCODER_CLASSES[] = {SANS_CLASS, SETZI_M_CLASS, PUT_SPECIAL_CLASS,
                                                DELAY_CLASS, SEND_CLASS};

// For example, mask 0xf0 with pattern 0x30 accepts 0x3a, because 0x3a & 0xf0 is 0x30, and rejects
// 0x4a.
constexpr bool matches(InstructionClass format, std::uint32_t word) {
  return (word & format.mask) == format.pattern;
}

struct FixedWordName {
  std::uint32_t word;
  std::string_view name;
};
// The names are string literals, so the string_view a FixedInstruction carries stays valid for the
// whole run. Each entry needs a word of its own, since the first match in table order supplies the
// name.
constexpr FixedWordName FIXED_WORDS[] = {
    {EXCHANGE_OPEN_WORD, "exchange_open"},
    {SENDS_DONE_WORD, "sends_done"},
    {SOURCE_OPEN_WORD, "source_open"},
    {COMMAND_WAIT_WORD, "command_wait"},
    {TILE_TO_HOST_DONE_WORD, "tile_to_host_done"},
    {SEQUENCE_END_WORD, "sequence_end"},
};

// No word belongs to two formats, and no fixed word to any format: decoding needs no priority.
constexpr bool formats_are_disjoint() {
  for (std::size_t a = 0; a != std::size(ENCODER_CLASSES); ++a) {
    for (std::size_t b = a + 1; b != std::size(ENCODER_CLASSES); ++b) {
      const InstructionClass x = ENCODER_CLASSES[a];
      const InstructionClass y = ENCODER_CLASSES[b];
      // Two formats exclude each other only if some bit fixed by both has different values. With
      // masks 0xf0 and 0x3c, patterns 0x30 and 0x34 agree on the shared bits 0x30, so 0x34 would
      // match both; patterns 0x30 and 0x10 differ in bit 0x20, so no word can match both.
      if (((x.pattern ^ y.pattern) & x.mask & y.mask) == 0) return false;
    }
  }
  for (const FixedWordName& fixed : FIXED_WORDS) {
    for (const InstructionClass& format : ENCODER_CLASSES) {
      if (matches(format, fixed.word)) return false;
    }
  }
  return true;
}
// Makes a new format or fixed word that overlaps an existing format a build error instead of a
// listing that depends on the order of the tests.
static_assert(formats_are_disjoint());

std::string dec(std::uint64_t value) {
  return std::to_string(value);
}

// Joins several lambdas into one callable, and overload resolution picks the one for the variant's
// current alternative. The visits below have no catch-all lambda, so adding an alternative to
// DecodedInstruction fails to compile until each of them handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A Long header's host offset is a 32-bit multiple of 64: 26 bits of address field.
constexpr std::uint32_t LONG_ADDRESS_FIELD_LIMIT = std::uint32_t{1} << (32 - LONG_UNIT_SHIFT);

std::string tile_text(const DecodedHostPacketHeader& header) {
  std::string text = "tile=" + dec(header.physical_tile);
  if (header.kind != HostPacketKind::TileToHost) {
    text += " (or " + dec(std::uint32_t{header.physical_tile} + HOST_TO_TILE_ROUTE_PERIOD) + ")";
  }
  return text;
}

// What a packet word pair is, for the listing.
enum class PairRole : std::uint8_t {
  Unsent,
  Placeholder,
  Lead,
  Request,
  Header,
  Close,
  Xreq,
  Data
};

struct PairInfo {
  PairRole role;
  std::uint32_t packet;  // the packet number of a Header
};

std::string pair_role_name(const PairInfo& info) {
  switch (info.role) {
    case PairRole::Unsent:
      return "unused";
    case PairRole::Placeholder:
      return "coordinator placeholder";
    case PairRole::Lead:
      return "lead words";
    case PairRole::Request:
      return "request header";
    case PairRole::Header:
      return "packet " + dec(info.packet) + " header";
    case PairRole::Close:
      return "close header";
    case PairRole::Xreq:
      return "xreq words";
    case PairRole::Data:
      return "data";
  }
  // Reached only by a value that is no enumerator. Leaving out a default case lets compilers warn
  // when a new role isn't handled.
  return "data";
}

}  // namespace

DecodedInstruction decode_instruction(std::uint32_t word) {
  for (const FixedWordName& fixed : FIXED_WORDS) {
    if (word == fixed.word) return FixedInstruction{word, fixed.name};
  }
  if (matches(SANS_CLASS, word)) {
    return SansInstruction{static_cast<std::uint8_t>(word & SANS_SELECTOR_MASK)};
  }
  if (matches(SETZI_M_CLASS, word)) {
    // The shift binds tighter than the &, so each field is moved down first and then masked.
    return SetziMInstruction{
        static_cast<std::uint8_t>(word >> SETZI_M_REGISTER_SHIFT & SETZI_M_REGISTER_MASK),
        word & SETZI_M_IMMEDIATE_MASK};
  }
  if (matches(PUT_SPECIAL_CLASS, word)) {
    return PutSpecialFromM8Instruction{static_cast<std::uint8_t>(word & PUT_SPECIAL_REGISTER_MASK)};
  }
  if (matches(DELAY_CLASS, word)) return DelayInstruction{word & DELAY_CYCLES_MASK};
  if (matches(SEND_CLASS, word)) {
    // The send limits double as field masks here, which works only while each of them is one less
    // than a power of two.
    return SendInstruction{word >> SEND_COUNT_SHIFT & SEND_MAX_COUNT_MINUS_ONE,
                           word & SEND_MAX_DIRECTION, word >> SEND_BASE_SHIFT & SEND_MAX_BASE_WORD};
  }
  // Keeping the raw word lets encode_instruction return it unchanged, so even unrecognised words
  // survive the round trip.
  return UnknownInstruction{word};
}

std::expected<std::uint32_t, ExchangeError> encode_instruction(
    const DecodedInstruction& instruction) {
  // std::visit requires one return type from all the lambdas, so each spells out the expected
  // type; returning i.word alone would otherwise deduce a plain integer.
  return std::visit(
      Overloaded{
          [](const SansInstruction& i) -> std::expected<std::uint32_t, ExchangeError> {
            return sans(i.selector);
          },
          [](const SetziMInstruction& i) -> std::expected<std::uint32_t, ExchangeError> {
            return setzi_m(i.reg, i.immediate);
          },
          [](const PutSpecialFromM8Instruction& i) -> std::expected<std::uint32_t, ExchangeError> {
            return put_special_from_m8(i.reg);
          },
          [](const DelayInstruction& i) -> std::expected<std::uint32_t, ExchangeError> {
            return delay(i.cycles);
          },
          [](const SendInstruction& i) -> std::expected<std::uint32_t, ExchangeError> {
            return encode_send(i.count_minus_one, i.direction, i.base_word);
          },
          [](const FixedInstruction& i) -> std::expected<std::uint32_t, ExchangeError> {
            return i.word;
          },
          [](const UnknownInstruction& i) -> std::expected<std::uint32_t, ExchangeError> {
            return i.word;
          },
      },
      instruction);
}

std::string to_string(const DecodedInstruction& instruction) {
  return std::visit(
      Overloaded{
          [](const SansInstruction& i) { return "sans " + dec(i.selector); },
          [](const SetziMInstruction& i) {
            return "setzi_m m" + dec(i.reg) + ", " + hex(i.immediate);
          },
          [](const PutSpecialFromM8Instruction& i) { return "put_special_from_m8 " + hex(i.reg); },
          [](const DelayInstruction& i) { return "delay " + dec(i.cycles); },
          [](const SendInstruction& i) {
            // The sums are widened to 64 bits because a SendInstruction built by hand can hold any
            // 32-bit values: a base_word of 0x40000000 prints byte address 0x100000000 instead of
            // wrapping to 0.
            return "send count=" + dec(std::uint64_t{i.count_minus_one} + 1) +
                   " dir=" + dec(i.direction) + " base=" + hex(i.base_word) + " (" +
                   hex(std::uint64_t{i.base_word} * 4) + ")";
          },
          [](const FixedInstruction& i) { return std::string(i.name); },
          [](const UnknownInstruction& i) { return ".word " + hex_word(i.word); },
      },
      instruction);
}

std::string instruction_text(std::uint32_t word) {
  return to_string(decode_instruction(word));
}

// Refusals in word order: word0's opcode and zero bits, the route bit shared by both words, then
// word1's host address and length.
std::expected<DecodedHostPacketHeader, std::string> decode_host_packet_header(
    HostPacketHeader header) {
  const std::uint32_t word0 = header.word0;
  const std::uint32_t word1 = header.word1;
  if ((word0 & HOST_PACKET_OPCODE_BIT) == 0) {
    return std::unexpected("word0 bit 31 is clear: no host packet opcode");
  }
  const bool host_to_tile = (word0 & HOST_TO_TILE_OPCODE_BIT) != 0;
  const HostPacketSize size =
      (word0 & LONG_PACKET_OPCODE_BIT) != 0 ? HostPacketSize::Long : HostPacketSize::Short;
  std::uint32_t tile = 0;
  if (host_to_tile) {
    // One bit has already chosen the direction; this asks for the remaining fixed opcode bits too,
    // so a word with just some of them set is refused rather than read as a tile-to-host header.
    if ((word0 & HOST_TO_TILE_SHORT_OPCODE) != HOST_TO_TILE_SHORT_OPCODE) {
      return std::unexpected("word0 bits 27, 26 and 9 of a host-to-tile opcode are not all set");
    }
    if ((word0 & HOST_TO_TILE_ZERO_BITS) != 0) {
      return std::unexpected((word0 & HOST_TO_TILE_ZERO_BIT28) != 0
                                 ? "word0 bit 28 is not zero"
                                 : "word0 bits 10..14 are not zero");
    }
    tile = word0 >> HOST_ROUTE_SHIFT & HOST_TO_TILE_ROUTE_MASK;
  } else {
    if ((word0 & TILE_TO_HOST_ZERO_HIGH_BITS) != 0) {
      return std::unexpected("word0 bits 27..28 of a tile-to-host header are not zero");
    }
    if ((word0 & TILE_TO_HOST_ZERO_LOW_BITS) != 0) {
      return std::unexpected("word0 bits 0..14 of a tile-to-host header are not zero");
    }
    tile = word0 >> HOST_ROUTE_SHIFT & TILE_TO_HOST_ROUTE_MASK;
  }
  // The shift leaves only bit 31, so both sides are 0 or 1. For tile 5 the lowest bit is 1, and
  // word1 0x80000400 has bit 31 set, so the two words agree.
  if ((tile & 1) != word1 >> HOST_ROUTE_WORD1_SHIFT) {
    return std::unexpected("word1 bit 31 differs from the tile's lowest bit in word0 bit 15");
  }

  // The three zeros are the tile address, host offset and byte count. They remain in place for the
  // kinds that don't carry the field.
  DecodedHostPacketHeader decoded{
      host_to_tile ? HostPacketKind::HostToTile : HostPacketKind::TileToHost,
      size,
      static_cast<std::uint16_t>(tile),
      0,
      0,
      0};
  if (host_to_tile) {
    // In word0 0xec028201 the address field is 1, which gives tile address 0x50020; the set bit 9
    // belongs to the opcode and isn't part of the field.
    decoded.tile_address =
        TILE_EXCHANGE_WINDOW_BASE + ((word0 & EXCHANGE_ADDRESS_MASK) << EXCHANGE_ADDRESS_SHIFT);
  }
  const std::uint32_t body = word1 & HOST_ADDRESS_LENGTH_MASK;
  // This must come before the check for length 0, which would refuse the same words. The body
  // excludes the route bit, so odd tiles qualify as well. A Long header with an empty body isn't a
  // zero-byte read but a packet of the largest size at host offset 0.
  if (host_to_tile && size == HostPacketSize::Short && body == 0) {
    decoded.kind = HostPacketKind::ZeroByteRead;
    return decoded;
  }
  const std::uint32_t address_field = body >> HOST_ADDRESS_SHIFT;
  const std::uint32_t length = body & HOST_LENGTH_MASK;
  if (size == HostPacketSize::Short) {
    if (length == 0) return std::unexpected("length 0 in a Short header");
    decoded.host_offset = address_field << SHORT_UNIT_SHIFT;
    decoded.bytes = length << SHORT_UNIT_SHIFT;
    return decoded;
  }
  // An address field of 2^26 in units of 64 bytes would be offset 2^32, which the shift below
  // would wrap to 0.
  if (address_field >= LONG_ADDRESS_FIELD_LIMIT) {
    return std::unexpected("word1 bit 30 is set in a Long header: the host offset exceeds 32 bits");
  }
  decoded.host_offset = address_field << LONG_UNIT_SHIFT;
  // The largest Long packet is 16 units of 64 bytes, one more than the length field can hold, so 0
  // stands for it. A body of 0x400 splits into address field 64 and length 0: host offset 4096 and
  // 1024 bytes.
  decoded.bytes = length == 0 ? LONG_PACKET_MAX_BYTES : length << LONG_UNIT_SHIFT;
  return decoded;
}

std::string to_string(const DecodedHostPacketHeader& header) {
  const std::string size = header.size == HostPacketSize::Long ? "Long" : "Short";
  switch (header.kind) {
    case HostPacketKind::HostToTile:
      return "host-to-tile " + size + " " + tile_text(header) +
             " tile_address=" + hex(header.tile_address) +
             " host_offset=" + hex(header.host_offset) + " bytes=" + dec(header.bytes);
    case HostPacketKind::TileToHost:
      return "tile-to-host " + size + " " + tile_text(header) +
             " host_offset=" + hex(header.host_offset) + " bytes=" + dec(header.bytes);
    case HostPacketKind::ZeroByteRead:
      return "zero-byte read " + tile_text(header) + " tile_address=" + hex(header.tile_address);
  }
  return "unknown header";
}

// Works in three passes whose order matters: roles depend on which words are sent, and the text of
// a send names the role of the pair it starts in. All instruction lines come before the packet
// word lines.
std::vector<ListingLine> disassemble_program(const TileToHostProgram& program,
                                             std::uint32_t packet_address) {
  // ListingLine::index has 32 bits, so each section is cut off at this many lines rather than
  // letting its index wrap.
  constexpr std::size_t index_limit = std::numeric_limits<std::uint32_t>::max();
  const std::vector<std::uint32_t>& words = program.packet_words;
  const std::uint64_t packet_begin = packet_address;
  // Computed in 64 bits so that words near the top of the address space don't wrap: two words at
  // 0xfffffffc end at 0x100000004.
  const std::uint64_t packet_end = packet_begin + 4 * std::uint64_t{words.size()};

  // Which packet words some send reads. A send reads at most 64 words, so this is linear.
  std::vector<bool> sent(words.size(), false);
  for (const std::uint32_t word : program.instructions) {
    const DecodedInstruction instruction = decode_instruction(word);
    const auto* send = std::get_if<SendInstruction>(&instruction);
    if (send == nullptr) continue;
    const std::uint64_t first = std::uint64_t{send->base_word} * 4;
    // The bound is inclusive because the field holds the count less one: a value of 1 visits two
    // words.
    for (std::uint64_t k = 0; k <= send->count_minus_one; ++k) {
      const std::uint64_t address = first + 4 * k;
      // Sends may also read payload from elsewhere in tile memory, and those addresses are
      // skipped. If a send covers the packet words only in part, just the words inside are marked.
      // Send addresses are multiples of 4, so packet_address has to be one too for the division to
      // be exact.
      if (address >= packet_begin && address < packet_end) {
        sent[static_cast<std::size_t>((address - packet_begin) / 4)] = true;
      }
    }
  }

  // The role of each pair of packet words, from their values and whether they are sent.
  const std::size_t pair_count = (words.size() + 1) / 2;
  std::vector<PairInfo> pairs(pair_count, PairInfo{PairRole::Unsent, 0});
  std::vector<std::string> decoded_text(pair_count);
  // The size tests come first because they guard the unsigned subtractions and the indexing after
  // them. The xreq words count only as the last whole pair, and only if a send reads the first of
  // them.
  const bool has_xreq = words.size() >= 2 && words.size() % 2 == 0 &&
                        words[words.size() - 2] == XREQ_WORD0 &&
                        words[words.size() - 1] == XREQ_WORD1 && sent[words.size() - 2];
  std::uint32_t packet = 0;
  for (std::size_t pair = 0; pair != pair_count; ++pair) {
    const std::size_t i = 2 * pair;
    const bool whole = i + 1 < words.size();
    const bool is_sent = sent[i] || (whole && sent[i + 1]);
    PairInfo& info = pairs[pair];
    // A single leftover word can't be a header, and reading words[i + 1] would run past the end.
    if (!whole) {
      info.role = is_sent ? PairRole::Data : PairRole::Unsent;
      continue;
    }
    if (has_xreq && i + 2 == words.size()) {
      info.role = PairRole::Xreq;
      continue;
    }
    // Unsent pairs are decoded too, so the listing can show what an unused header says.
    const auto header = decode_host_packet_header({words[i], words[i + 1]});
    if (header) decoded_text[pair] = to_string(*header);
    if (!is_sent) {
      const bool zero = words[i] == 0 && words[i + 1] == 0;
      // An unsent pair of zeros counts as a placeholder only in a program that ends in sent xreq
      // words; elsewhere it is just unused.
      info.role = zero && has_xreq ? PairRole::Placeholder : PairRole::Unsent;
    } else if (header && header->kind == HostPacketKind::ZeroByteRead) {
      info.role = PairRole::Close;
    } else if (header && header->kind == HostPacketKind::HostToTile) {
      info.role = PairRole::Request;
    } else if (header) {
      // Only sent tile-to-host headers advance the counter, so packets are numbered from 0 in the
      // order of the packet words, not in the order of the sends.
      info = {PairRole::Header, packet++};
    } else if (i == 0 && words[0] == LEAD_WORD0 && words[1] == LEAD_WORD1) {
      info.role = PairRole::Lead;
    } else {
      info.role = PairRole::Data;
    }
  }

  std::vector<ListingLine> lines;
  lines.reserve(program.instructions.size() + words.size());
  const std::size_t instruction_count = std::min(program.instructions.size(), index_limit);
  for (std::size_t i = 0; i != instruction_count; ++i) {
    const std::uint32_t word = program.instructions[i];
    const DecodedInstruction instruction = decode_instruction(word);
    std::string text = to_string(instruction);
    if (const auto* send = std::get_if<SendInstruction>(&instruction)) {
      const std::uint64_t first = std::uint64_t{send->base_word} * 4;
      const std::uint64_t last = first + 4 * std::uint64_t{send->count_minus_one};
      // The first word alone decides between the two texts and which pair is named. With packet
      // words at 0x50000, a send with base_word 0x14002 starts at 0x50008, which is word 2 and so
      // pair 1; a count_minus_one of 1 then prints words 2..3.
      if (first >= packet_begin && first < packet_end) {
        const std::uint64_t first_word = (first - packet_begin) / 4;
        const std::uint64_t last_word = first_word + send->count_minus_one;
        text += " ; packet words " + dec(first_word) + ".." + dec(last_word) + ": " +
                pair_role_name(pairs[static_cast<std::size_t>(first_word / 2)]);
      } else {
        // last is the address of the final word, and adding 3 reaches its final byte: 64 words
        // from 0x53000 have last 0x530fc and print as 0x53000..0x530ff.
        text += " ; tile memory " + hex(first) + ".." + hex(last + 3);
      }
    }
    lines.push_back({ListingLine::Section::Instruction, static_cast<std::uint32_t>(i), 0, word,
                     std::move(text)});
  }
  const std::size_t word_count = std::min(words.size(), index_limit);
  for (std::size_t i = 0; i != word_count; ++i) {
    const std::size_t pair = i / 2;
    const PairInfo& info = pairs[pair];
    const bool first_of_pair = i % 2 == 0;
    const std::string half = first_of_pair ? "word0" : "word1";
    std::string text;
    switch (info.role) {
      case PairRole::Unsent:
        // The decoded header is shown once, on the line of word0; the word1 line only says that it
        // is unused.
        text = decoded_text[pair].empty() || !first_of_pair
                   ? "unused (not sent)"
                   : "unused (not sent): " + decoded_text[pair];
        break;
      case PairRole::Placeholder:
        text = "zero (coordinator placeholder)";
        break;
      case PairRole::Lead:
        text = first_of_pair ? "lead word 0" : "lead word 1";
        break;
      case PairRole::Xreq:
        text = first_of_pair ? "xreq word 0" : "xreq word 1";
        break;
      case PairRole::Data:
        text = "sent data (no header)";
        break;
      case PairRole::Request:
      case PairRole::Header:
      case PairRole::Close:
        text = pair_role_name(info) + " " + half;
        // These three roles are given only to pairs that decoded as headers, so decoded_text is
        // filled in here.
        if (first_of_pair) text += ": " + decoded_text[pair];
        break;
    }
    const std::uint64_t address = packet_begin + 4 * std::uint64_t{i};
    std::uint32_t line_address = 0;
    // With packet_address 0xfffffffc, word 0 keeps its address while word 1 would lie at
    // 0x100000000, which line_address can't hold; its line gets address 0 and the prefix that
    // tells it from a real address 0.
    if (address > std::numeric_limits<std::uint32_t>::max()) {
      text.insert(0, "beyond the 32-bit address space: ");
    } else {
      line_address = static_cast<std::uint32_t>(address);
    }
    lines.push_back({ListingLine::Section::PacketWord, static_cast<std::uint32_t>(i), line_address,
                     words[i], std::move(text)});
  }
  return lines;
}

}  // namespace norra_exchange
