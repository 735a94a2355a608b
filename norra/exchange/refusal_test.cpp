/*
 * Checks the reasons given for refused host transfers and exchange programs, along with the hex
 * formatting of numbers. A fixed table pins the rule and the exact message for requests that
 * mostly break two or more rules at once, so a change in the order of checks shows up as a
 * different rule. Two randomised tests then compare each maker or assembler with its refusal
 * function on the same arguments: one must fail exactly when the other gives a reason. The random
 * draws come from small sets of values around the limits, so that both outcomes occur, and the
 * fixed seeds repeat the same requests on each run.
 */
#include "norra/exchange/refusal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"

namespace norra_exchange {
namespace {

using R = RefusalRule;

// Addresses and offsets in the refusal messages are expected in this form, so a change of case or
// padding here also changes the texts in the table below.
TEST(Hex, LowerCaseWithoutPadding) {
  EXPECT_EQ(hex(0), "0x0");
  EXPECT_EQ(hex(0xABCDEF), "0xabcdef");
  // All 64 bits must survive: the result has 16 digits, where a value cut to 32 bits would give
  // only 8.
  EXPECT_EQ(hex(0xffff'ffff'ffff'ffff), "0xffffffffffffffff");
}

// Unlike hex, hex_word has a fixed width: 0xabcd becomes "0x0000abcd", and zero still shows eight
// digits.
TEST(Hex, WordsKeepAllEightDigits) {
  const struct {
    std::uint32_t word;
    const char* text;
  } cases[] = {{0, "0x00000000"},
               {0xabcd, "0x0000abcd"},
               {0x1234'5678, "0x12345678"},
               {0xffff'ffff, "0xffffffff"}};
  // EXPECT rather than ASSERT, so a wrong case does not hide the results of those after it.
  for (const auto& c : cases) EXPECT_EQ(hex_word(c.word), c.text);
}

// Requests where two faults meet: the reason is the rule the operation's order reaches first.
TEST(Refusal, TheFirstRuleInTheOperationsOrderWins) {
  // To add a row, work out which check is reached first, not which fault seems worse. For example,
  // 16388 bytes to 0x50000 fill the 16384-byte window with sixteen 1024-byte packets, so packet 16
  // is the first to fail, at 0x50000 + 0x4000 = 0x54000. With tile 4096 the same transfer already
  // stops at packet 0.
  struct Case {
    const char* what;
    // Computed while the table is initialised, so every refusal function in it has run before the
    // loop compares the first row.
    std::optional<Refusal> why;
    // The rule tells apart faults whose messages look alike. With packet address 0xffff8 the lead
    // send starts at word 0x3fffe, within reach, but the header send starts at 0xffff8 + 16 =
    // 0x100008, word 0x40002, above 0x3ffff; the row therefore expects the header's rule and not
    // the lead's.
    RefusalRule rule;
    // The whole message is compared, including packet index, host offset and computed addresses,
    // so any rewording of a refusal has to be repeated here.
    const char* text;
  } cases[] = {
      {"tile and host window end: the first header's tile check comes before the advance",
       plan_host_to_tile_refusal(4096, 0x50000, 0xffff'fff0, 64), R::TileAboveMax,
       "host-to-tile packet 0 at host offset 0xfffffff0: tile 4096 is above the highest physical "
       "tile 4095"},
      {"tile and address end", plan_tile_to_host_refusal(4096, 0xffff'fffc, 0, 4), R::TileAboveMax,
       "tile-to-host packet 0 at host offset 0x0: tile 4096 is above the highest physical tile "
       "4095"},
      {"tile and window end: the tile is checked before the window",
       plan_host_to_tile_refusal(4096, 0x50000, 0, 16388), R::TileAboveMax,
       "host-to-tile packet 0 at host offset 0x0: tile 4096 is above the highest physical tile "
       "4095"},
      {"window end, found at the 17th packet", plan_host_to_tile_refusal(0, 0x50000, 0, 16388),
       R::TileAddressPastWindow,
       "host-to-tile packet 16 at host offset 0x4000: tile address 0x54000 is not inside the tile "
       "exchange window 0x50000..0x54000"},
      {"window end and host window end: the window is met first",
       plan_host_to_tile_refusal(0, 0x50000, 0xffff'8000, 0x8000), R::TileAddressPastWindow,
       "host-to-tile packet 16 at host offset 0xffffc000: tile address 0x54000 is not inside the "
       "tile exchange window 0x50000..0x54000"},
      {"Short host offset before the window end",
       plan_host_to_tile_refusal(0, 0x50000, 0xffff'e000, 0x1ff0), R::ShortHostOffsetTooHigh,
       "host-to-tile packet 8 at host offset 0xffffffc0: a 48-byte Short packet needs a host "
       "offset below 0x20000000, but it is 0xffffffc0 (its header counts the host offset in "
       "4-byte units)"},
      {"alignment and window: the argument check comes first",
       plan_host_to_tile_refusal(0, 0x40010, 0, 4), R::TileAddressOffGrid,
       "tile address 0x40010 is not a multiple of 32: host packets address tile memory in 32-byte "
       "units"},
      {"alignment and window end: off the grid before past the end",
       plan_host_to_tile_refusal(0, 0x53fe0, 4092, 8), R::TileAddressOffGrid,
       "host-to-tile packet 1 at host offset 0x1000: tile address 0x53fe4 is not a multiple of 32: "
       "host packets address tile memory in 32-byte units"},
      {"below the window", plan_host_to_tile_refusal(0, 0x40000, 64, 64), R::TileAddressBelowWindow,
       "host-to-tile packet 0 at host offset 0x40: tile address 0x40000 is below the tile exchange "
       "window 0x50000..0x54000 that host packets can write"},
      {"Short host offset and host window end: the header comes before the advance",
       plan_tile_to_host_refusal(0, 0, 0xffff'fffc, 4), R::ShortHostOffsetTooHigh,
       "tile-to-host packet 0 at host offset 0xfffffffc: a 4-byte Short packet needs a host offset "
       "below 0x20000000, but it is 0xfffffffc (its header counts the host offset in 4-byte "
       "units)"},
      {"both addresses end: the tile address advances first",
       plan_tile_to_host_refusal(0, 0xffff'ffc0, 0xffff'ffc0, 64), R::TileAddressOverflow,
       "tile-to-host packet 0 at host offset 0xffffffc0: tile address 0xffffffc0 + 64 bytes runs "
       "past the end of the 32-bit address space"},
      {"host window end", plan_tile_to_host_refusal(0, 0, 0xffff'ffc0, 64), R::HostOffsetOverflow,
       "tile-to-host packet 0 at host offset 0xffffffc0: host offset 0xffffffc0 + 64 bytes runs "
       "past the end of the 32-bit host window"},
      {"zero bytes before a misaligned host offset", plan_tile_to_host_refusal(0, 0, 2, 0),
       R::TransferBytesZero, "the transfer has 0 bytes; it needs at least 4"},
      {"send reach and packet address: the alignment comes first",
       host_to_tile_program_refusal(5, 0x50400, 0x1000, 256, 0x10'0004), R::PacketAddressMisaligned,
       "packet address 0x100004 is not a multiple of 8"},
      {"one packet before the packet address",
       host_to_tile_program_refusal(0, 0x50000, 4064, 64, 0x50164), R::MoreThanOnePacket,
       "a host-to-tile program carries exactly one packet, but this transfer plans into 2 packets"},
      {"the second send of a host-to-tile program",
       host_to_tile_program_refusal(5, 0x50400, 0x1000, 256, 0xf'fff8),
       R::RequestHeaderSendOutOfReach,
       "the request header at packet address + 16 at tile address 0x100008 is beyond the reach of "
       "a send: its word address 0x40002 is above 0x3ffff (sends reach tile addresses below "
       "0x100000)"},
      {"xreq reach and payload reach: the coordinator sequence comes first",
       tile_to_host_program_refusal(0, 0x10'0000, 0, 4, 0xf'fff0, 0x50020), R::XreqSendOutOfReach,
       "the xreq words at tile address 0x100000 is beyond the reach of a send: its word address "
       "0x40000 is above 0x3ffff (sends reach tile addresses below 0x100000)"},
      {"payload reach and close header address: the sends come first",
       tile_to_host_program_refusal(0, 0x10'0000, 0, 4, 0x50160, 0x54000), R::PayloadSendOutOfReach,
       "the payload of packet 0 at tile address 0x100000 is beyond the reach of a send: its word "
       "address 0x40000 is above 0x3ffff (sends reach tile addresses below 0x100000)"},
      {"the first payload past the reach, after one within it",
       tile_to_host_program_refusal(0, 0xf'ff00, 0, 512, 0x50160, 0x50020),
       R::PayloadSendOutOfReach,
       "the payload of packet 1 at tile address 0x100000 is beyond the reach of a send: its word "
       "address 0x40000 is above 0x3ffff (sends reach tile addresses below 0x100000)"},
      {"the close header's tile address, checked last",
       tile_to_host_program_refusal(5, 0x53000, 0x40, 512, 0x50160, 0x54000),
       R::TileAddressPastWindow,
       "the close header (a zero-byte read): tile address 0x54000 is not inside the tile exchange "
       "window 0x50000..0x54000"},
      {"the source's header send before its close send",
       tile_to_host_source_program_refusal(0, 0x1000, 0, 512, 0xf'fff8, 0x50020),
       R::HeaderSendOutOfReach,
       "the header of packet 1 at tile address 0x100000 is beyond the reach of a send: its word "
       "address 0x40000 is above 0x3ffff (sends reach tile addresses below 0x100000)"},
      {"coordinator: xreq address past 32 bits",
       tile_to_host_coordinator_program_refusal(0x50160, std::uint64_t{1} << 40),
       R::XreqAddressOverflow,
       "the xreq words after 1099511627776 headers lie past the end of the 32-bit address space, "
       "beyond the reach of any send"},
      {"command read: packet address before the request",
       host_command_read_program_refusal(0x50164, 0x54000, 2), R::PacketAddressMisaligned,
       "packet address 0x50164 is not a multiple of 8"},
      {"command read: the request's host offset",
       host_command_read_program_refusal(0x50160, 0x50000, 0x2000'0000), R::ShortHostOffsetTooHigh,
       "the command read's request header: a 4-byte Short packet needs a host offset below "
       "0x20000000, but it is 0x20000000 (its header counts the host offset in 4-byte units)"},
      {"header: size class", host_to_tile_packet_refusal(0, 0x50000, 32, 64), R::NoSizeClass,
       "64 bytes at host offset 0x20 fit neither packet size class"},
      {"header: below the window before off the grid",
       host_to_tile_packet_refusal(0, 0x4fff0, 0, 4), R::TileAddressBelowWindow,
       "tile address 0x4fff0 is below the tile exchange window 0x50000..0x54000 that host packets "
       "can write"},
      {"header: off the grid before past the window", host_to_tile_packet_refusal(0, 0x54010, 0, 4),
       R::TileAddressOffGrid,
       "tile address 0x54010 is not a multiple of 32: host packets address tile memory in 32-byte "
       "units"},
      {"header: the tile address before the size class",
       host_to_tile_packet_refusal(0, 0x54000, 32, 64), R::TileAddressPastWindow,
       "tile address 0x54000 is not inside the tile exchange window 0x50000..0x54000"},
      {"header: the tile before everything else", host_to_tile_packet_refusal(4096, 0x4fff0, 2, 96),
       R::TileAboveMax, "tile 4096 is above the highest physical tile 4095"},
      {"zero-byte read: window before nothing else", zero_byte_read_packet_refusal(7, 0x4ffe0),
       R::TileAddressBelowWindow,
       "tile address 0x4ffe0 is below the tile exchange window 0x50000..0x54000 that host packets "
       "can write"},
  };
  for (const Case& c : cases) {
    // The lines below dereference the reason, so a row without one must end the test here.
    ASSERT_TRUE(c.why.has_value()) << c.what;
    // Compared by name, so that a failure shows which rule was met instead of a bare enumerator
    // value.
    EXPECT_EQ(rule_name(c.why->rule), rule_name(c.rule)) << c.what;
    EXPECT_EQ(c.why->text, c.text) << c.what;
  }
}

// The header makers refuse exactly when they give a reason, and with its error.
TEST(Refusal, HeaderReasonsMatchTheMakers) {
  // The engine's sequence for a given seed is set by the C++ standard, so a failing request comes
  // back when the test is run again.
  std::mt19937 random(3);
  // The engine's result type may be wider than 32 bits; the cast keeps the sums below in 32-bit
  // unsigned arithmetic, where wrapping is defined.
  const auto next = [&random] { return static_cast<std::uint32_t>(random()); };
  const std::uint32_t tile_addresses[] = {0x4ffe0, 0x50000, 0x50010, 0x53fe0, 0x54000};
  const std::uint32_t host_offsets[] = {0, 32, 64, 0x1fff'ffc0, 0x2000'0000, 0xffff'ffc0};
  for (int i = 0; i < 20'000; ++i) {
    // Gives 4094, 4095 or 4096: two tiles that exist and the first one above the highest.
    const auto tile = static_cast<std::uint16_t>(4094 + next() % 3);
    // Adding 4 or 8 always leaves the 32-byte grid, and the base 0x50010 is off it already. Only
    // 0x50000 and 0x53fe0 with nothing added are both on the grid and inside the window.
    const std::uint32_t tile_address = tile_addresses[next() % 5] + 4 * (next() % 3);
    // Adds 0 to 76 bytes, enough to cross the limits: 0x1fffffc0 + 64 reaches 0x20000000, the
    // first offset too high for a Short packet, and 0xffffffc0 + 64 wraps round to 0.
    const std::uint32_t host_offset = host_offsets[next() % 6] + 4 * (next() % 20);
    // Ranges from 0 to 1199, which takes in zero, sizes that are not a multiple of 4 and sizes
    // above 1024.
    const std::uint32_t bytes = 4 * (next() % 300) + next() % 4;
    const auto h2t = host_to_tile_packet(tile, tile_address, host_offset, bytes);
    const auto h2t_why = host_to_tile_packet_refusal(tile, tile_address, host_offset, bytes);
    // Must stop the test on a mismatch: error() below may only be read when the maker has refused,
    // which this equality guarantees whenever there is a reason.
    ASSERT_EQ(h2t.has_value(), !h2t_why.has_value());
    if (h2t_why) {
      EXPECT_EQ(exchange_error(h2t_why->rule), h2t.error());
    }
    // For this maker and the zero-byte read only the decision to refuse is compared, not the
    // error.
    const auto t2h = tile_to_host_packet(tile, host_offset, bytes);
    ASSERT_EQ(t2h.has_value(), !tile_to_host_packet_refusal(tile, host_offset, bytes).has_value());
    const auto zero = zero_byte_read_packet(tile, tile_address);
    ASSERT_EQ(zero.has_value(), !zero_byte_read_packet_refusal(tile, tile_address).has_value());
  }
}

// Every assembler gives a reason exactly when it refuses, and the reason's rule maps to the
// assembler's error.
TEST(Refusal, ProgramReasonsMatchTheAssemblers) {
  std::mt19937 random(7);
  const auto next = [&random] { return static_cast<std::uint32_t>(random()); };
  const std::uint32_t packet_addresses[] = {0x50160, 0x50164, 0xfffe8, 0xffff0, 0xffff8, 0x100000};
  const std::uint32_t tile_addresses[] = {0x50000, 0x53fe0, 0x54000, 0xffe00, 0x100000};
  const std::uint32_t windows[] = {0x50000, 0x50020, 0x50010, 0x54000, 0x40000};
  // Shared by the five comparisons below, and generic over the assembler's result. It has to
  // return void because ASSERT_EQ leaves by a plain return, which ends only this lambda and not
  // the test; the loop therefore looks for a fatal failure itself.
  const auto check = [](const auto& program, const std::optional<Refusal>& why) {
    // The message names the refusal side's verdict: its text, or "accepted" when it found nothing
    // wrong.
    ASSERT_EQ(program.has_value(), !why.has_value()) << (why ? why->text : "accepted");
    if (why) {
      EXPECT_EQ(exchange_error(why->rule), program.error()) << why->text;
    }
  };
  for (int i = 0; i < 20'000; ++i) {
    // Reaches 4099, so about one draw in a thousand is above the highest tile, 4095, and most
    // requests get as far as the later checks.
    const auto tile = static_cast<std::uint16_t>(next() % 4100);
    // Steps of 32 stay on the grid but can leave the window: 0x53fe0 + 32 = 0x54000. From 0xffe00,
    // a transfer of more than 512 bytes runs past 0x100000, where sends no longer reach.
    const std::uint32_t tile_address = tile_addresses[next() % 5] + 32 * (next() % 4);
    // Goes up to 4396, so that some transfers cross host offset 4096, where the plan starts a new
    // packet.
    const std::uint32_t host_offset = 4 * (next() % 1100);
    const std::uint32_t bytes = 4 * (next() % 300);
    // 0x50164 is not a multiple of 8. Of the aligned ones, 0xfffe8 keeps the request header in
    // reach at 0xffff8, 0xffff0 and 0xffff8 push only the header out, and 0x100000 is itself out
    // of reach.
    const std::uint32_t packet_address = packet_addresses[next() % 6];
    // The first two values are valid; the others are off the grid, past the window's end and below
    // its start.
    const std::uint32_t window = windows[next() % 5];
    // Adds the drawn arguments to any failure in this iteration, since the checks themselves print
    // none of them.
    SCOPED_TRACE(testing::Message() << tile << " " << tile_address << " " << host_offset << " "
                                    << bytes << " " << packet_address << " " << window);
    // The assembler takes its packet count directly, while the refusal function first asks the
    // plan for a reason and gives none if only the count fails. A disagreement between those two
    // paths would show up here.
    check(assemble_host_to_tile_program(tile, tile_address, host_offset, bytes, packet_address),
          host_to_tile_program_refusal(tile, tile_address, host_offset, bytes, packet_address));
    check(assemble_tile_to_host_program(tile, tile_address, host_offset, bytes, packet_address,
                                        window),
          tile_to_host_program_refusal(tile, tile_address, host_offset, bytes, packet_address,
                                       window));
    check(assemble_tile_to_host_source_program(tile, tile_address, host_offset, bytes,
                                               packet_address, window),
          tile_to_host_source_program_refusal(tile, tile_address, host_offset, bytes,
                                              packet_address, window));
    // Takes a number of headers instead of a transfer, here 0 to 299.
    check(assemble_tile_to_host_coordinator_program(packet_address, bytes / 4),
          tile_to_host_coordinator_program_refusal(packet_address, bytes / 4));
    // The window value serves as the address the command word is written to. The host offset stays
    // far below 0x20000000 here, so the Short packet limit is left to the table above.
    check(assemble_host_command_read_program(packet_address, window, host_offset),
          host_command_read_program_refusal(packet_address, window, host_offset));
    // Without this, one mismatch would be followed by thousands more from the remaining
    // iterations.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace norra_exchange
