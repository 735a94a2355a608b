/*
 * Checks the model from outside by running programs and comparing memory bytes, run counters and
 * exact error texts. Most run tests assemble a program with the exchange library, fill the window
 * or a tile, call run_program and dump the other side. The refusal tests use hand-written words
 * instead, to reach streams and headers the makers would not give. Further tests cover the page
 * budget, the top of the address space, and read_header against the library's header makers. The
 * message strings are part of what is tested, so rewording an error in model.cpp means changing
 * them here too.
 */
#include "norra/model/model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/instructions.hpp"

namespace norra_model {
namespace {

using norra_exchange::HostPacketHeader;
using norra_exchange::TileToHostProgram;

// i * 7 alone would repeat every 256 bytes; the i / 256 term shifts each block, so data landing a
// whole block off is noticed. With seed 3, byte 0 is 3 and byte 256 is 4.
std::vector<std::uint8_t> pattern(std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 256);
  }
  return bytes;
}

// A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
// window unfilled.
void fill_window(Model& model, std::uint32_t host_offset, const std::vector<std::uint8_t>& bytes) {
  ASSERT_TRUE(store(model, model.window, host_offset, bytes).has_value());
}

void fill_tile(Model& model, std::uint16_t tile, std::uint32_t address,
               const std::vector<std::uint8_t>& bytes) {
  ASSERT_TRUE(store(model, tile_memory(model, tile), address, bytes).has_value());
}

// One byte that was never written makes the whole result empty, so comparing it with a non-empty
// expectation fails instead of passing on partial data.
std::vector<std::uint8_t> dump(const Memory& memory, std::uint64_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = peek(memory, address + i);
    if (!byte) return {};
    bytes.push_back(*byte);
  }
  return bytes;
}

// Encodes a send towards the host (direction 3). The count is given less one, as in the
// instruction, and the byte address must be a multiple of 4, since the division drops any
// remainder. value() throws if the encoder refuses.
std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t address) {
  return norra_exchange::encode_send(count_minus_one, 3, address / 4).value();
}

// The same 0x50160 goes to the assembler and to run_program, which stores the packet words there.
// One request carries all 256 bytes; the lead pair shows in control_pairs but not in packets_of.
TEST(RunProgram, HostToTileProgramCopiesTheWindowIntoTheTile) {
  const auto program =
      norra_exchange::assemble_host_to_tile_program(5, 0x50400, 0x1000, 256, 0x50160);
  ASSERT_TRUE(program.has_value());
  Model model;
  const auto bytes = pattern(256, 3);
  fill_window(model, 0x1000, bytes);
  const auto run = run_program(model, 5, *program, 0x50160);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(dump(model.tiles[5], 0x50400, 256), bytes);
  EXPECT_EQ(run->control_pairs, 1U);
  EXPECT_EQ(run->host_to_tile_requests, 1U);
  EXPECT_EQ(run->bytes_to_tile, 256U);
  EXPECT_EQ(packets_of(*run), 1U);
  EXPECT_TRUE(run->notes.empty());
  // No lone send follows the request in this program, and the model accepts a request without a
  // receipt.
  EXPECT_TRUE(run->receipts.empty());
}

// The opposite direction: 512 bytes leave as two tile-to-host packets and one close header, which
// makes three packets, while the xreq pair is counted apart.
TEST(RunProgram, TileToHostCompleteProgramWritesEveryPacketAndCloses) {
  const auto program =
      norra_exchange::assemble_tile_to_host_program(5, 0x53000, 0x40, 512, 0x50160, 0x50020);
  ASSERT_TRUE(program.has_value());
  Model model;
  const auto bytes = pattern(512, 9);
  fill_tile(model, 5, 0x53000, bytes);
  const auto run = run_program(model, 5, *program, 0x50160);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(dump(model.window, 0x40, 512), bytes);
  EXPECT_EQ(run->tile_to_host_packets, 2U);
  EXPECT_EQ(run->close_headers, 1U);
  EXPECT_EQ(run->xreq_pairs, 1U);
  EXPECT_EQ(run->bytes_to_host, 512U);
  EXPECT_EQ(packets_of(*run), 3U);
}

TEST(RunProgram, CoordinatorThenSourceMoveWhatTheCompleteProgramMoves) {
  // Tile-to-host transfers on page-crossing, odd-offset ranges; the split halves give the same
  // window as the complete program, and the same packets.
  struct Case {
    std::uint16_t tile;
    std::uint32_t tile_address, host_offset, bytes;
  } cases[] = {{0, 0x53000, 64, 4096}, {7, 0x1234, 8, 200}, {4095, 0x40000, 4060, 1000}};
  // The third case starts at host offset 4060, so 36 of its 1000 bytes fall in window page 0 and
  // 964 in page 1. The byte counts differ between the cases, so tracing them is enough to tell
  // which one failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto complete = norra_exchange::assemble_tile_to_host_program(
        c.tile, c.tile_address, c.host_offset, c.bytes, 0x50160, 0x50020);
    // The chunk count is needed twice: the coordinator is assembled for that many packets, and the
    // complete program must send exactly that many.
    const auto chunks =
        norra_exchange::plan_tile_to_host(c.tile, c.tile_address, c.host_offset, c.bytes);
    ASSERT_TRUE(complete.has_value() && chunks.has_value());
    const auto coordinator =
        norra_exchange::assemble_tile_to_host_coordinator_program(0x50160, chunks->size());
    const auto source = norra_exchange::assemble_tile_to_host_source_program(
        c.tile, c.tile_address, c.host_offset, c.bytes, 0x50160, 0x50020);
    ASSERT_TRUE(coordinator.has_value() && source.has_value());
    const auto bytes = pattern(c.bytes, static_cast<std::uint8_t>(c.tile));

    Model whole;
    fill_tile(whole, c.tile, c.tile_address, bytes);
    const auto one = run_program(whole, c.tile, *complete, 0x50160);
    ASSERT_TRUE(one.has_value()) << one.error().message();

    // Both halves run on this one model, coordinator first. Memory carries over from run to run,
    // but the stream state does not, so each half has to end with a complete stream of its own.
    // The second run loads its packet words over those of the first.
    Model split;
    fill_tile(split, c.tile, c.tile_address, bytes);
    const auto first = run_program(split, c.tile, *coordinator, 0x50160);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const auto second = run_program(split, c.tile, *source, 0x50160);
    ASSERT_TRUE(second.has_value()) << second.error().message();

    EXPECT_EQ(dump(whole.window, c.host_offset, c.bytes), bytes);
    EXPECT_EQ(dump(split.window, c.host_offset, c.bytes), bytes);
    EXPECT_EQ(one->tile_to_host_packets, chunks->size());
    // Summed over both halves, because the xreq pair may be sent by only one of them.
    EXPECT_EQ(first->xreq_pairs + second->xreq_pairs, 1U);
    EXPECT_EQ(packets_of(*first) + packets_of(*second), packets_of(*one));
  }
}

// The window bytes 78 56 34 12 are read lowest byte first and give the receipt 0x12345678. The
// receipt is read from tile memory after the copy, so it also shows that the request was served
// before the lone send ran.
TEST(RunProgram, CommandReadDeliversTheCommandWordAndItsReceipt) {
  const auto program = norra_exchange::assemble_host_command_read_program(0x50160, 0x50000, 0x2000);
  ASSERT_TRUE(program.has_value());
  Model model;
  fill_window(model, 0x2000, {0x78, 0x56, 0x34, 0x12});
  const auto run = run_program(model, 0, *program, 0x50160);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->receipts, std::vector<std::uint32_t>{0x1234'5678});
  EXPECT_EQ(dump(model.tiles[0], 0x50000, 4), (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(run->host_to_tile_requests, 1U);
}

// Route 0 can mean tile 0 or 2048. Tile 9 is neither, so the request is served into tile 0 and the
// run goes on until the receipt check compares the tiles.
TEST(RunProgram, CommandReadOnAnotherTileLandsOnTileZeroAndItsReceiptFails) {
  // The request always names tile 0, so a command read run elsewhere cannot receive its word.
  const auto program = norra_exchange::assemble_host_command_read_program(0x50160, 0x50000, 0x2000);
  ASSERT_TRUE(program.has_value());
  Model model;
  fill_window(model, 0x2000, {1, 2, 3, 4});
  const auto run = run_program(model, 9, *program, 0x50160);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(),
            "instruction 12 (0x780a0003): receipt send reads tile 9 at 0x50000 but the request "
            "landed on tile 0 at 0x50000");
}

// 2053 is 5 + 2048, so the header carries route 5 and the running tile decides which of the two is
// meant.
TEST(RunProgram, HostToTileRouteOfAHighTileIsServedIntoTheRunningTile) {
  const auto program = norra_exchange::assemble_host_to_tile_program(2053, 0x50000, 0, 64, 0x50160);
  ASSERT_TRUE(program.has_value());
  Model model;
  const auto bytes = pattern(64, 1);
  fill_window(model, 0, bytes);
  const auto run = run_program(model, 2053, *program, 0x50160);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(dump(model.tiles[2053], 0x50000, 64), bytes);
  // Asked with contains, because tiles[5] would create the very entry whose absence is checked.
  EXPECT_FALSE(model.tiles.contains(5));
  EXPECT_EQ(run->notes, std::vector<std::string>{
                            "host-to-tile header routes to tile 5 or 2053; served into tile 2053, "
                            "which runs the program"});
}

// Tile 6 is neither 5 nor 2053. The program sends no receipt, so the run succeeds and the note is
// the only sign of the choice.
TEST(RunProgram, HostToTileRouteOfNeitherTileIsServedIntoTheLowTileWithANote) {
  const auto program = norra_exchange::assemble_host_to_tile_program(5, 0x50000, 0, 64, 0x50160);
  ASSERT_TRUE(program.has_value());
  Model model;
  fill_window(model, 0, pattern(64, 1));
  const auto run = run_program(model, 6, *program, 0x50160);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(dump(model.tiles[5], 0x50000, 64), pattern(64, 1));
  EXPECT_EQ(run->notes,
            std::vector<std::string>{"host-to-tile header routes to tile 5 or 2053, neither runs "
                                     "the program (tile 6); served into tile 5"});
}

// Programs the model cannot interpret, each with the exact reason it gives.
TEST(RunProgram, RefusesWhatItCannotInterpret) {
  // A non-send word the model accepts. It moves no data, so the programs that end with it fail in
  // finish and not at an instruction.
  const std::uint32_t end = 0x43a0'0000;
  // The programs run on tile 3, so a matching tile-to-host word0 is 0x80018000 (3 << 15) and word1
  // has its top bit set because 3 is odd. In the payload that runs short, 0x80000002 announces two
  // words, 8 bytes at offset 0; one word is sent, which leaves 4 bytes due at offset 0x4. In the
  // send outside loaded memory, the packet words 1, 0 fill 0x50160 to 0x50167, so 0x50168 is the
  // first byte without data.
  struct Case {
    const char* name;
    TileToHostProgram program;
    const char* message;
  } cases[] = {
      {"unknown instruction",
       {{0x1234'5678}, {}},
       "instruction 0 (0x12345678) is no instruction the model knows"},
      {"send not to the host",
       {{norra_exchange::encode_send(1, 2, 0x50160 / 4).value()}, {1, 0}},
       "instruction 0 (0x782a02c2): send in direction 2 does not go to the host"},
      {"send outside loaded memory",
       {{send(1, 0x50168)}, {1, 0}},
       "instruction 0 (0x782a02d3): send reads tile 3 memory at 0x50168, which holds no loaded "
       "byte"},
      {"header that does not decode",
       {{send(1, 0x50160)}, {0x8000'0000, 0}},
       "instruction 0 (0x782a02c3): packet header 0x80000000 0x00000000: a Short packet of length "
       "0 carries no bytes"},
      {"word0 without a header opcode",
       {{send(1, 0x50160)}, {0xc000'0000, 0}},
       "instruction 0 (0x782a02c3): packet header 0xc0000000 0x00000000: word0 has neither a "
       "host-to-tile nor a tile-to-host opcode"},
      {"route bits that disagree",
       {{send(1, 0x50160)}, {0x8001'8000, 0x0000'0001}},
       "instruction 0 (0x782a02c3): packet header 0x80018000 0x00000001: the route bit of word1 "
       "disagrees with the tile of word0"},
      {"payload that runs short",
       {{send(2, 0x50160), end}, {0x8001'8000, 0x8000'0002, 0xdead'beef}},
       "program ended with 4 payload bytes of the tile-to-host packet at host offset 0x4 not sent"},
      {"tile-to-host packets never closed",
       {{send(2, 0x50160), end}, {0x8001'8000, 0x8000'0001, 0xdead'beef}},
       "program ended without a zero-byte read header closing its tile-to-host packets"},
      {"close header without packets",
       {{send(1, 0x50160)}, {0xcc01'8200, 0x8000'0000}},
       "instruction 0 (0x782a02c3): zero-byte read header 0xcc018200 0x80000000 closes no "
       "tile-to-host packets"},
      {"close header of another tile",
       {{send(5, 0x50160)}, {0x8001'8000, 0x8000'0001, 7, 0xcc00'0200, 0, 0}},
       "instruction 0 (0x78aa02c3): zero-byte read header routes to tile 0 but the program runs on "
       "tile 3"},
      {"control word with data",
       {{send(1, 0x50160)}, {1, 5}},
       "instruction 0 (0x782a02c3): control word 1 is followed by 0x00000005 instead of 0"},
      {"xreq word with data",
       {{send(1, 0x50160)}, {2, 1}},
       "instruction 0 (0x782a02c3): control word 2 is followed by 0x00000001 instead of 0"},
      {"tile-to-host header of another tile",
       {{send(1, 0x50160)}, {0x8002'8000, 0x8000'0001}},
       "instruction 0 (0x782a02c3): tile-to-host header names tile 5 but the program runs on tile "
       "3"},
      {"request for bytes the window does not hold",
       {{send(1, 0x50160)}, {0xcc01'8200, 0x8000'0041}},
       "instruction 0 (0x782a02c3): host-to-tile request for 4 bytes at host offset 0x10 reads "
       "host offset 0x10, which holds no loaded byte"},
      {"half a header",
       {{send(0, 0x50160)}, {0x8001'8000}},
       "program ended after the first word 0x80018000 of a packet header"},
      {"Long packet beyond 32 bits",
       {{send(1, 0x50160)}, {0xa001'8000, 0xffff'fff0}},
       "instruction 0 (0x782a02c3): packet header 0xa0018000 0xfffffff0: its host offset "
       "0x1ffffffc0 is beyond 32 bits"},
      {"tile-to-host packet past the window",
       {{send(1, 0x50160)}, {0xa001'8000, 0xbfff'fffe}},
       "instruction 0 (0x782a02c3): 896 bytes at host offset 0xffffffc0 run past the 32-bit host "
       "window"},
      {"host-to-tile request past the window",
       {{send(1, 0x50160)}, {0xec01'8200, 0xbfff'ffff}},
       "instruction 0 (0x782a02c3): 960 bytes at host offset 0xffffffc0 run past the 32-bit host "
       "window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, so bytes loaded by one program cannot make a later one succeed.
    Model model;
    const auto run = run_program(model, 3, c.program, 0x50160);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), c.message);
  }
}

// Neither program has instructions, so the errors can come only from the alignment check or from
// loading. Two words at 0xfffffffc need 8 bytes where 4 are left below 2^32.
TEST(RunProgram, RefusesPacketWordsThatCannotBeLoaded) {
  Model model;
  const auto misaligned = run_program(model, 0, {{}, {1, 0}}, 0x50162);
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error().message(),
            "packet words at 0x50162 do not start on a word boundary");
  EXPECT_EQ(misaligned.error().kind, ModelErrorKind::Program);
  const auto past_end = run_program(model, 0, {{}, {1, 0}}, 0xffff'fffc);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error().message(),
            "loading the packet words: 8 bytes at 0xfffffffc run past the 32-bit address space");
}

// The window takes both pages of the budget, so the first byte for a tile already fails: the limit
// belongs to the model, not to a single memory.
TEST(Memory, PageBudgetBoundsWhatAModelHolds) {
  Model model;
  model.page_budget = 2;
  EXPECT_TRUE(store(model, model.window, 4090, pattern(10, 0)).has_value());  // pages 0 and 1
  EXPECT_TRUE(store(model, model.window, 0, pattern(4, 0)).has_value());      // page 0 again
  const auto third = store(model, tile_memory(model, 1), 0, pattern(4, 0));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "model memory budget of 2 pages of 4 KiB is used up");
  EXPECT_EQ(third.error().kind, ModelErrorKind::Budget);
  EXPECT_EQ(model.pages_used, 2U);
  // Address 4099 holds the last of the ten bytes, index 9. Address 4100 lies in the same held page
  // but was not written, and 1 << 20 has no page at all; peek gives nothing for both.
  EXPECT_EQ(peek(model.window, 4099), pattern(10, 0)[9]);
  EXPECT_FALSE(peek(model.window, 4100).has_value());
  EXPECT_FALSE(peek(model.window, 1 << 20).has_value());
}

// One byte at 0xffffffff ends exactly at 2^32, the highest end store accepts.
TEST(Memory, EmptyStoreAtTheTopOfTheAddressSpaceSucceeds) {
  Model model;
  EXPECT_TRUE(store(model, model.window, 0xffff'ffff, {}).has_value());
  EXPECT_TRUE(store(model, model.window, 0xffff'ffff, pattern(1, 4)).has_value());
  EXPECT_EQ(peek(model.window, 0xffff'ffff), std::uint8_t{4});
}

// Every header the makers accept reads back as exactly its inputs (host-to-tile routes as the
// tile modulo 2048, the part of the tile those headers carry).
TEST(ReadHeader, AcceptedHeadersReadBackAsTheirInputs) {
  // The fixed seed makes the draws repeat, so a failure can be reproduced with the same standard
  // library.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::uint32_t> tile_pick(0, 4095);
  std::uniform_int_distribution<std::uint32_t> unit_pick(0, 511);
  std::uniform_int_distribution<std::uint32_t> word_pick;
  // 60 is the longest Short packet here and 64 the shortest Long one; 1024 is the size a Long
  // header writes as length 0.
  const std::uint32_t sizes[] = {4, 8, 60, 64, 128, 960, 1024};
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto tile = static_cast<std::uint16_t>(tile_pick(random));
    const std::uint32_t bytes = sizes[word_pick(random) % std::size(sizes)];
    // Clears the low bits to suit the packet's unit: multiples of 64 for sizes from 64 up,
    // multiples of 4 below.
    const std::uint32_t host_offset = word_pick(random) & ~std::uint32_t{bytes >= 64 ? 63U : 3U};
    // Steps of 32 bytes from 0x50000 up to 0x53fe0.
    const std::uint32_t tile_address = 0x50000 + unit_pick(random) * 32;
    // A draw the maker refuses is skipped and does not fail the test; the count of accepted
    // headers at the end makes up for that.
    if (const auto made = norra_exchange::tile_to_host_packet(tile, host_offset, bytes)) {
      const auto read = read_header(*made);
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, (ModelHeader{ModelPacketKind::TileToHost, bytes >= 64, tile, 0, host_offset,
                                    bytes}));
      ++accepted;
    }
    // Only the tile modulo 2048 can be expected back: tile 2053 reads as 5.
    if (const auto made =
            norra_exchange::host_to_tile_packet(tile, tile_address, host_offset, bytes)) {
      const auto read = read_header(*made);
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, (ModelHeader{ModelPacketKind::HostToTile, bytes >= 64,
                                    static_cast<std::uint16_t>(tile % 2048), tile_address,
                                    host_offset, bytes}));
      ++accepted;
    }
    // Takes no host offset or size, so unlike the other two makers it has to accept each draw.
    const auto close = norra_exchange::zero_byte_read_packet(tile, tile_address);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(read_header(*close),
              (ModelHeader{ModelPacketKind::ZeroByteRead, false,
                           static_cast<std::uint16_t>(tile % 2048), tile_address, 0, 0}));
  }
  // At most two headers per draw are counted, 40000 in all. Without this bound the test would also
  // pass if the makers refused nearly everything.
  EXPECT_GT(accepted, 20000);
}

// The words with a wrong opcode each differ from a valid header by a bit that must be clear.
// 0xcc008200 names tile 1 while the top bit of word1 is clear, so the routes disagree. In the last
// case the address part of 0x10 is not 0, so the header is no zero-byte read, and its length of 0
// is refused.
TEST(ReadHeader, RefusesWordsNoMakerProduces) {
  struct Case {
    HostPacketHeader header;
    const char* reason;
  } cases[] = {
      {{0x0000'0001, 0}, "bit 31 of word0 is clear, so it is no packet header"},
      {{0xcc00'0600, 1}, "word0 has neither a host-to-tile nor a tile-to-host opcode"},  // bit 10
      {{0xdc00'0200, 1}, "word0 has neither a host-to-tile nor a tile-to-host opcode"},  // bit 28
      {{0x8800'0000, 1}, "word0 has neither a host-to-tile nor a tile-to-host opcode"},  // bit 27
      {{0x8000'0001, 1}, "word0 has neither a host-to-tile nor a tile-to-host opcode"},  // bit 0
      {{0xcc00'8200, 1}, "the route bit of word1 disagrees with the tile of word0"},
      {{0xcc00'0200, 0x10}, "a Short packet of length 0 carries no bytes"},
  };
  for (const Case& c : cases) {
    const auto read = read_header(c.header);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.reason);
  }
  // A Long host-to-tile header with address and length 0 is 1024 bytes at host offset 0.
  EXPECT_EQ(read_header({0xec00'0200, 0}),
            (ModelHeader{ModelPacketKind::HostToTile, true, 0, 0x50000, 0, 1024}));
}

}  // namespace
}  // namespace norra_model
