// Decoders: the inverse of the instruction encoders and the header makers, for tools and tests.
//
//   decode_instruction(0x782a0003)  -> Send{count_minus_one 1, direction 3, base_word 0x14000}
//   instruction_text(0x782a0003)    -> "send count=2 dir=3 base=0x14000 (0x50000)"
//   decode_host_packet_header({0xec028201, 0x80000400})
//                                   -> host-to-tile, Long, tile 5, 0x50020, host 4096, 1024 bytes
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"

namespace norra_exchange {

struct SansInstruction {
  std::uint8_t selector;
  friend bool operator==(const SansInstruction&, const SansInstruction&) = default;
};
struct SetziMInstruction {
  std::uint8_t reg;         // 0..15
  std::uint32_t immediate;  // 0..2^20 - 1
  friend bool operator==(const SetziMInstruction&, const SetziMInstruction&) = default;
};
struct PutSpecialFromM8Instruction {
  std::uint8_t reg;  // the special register
  friend bool operator==(const PutSpecialFromM8Instruction&,
                         const PutSpecialFromM8Instruction&) = default;
};
struct DelayInstruction {
  std::uint32_t cycles;  // 0..2^19 - 1
  friend bool operator==(const DelayInstruction&, const DelayInstruction&) = default;
};
struct SendInstruction {
  std::uint32_t count_minus_one;
  std::uint32_t direction;
  std::uint32_t base_word;
  friend bool operator==(const SendInstruction&, const SendInstruction&) = default;
};
// One of the fixed words the assemblers emit; `name` is its mnemonic in listings.
struct FixedInstruction {
  std::uint32_t word;
  std::string_view name;
  friend bool operator==(const FixedInstruction&, const FixedInstruction&) = default;
};
struct UnknownInstruction {
  std::uint32_t word;
  friend bool operator==(const UnknownInstruction&, const UnknownInstruction&) = default;
};

using DecodedInstruction =
    std::variant<SansInstruction, SetziMInstruction, PutSpecialFromM8Instruction, DelayInstruction,
                 SendInstruction, FixedInstruction, UnknownInstruction>;

// Never fails: a word no encoder makes is UnknownInstruction. Every recognised word decodes to
// fields in range, and encode_instruction gives the word back.
[[nodiscard]] DecodedInstruction decode_instruction(std::uint32_t word);

// The word a decoded instruction encodes to (the inverse of decode_instruction), made by the
// encoder the instruction is named after, so out-of-range fields behave as they do there:
// setzi_m ORs them in unchanged, delay drops the high bits of its cycles, and a send whose
// fields do not fit is refused with the Schedule error of encode_send. FixedInstruction and
// UnknownInstruction give their word.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_instruction(
    const DecodedInstruction& instruction);

// Text form: "sans 1", "setzi_m m8, 0x600", "put_special_from_m8 0xa0", "delay 72",
// "send count=2 dir=3 base=0x1402c (0x500b0)" (count is count_minus_one + 1, base the word
// address, in parentheses the byte address), a fixed word's name ("sequence_end"), and
// ".word 0x12345678" for a word no encoder makes.
[[nodiscard]] std::string to_string(const DecodedInstruction& instruction);
[[nodiscard]] std::string instruction_text(std::uint32_t word);

enum class HostPacketKind : std::uint8_t { HostToTile, TileToHost, ZeroByteRead };

// The fields a header's words hold. For host-to-tile and zero-byte read headers `physical_tile`
// holds only the tile's low 11 bits: the route of tiles 2048..4095 lands on a bit the opcode
// already sets, so t and t + 2048 give the same words there. Tile-to-host headers give the whole
// tile. tile_address is 0 for tile-to-host; host_offset and bytes are 0 for a zero-byte read.
struct DecodedHostPacketHeader {
  HostPacketKind kind;
  HostPacketSize size;
  std::uint16_t physical_tile;
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
  friend bool operator==(const DecodedHostPacketHeader&, const DecodedHostPacketHeader&) = default;
};

// The fields of a header, or the reason its words are no header the makers could have produced.
[[nodiscard]] std::expected<DecodedHostPacketHeader, std::string> decode_host_packet_header(
    HostPacketHeader header);

// "host-to-tile Long tile=5 (or 2053) tile_address=0x50020 host_offset=0x1000 bytes=1024",
// "tile-to-host Long tile=5 host_offset=0x140 bytes=256",
// "zero-byte read tile=5 (or 2053) tile_address=0x50020". The "(or t + 2048)" names the other
// tile the same host-to-tile or zero-byte read words would route to.
[[nodiscard]] std::string to_string(const DecodedHostPacketHeader& header);

// One line of a program listing: where the word lies, the word and what it is.
struct ListingLine {
  enum class Section : std::uint8_t { Instruction, PacketWord };
  Section section;
  std::uint32_t index;    // position in its vector
  std::uint32_t address;  // tile byte address (packet words only; 0 for instructions)
  std::uint32_t word;
  std::string text;  // decoded instruction, or the packet word's role and decoded header
  friend bool operator==(const ListingLine&, const ListingLine&) = default;
};

// Disassembles a program whose packet words lie at `packet_address`: each instruction decoded,
// and each packet word annotated with its role (header of packet i, close header, xreq word...),
// recognised from the header words themselves and from what the sends read. Sends also say what
// they read: "send count=2 dir=3 base=0x14058 (0x50160) ; packet words 0..1: packet 0 header",
// or "; tile memory 0x53000..0x530ff" for a payload. Packet word lines read like
//   "packet 0 header word0: tile-to-host Long tile=5 host_offset=0x40 bytes=256",
//   "close header word1", "xreq word 0", "lead word 0", "unused (not sent)",
//   "zero (coordinator placeholder)".
// A packet word whose address would lie past 0xffffffff gets address 0 and says so.
[[nodiscard]] std::vector<ListingLine> disassemble_program(const TileToHostProgram& program,
                                                           std::uint32_t packet_address);

}  // namespace norra_exchange
