/*
 * Checks that decoding instruction words and host packet headers exactly inverts encoding them,
 * and that whole programs disassemble to the expected listing. Tables of known words pin the bit
 * layout and the text, while random loops go from fields to words and back, or from words to
 * fields and back, to cover the values in between. The header tests also pin the reason given for
 * refused words. The listing tests build their programs with the assemblers, so they rely on the
 * encoders and decoders exercised before them. The generators have constant seeds, so a failure
 * repeats on the next run.
 */
#include "norra/exchange/decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/instructions.hpp"

namespace norra_exchange {
namespace {

// Each row is checked three ways: word to fields, word to text, and fields back to word. A send
// keeps its direction in bits 0..2, its base in bits 3..20 and its count less one in bits 21..26.
// So 0x782a0163 gives direction 3, base 0xa0160 >> 3 = 0x1402c and count field 1, printed as
// count=2. The base counts 4-byte words, so the text adds the byte address 0x1402c * 4 = 0x500b0.
TEST(DecodeInstruction, KnownWordsGiveTheirFieldsAndText) {
  struct Case {
    std::uint32_t word;
    // Also the input of the encoding check, so fixed and unknown instructions have to carry their
    // whole word.
    DecodedInstruction decoded;
    std::string text;
  } cases[] = {
      {0x40c0'0001, SansInstruction{1}, "sans 1"},
      {0x1980'0600, SetziMInstruction{8, 0x600}, "setzi_m m8, 0x600"},
      {0x1990'0000, SetziMInstruction{9, 0}, "setzi_m m9, 0x0"},
      {0x4380'80a0, PutSpecialFromM8Instruction{0xa0}, "put_special_from_m8 0xa0"},
      {0x40a0'0048, DelayInstruction{72}, "delay 72"},
      {0x782a'0003, SendInstruction{1, 3, 0x14000}, "send count=2 dir=3 base=0x14000 (0x50000)"},
      {0x782a'0163, SendInstruction{1, 3, 0x1402c}, "send count=2 dir=3 base=0x1402c (0x500b0)"},
      {0x7fff'ffff, SendInstruction{63, 7, 0x3ffff}, "send count=64 dir=7 base=0x3ffff (0xffffc)"},
      {0x7800'0000, SendInstruction{0, 0, 0}, "send count=1 dir=0 base=0x0 (0x0)"},
      {0x4180'000f, FixedInstruction{0x4180'000f, "exchange_open"}, "exchange_open"},
      {0x4180'0000, FixedInstruction{0x4180'0000, "sends_done"}, "sends_done"},
      {0x4180'0001, FixedInstruction{0x4180'0001, "source_open"}, "source_open"},
      {0x4180'0003, FixedInstruction{0x4180'0003, "command_wait"}, "command_wait"},
      {0x4180'0007, FixedInstruction{0x4180'0007, "tile_to_host_done"}, "tile_to_host_done"},
      {0x43a0'0000, FixedInstruction{0x43a0'0000, "sequence_end"}, "sequence_end"},
      {0x1234'5678, UnknownInstruction{0x1234'5678}, ".word 0x12345678"},
      {0x0000'0001, UnknownInstruction{1}, ".word 0x00000001"},
      {0x4180'0002, UnknownInstruction{0x4180'0002}, ".word 0x41800002"},
      {0xf800'0000, UnknownInstruction{0xf800'0000}, ".word 0xf8000000"},  // bit 31 of a send
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_instruction(c.word), c.decoded);
    EXPECT_EQ(instruction_text(c.word), c.text);
    EXPECT_EQ(encode_instruction(c.decoded), c.word);
  }
}

// Runs on arbitrary words, so it also holds UnknownInstruction to carrying its word through
// unchanged. A decoder that ignored a stray bit would lose it on the way back and fail the
// comparison.
TEST(DecodeInstruction, EveryWordReEncodesToItself) {
  // Whatever the word, decoding loses nothing: recognised formats hold every bit in a field.
  std::mt19937 rng(7);
  // Default-constructed, the distribution spans 0 to the largest uint32_t, so bit 31 is drawn too.
  std::uniform_int_distribution<std::uint32_t> any;
  const std::uint32_t fixed_patterns[] = {SANS_PATTERN, SETZI_M_PATTERN,
                                          PUT_SPECIAL_FROM_M8_PATTERN, DELAY_PATTERN, SEND_PATTERN};
  // On even passes i / 2 makes the five patterns take turns: i = 0, 2, 4, 6, 8 use patterns 0 to 4
  // and i = 10 starts over, which gives each of them 20'000 words. The low 20 bits stay random and
  // the pattern alone sets the upper 12.
  for (int i = 0; i != 200'000; ++i) {
    std::uint32_t word = any(rng);
    // Half the words near a format, so that every decoder is reached often.
    if (i % 2 == 0) word = fixed_patterns[static_cast<unsigned>(i / 2) % 5] | (word & 0xfffff);
    const auto encoded = encode_instruction(decode_instruction(word));
    ASSERT_TRUE(encoded) << std::hex << word;
    ASSERT_EQ(*encoded, word) << std::hex << word;
  }
}

// Goes from operands to word and back, with each operand drawn from the whole of its field, such
// as 4 bits for the register and 20 for the immediate. Operands beyond their field need not come
// back: a delay of 0x80005 is encoded as 5.
TEST(DecodeInstruction, DecodingInvertsEveryEncoderOverItsOperands) {
  std::mt19937 rng(11);
  // Holds the generator by reference, so each pick advances the one sequence. The upper bound is
  // inclusive.
  auto pick = [&rng](std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(0, high)(rng);
  };
  for (int i = 0; i != 20'000; ++i) {
    const auto byte = static_cast<std::uint8_t>(pick(0xff));
    const auto reg = static_cast<std::uint8_t>(pick(15));
    const std::uint32_t immediate = pick(0xf'ffff);
    const std::uint32_t cycles = pick(DELAY_CYCLES_MASK);
    const std::uint32_t count = pick(SEND_MAX_COUNT_MINUS_ONE);
    const std::uint32_t direction = pick(SEND_MAX_DIRECTION);
    const std::uint32_t base = pick(SEND_MAX_BASE_WORD);
    ASSERT_EQ(decode_instruction(sans(byte)), DecodedInstruction{SansInstruction{byte}});
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    ASSERT_EQ(decode_instruction(setzi_m(reg, immediate)),
              (DecodedInstruction{SetziMInstruction{reg, immediate}}));
    ASSERT_EQ(decode_instruction(put_special_from_m8(byte)),
              DecodedInstruction{PutSpecialFromM8Instruction{byte}});
    ASSERT_EQ(decode_instruction(delay(cycles)), DecodedInstruction{DelayInstruction{cycles}});
    // encode_send returns an expected, and value() throws if that holds an error. The bounds of
    // the picks above keep all three operands encodable.
    ASSERT_EQ(decode_instruction(encode_send(count, direction, base).value()),
              (DecodedInstruction{SendInstruction{count, direction, base}}));
  }
}

// Pins what happens to operands wider than their fields, which differs by instruction: a send
// returns an error, while setzi_m and delay still give a word. The three sends each exceed one
// limit by one: 64 against 63, 8 against 7 and 0x40000 against 0x3ffff.
TEST(DecodeInstruction, EncodingBehavesAsTheNamedEncoder) {
  const std::string send_error = "exchange schedule is not encodable: send instruction operand";
  // A send whose fields do not fit is refused, never cut down to a word.
  for (const SendInstruction& send :
       {SendInstruction{64, 3, 0}, SendInstruction{0, 8, 0}, SendInstruction{0, 3, 0x4'0000}}) {
    const auto word = encode_instruction(send);
    ASSERT_FALSE(word);
    EXPECT_EQ(to_string(word.error()), send_error);
  }
  // setzi_m ORs an oversized register in unchanged, delay keeps the low 19 bits of its cycles.
  EXPECT_EQ(encode_instruction(SetziMInstruction{16, 0}), 0x1900'0000u);
  EXPECT_EQ(encode_instruction(DelayInstruction{0x8'0005}), 0x40a0'0005u);
}

// Every word of every kind of program, over generated transfers, is a word the decoder knows.
TEST(DecodeInstruction, RecognisesEveryWordOfAssembledPrograms) {
  std::mt19937 rng(3);
  auto pick = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  for (int i = 0; i != 300; ++i) {
    const auto physical_tile = static_cast<std::uint16_t>(pick(0, MAX_PHYSICAL_TILE));
    // Reaches at most 0xc0000, and 12'000 bytes more still end below 0x100000, the first byte
    // address past an 18-bit word base. Going beyond that would test operand limits instead of the
    // decoder.
    const std::uint32_t tile_address = 4 * pick(0, 0x3'0000);
    const std::uint32_t host_offset = 4 * pick(0, 0x4000);
    const std::uint32_t bytes = 4 * pick(1, 3000);
    const std::uint32_t packet_address = 0x50000 + 8 * pick(0, 0x800);
    const std::uint32_t window_address = 0x50000 + 32 * pick(0, 511);
    std::vector<std::expected<TileToHostProgram, ExchangeError>> programs;
    programs.push_back(assemble_tile_to_host_program(physical_tile, tile_address, host_offset,
                                                     bytes, packet_address, window_address));
    programs.push_back(assemble_tile_to_host_source_program(
        physical_tile, tile_address, host_offset, bytes, packet_address, window_address));
    programs.push_back(assemble_tile_to_host_coordinator_program(packet_address, pick(0, 100)));
    // At most 32 bytes from a multiple of 64: one packet, never across a host page.
    programs.push_back(assemble_host_to_tile_program(
        physical_tile, window_address, host_offset / 64 * 64, 4 * pick(1, 8), packet_address));
    programs.push_back(
        assemble_host_command_read_program(packet_address, window_address, host_offset));
    for (const auto& program : programs) {
      ASSERT_TRUE(program) << to_string(program.error());
      for (const std::uint32_t word : program->instructions) {
        const DecodedInstruction decoded = decode_instruction(word);
        // Checked apart from the round trip below, which an UnknownInstruction would pass as well
        // because it keeps the raw word.
        ASSERT_FALSE(std::holds_alternative<UnknownInstruction>(decoded)) << std::hex << word;
        ASSERT_EQ(encode_instruction(decoded), word);
      }
    }
  }
}

// Expected fields of a host-to-tile header. `tile` has to be the low 11 bits, since that is what
// decoding gives back: tile 2053 is expected as 5.
DecodedHostPacketHeader h2t(std::uint16_t tile, std::uint32_t tile_address,
                            std::uint32_t host_offset, std::uint32_t bytes, HostPacketSize size) {
  return {HostPacketKind::HostToTile, size, tile, tile_address, host_offset, bytes};
}
// The tile address is 0 because a tile-to-host header has no field for one. The tile number comes
// back whole, up to 4095.
DecodedHostPacketHeader t2h(std::uint16_t tile, std::uint32_t host_offset, std::uint32_t bytes,
                            HostPacketSize size) {
  return {HostPacketKind::TileToHost, size, tile, 0, host_offset, bytes};
}

// The low four bits of word1 hold the length and bits 4..30 the host offset, both in units of 4
// bytes for Short and 64 for Long. So 0x80000011 in a Long header gives 64 bytes at offset 64,
// with bit 31 repeating the tile's lowest bit. A Long length field of 0 stands for 16 units:
// 0x80000400 gives 1024 bytes at offset 0x40 * 64 = 4096. A Short host-to-tile header with length
// and offset both 0 is a zero-byte read.
TEST(DecodeHostPacketHeader, KnownHeadersGiveTheirFieldsAndText) {
  using enum HostPacketSize;
  struct Case {
    HostPacketHeader header;
    DecodedHostPacketHeader decoded;
    std::string text;
  } cases[] = {
      {{0xcc00'0200, 0x0000'0001},
       h2t(0, 0x50000, 0, 4, Short),
       "host-to-tile Short tile=0 (or 2048) tile_address=0x50000 host_offset=0x0 bytes=4"},
      {{0xec00'8200, 0x8000'0011},
       h2t(1, 0x50000, 64, 64, Long),
       "host-to-tile Long tile=1 (or 2049) tile_address=0x50000 host_offset=0x40 bytes=64"},
      {{0xec02'8201, 0x8000'0400},
       h2t(5, 0x50020, 4096, 1024, Long),
       "host-to-tile Long tile=5 (or 2053) tile_address=0x50020 host_offset=0x1000 bytes=1024"},
      // Tile 4095's route sets bit 26 again: its low 11 bits are all the words hold.
      {{0xcfff'83ff, 0xffff'ffff},
       h2t(2047, 0x53fe0, 0x1fff'fffc, 60, Short),
       "host-to-tile Short tile=2047 (or 4095) tile_address=0x53fe0 host_offset=0x1ffffffc "
       "bytes=60"},
      {{0xec00'0200, 0x0000'0000},
       h2t(0, 0x50000, 0, 1024, Long),
       "host-to-tile Long tile=0 (or 2048) tile_address=0x50000 host_offset=0x0 bytes=1024"},
      {{0x8000'0000, 0x0000'0001},
       t2h(0, 0, 4, Short),
       "tile-to-host Short tile=0 host_offset=0x0 bytes=4"},
      {{0xa003'8000, 0x8000'0044},
       t2h(7, 256, 256, Long),
       "tile-to-host Long tile=7 host_offset=0x100 bytes=256"},
      {{0xa7ff'8000, 0xbfff'fff1},
       t2h(4095, 0xffff'ffc0, 64, Long),
       "tile-to-host Long tile=4095 host_offset=0xffffffc0 bytes=64"},
      {{0xcc01'8200, 0x8000'0000},
       {HostPacketKind::ZeroByteRead, Short, 3, 0x50000, 0, 0},
       "zero-byte read tile=3 (or 2051) tile_address=0x50000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decode_host_packet_header(c.header);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.decoded);
    EXPECT_EQ(to_string(*decoded), c.text);
  }
}

// The checks run in a fixed order, which rows breaking two rules show: 0x90000001 violates both
// the rule for bits 27..28 and the one for bits 0..14, and reports the former. A host-to-tile
// Short length of 0 is refused once the offset is nonzero, and a tile-to-host one even at offset
// 0. In a Long header, bit 30 of word1 weighs 0x4000000 * 64 = 2^32, one past the largest 32-bit
// offset.
TEST(DecodeHostPacketHeader, WordsNoMakerProducesSayWhy) {
  struct Case {
    HostPacketHeader header;
    std::string reason;
  } cases[] = {
      {{0x4c00'0200, 0x1}, "word0 bit 31 is clear: no host packet opcode"},
      {{0x0000'0002, 0x0}, "word0 bit 31 is clear: no host packet opcode"},
      {{0xc400'0200, 0x1}, "word0 bits 27, 26 and 9 of a host-to-tile opcode are not all set"},
      {{0xcc00'0000, 0x1}, "word0 bits 27, 26 and 9 of a host-to-tile opcode are not all set"},
      {{0xdc00'0200, 0x1}, "word0 bit 28 is not zero"},
      {{0xdc00'0600, 0x1}, "word0 bit 28 is not zero"},  // bit 28 named before bits 10..14
      {{0xcc00'0600, 0x1}, "word0 bits 10..14 are not zero"},
      {{0xcc00'4200, 0x1}, "word0 bits 10..14 are not zero"},
      {{0x8800'0000, 0x1}, "word0 bits 27..28 of a tile-to-host header are not zero"},
      {{0x9000'0001, 0x1}, "word0 bits 27..28 of a tile-to-host header are not zero"},
      {{0x8000'0001, 0x1}, "word0 bits 0..14 of a tile-to-host header are not zero"},
      {{0x8000'8000, 0x0000'0001},
       "word1 bit 31 differs from the tile's lowest bit in word0 bit 15"},
      {{0xcc00'0200, 0x8000'0001},
       "word1 bit 31 differs from the tile's lowest bit in word0 bit 15"},
      {{0x8000'0000, 0x0000'0010}, "length 0 in a Short header"},
      {{0x8000'0000, 0x0000'0000}, "length 0 in a Short header"},
      {{0xcc00'0200, 0x0000'0010}, "length 0 in a Short header"},
      {{0xa000'0000, 0x4000'0001},
       "word1 bit 30 is set in a Long header: the host offset exceeds 32 bits"},
      {{0xec00'0200, 0x4000'0000},
       "word1 bit 30 is set in a Long header: the host offset exceeds 32 bits"},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_host_packet_header(c.header);
    // Prints the words because several rows share a reason, which would not identify the failing
    // one.
    ASSERT_FALSE(decoded) << std::hex << c.header.word0 << " " << c.header.word1;
    EXPECT_EQ(decoded.error(), c.reason);
  }
}

TEST(DecodeHostPacketHeader, EveryMadeHeaderDecodesToItsInputs) {
  std::mt19937 rng(17);
  auto pick = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  for (int i = 0; i != 50'000; ++i) {
    const auto tile = static_cast<std::uint16_t>(pick(0, MAX_PHYSICAL_TILE));
    const std::uint32_t tile_address = TILE_EXCHANGE_WINDOW_BASE + 32 * pick(0, 511);
    const bool is_long = pick(0, 1) == 1;
    // The makers take no size argument, so the length has to imply it: 4 to 60 bytes in steps of 4
    // is Short, 64 to 1024 in steps of 64 is Long.
    const std::uint32_t bytes = is_long ? 64 * pick(1, 16) : 4 * pick(1, 15);
    // The upper bounds are the last offsets that fit: 64 * 0x3ffffff = 0xffffffc0 for Long, and 4
    // * 0x7ffffff = 0x1ffffffc for Short, whose field has 27 bits.
    const std::uint32_t host_offset = is_long ? 64 * pick(0, 0x3ff'ffff) : 4 * pick(0, 0x7ff'ffff);
    const HostPacketSize size = is_long ? HostPacketSize::Long : HostPacketSize::Short;
    // Bit 11 of the tile lands on bit 26 of word0, which the host-to-tile opcodes set anyway, so
    // tiles 5 and 2053 give the same header.
    const auto low_tile = static_cast<std::uint16_t>(tile % 2048);

    const auto to_tile = host_to_tile_packet(tile, tile_address, host_offset, bytes);
    ASSERT_TRUE(to_tile);
    ASSERT_EQ(decode_host_packet_header(*to_tile),
              h2t(low_tile, tile_address, host_offset, bytes, size));
    const auto to_host = tile_to_host_packet(tile, host_offset, bytes);
    ASSERT_TRUE(to_host);
    ASSERT_EQ(decode_host_packet_header(*to_host), t2h(tile, host_offset, bytes, size));
    const auto close = zero_byte_read_packet(tile, tile_address);
    ASSERT_TRUE(close);
    ASSERT_EQ(decode_host_packet_header(*close),
              (DecodedHostPacketHeader{HostPacketKind::ZeroByteRead, HostPacketSize::Short,
                                       low_tile, tile_address, 0, 0}));
  }
}

TEST(DecodeHostPacketHeader, EveryDecodedHeaderIsRemadeExactly) {
  // Words near valid headers, with random bits flipped: whatever decodes must be exactly the
  // header its fields make, so the decoder accepts nothing the makers cannot produce.
  std::mt19937 rng(23);
  std::uniform_int_distribution<std::uint32_t> any;
  const std::uint32_t opcodes[] = {HOST_TO_TILE_SHORT_OPCODE, HOST_TO_TILE_LONG_OPCODE,
                                   TILE_TO_HOST_SHORT_OPCODE, TILE_TO_HOST_LONG_OPCODE};
  // Indexed by the numeric value of the decoded kind, which therefore has to stay within 0..2.
  int accepted[3] = {0, 0, 0};
  for (int i = 0; i != 200'000; ++i) {
    const std::uint32_t opcode = opcodes[static_cast<unsigned>(i) % 4];
    const std::uint32_t tile = any(rng) & 0xfff;
    // Only the two host-to-tile opcodes have bits 30 and 31 both set. They get a random window
    // slot in their low 9 bits, which a tile-to-host header must leave zero.
    std::uint32_t word0 = opcode | tile << 15 | (opcode >> 30 == 3 ? any(rng) & 0x1ff : 0);
    // The random shift of 0..30 spreads the values over all magnitudes, so small offsets and
    // all-zero fields turn up. A uniform 31-bit value would hardly ever be zero, which a zero-byte
    // read needs.
    std::uint32_t word1 = (tile & 1) << 31 | (any(rng) & 0x7fff'ffff) >> (any(rng) % 31);
    if (any(rng) % 4 == 0) word0 ^= std::uint32_t{1} << (any(rng) % 32);
    if (any(rng) % 4 == 0) word1 ^= std::uint32_t{1} << (any(rng) % 32);
    const HostPacketHeader header{word0, word1};
    const auto decoded = decode_host_packet_header(header);
    if (!decoded) continue;
    ++accepted[static_cast<int>(decoded->kind)];
    // Starts as an error, so a kind that no case handles fails the assertion below.
    std::expected<HostPacketHeader, ExchangeError> remade =
        std::unexpected(ExchangeError::host_packet());
    switch (decoded->kind) {
      case HostPacketKind::HostToTile:
        remade = host_to_tile_packet(decoded->physical_tile, decoded->tile_address,
                                     decoded->host_offset, decoded->bytes);
        break;
      case HostPacketKind::TileToHost:
        remade = tile_to_host_packet(decoded->physical_tile, decoded->host_offset, decoded->bytes);
        break;
      case HostPacketKind::ZeroByteRead:
        remade = zero_byte_read_packet(decoded->physical_tile, decoded->tile_address);
        break;
    }
    ASSERT_TRUE(remade) << to_string(*decoded);
    ASSERT_EQ(*remade, header) << to_string(*decoded);
  }
  // Without these counts the test would also pass if the decoder refused everything, since no
  // comparison would then run.
  EXPECT_GT(accepted[0], 1000);
  EXPECT_GT(accepted[1], 1000);
  EXPECT_GT(accepted[2], 100);
}

// Keeps the listing order within the chosen section, so the result compares directly with a plain
// list of texts.
std::vector<std::string> listing_texts(const std::vector<ListingLine>& lines,
                                       ListingLine::Section section) {
  std::vector<std::string> texts;
  for (const ListingLine& line : lines) {
    if (line.section == section) texts.push_back(line.text);
  }
  return texts;
}

// Follows one transfer through its listing. The 512 bytes become two packets of 256, the 64 words
// of one send, at host offsets 0x40 and 0x40 + 0x100 = 0x140. Sends from the packet words are
// labelled by word index, so 0x50178 is (0x50178 - 0x50160) / 4 = word 6. Sends from elsewhere are
// labelled as tile memory with an inclusive end address.
TEST(DisassembleProgram, CompleteTileToHostProgramReadsAsItsTransfer) {
  const auto program = assemble_tile_to_host_program(5, 0x53000, 0x40, 512, 0x50160, 0x50020);
  ASSERT_TRUE(program);
  // Has to be the packet address given to the assembler, because the word addresses and the labels
  // on the sends are worked out from it.
  const std::vector<ListingLine> lines = disassemble_program(*program, 0x50160);
  ASSERT_EQ(lines.size(), 23u + 8u);
  EXPECT_EQ(listing_texts(lines, ListingLine::Section::Instruction),
            (std::vector<std::string>{
                "setzi_m m8, 0x600",
                "put_special_from_m8 0xa0",
                "exchange_open",
                "send count=2 dir=3 base=0x1405e (0x50178) ; packet words 6..7: xreq words",
                "tile_to_host_done",
                "sequence_end",
                "sans 1",
                "source_open",
                "setzi_m m8, 0x600",
                "put_special_from_m8 0xa0",
                "setzi_m m8, 0x1",
                "put_special_from_m8 0xa6",
                "send count=2 dir=3 base=0x14058 (0x50160) ; packet words 0..1: packet 0 header",
                "send count=64 dir=3 base=0x14c00 (0x53000) ; tile memory 0x53000..0x530ff",
                "send count=2 dir=3 base=0x1405a (0x50168) ; packet words 2..3: packet 1 header",
                "send count=64 dir=3 base=0x14c40 (0x53100) ; tile memory 0x53100..0x531ff",
                "delay 1",
                "send count=2 dir=3 base=0x1405c (0x50170) ; packet words 4..5: close header",
                "sends_done",
                "tile_to_host_done",
                "setzi_m m8, 0x640",
                "put_special_from_m8 0xa0",
                "sequence_end",
            }));
  struct Expected {
    std::uint32_t address;
    std::uint32_t word;
    std::string text;
  } packet_words[] = {
      {0x50160, 0xa002'8000,
       "packet 0 header word0: tile-to-host Long tile=5 host_offset=0x40 bytes=256"},
      {0x50164, 0x8000'0014, "packet 0 header word1"},
      {0x50168, 0xa002'8000,
       "packet 1 header word0: tile-to-host Long tile=5 host_offset=0x140 bytes=256"},
      {0x5016c, 0x8000'0054, "packet 1 header word1"},
      {0x50170, 0xcc02'8201,
       "close header word0: zero-byte read tile=5 (or 2053) tile_address=0x50020"},
      {0x50174, 0x8000'0000, "close header word1"},
      {0x50178, 2, "xreq word 0"},
      {0x5017c, 0, "xreq word 1"},
  };
  // Packet words follow the 23 instruction lines, but their own index starts again at 0.
  for (std::uint32_t i = 0; i != 8; ++i) {
    const ListingLine& line = lines[23 + i];
    EXPECT_EQ(line, (ListingLine{ListingLine::Section::PacketWord, i, packet_words[i].address,
                                 packet_words[i].word, packet_words[i].text}));
  }
  // Takes the text from the line itself, as it was compared above. What this checks is the index,
  // the raw word and the address, which is 0 for an instruction.
  EXPECT_EQ(lines[3],
            (ListingLine{ListingLine::Section::Instruction, 3, 0, 0x782a'02f3, lines[3].text}));
}

// The coordinator's six zero words stand where the complete program has two packet headers and a
// close header, so its xreq words stay at 6 and 7. The source program has those headers but no
// xreq words. In the two request programs no send covers words 2..3, hence their label.
TEST(DisassembleProgram, SplitAndRequestProgramsNameTheirPacketWords) {
  struct Case {
    const char* name;
    std::expected<TileToHostProgram, ExchangeError> program;
    std::vector<std::string> packet_texts;
  } cases[] = {
      {"coordinator",
       assemble_tile_to_host_coordinator_program(0x50160, 2),
       {"zero (coordinator placeholder)", "zero (coordinator placeholder)",
        "zero (coordinator placeholder)", "zero (coordinator placeholder)",
        "zero (coordinator placeholder)", "zero (coordinator placeholder)", "xreq word 0",
        "xreq word 1"}},
      {"source",
       assemble_tile_to_host_source_program(5, 0x53000, 0x40, 512, 0x50160, 0x50020),
       {"packet 0 header word0: tile-to-host Long tile=5 host_offset=0x40 bytes=256",
        "packet 0 header word1",
        "packet 1 header word0: tile-to-host Long tile=5 host_offset=0x140 bytes=256",
        "packet 1 header word1",
        "close header word0: zero-byte read tile=5 (or 2053) tile_address=0x50020",
        "close header word1"}},
      {"host-to-tile",
       assemble_host_to_tile_program(5, 0x50400, 0x1000, 256, 0x50160),
       {"lead word 0", "lead word 1", "unused (not sent)", "unused (not sent)",
        std::string("request header word0: host-to-tile Long tile=5 (or 2053) ") +
            "tile_address=0x50400 host_offset=0x1000 bytes=256",
        "request header word1"}},
      {"command read",
       assemble_host_command_read_program(0x50160, 0x50000, 0x2000),
       {"lead word 0", "lead word 1", "unused (not sent)", "unused (not sent)",
        std::string("request header word0: host-to-tile Short tile=0 (or 2048) ") +
            "tile_address=0x50000 host_offset=0x2000 bytes=4",
        "request header word1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.program);
    EXPECT_EQ(
        listing_texts(disassemble_program(*c.program, 0x50160), ListingLine::Section::PacketWord),
        c.packet_texts);
  }
  const auto command = assemble_host_command_read_program(0x50160, 0x50000, 0x2000);
  ASSERT_TRUE(command);
  const auto lines = disassemble_program(*command, 0x50160);
  // 0x50000 lies below the packet words at 0x50160, so this send is labelled as tile memory: one
  // word, ending at 0x50003.
  EXPECT_EQ(lines[12].text,
            "send count=1 dir=3 base=0x14000 (0x50000) ; tile memory 0x50000..0x50003");
}

// With no instructions, no send refers to the packet words, so all three are unused. Word 0 takes
// the last 4-byte slot; word 1 would sit at 0xfffffffc + 4 = 2^32, so its line gets address 0 and
// the text says why.
TEST(DisassembleProgram, WordsPastTheAddressSpaceAreMarkedNotWrapped) {
  const TileToHostProgram program{{}, {1, 2, 3}};
  const auto lines = disassemble_program(program, 0xffff'fffc);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].address, 0xffff'fffcu);
  EXPECT_EQ(lines[0].text, "unused (not sent)");
  EXPECT_EQ(lines[1].address, 0u);
  EXPECT_EQ(lines[1].text, "beyond the 32-bit address space: unused (not sent)");
  EXPECT_EQ(lines[2].text, "beyond the 32-bit address space: unused (not sent)");
}

}  // namespace
}  // namespace norra_exchange
