/*
 * Checks host program assembly by comparing its public forms with direct calls to the exchange
 * library's assemblers and planner, and with each other. Fixed tables pin the choice by direction
 * and role, the refusal texts and the packet sizes, while seeded random requests cover boundaries
 * and combinations the tables leave out. The value form is the link between the tests: once it is
 * tied to the exchange results, the refusal, inputs and reused-program tests measure their own
 * functions against it. Results are compared whole, so a wrong error counts as much as a wrong
 * program.
 */
#include "norra/runtime/host_program.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>

#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/refusal.hpp"

namespace norra_runtime {
namespace {

namespace ex = norra_exchange;

// Repeats the text of ROLE_MISMATCH, which has internal linkage in host_program.cpp and cannot be
// named here. A change of wording there needs the same change here.
constexpr const char* MISMATCH = "host program role does not match transfer direction";
// One error text covers several causes: below, both an empty tile-to-host transfer and a
// two-packet host-to-tile one end in it. Only host_program_refusal tells them apart.
constexpr const char* HOST_PACKET_TEXT = "host exchange address or length is not encodable";

// Only the host offset 8192 reaches the command read assembler; the tile, tile address and length
// given here are ignored for this direction.
constexpr HostTransfer COMMAND_READ{HostDirection::CommandRead, 0, 0x50000, 8192, 4};
constexpr HostTransfer TO_TILE{HostDirection::ToTile, 0, 0x53000, 64, 1024};
// 4096 bytes would fill 16 packets of 256, but starting at host offset 64, off a page boundary,
// the transfer plans into 17. The coordinator and packet size tests rely on that count.
constexpr HostTransfer TO_HOST{HostDirection::ToHost, 0, 0x53000, 64, 4096};

// Puts an exchange result into the type assemble_host_program returns, wrapping the error as
// AssembleInto does, so that the two can be compared with one equality, program or refusal alike.
std::expected<ex::TileToHostProgram, RuntimeError> lifted(
    std::expected<ex::TileToHostProgram, ex::ExchangeError> program) {
  if (!program) return std::unexpected(RuntimeError(program.error()));
  return *program;
}

TEST(AssembleHostProgram, ChoosesTheAssemblerByDirectionThenRole) {
  const std::uint32_t packet = 0x50160;
  // Differs from DEFAULT_COMMAND_ADDRESS (0x50000), so a command read that used the default
  // instead of its argument would not match.
  const std::uint32_t command = 0x50040;
  const std::uint32_t zero_read = 0x50020;
  const auto mismatch = std::unexpected(RuntimeError(MISMATCH));
  const auto complete_read =
      lifted(ex::assemble_host_command_read_program(packet, command, COMMAND_READ.host_offset));
  const auto complete_to_tile = lifted(ex::assemble_host_to_tile_program(
      TO_TILE.physical_tile, TO_TILE.tile_address, TO_TILE.host_offset, TO_TILE.bytes, packet));
  const auto complete_to_host =
      lifted(ex::assemble_tile_to_host_program(0, 0x53000, 64, 4096, packet, zero_read));
  // The count is written out rather than taken from the planner, so this row also checks that the
  // coordinator branch counts TO_HOST's packets correctly.
  const auto coordinator = lifted(ex::assemble_tile_to_host_coordinator_program(packet, 17));
  const auto source =
      lifted(ex::assemble_tile_to_host_source_program(0, 0x53000, 64, 4096, packet, zero_read));
  // All nine pairs of direction and role appear. The four mismatches are the split roles of the
  // two directions that have only a complete program.
  struct Case {
    HostTransfer transfer;
    HostProgramRole role;
    std::expected<ex::TileToHostProgram, RuntimeError> expected;
  } cases[] = {
      {COMMAND_READ, HostProgramRole::Complete, complete_read},
      {COMMAND_READ, HostProgramRole::Coordinator, mismatch},
      {COMMAND_READ, HostProgramRole::Source, mismatch},
      {TO_TILE, HostProgramRole::Complete, complete_to_tile},
      {TO_TILE, HostProgramRole::Coordinator, mismatch},
      {TO_TILE, HostProgramRole::Source, mismatch},
      {TO_HOST, HostProgramRole::Complete, complete_to_host},
      {TO_HOST, HostProgramRole::Coordinator, coordinator},
      {TO_HOST, HostProgramRole::Source, source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.transfer.direction) << " " << static_cast<int>(c.role));
    // Guards the references themselves. If a direct exchange call were refused, the comparison
    // below could pass on two equal errors and show nothing about which assembler was chosen.
    ASSERT_TRUE(c.expected.has_value() || c.expected.error().message() == MISMATCH);
    EXPECT_EQ(assemble_host_program(c.transfer, c.role, packet, command, zero_read), c.expected);
  }
}

TEST(AssembleHostProgram, MismatchIsFoundBeforeAnythingIsAssembled) {
  // Both transfers would also be refused by their assemblers; the role decides first.
  const HostTransfer bad_read{HostDirection::CommandRead, 0, 0, 2, 0};
  const HostTransfer bad_to_tile{HostDirection::ToTile, 9999, 0x54000, 2, 0};
  // The packet address 0x50164 is not a multiple of 8, one more fault that must not be reported
  // ahead of the role.
  EXPECT_EQ(assemble_host_program(bad_read, HostProgramRole::Coordinator, 0x50164, 0, 0).error(),
            RuntimeError(MISMATCH));
  EXPECT_EQ(assemble_host_program(bad_to_tile, HostProgramRole::Source, 0x50164, 0, 0).error(),
            RuntimeError(MISMATCH));
}

TEST(AssembleHostProgram, CoordinatorCountsThePlannedPackets) {
  // With zero bytes the packet count itself is refused, so choose takes plan_refused and never
  // reaches the coordinator assembler.
  const HostTransfer empty{HostDirection::ToHost, 0, 0x53000, 64, 0};
  const auto refused =
      assemble_host_program(empty, HostProgramRole::Coordinator, 0x50160, 0x50000, 0x50020);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), HOST_PACKET_TEXT);

  // Over many transfers, the coordinator program is the one of the plan's packet count, and a
  // transfer the planner refuses is refused with the planner's error.
  std::mt19937 random(3);
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  for (int round = 0; round < 3000; ++round) {
    // Tiles run past the highest valid one, 4095. Half of the host offsets start 4096 bytes below
    // 0x2000'0000, so transfers fall on both sides of the limit for Short packets. About one in 21
    // tile addresses and lengths is knocked off its multiple of 4.
    const HostTransfer t{HostDirection::ToHost, static_cast<std::uint16_t>(pick(0, 4200)),
                         4 * pick(0, 0x20000) + (pick(0, 20) == 0 ? 2U : 0U),
                         (pick(0, 1) == 1 ? 0x2000'0000 - 4096 : 0U) + 4 * pick(0, 3000),
                         4 * pick(0, 3000) + (pick(0, 20) == 0 ? 1U : 0U)};
    // Always a multiple of 8, from 0x50000 to 0x60000, so a misaligned packet address cannot hide
    // the planner's verdict.
    const std::uint32_t packet = 0x50000 + 8 * pick(0, 0x2000);
    SCOPED_TRACE(testing::Message() << t.physical_tile << " " << t.tile_address << " "
                                    << t.host_offset << " " << t.bytes << " " << packet);
    // The full plan is the independent reference: the code under test asks only for a packet
    // count, which must equal the number of chunks here and be refused with the same error.
    const auto plan =
        ex::plan_tile_to_host(t.physical_tile, t.tile_address, t.host_offset, t.bytes);
    const auto expected =
        plan ? lifted(ex::assemble_tile_to_host_coordinator_program(packet, plan->size()))
             : std::unexpected(RuntimeError(plan.error()));
    // The command and zero read addresses can be 0 because the coordinator's program takes
    // neither.
    EXPECT_EQ(assemble_host_program(t, HostProgramRole::Coordinator, packet, 0, 0), expected);
  }
}

TEST(HostProgramInputs, AreExactlyTheArgumentsThatChangeTheProgram) {
  using R = HostProgramRole;
  struct Case {
    HostDirection direction;
    HostProgramRole role;
    // The flags stand in field order: transfer, host_offset, command_address, zero_read_address.
    // The command read row therefore has the host offset without the rest of the transfer.
    HostProgramInputs inputs;
  } cases[] = {
      {HostDirection::CommandRead, R::Complete, {false, true, true, false}},
      {HostDirection::ToTile, R::Complete, {true, true, false, false}},
      {HostDirection::ToHost, R::Complete, {true, true, false, true}},
      {HostDirection::ToHost, R::Coordinator, {true, true, false, false}},
      {HostDirection::ToHost, R::Source, {true, true, false, true}},
      {HostDirection::CommandRead, R::Coordinator, {}},
      {HostDirection::ToTile, R::Source, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.direction) << " " << static_cast<int>(c.role));
    EXPECT_EQ(host_program_inputs(c.direction, c.role), c.inputs);
  }
  // Each argument changed to a value its assembler refuses, or to another address: the result
  // (program or refusal) changes exactly where the argument is an input.
  const std::uint32_t packet = 0x50160;
  for (const HostTransfer& t : {COMMAND_READ, TO_TILE, TO_HOST}) {
    for (const R role : {R::Complete, R::Coordinator, R::Source}) {
      SCOPED_TRACE(testing::Message()
                   << static_cast<int>(t.direction) << " " << static_cast<int>(role));
      const HostProgramInputs inputs = host_program_inputs(t.direction, role);
      const auto base = assemble_host_program(t, role, packet, 0x50000, 0x50020);
      // A refused base here means that the role does not fit. Any changed argument would give the
      // same mismatch, so only the empty inputs are checked. This also covers the two pairs absent
      // from the table above.
      if (!base) {
        EXPECT_EQ(inputs, HostProgramInputs{});
        continue;
      }
      // Compares program or error as a whole, so going from a program to a refusal counts as a
      // change. The coordinator needs this: its program depends on the transfer only through the
      // count, and another valid tile would still give 17 packets and the same program.
      const auto with = [&](HostTransfer changed) {
        return assemble_host_program(changed, role, packet, 0x50000, 0x50020) != base;
      };
      HostTransfer changed = t;
      // Above 4095, so an assembler or planner that looks at the tile refuses it, while a command
      // read gives the same program as before.
      changed.physical_tile = 5000;
      EXPECT_EQ(with(changed), inputs.transfer);
      changed = t;
      changed.tile_address += 2;
      EXPECT_EQ(with(changed), inputs.transfer);
      changed = t;
      changed.bytes += 2;
      EXPECT_EQ(with(changed), inputs.transfer);
      changed = t;
      // Checked against its own flag, since a command read uses the host offset although its
      // `transfer` flag is false.
      changed.host_offset += 2;
      EXPECT_EQ(with(changed), inputs.host_offset);
      // The two addresses move to other accepted values, so here the difference must show in the
      // assembled program itself.
      EXPECT_EQ(assemble_host_program(t, role, packet, 0x50040, 0x50020) != base,
                inputs.command_address);
      EXPECT_EQ(assemble_host_program(t, role, packet, 0x50000, 0x50060) != base,
                inputs.zero_read_address);
    }
  }
}

TEST(HostProgramRefusal, NamesTheFirstRuleTheAssemblyMeets) {
  using R = ex::RefusalRule;
  const HostTransfer empty{HostDirection::ToHost, 0, 0x53000, 64, 0};
  // The end, 0xfffffff0 + 64, passes 2^32, yet the expected reason is the tile, found while
  // planning packet 0. The row fixes which of the two is reported.
  const HostTransfer far_tile{HostDirection::ToHost, 4096, 0x53000, 0xfffffff0, 64};
  // In the out-of-reach row, TO_HOST's 17 packets put the xreq words 0x90 bytes after the packet
  // address: 0xfff70 + 0x90 = 0x100000, which is word address 0x40000, one above the last a send
  // can reach.
  struct Case {
    HostTransfer transfer;
    HostProgramRole role;
    std::uint32_t packet_address;
    std::optional<R> rule;  // nullopt: the role does not fit, no exchange rule
    const char* text;
  } cases[] = {
      // The role is decided before the transfer is looked at.
      {{HostDirection::CommandRead, 0, 0, 2, 0},
       HostProgramRole::Coordinator,
       0x50164,
       std::nullopt,
       MISMATCH},
      {{HostDirection::ToTile, 9999, 0x54000, 2, 0},
       HostProgramRole::Source,
       0x50164,
       std::nullopt,
       MISMATCH},
      // A coordinator counts the packets first: the plan's reason, before the packet address.
      {empty, HostProgramRole::Coordinator, 0x50164, R::TransferBytesZero,
       "the transfer has 0 bytes; it needs at least 4"},
      {far_tile, HostProgramRole::Coordinator, 0x50160, R::TileAboveMax,
       "tile-to-host packet 0 at host offset 0xfffffff0: tile 4096 is above the highest physical "
       "tile 4095"},
      {TO_HOST, HostProgramRole::Coordinator, 0x50164, R::PacketAddressMisaligned,
       "packet address 0x50164 is not a multiple of 8"},
      {TO_HOST, HostProgramRole::Coordinator, 0xfff70, R::XreqSendOutOfReach,
       "the xreq words at tile address 0x100000 is beyond the reach of a send: its word address "
       "0x40000 is above 0x3ffff (sends reach tile addresses below 0x100000)"},
      {{HostDirection::ToTile, 0, 0x50000, 0, 2048},
       HostProgramRole::Complete,
       0x50160,
       R::MoreThanOnePacket,
       "a host-to-tile program carries exactly one packet, but this transfer plans into 2 "
       "packets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto why = host_program_refusal(c.transfer, c.role, c.packet_address, 0x50000, 0x50020);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->text, c.text);
    EXPECT_EQ(why->reason.has_value(), c.rule.has_value());
    // The check above does not stop the test when it fails, so both optionals are tested again
    // before they are read.
    if (why->reason && c.rule) {
      EXPECT_EQ(why->reason->rule, *c.rule);
    }
  }
}

// Over generated requests of every direction and role: a reason exactly when the assembly
// refuses, and its rule maps to the very error the assembly returned.
TEST(HostProgramRefusal, IsGivenExactlyWhenTheAssemblyRefuses) {
  std::mt19937 random(11);
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  // Up to 64 bytes are added to these below, which carries 0x53fe0 across 0x54000 and wraps
  // 0xfffffffc round to 0 in 32 bits. Transfers from 0xffe00 can run past 0x100000.
  const std::uint32_t tile_addresses[] = {0x50000, 0x53fe0, 0x54000, 0xffe00, 0xfffffffc};
  // Holds one address that is not a multiple of 8 and several close to 0x100000, where sends stop
  // reaching.
  const std::uint32_t packet_addresses[] = {0x50160, 0x50164, 0xfffe8, 0xffff0, 0xffff8, 0x100000};
  // Command and zero read addresses are drawn from the same values, so they sometimes coincide.
  const std::uint32_t windows[] = {0x50000, 0x50020, 0x50010, 0x54000, 0x40000};
  for (int round = 0; round < 6000; ++round) {
    const HostTransfer t{static_cast<HostDirection>(pick(0, 2)),
                         static_cast<std::uint16_t>(pick(0, 4100)),
                         tile_addresses[pick(0, 4)] + 4 * pick(0, 16),
                         (pick(0, 3) == 0 ? 0x2000'0000 - 4096 : 0U) + 4 * pick(0, 1100),
                         4 * pick(0, 300) + (pick(0, 30) == 0 ? 2U : 0U)};
    const auto role = static_cast<HostProgramRole>(pick(0, 2));
    const std::uint32_t packet = packet_addresses[pick(0, 5)];
    const std::uint32_t command = windows[pick(0, 4)];
    const std::uint32_t zero_read = windows[pick(0, 4)];
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(t.direction) << " " << static_cast<int>(role) << " "
                 << t.physical_tile << " " << t.tile_address << " " << t.host_offset << " "
                 << t.bytes << " " << packet << " " << command << " " << zero_read);
    const auto program = assemble_host_program(t, role, packet, command, zero_read);
    const auto why = host_program_refusal(t, role, packet, command, zero_read);
    ASSERT_EQ(why.has_value(), !program.has_value());
    if (!why) continue;
    // A refusal without a reason must be the role mismatch. If Explain fell back to a bare error
    // text for a refused plan, the assembly's error would be the exchange's and this comparison
    // would fail.
    const RuntimeError expected =
        why->reason ? RuntimeError(ex::exchange_error(why->reason->rule)) : RuntimeError(MISMATCH);
    EXPECT_EQ(program.error(), expected);
    if (why->reason) {
      EXPECT_EQ(why->text, why->reason->text);
    }
  }
}

// One program reused for every request, as a caller assembling many keeps it: each result is the
// value form's, whatever the program held before, and a refusal leaves it empty.
TEST(AssembleHostProgramInto, GivesTheValueFormsProgramsInOneReusedProgram) {
  std::mt19937 random(12);
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  const std::uint32_t tile_addresses[] = {0x50000, 0x53fe0, 0x54000, 0xffe00};
  const std::uint32_t packet_addresses[] = {0x50160, 0x50164, 0xfffe8, 0x100000};
  // Declared outside the loop so that each round starts with whatever the previous one left, which
  // is the condition under test.
  ex::TileToHostProgram program;
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    // Long and short transfers in turn, so that the program both grows and shrinks.
    const HostTransfer t{static_cast<HostDirection>(pick(0, 2)),
                         static_cast<std::uint16_t>(pick(0, 4100)),
                         tile_addresses[pick(0, 3)] + 4 * pick(0, 16), 4 * pick(0, 1100),
                         4 * (round % 2 == 0 ? pick(0, 2100) : pick(0, 20))};
    const auto role = static_cast<HostProgramRole>(pick(0, 2));
    const std::uint32_t packet = packet_addresses[pick(0, 3)];
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(t.direction) << " " << static_cast<int>(role) << " "
                 << t.physical_tile << " " << t.tile_address << " " << t.host_offset << " "
                 << t.bytes << " " << packet);
    const auto value = assemble_host_program(t, role, packet, 0x50000, 0x50020);
    const auto done = assemble_host_program_into(program, t, role, packet, 0x50000, 0x50020);
    ASSERT_EQ(done.has_value(), value.has_value());
    if (value) {
      ++accepted;
      // Equality takes in both vectors, so instructions or packet words left over from a longer
      // program would show up.
      EXPECT_EQ(program, *value);
    } else {
      EXPECT_EQ(done.error(), value.error());
      // Holds for both ways to be refused: a role mismatch or refused count, where AssembleInto
      // clears the vectors itself, and a refusal inside an exchange assembler.
      EXPECT_TRUE(program.instructions.empty() && program.packet_words.empty());
    }
  }
  EXPECT_GT(accepted, 300);  // the table reaches the programs, not only their refusals
}

TEST(HostPacketSize, IsFourBytesPerPacketWordOfTheCompleteProgram) {
  // The sizes follow 16 + 8 bytes per packet: 24 for one, 32 for two, 40 for three and 16 + 8 * 17
  // = 152 for TO_HOST.
  struct Case {
    const char* name;
    HostTransfer transfer;
    std::uint64_t size;
  } cases[] = {
      {"command read", COMMAND_READ, 24},
      {"host to tile, one packet", TO_TILE, 24},
      {"host to tile, last packet of a page", {HostDirection::ToTile, 0, 0x53fc0, 4096, 64}, 24},
      {"tile to host, 17 packets", TO_HOST, 152},
      {"tile to host, one packet", {HostDirection::ToHost, 5, 0x53000, 0x40, 256}, 24},
      {"tile to host, two packets", {HostDirection::ToHost, 5, 0x53000, 0x40, 512}, 32},
      {"tile to host, three packets", {HostDirection::ToHost, 5, 0x53000, 0x40, 768}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = host_packet_size(c.transfer);
    ASSERT_TRUE(size.has_value()) << size.error().message();
    EXPECT_EQ(*size, c.size);
  }
  // A host-to-tile program carries exactly one packet. TO_TILE's 1024 bytes fit, but 2048 plan
  // into two, so there is no size to give and the assembly's error is passed on.
  const auto two_packets = host_packet_size({HostDirection::ToTile, 0, 0x50000, 0, 2048});
  ASSERT_FALSE(two_packets.has_value());
  EXPECT_EQ(two_packets.error().message(), HOST_PACKET_TEXT);
}

}  // namespace
}  // namespace norra_runtime
