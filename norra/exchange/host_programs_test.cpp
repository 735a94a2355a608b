/*
 * Checks the host exchange assemblers in two ways: against literal instruction and packet words,
 * and against size and layout formulas over generated transfers. The formulas rest on one plan:
 * the planner's packet count fixes both vector sizes, the position of every send and the xreq
 * address. Refusal tests pair an assembler's error with the reason its refusal function gives for
 * the same arguments, so the two must meet their checks in one order. Boundary tests work around
 * tile address 0x100000, the first that no send reaches, and around 2^32, where an address sum
 * would wrap.
 */
#include "norra/exchange/host_programs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "norra/exchange/error.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/instructions.hpp"

namespace norra_exchange {
namespace {

using R = RefusalRule;
using Words = std::vector<std::uint32_t>;

// Expected where an argument breaks a rule of its own: a refused plan, a packet address that is
// not a multiple of 8, or a header that cannot be formed.
const std::string HOST_PACKET_TEXT = "host exchange address or length is not encodable";
// Expected where the arguments are well formed but a send would start at or past 0x100000, or the
// xreq address does not fit in 32 bits.
const std::string SEND_OPERAND_ERROR_TEXT =
    "exchange schedule is not encodable: send instruction operand";

// Turns a result into one string, so that a table can hold accepted and refused calls in the same
// column. It also serves as the failure message where a test needs a program and got an error.
template <typename T>
std::string error_text(const std::expected<T, ExchangeError>& result) {
  // The word "success" stands for a held value; the value itself is not compared here.
  return result ? std::string("success") : to_string(result.error());
}

// Joins two word lists in order. A braced argument such as {2, 0} becomes a list of the two words
// 2 and 0, not two copies of zero, because the braces choose the initializer-list constructor.
Words concat(const Words& a, const Words& b) {
  Words all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// The worked transfer: tile 5, 512 bytes from tile address 0x53000 to host offset 0x40, two
// 256-byte packets, packet words at 0x50160, close header naming 0x50020.
const Words WORKED_COORDINATOR = {0x1980'0600, 0x4380'80a0, 0x4180'000f,
                                  0x782a'02f3, 0x4180'0007, 0x43a0'0000};
// Six opening words, a header send and a payload send for each packet, then seven closing words: 6
// + 2 * 2 + 7 = 17. The address of a send sits above its three direction bits: header 0 at 0x50160
// is word 0x14058, and 0x14058 * 8 + 3 gives the low part 0xa02c3. The payload sends at 0x53000
// and 0x53100 are 64 words apart, so they differ by 64 * 8 = 0x200.
const Words WORKED_SOURCE = {0x40c0'0001, 0x4180'0001, 0x1980'0600, 0x4380'80a0, 0x1980'0001,
                             0x4380'80a6, 0x782a'02c3, 0x7fea'6003, 0x782a'02d3, 0x7fea'6203,
                             0x40a0'0001, 0x782a'02e3, 0x4180'0000, 0x4180'0007, 0x1980'0640,
                             0x4380'80a0, 0x43a0'0000};
// Two header pairs and the close pair, 2n + 2 = 6 words for n = 2. The xreq pair is absent because
// the coordinator half holds it, so the whole program's expected words are made by appending {2,
// 0}.
const Words WORKED_SOURCE_PACKET_WORDS = {0xa002'8000, 0x8000'0014, 0xa002'8000,
                                          0x8000'0054, 0xcc02'8201, 0x8000'0000};

// Compares whole vectors, so a changed, missing or reordered word fails. The split halves and the
// complete program share the same constants, which ties the three assemblers to one another as
// well as to the literals.
TEST(HostPrograms, WorkedExamplesGiveTheirExactWords) {
  // The assemblers run while this array is being filled, before the loop starts. The array
  // therefore holds results, and a refusal shows up only when the loop reaches its entry.
  struct Case {
    const char* name;
    // Kept as an expected rather than a bare program, so that a refusal is reported with its text
    // instead of being dereferenced.
    std::expected<TileToHostProgram, ExchangeError> program;
    // For a host-to-tile program the fourth word carries the payload length in words: 256 bytes
    // give 0x40, 1024 give 0x100 and 4 give 1. The two sends that follow read packet_address and
    // packet_address + 16, here 0x50160 and 0x50170.
    Words instructions;
    // The coordinator of n packets has 2n + 2 zeros before its pair 2, 0. With n = 0 there are
    // still two zeros, for the close header, so the pair lies 8 bytes past packet_address and the
    // send reads 0x50168.
    Words packet_words;
  } cases[] = {
      {"host-to-tile 256 bytes",
       assemble_host_to_tile_program(5, 0x50400, 0x1000, 256, 0x50160),
       {0x1980'0600, 0x4380'80a0, 0x4180'000f, 0x1980'0040, 0x4380'80a6, 0x782a'02c3, 0x782a'02e3,
        0x4180'0000, 0x1980'0640, 0x4380'80a0, 0x43a0'0000},
       {1, 0, 0, 0, 0xec02'8220, 0x8000'0404}},
      {"host-to-tile 1024 bytes: payload immediate 256, length field 0",
       assemble_host_to_tile_program(0, 0x50000, 0, 1024, 0x50160),
       {0x1980'0600, 0x4380'80a0, 0x4180'000f, 0x1980'0100, 0x4380'80a6, 0x782a'02c3, 0x782a'02e3,
        0x4180'0000, 0x1980'0640, 0x4380'80a0, 0x43a0'0000},
       {1, 0, 0, 0, 0xec00'0200, 0x0000'0000}},
      {"host-to-tile 4 bytes: payload immediate 1",
       assemble_host_to_tile_program(0, 0x50000, 0, 4, 0x50160),
       {0x1980'0600, 0x4380'80a0, 0x4180'000f, 0x1980'0001, 0x4380'80a6, 0x782a'02c3, 0x782a'02e3,
        0x4180'0000, 0x1980'0640, 0x4380'80a0, 0x43a0'0000},
       {1, 0, 0, 0, 0xcc00'0200, 0x0000'0001}},
      {"complete tile-to-host",
       assemble_tile_to_host_program(5, 0x53000, 0x40, 512, 0x50160, 0x50020),
       concat(WORKED_COORDINATOR, WORKED_SOURCE), concat(WORKED_SOURCE_PACKET_WORDS, {2, 0})},
      {"coordinator",
       assemble_tile_to_host_coordinator_program(0x50160, 2),
       WORKED_COORDINATOR,
       {0, 0, 0, 0, 0, 0, 2, 0}},
      {"coordinator of no headers: xreq address packet_address + 8",
       assemble_tile_to_host_coordinator_program(0x50160, 0),
       {0x1980'0600, 0x4380'80a0, 0x4180'000f, 0x782a'02d3, 0x4180'0007, 0x43a0'0000},
       {0, 0, 2, 0}},
      {"source", assemble_tile_to_host_source_program(5, 0x53000, 0x40, 512, 0x50160, 0x50020),
       WORKED_SOURCE, WORKED_SOURCE_PACKET_WORDS},
      {"command read",
       assemble_host_command_read_program(0x50160, 0x50000, 0x2000),
       {0x1980'0600, 0x4380'80a0, 0x4180'000f, 0x1980'0001, 0x4380'80a6, 0x782a'02c3, 0x782a'02e3,
        0x4180'0000, 0x1980'0640, 0x4380'80a0, 0x4180'0003, 0x40a0'0048, 0x780a'0003, 0x43a0'0000},
       {1, 0, 0, 0, 0xcc00'0200, 0x0000'8001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test on a refusal, since the next two lines dereference the program.
    ASSERT_TRUE(c.program) << error_text(c.program);
    EXPECT_EQ(c.program->instructions, c.instructions);
    EXPECT_EQ(c.program->packet_words, c.packet_words);
  }
}

// Repeats the constants as literals on purpose: editing one in the header then stops this test
// from compiling, rather than changing the programs unnoticed.
TEST(HostPrograms, FixedWordsHaveTheirValues) {
  static_assert(EXCHANGE_OPEN_WORD == 0x4180'000f);
  static_assert(SENDS_DONE_WORD == 0x4180'0000);
  static_assert(SOURCE_OPEN_WORD == 0x4180'0001);
  static_assert(COMMAND_WAIT_WORD == 0x4180'0003);
  static_assert(TILE_TO_HOST_DONE_WORD == 0x4180'0007);
  static_assert(SEQUENCE_END_WORD == 0x43a0'0000);
  const auto program = assemble_tile_to_host_program(5, 0x53000, 0x40, 512, 0x50160, 0x50020);
  ASSERT_TRUE(program);
  // The end word closes the coordinator sequence and the source sequence alike.
  EXPECT_EQ(program->instructions[5], SEQUENCE_END_WORD);
  EXPECT_EQ(program->instructions.back(), SEQUENCE_END_WORD);
}

// The transfer covers host offsets 64 to 4160 and so crosses the page end at 4096. Sixteen packets
// of 256 bytes would hold 4096 bytes, but no packet may cross that boundary, so a seventeenth is
// needed.
TEST(HostPrograms, SelfCheckOutputTransferHasSeventeenPackets) {
  const auto program = assemble_tile_to_host_program(0, 0x53000, 64, 4096, 0x50160, 0x50020);
  ASSERT_TRUE(program) << error_text(program);
  // 19 + 2 * 17 = 53: the coordinator's 6, the source's 13 fixed words, and two sends for each
  // packet.
  EXPECT_EQ(program->instructions.size(), 53u);
  // 2 * 17 + 4 = 38: seventeen header pairs, the close pair and the xreq pair.
  EXPECT_EQ(program->packet_words.size(), 38u);

  // The smallest transfer, one word in one packet: 19 + 2 = 21 instructions and 2 + 4 = 6 packet
  // words.
  const auto four_bytes = assemble_tile_to_host_program(0, 0x53000, 0, 4, 0x50160, 0x50020);
  ASSERT_TRUE(four_bytes);
  EXPECT_EQ(four_bytes->instructions.size(), 21u);
  EXPECT_EQ(four_bytes->packet_words.size(), 6u);
  // Coordinator (6) + prologue (6) + header send, then the one payload send of one word.
  EXPECT_EQ(four_bytes->instructions[13], encode_send(0, 3, 0x53000 / 4).value());
}

// One random tile-to-host transfer whose sends all lie within reach.
struct Transfer {
  std::uint16_t tile;
  // A multiple of 4 up to 0xa0000. With at most 40000 bytes the payload ends by 0xa9c40, below
  // 0x100000, so no payload send is refused.
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  // A multiple of 4 and at least 4, because a transfer of zero bytes is refused.
  std::uint32_t bytes;
  // A multiple of 8 from 0x40000 to 0x80000. Even one packet per word, 10000 packets, would put
  // the xreq words at 0x80000 + 8 * 10001 = 0x93888, still within reach.
  std::uint32_t packet_address;
};

// Draws arguments that must be accepted, so the caller can treat any refusal as a failure.
// Widening a range here means checking again that the payload, the headers and the xreq words all
// stay below 0x100000.
Transfer random_transfer(std::mt19937& rng) {
  // Both bounds are included. The generator is captured by reference so that each draw moves the
  // caller's sequence on; a copy would repeat the same transfer in every round.
  auto pick = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  // Small transfers, transfers around one page and long ones, at offsets of every remainder.
  const std::uint32_t max_bytes = std::array<std::uint32_t, 3>{64, 5000, 40000}[pick(0, 2)];
  // Braced initializers are evaluated from left to right, so the draws follow the order of the
  // fields. Reordering the fields would give other transfers for the same seed.
  return {static_cast<std::uint16_t>(pick(0, MAX_PHYSICAL_TILE)), 4 * pick(0, 0x2'8000),
          4 * pick(0, 0x10'0000), 4 * pick(1, max_bytes / 4), 0x40000 + 8 * pick(0, 0x8000)};
}

// Assembles each transfer whole, as two halves and from its separate parts, then checks that all
// of them agree. Literal words are not needed here: the expected values come from the plan and
// from encode_send.
TEST(HostPrograms, SizesAndCompositionHoldForGeneratedTransfers) {
  // A fixed seed keeps a failing round repeatable with the same standard library; the trace below
  // prints its arguments as well.
  std::mt19937 rng(20260501);
  constexpr std::uint32_t dummy = 0x50020;
  for (int round = 0; round != 400; ++round) {
    const Transfer t = random_transfer(rng);
    SCOPED_TRACE(::testing::Message() << "tile " << t.tile << " tile_address " << t.tile_address
                                      << " host_offset " << t.host_offset << " bytes " << t.bytes
                                      << " packet_address " << t.packet_address);
    // Planned separately to learn the packet count n and the chunks, from which everything below
    // is derived.
    const auto chunks = plan_tile_to_host(t.tile, t.tile_address, t.host_offset, t.bytes);
    ASSERT_TRUE(chunks);
    const std::size_t n = chunks->size();

    const auto complete = assemble_tile_to_host_program(t.tile, t.tile_address, t.host_offset,
                                                        t.bytes, t.packet_address, dummy);
    // The coordinator gets only the count, not the transfer. It must nevertheless arrive at the
    // same xreq address as the complete program.
    const auto coordinator = assemble_tile_to_host_coordinator_program(t.packet_address, n);
    const auto source = assemble_tile_to_host_source_program(t.tile, t.tile_address, t.host_offset,
                                                             t.bytes, t.packet_address, dummy);
    const auto with_xreq =
        tile_to_host_packet_words(t.tile, t.tile_address, t.host_offset, t.bytes, dummy, true);
    const auto without_xreq =
        tile_to_host_packet_words(t.tile, t.tile_address, t.host_offset, t.bytes, dummy, false);
    const auto source_sequence = tile_to_host_source_instructions(*chunks, t.packet_address);
    ASSERT_TRUE(complete) << error_text(complete);
    // All of these are dereferenced below, so one refusal has to end the test here.
    ASSERT_TRUE(coordinator && source && with_xreq && without_xreq && source_sequence);

    // The sizes, as functions of the packet count.
    EXPECT_EQ(complete->instructions.size(), 19 + 2 * n);
    // Two words for each header, two for the close header and two for the xreq pair. The split
    // coordinator has the same size because it keeps the places of the words it does not own.
    EXPECT_EQ(complete->packet_words.size(), 2 * n + 4);
    // Independent of n: the count changes only the address inside the coordinator's one send, not
    // the number of instructions.
    EXPECT_EQ(coordinator->instructions.size(), 6u);
    EXPECT_EQ(coordinator->packet_words.size(), 2 * n + 4);
    // Six opening and seven closing words, plus a header send and one payload send for each
    // packet. This holds because a planned packet is at most 256 bytes, which one send can carry;
    // longer chunks need more sends.
    EXPECT_EQ(source->instructions.size(), 13 + 2 * n);
    EXPECT_EQ(source->packet_words.size(), 2 * n + 2);
    EXPECT_EQ(with_xreq->size(), 2 * n + 4);
    EXPECT_EQ(without_xreq->size(), 2 * n + 2);

    // The complete program is the coordinator followed by the source; the halves share the
    // layout of the packet words.
    EXPECT_EQ(complete->instructions, concat(coordinator->instructions, source->instructions));
    EXPECT_EQ(complete->packet_words, concat(source->packet_words, {2, 0}));
    EXPECT_EQ(complete->packet_words, *with_xreq);
    EXPECT_EQ(source->packet_words, *without_xreq);
    EXPECT_EQ(source->instructions, *source_sequence);
    // Parentheses give 2n + 2 zeros; braces would give a list of two elements. This many zeros
    // leaves the xreq pair at word 2n + 2, which is byte 8 * (n + 1), where the coordinator's send
    // reads it.
    Words placeholders(2 * n + 2, 0);
    EXPECT_EQ(coordinator->packet_words, concat(placeholders, {2, 0}));

    // Each chunk's header pair and the send of its header and of its payload.
    const std::uint32_t xreq_address = t.packet_address + 8 * static_cast<std::uint32_t>(n + 1);
    // Index 3 is the coordinator's only send. Operand 1 means two words, the xreq pair, and the
    // address is passed in words, hence the division by 4.
    EXPECT_EQ(complete->instructions[3], encode_send(1, 3, xreq_address / 4).value());
    for (std::size_t i = 0; i != n; ++i) {
      const HostTransferChunk& chunk = (*chunks)[i];
      EXPECT_EQ(complete->packet_words[2 * i], chunk.header.word0);
      EXPECT_EQ(complete->packet_words[2 * i + 1], chunk.header.word1);
      // Header i starts 8 * i bytes past packet_address, as its words do at index 2 * i of the
      // packet words. If the two ever disagreed, the tile would send the wrong pair as a header.
      const std::uint32_t header_base = (t.packet_address + 8 * static_cast<std::uint32_t>(i)) / 4;
      // The six opening words come first, so the sends of packet i stand at 6 + 2 * i and 7 + 2 *
      // i.
      EXPECT_EQ(source->instructions[6 + 2 * i], encode_send(1, 3, header_base).value());
      EXPECT_EQ(source->instructions[7 + 2 * i],
                encode_send(chunk.bytes / 4 - 1, 3, chunk.tile_address / 4).value());
    }

    // Exact reservations: the vectors never grew past what they hold.
    EXPECT_EQ(complete->instructions.capacity(), complete->instructions.size());
    EXPECT_EQ(complete->packet_words.capacity(), complete->packet_words.size());
    EXPECT_EQ(source->instructions.capacity(), source->instructions.size());
    // Room is expected for the xreq pair even when it is left out, so the capacity is two words
    // more than the size 2n + 2.
    EXPECT_EQ(without_xreq->capacity(), 2 * (n + 2));
  }
}

// Uses chunks built by hand, since planned ones fit in a single payload send. A send carries at
// most 64 words, and its length operand is the count less one: 63 for a full piece, 0 for one
// word.
TEST(HostPrograms, SourceSequenceSendsLongChunksInPiecesOfSixtyFourWords) {
  struct Case {
    std::uint32_t bytes;
    // From one full piece to the next the address grows by 64 words, which adds 0x200 to the
    // instruction. For 260 bytes, 65 words, the second send starts at 0x50100 and carries the one
    // word left over.
    Words payload_sends;  // the words between the header send and the epilogue
  } cases[] = {
      {1024, {0x7fea'0003, 0x7fea'0203, 0x7fea'0403, 0x7fea'0603}},  // offsets 0, 64, 128, 192
      {260, {0x7fea'0003, 0x780a'0203}},                             // 64 words, then 1
      {256, {0x7fea'0003}},
      {3, {}},  // under one word: header send only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The header words may be zero because the sequence names a header by its address and does not
    // contain its value.
    const HostTransferChunk chunk{0x50000, 0, c.bytes, {0, 0}};
    // The braces make a span over the single local chunk, which has to outlive the call.
    const auto sequence = tile_to_host_source_instructions({&chunk, 1}, 0x50160);
    ASSERT_TRUE(sequence) << error_text(sequence);
    // 13 fixed words, one header send and the payload sends; for 1024 bytes that is 13 + 1 + 4 =
    // 18.
    ASSERT_EQ(sequence->size(), 13 + 1 + c.payload_sends.size());
    EXPECT_EQ((*sequence)[6], 0x782a'02c3u);  // header at 0x50160
    // Cuts off the six opening words and the header send in front, and the seven closing words
    // behind.
    const Words payload(sequence->begin() + 7, sequence->end() - 7);
    EXPECT_EQ(payload, c.payload_sends);
    // The closing part starts with one word before the close send, so the send is sixth from the
    // end. With one chunk the close header follows one header pair, at 0x50160 + 8.
    EXPECT_EQ((*sequence)[sequence->size() - 6], 0x782a'02d3u);  // close header at 0x50168
    EXPECT_EQ(sequence->capacity(), sequence->size());
  }
}

// Many entries break two rules at once, to fix which check comes first. For example, packet
// address 0x50164 with the largest count must report the misalignment, not the overflow. Moving a
// check in an assembler without moving it in its refusal function breaks the agreement tested
// here.
TEST(HostPrograms, RefusalsCarryTheirExactTexts) {
  // Used for direct calls of the source sequence, so that a refusal there comes from the packet
  // address and not from planning.
  const HostTransferChunk chunk{0x53000, 0x40, 256, {0xa002'8000, 0x8000'0014}};
  // why: the assembler's reason and rule (none for an accepted program, and for the sequences
  // and packet words, which have no reason of their own).
  struct Case {
    const char* name;
    // The assembler's outcome as text. Limits are tested on both sides: from packet address 0, a
    // count of 0x1fffe puts the xreq words at 8 * 0x1ffff = 0xffff8 and succeeds, while 0x1ffff
    // puts them at 0x100000 and is refused.
    std::string got;
    std::string expected;
    // Comes from a separate call that must repeat the assembler's arguments exactly; when an entry
    // changes, both calls have to change together.
    std::optional<Refusal> why;
    // Tells apart refusals that share a text. A count of 2^29 - 1 adds 8 * 2^29 = 2^32 to the
    // packet address, which in 32 bits would wrap back onto it, and must be reported as an
    // overflow rather than as out of reach.
    std::optional<RefusalRule> rule;
  } cases[] = {
      // Host-to-tile: planning, then the single chunk and the alignment, then the two sends.
      {"h2t two packets", error_text(assemble_host_to_tile_program(0, 0x50000, 0, 2048, 0x50160)),
       HOST_PACKET_TEXT, host_to_tile_program_refusal(0, 0x50000, 0, 2048, 0x50160),
       R::MoreThanOnePacket},
      {"h2t across a page",
       error_text(assemble_host_to_tile_program(0, 0x50000, 4064, 64, 0x50160)), HOST_PACKET_TEXT,
       host_to_tile_program_refusal(0, 0x50000, 4064, 64, 0x50160), R::MoreThanOnePacket},
      {"h2t misaligned packet address",
       error_text(assemble_host_to_tile_program(5, 0x50400, 0x1000, 256, 0x50164)),
       HOST_PACKET_TEXT, host_to_tile_program_refusal(5, 0x50400, 0x1000, 256, 0x50164),
       R::PacketAddressMisaligned},
      {"h2t lead send out of reach",
       error_text(assemble_host_to_tile_program(5, 0x50400, 0x1000, 256, 0x10'0000)),
       SEND_OPERAND_ERROR_TEXT, host_to_tile_program_refusal(5, 0x50400, 0x1000, 256, 0x10'0000),
       R::LeadSendOutOfReach},
      {"h2t header send out of reach",
       error_text(assemble_host_to_tile_program(5, 0x50400, 0x1000, 256, 0xf'fff8)),
       SEND_OPERAND_ERROR_TEXT, host_to_tile_program_refusal(5, 0x50400, 0x1000, 256, 0xf'fff8),
       R::RequestHeaderSendOutOfReach},
      {"h2t zero bytes before the packet address",
       error_text(assemble_host_to_tile_program(0, 0x50000, 0, 0, 0x10'0000)), HOST_PACKET_TEXT,
       host_to_tile_program_refusal(0, 0x50000, 0, 0, 0x10'0000), R::TransferBytesZero},
      {"h2t outside the window before a misaligned packet address",
       error_text(assemble_host_to_tile_program(0, 0x54000, 0, 4, 0x50164)), HOST_PACKET_TEXT,
       host_to_tile_program_refusal(0, 0x54000, 0, 4, 0x50164), R::TileAddressPastWindow},
      {"h2t two packets before an unreachable packet address",
       error_text(assemble_host_to_tile_program(0, 0x50000, 0, 2048, 0x10'0000)), HOST_PACKET_TEXT,
       host_to_tile_program_refusal(0, 0x50000, 0, 2048, 0x10'0000), R::MoreThanOnePacket},

      // Complete tile-to-host: planning, coordinator, source, packet words.
      {"t2h zero bytes",
       error_text(assemble_tile_to_host_program(0, 0x53000, 0, 0, 0x50164, 0x54000)),
       HOST_PACKET_TEXT, tile_to_host_program_refusal(0, 0x53000, 0, 0, 0x50164, 0x54000),
       R::TransferBytesZero},
      {"t2h misaligned packet address",
       error_text(assemble_tile_to_host_program(5, 0x53000, 0x40, 512, 0x50164, 0x50020)),
       HOST_PACKET_TEXT, tile_to_host_program_refusal(5, 0x53000, 0x40, 512, 0x50164, 0x50020),
       R::PacketAddressMisaligned},
      {"t2h xreq address 0x100000",
       error_text(assemble_tile_to_host_program(0, 0x53000, 0, 4, 0xf'fff0, 0x50020)),
       SEND_OPERAND_ERROR_TEXT, tile_to_host_program_refusal(0, 0x53000, 0, 4, 0xf'fff0, 0x50020),
       R::XreqSendOutOfReach},
      {"t2h payload out of reach",
       error_text(assemble_tile_to_host_program(0, 0x10'0000, 0, 4, 0x50160, 0x50020)),
       SEND_OPERAND_ERROR_TEXT, tile_to_host_program_refusal(0, 0x10'0000, 0, 4, 0x50160, 0x50020),
       R::PayloadSendOutOfReach},
      {"t2h payload out of reach before a bad dummy address",
       error_text(assemble_tile_to_host_program(0, 0x10'0000, 0, 4, 0x50160, 0x54000)),
       SEND_OPERAND_ERROR_TEXT, tile_to_host_program_refusal(0, 0x10'0000, 0, 4, 0x50160, 0x54000),
       R::PayloadSendOutOfReach},
      {"t2h dummy outside the window",
       error_text(assemble_tile_to_host_program(0, 0x53000, 0, 4, 0x50160, 0x54000)),
       HOST_PACKET_TEXT, tile_to_host_program_refusal(0, 0x53000, 0, 4, 0x50160, 0x54000),
       R::TileAddressPastWindow},
      {"t2h dummy misaligned",
       error_text(assemble_tile_to_host_program(0, 0x53000, 0, 4, 0x50160, 0x50010)),
       HOST_PACKET_TEXT, tile_to_host_program_refusal(0, 0x53000, 0, 4, 0x50160, 0x50010),
       R::TileAddressOffGrid},
      {"t2h unreachable packet address before a bad dummy address",
       error_text(assemble_tile_to_host_program(0, 0x53000, 0, 4, 0x10'0000, 0x54000)),
       SEND_OPERAND_ERROR_TEXT, tile_to_host_program_refusal(0, 0x53000, 0, 4, 0x10'0000, 0x54000),
       R::XreqSendOutOfReach},
      // The xreq address would wrap past 2^32: refused, never formed.
      {"t2h xreq address beyond 32 bits",
       error_text(assemble_tile_to_host_program(0, 0x53000, 0, 4, 0xffff'fff8, 0x50020)),
       SEND_OPERAND_ERROR_TEXT,
       tile_to_host_program_refusal(0, 0x53000, 0, 4, 0xffff'fff8, 0x50020),
       R::XreqAddressOverflow},
      {"t2h misaligned before a wrapping xreq address",
       error_text(assemble_tile_to_host_program(0, 0x53000, 0, 4, 0xffff'fff4, 0x50020)),
       HOST_PACKET_TEXT, tile_to_host_program_refusal(0, 0x53000, 0, 4, 0xffff'fff4, 0x50020),
       R::PacketAddressMisaligned},

      // Coordinator.
      {"coordinator misaligned", error_text(assemble_tile_to_host_coordinator_program(0x50164, 2)),
       HOST_PACKET_TEXT, tile_to_host_coordinator_program_refusal(0x50164, 2),
       R::PacketAddressMisaligned},
      {"coordinator xreq address 0x100000",
       error_text(assemble_tile_to_host_coordinator_program(0xf'fff0, 1)), SEND_OPERAND_ERROR_TEXT,
       tile_to_host_coordinator_program_refusal(0xf'fff0, 1), R::XreqSendOutOfReach},
      {"coordinator largest count in reach",
       error_text(assemble_tile_to_host_coordinator_program(0, 0x1'fffe)), "success",
       tile_to_host_coordinator_program_refusal(0, 0x1'fffe), std::nullopt},
      {"coordinator one more", error_text(assemble_tile_to_host_coordinator_program(0, 0x1'ffff)),
       SEND_OPERAND_ERROR_TEXT, tile_to_host_coordinator_program_refusal(0, 0x1'ffff),
       R::XreqSendOutOfReach},
      {"coordinator count 2^40",
       error_text(assemble_tile_to_host_coordinator_program(0x50160, std::uint64_t{1} << 40)),
       SEND_OPERAND_ERROR_TEXT,
       tile_to_host_coordinator_program_refusal(0x50160, std::uint64_t{1} << 40),
       R::XreqAddressOverflow},
      {"coordinator count wrapping to the packet address",
       error_text(assemble_tile_to_host_coordinator_program(0x50160, (std::uint64_t{1} << 29) - 1)),
       SEND_OPERAND_ERROR_TEXT,
       tile_to_host_coordinator_program_refusal(0x50160, (std::uint64_t{1} << 29) - 1),
       R::XreqAddressOverflow},
      {"coordinator largest count",
       error_text(assemble_tile_to_host_coordinator_program(
           0x50160, std::numeric_limits<std::uint64_t>::max())),
       SEND_OPERAND_ERROR_TEXT,
       tile_to_host_coordinator_program_refusal(0x50160, std::numeric_limits<std::uint64_t>::max()),
       R::XreqAddressOverflow},
      {"coordinator misaligned before the largest count",
       error_text(assemble_tile_to_host_coordinator_program(
           0x50164, std::numeric_limits<std::uint64_t>::max())),
       HOST_PACKET_TEXT,
       tile_to_host_coordinator_program_refusal(0x50164, std::numeric_limits<std::uint64_t>::max()),
       R::PacketAddressMisaligned},

      // Source.
      {"source zero bytes",
       error_text(assemble_tile_to_host_source_program(5, 0x53000, 0x40, 0, 0x50160, 0x50020)),
       HOST_PACKET_TEXT, tile_to_host_source_program_refusal(5, 0x53000, 0x40, 0, 0x50160, 0x50020),
       R::TransferBytesZero},
      {"source misaligned",
       error_text(assemble_tile_to_host_source_program(5, 0x53000, 0x40, 512, 0x50164, 0x50020)),
       HOST_PACKET_TEXT,
       tile_to_host_source_program_refusal(5, 0x53000, 0x40, 512, 0x50164, 0x50020),
       R::PacketAddressMisaligned},
      {"source dummy outside the window",
       error_text(assemble_tile_to_host_source_program(5, 0x53000, 0x40, 512, 0x50160, 0x54000)),
       HOST_PACKET_TEXT,
       tile_to_host_source_program_refusal(5, 0x53000, 0x40, 512, 0x50160, 0x54000),
       R::TileAddressPastWindow},
      {"source close send out of reach",
       error_text(assemble_tile_to_host_source_program(0, 0x53000, 0, 4, 0xf'fff8, 0x50020)),
       SEND_OPERAND_ERROR_TEXT,
       tile_to_host_source_program_refusal(0, 0x53000, 0, 4, 0xf'fff8, 0x50020),
       R::CloseSendOutOfReach},
      {"source unreachable before a bad dummy address",
       error_text(assemble_tile_to_host_source_program(0, 0x53000, 0, 4, 0x10'0000, 0x54000)),
       SEND_OPERAND_ERROR_TEXT,
       tile_to_host_source_program_refusal(0, 0x53000, 0, 4, 0x10'0000, 0x54000),
       R::HeaderSendOutOfReach},
      {"source sequence of no chunks", error_text(tile_to_host_source_instructions({}, 0x50160)),
       HOST_PACKET_TEXT, std::nullopt, std::nullopt},
      {"source sequence of no chunks, misaligned",
       error_text(tile_to_host_source_instructions({}, 0x50164)), HOST_PACKET_TEXT, std::nullopt,
       std::nullopt},
      {"source sequence misaligned",
       error_text(tile_to_host_source_instructions({&chunk, 1}, 0x50164)), HOST_PACKET_TEXT,
       std::nullopt, std::nullopt},
      {"coordinator sequence misaligned",
       error_text(tile_to_host_coordinator_instructions(0x50174)), HOST_PACKET_TEXT, std::nullopt,
       std::nullopt},
      {"coordinator sequence out of reach",
       error_text(tile_to_host_coordinator_instructions(0x10'0000)), SEND_OPERAND_ERROR_TEXT,
       std::nullopt, std::nullopt},

      // Packet words.
      {"packet words zero bytes",
       error_text(tile_to_host_packet_words(0, 0x53000, 0, 0, 0x50020, true)), HOST_PACKET_TEXT,
       std::nullopt, std::nullopt},
      {"packet words bad dummy",
       error_text(tile_to_host_packet_words(0, 0x53000, 0, 4, 0x4ffe0, false)), HOST_PACKET_TEXT,
       std::nullopt, std::nullopt},

      // Command read: alignment first, then the request header, then the sends.
      {"command misaligned with a bad destination",
       error_text(assemble_host_command_read_program(0x50164, 0x54000, 0x2000)), HOST_PACKET_TEXT,
       host_command_read_program_refusal(0x50164, 0x54000, 0x2000), R::PacketAddressMisaligned},
      {"command destination past the window",
       error_text(assemble_host_command_read_program(0x50160, 0x54000, 0x2000)), HOST_PACKET_TEXT,
       host_command_read_program_refusal(0x50160, 0x54000, 0x2000), R::TileAddressPastWindow},
      {"command destination misaligned",
       error_text(assemble_host_command_read_program(0x50160, 0x50010, 0x2000)), HOST_PACKET_TEXT,
       host_command_read_program_refusal(0x50160, 0x50010, 0x2000), R::TileAddressOffGrid},
      {"command last window unit",
       error_text(assemble_host_command_read_program(0x50160, 0x53fe0, 0x2000)), "success",
       host_command_read_program_refusal(0x50160, 0x53fe0, 0x2000), std::nullopt},
      {"command host offset misaligned",
       error_text(assemble_host_command_read_program(0x50160, 0x50000, 2)), HOST_PACKET_TEXT,
       host_command_read_program_refusal(0x50160, 0x50000, 2), R::NoSizeClass},
      {"command largest host offset",
       error_text(assemble_host_command_read_program(0x50160, 0x50000, 0x1fff'fffc)), "success",
       host_command_read_program_refusal(0x50160, 0x50000, 0x1fff'fffc), std::nullopt},
      {"command host offset past the Short field",
       error_text(assemble_host_command_read_program(0x50160, 0x50000, 0x2000'0000)),
       HOST_PACKET_TEXT, host_command_read_program_refusal(0x50160, 0x50000, 0x2000'0000),
       R::ShortHostOffsetTooHigh},
      {"command header send out of reach",
       error_text(assemble_host_command_read_program(0xf'fff8, 0x50000, 0x2000)),
       SEND_OPERAND_ERROR_TEXT, host_command_read_program_refusal(0xf'fff8, 0x50000, 0x2000),
       R::RequestHeaderSendOutOfReach},
      {"command bad destination before an unreachable packet address",
       error_text(assemble_host_command_read_program(0x10'0000, 0x54000, 0x2000)), HOST_PACKET_TEXT,
       host_command_read_program_refusal(0x10'0000, 0x54000, 0x2000), R::TileAddressPastWindow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.expected) << c.name;
    // Ends the test on a mismatch, because the lines below dereference the rule whenever a reason
    // is present.
    ASSERT_EQ(c.why.has_value(), c.rule.has_value()) << c.name;
    if (c.why) {
      // Names are compared instead of enumerators so that a failure prints readable rules.
      EXPECT_EQ(rule_name(c.why->rule), rule_name(*c.rule)) << c.name << ": " << c.why->text;
      // Ties the two interfaces together: the error that belongs to the reported rule must have
      // the same text as the error the assembler returned.
      EXPECT_EQ(to_string(exchange_error(c.why->rule)), c.expected) << c.name;
    }
  }
}

// A transfer whose chunks cross the reach of a send is refused at its first chunk beyond it,
// wherever that chunk stands in the plan's runs: after a Short step, inside a run of Long
// chunks, or past a host page boundary. The refusal names that packet and its tile address,
// as the planned chunks give them; the assemblers refuse with the send operand error.
TEST(HostPrograms, PayloadBeyondReachIsRefusedAtItsFirstChunk) {
  constexpr std::uint32_t dummy = 0x50020;
  // The distance from the tile address to the first unreachable one. It varies which packet is the
  // first to start beyond the reach, from one right after the opening packet to one many packets
  // later.
  for (const std::uint32_t back : {4u, 32u, 256u, 0x404u, 0x1000u}) {
    // Different host offsets split the same bytes differently. 0x3fe4, for instance, lies 28 bytes
    // before the page end at 0x4000, so the plan starts with a short stretch.
    for (const std::uint32_t host_offset : {0x0u, 0x20u, 0x3f00u, 0x3fe4u}) {
      const std::uint32_t tile_address = 0x10'0000 - back;
      SCOPED_TRACE(::testing::Message()
                   << "tile_address " << tile_address << " host_offset " << host_offset);
      const auto chunks = plan_tile_to_host(0, tile_address, host_offset, 0x2000);
      // Planning accepts these addresses; the reach of a send is checked by the assemblers, not by
      // the plan.
      ASSERT_TRUE(chunks);
      // The loop needs no end check: 0x2000 bytes run at least 0x1000 past the limit, far more
      // than one packet of 256 bytes, so some chunk starts at or beyond it.
      std::size_t first = 0;
      while ((*chunks)[first].tile_address < 0x10'0000) ++first;
      // The trailing space keeps "packet 1 " from matching a text that names packet 12.
      const std::string packet = "packet " + std::to_string(first) + " ";
      // The complete and the source program send the same payload, so both must name the same
      // packet.
      for (const auto& why :
           {tile_to_host_program_refusal(0, tile_address, host_offset, 0x2000, 0x50160, dummy),
            tile_to_host_source_program_refusal(0, tile_address, host_offset, 0x2000, 0x50160,
                                                dummy)}) {
        ASSERT_TRUE(why);
        EXPECT_EQ(why->rule, RefusalRule::PayloadSendOutOfReach) << why->text;
        // The reported value is the start of the refused chunk, not the limit or the start of the
        // transfer.
        EXPECT_EQ(why->value, (*chunks)[first].tile_address) << why->text;
        EXPECT_NE(why->text.find(packet), std::string::npos) << why->text;
      }
      EXPECT_EQ(error_text(assemble_tile_to_host_program(0, tile_address, host_offset, 0x2000,
                                                         0x50160, dummy)),
                SEND_OPERAND_ERROR_TEXT);
      EXPECT_EQ(error_text(assemble_tile_to_host_source_program(0, tile_address, host_offset,
                                                                0x2000, 0x50160, dummy)),
                SEND_OPERAND_ERROR_TEXT);
    }
  }
}

// One step further in each case would be refused: the last 8-byte pair a send can read starts at
// 0xffff8.
TEST(HostPrograms, LastReachablePacketAddressesAreAccepted) {
  // One chunk: header at 0xfffe8, close at 0xffff0, xreq words at 0xffff8.
  const auto complete = assemble_tile_to_host_program(0, 0x53000, 0, 4, 0xf'ffe8, 0x50020);
  ASSERT_TRUE(complete) << error_text(complete);
  // The xreq words lie 16 bytes past the packet address for one packet: 0xfffe8 + 16 = 0xffff8,
  // which is word 0x3fffe.
  EXPECT_EQ(complete->instructions[3], encode_send(1, 3, 0x3'fffe).value());
  // Without the xreq pair the packet address may be 8 higher, since the close header at 0xffff0 +
  // 8 is now the last pair read.
  const auto source = assemble_tile_to_host_source_program(0, 0x53000, 0, 4, 0xf'fff0, 0x50020);
  EXPECT_TRUE(source) << error_text(source);
  // With a count of zero the xreq pair follows the close header's place directly, again at
  // 0xffff8.
  const auto coordinator = assemble_tile_to_host_coordinator_program(0xf'fff0, 0);
  EXPECT_TRUE(coordinator) << error_text(coordinator);
  // The last payload piece starts at the last reachable word; one packet more starts past it.
  const auto last_payload = assemble_tile_to_host_program(0, 0xf'ff00, 0, 256, 0x50160, 0x50020);
  ASSERT_TRUE(last_payload) << error_text(last_payload);
  // 0xfff00 is word 0x3ffc0, and 64 words from there end exactly at word 0x3ffff.
  EXPECT_EQ(last_payload->instructions[13], encode_send(63, 3, 0x3'ffc0).value());
  EXPECT_EQ(error_text(assemble_tile_to_host_program(0, 0xf'ff00, 0, 512, 0x50160, 0x50020)),
            SEND_OPERAND_ERROR_TEXT);
  EXPECT_EQ(error_text(assemble_tile_to_host_source_program(0, 0xf'ff00, 0, 512, 0x50160, 0x50020)),
            SEND_OPERAND_ERROR_TEXT);
}

// Checks only that the sum fits in 32 bits. An address such as 0xfffffff8 is returned although no
// send reaches it; that refusal belongs to the step that encodes the send.
TEST(HostPrograms, XreqAddressIsCheckedNotWrapped) {
  EXPECT_EQ(tile_to_host_xreq_address(0x50160, 2).value(), 0x50178u);
  EXPECT_EQ(tile_to_host_xreq_address(0xffff'fff0, 0).value(), 0xffff'fff8u);
  // 8 * 0x1fffffff = 0xfffffff8, the largest multiple of 8 in 32 bits. One more header makes the
  // sum exactly 2^32, which would wrap to 0.
  EXPECT_EQ(tile_to_host_xreq_address(0, 0x1fff'fffe).value(), 0xffff'fff8u);
  EXPECT_EQ(tile_to_host_xreq_address(0, 0x1fff'ffff).error(),
            ExchangeError::schedule(SEND_OPERAND_TEXT));
  EXPECT_EQ(tile_to_host_xreq_address(0xffff'fff8, 0).error(),
            ExchangeError::schedule(SEND_OPERAND_TEXT));
  // This address is misaligned and would also overflow; the alignment error must win.
  EXPECT_EQ(tile_to_host_xreq_address(0xffff'fffc, 0).error(), ExchangeError::host_packet());
}

TEST(HostPrograms, HugeCoordinatorCountFailsWithoutAllocating) {
  // Refused at once: the packet words of 2^40 headers would exhaust memory.
  const auto start = std::chrono::steady_clock::now();
  const auto program = assemble_tile_to_host_coordinator_program(0x50160, std::uint64_t{1} << 40);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_text(program), SEND_OPERAND_ERROR_TEXT);
  // The error text alone would not show whether the words were built before the refusal, so the
  // time is bounded too. The limit is generous to allow for slow machines.
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST(HostPrograms, HugeChunkIsRefusedBeforeItsSendsAreReserved) {
  // 2^24 payload sends would be needed; the fifth piece past word 0x3ffff is refused up front.
  const HostTransferChunk chunk{0, 0, 0xffff'fffc, {0, 0}};
  EXPECT_EQ(error_text(tile_to_host_source_instructions({&chunk, 1}, 0x50160)),
            SEND_OPERAND_ERROR_TEXT);
  // The last piece starting at word 0x3ffff is still in reach.
  const HostTransferChunk edge{0xf'fffc, 0, 4, {0, 0}};
  const auto sequence = tile_to_host_source_instructions({&edge, 1}, 0x50160);
  ASSERT_TRUE(sequence) << error_text(sequence);
  // Index 7 follows the six opening words and the header send.
  EXPECT_EQ((*sequence)[7], encode_send(0, 3, 0x3'ffff).value());
}

// The coordinator half can be assembled without knowing the tile, the addresses or the length, as
// long as the packet count agrees.
TEST(HostPrograms, CoordinatorDependsOnlyOnPacketAddressAndCount) {
  // Two different transfers of two packets each.
  const auto a = assemble_tile_to_host_program(5, 0x53000, 0x40, 512, 0x50160, 0x50020);
  const auto b = assemble_tile_to_host_program(4095, 0x100, 0x2000, 200, 0x50160, 0x53fe0);
  ASSERT_TRUE(a && b);
  // Equal sizes mean equal packet counts, since the size is 2n + 4. Without this the comparison
  // below could fail merely because the xreq addresses differ.
  ASSERT_EQ(a->packet_words.size(), b->packet_words.size());
  EXPECT_EQ(Words(a->instructions.begin(), a->instructions.begin() + 6),
            Words(b->instructions.begin(), b->instructions.begin() + 6));
}

TEST(HostPrograms, PacketWordsWithoutXreqDropOnlyTheLastTwo) {
  const auto with_xreq = tile_to_host_packet_words(5, 0x53000, 0x40, 512, 0x50020, true);
  const auto without = tile_to_host_packet_words(5, 0x53000, 0x40, 512, 0x50020, false);
  ASSERT_TRUE(with_xreq && without);
  // The flag may only append. The words before the pair must not move, because the sends address
  // them by position.
  EXPECT_EQ(*with_xreq, concat(*without, {2, 0}));
  EXPECT_EQ(*without, WORKED_SOURCE_PACKET_WORDS);
  EXPECT_EQ(with_xreq->capacity(), with_xreq->size());
}

}  // namespace
}  // namespace norra_exchange
