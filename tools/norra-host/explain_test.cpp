/*
 * Checks that the reasons given for refused host transfers and tile programs agree with the
 * library code that refuses them. Each explainer has two tests: a table that pins the exact
 * wording for chosen requests, and a seeded random run that compares only whether a reason exists
 * with whether the library refuses. The planner's verdict comes through planned() and the
 * assembler's through assemble(), and the explainer gets the same request each time, so the two
 * sides can only differ in their rules.
 */
#include "tools/norra-host/explain.hpp"

#include <gtest/gtest.h>

#include <random>

namespace norra_host {
namespace {

namespace nr = norra_runtime;
using Role = nr::HostProgramRole;
constexpr nr::HostDirection COMMAND_READ = nr::HostDirection::CommandRead;
constexpr nr::HostDirection TO_TILE = nr::HostDirection::ToTile;
constexpr nr::HostDirection TO_HOST = nr::HostDirection::ToHost;

// Whether the planner of the transfer's direction accepts it.
bool planned(const nr::HostTransfer& t) {
  // The callback drops the packets, because only the verdict of the walk matters here.
  return for_each_plan_chunk(t, [](const norra_exchange::HostTransferChunk&) {}).has_value();
}

// Some rows fail only at a later packet, and the reason has to name that one. 8 bytes at host
// offset 4092 split at the page boundary 4096 into 4 and 4, so packet 1 starts at tile address
// 0x50004, which is not a multiple of 32. Of 16388 bytes the first sixteen packets carry 16384,
// and the last 4 land at 0x54000, just past the window.
TEST(ExplainPlan, NamesTheRuleFieldAndValue) {
  struct Case {
    nr::HostTransfer transfer;
    const char* reason;
  } cases[] = {
      {{TO_TILE, 0, 0x50000, 0, 0}, "the transfer has 0 bytes; it needs at least 4"},
      {{TO_HOST, 0, 0x50000, 0, 6}, "byte count 6 is not a multiple of 4"},
      {{TO_TILE, 0, 0x50010, 0, 4},
       "tile address 0x50010 is not a multiple of 32: host packets address tile memory in "
       "32-byte units"},
      {{TO_HOST, 0, 0x1235, 0, 4}, "tile address 0x1235 is not a multiple of 4"},
      {{TO_HOST, 0, 0x1234, 2, 4}, "host offset 0x2 is not a multiple of 4"},
      {{TO_HOST, 0, 0xfffffffc, 0, 4},
       "tile-to-host packet 0 at host offset 0x0: tile address 0xfffffffc + 4 bytes runs past the "
       "end of the 32-bit address space"},
      {{TO_HOST, 0, 0, 0xffffffc0, 64},
       "tile-to-host packet 0 at host offset 0xffffffc0: host offset 0xffffffc0 + 64 bytes runs "
       "past the end of the 32-bit host window"},
      {{TO_TILE, 5000, 0x50000, 0, 4},
       "host-to-tile packet 0 at host offset 0x0: tile 5000 is above the highest physical tile "
       "4095"},
      // The tile comes first, not the end of the host window (the old explanation blamed that).
      {{TO_TILE, 4096, 0x50000, 0xfffffff0, 64},
       "host-to-tile packet 0 at host offset 0xfffffff0: tile 4096 is above the highest physical "
       "tile 4095"},
      {{TO_TILE, 0, 0x40000, 64, 64},
       "host-to-tile packet 0 at host offset 0x40: tile address 0x40000 is below the tile exchange "
       "window 0x50000..0x54000 that host packets can write"},
      {{TO_TILE, 0, 0x54000, 0, 4},
       "host-to-tile packet 0 at host offset 0x0: tile address 0x54000 is not inside the tile "
       "exchange window 0x50000..0x54000"},
      {{TO_TILE, 0, 0x50000, 4092, 8},
       "host-to-tile packet 1 at host offset 0x1000: tile address 0x50004 is not a multiple of 32: "
       "host packets address tile memory in 32-byte units"},
      {{TO_TILE, 0, 0x50000, 0, 16388},
       "host-to-tile packet 16 at host offset 0x4000: tile address 0x54000 is not inside the tile "
       "exchange window 0x50000..0x54000"},
      {{TO_HOST, 0, 0, 0x20000000, 100},
       "tile-to-host packet 1 at host offset 0x20000040: a 36-byte Short packet needs a host "
       "offset below 0x20000000, but it is 0x20000040 (its header counts the host offset in "
       "4-byte units)"},
  };
  for (const Case& c : cases) {
    // A row the planner accepts ends the test, since its expected reason would be meaningless. A
    // wrong text fails only its own row and the loop goes on.
    ASSERT_FALSE(planned(c.transfer)) << c.reason;
    // A missing reason becomes a readable text, so a failure prints both strings side by side.
    EXPECT_EQ(explain_plan(c.transfer).value_or("(accepted)"), c.reason);
  }
}

// The explanation must track the library exactly: a reason for every refusal and none for an
// accepted transfer. Random transfers near the window, the page boundaries and the limits.
TEST(ExplainPlan, GivesAReasonExactlyWhenPlanningRefuses) {
  // The seed is constant, so a failing round comes back on the next run.
  std::mt19937 engine(5);
  const auto random = [&] { return static_cast<std::uint32_t>(engine()); };
  // The loop adds 0 to 32 bytes in steps of 4. That carries 0x53fe0 to the window's end at
  // 0x54000, and 0xfffffffc wraps around to 0 with the first step.
  const std::uint32_t tile_addresses[] = {0x40000, 0x50000, 0x50004, 0x53fe0, 0x54000, 0xfffffffc};
  // The loop adds 0 to 76 bytes in steps of 4. 4092 then reaches the page boundary 4096,
  // 0x1ffffffc reaches 0x20000000, where Short packets stop, and 0xffffffc0 wraps to 0 after 64
  // bytes.
  const std::uint32_t host_offsets[] = {0, 4, 32, 64, 4064, 4092, 0x1ffffffc, 0xffffffc0};
  const nr::HostDirection directions[] = {TO_TILE, TO_HOST, COMMAND_READ};
  for (int i = 0; i < 20000; ++i) {
    // One draw in five takes tile 4096, the first number above the highest tile. The byte count is
    // left unaligned and may be 0, so about three in four break the multiple-of-4 rule.
    const nr::HostTransfer t{directions[i % 3],
                             static_cast<std::uint16_t>(random() % 5 == 0 ? 4096 : random() % 4096),
                             tile_addresses[random() % 6] + 4 * (random() % 9),
                             host_offsets[random() % 8] + 4 * (random() % 20), random() % 2200};
    const bool refused = !planned(t);
    // Only the presence of a reason is compared; the wording is left to the table above.
    EXPECT_EQ(explain_plan(t).has_value(), refused)
        << static_cast<int>(t.direction) << " tile " << t.physical_tile << " " << t.tile_address
        << " " << t.host_offset << " " << t.bytes;
  }
}

// The command address 0x50000 and the default zero read address 0x50020 are multiples of 32 inside
// the window, so a row fails for the value it sets itself. Rows that need another command address
// or a header count spell out the whole request.
ProgramRequest program(Role role, nr::HostTransfer transfer, std::uint32_t packet_address,
                       std::uint32_t zero_read = 0x50020) {
  return {transfer, role, packet_address, 0x50000, zero_read, std::nullopt};
}

// Reach is checked on word addresses: packet address 0xffff8 + 16 is 0x100008, and divided by 4
// that is 0x40002, above 0x3ffff. The last row has a transfer of 0 bytes but a header count of 1,
// and is refused for its packet address, whereas the Coordinator row without a count is refused
// for its 0 bytes.
TEST(ExplainProgram, NamesTheRuleFieldAndValue) {
  struct Case {
    ProgramRequest request;
    const char* reason;
  } cases[] = {
      {program(Role::Complete, {TO_TILE, 0, 0x50000, 4064, 64}, 0x50160),
       "a host-to-tile program carries exactly one packet, but this transfer plans into 2 "
       "packets"},
      {program(Role::Complete, {TO_TILE, 5, 0x50400, 0x1000, 256}, 0x50164),
       "packet address 0x50164 is not a multiple of 8"},
      {program(Role::Complete, {TO_TILE, 5, 0x50400, 0x1000, 256}, 0xffff8),
       "the request header at packet address + 16 at tile address 0x100008 is beyond the reach of "
       "a send: its word address 0x40002 is above 0x3ffff (sends reach tile addresses below "
       "0x100000)"},
      {program(Role::Complete, {TO_HOST, 5, 0x53000, 0x40, 512}, 0xffff0),
       "the xreq words at tile address 0x100008 is beyond the reach of a send: its word address "
       "0x40002 is above 0x3ffff (sends reach tile addresses below 0x100000)"},
      {program(Role::Source, {TO_HOST, 0, 0x100000, 0, 4}, 0x50160),
       "the payload of packet 0 at tile address 0x100000 is beyond the reach of a send: its word "
       "address 0x40000 is above 0x3ffff (sends reach tile addresses below 0x100000)"},
      {program(Role::Complete, {TO_HOST, 5, 0x53000, 0x40, 512}, 0x50160, 0x54000),
       "the close header (a zero-byte read): tile address 0x54000 is not inside the tile exchange "
       "window 0x50000..0x54000"},
      {program(Role::Coordinator, {TO_HOST, 0, 0, 0, 0}, 0x50160),
       "the transfer has 0 bytes; it needs at least 4"},
      {{{COMMAND_READ, 0, 0, 2, 4}, Role::Complete, 0x50160, 0x50000, 0, std::nullopt},
       "the command read's request header: 4 bytes at host offset 0x2 fit neither packet size "
       "class"},
      {{{COMMAND_READ, 0, 0, 0, 4}, Role::Complete, 0x50160, 0x50010, 0, std::nullopt},
       "the command read's request header: tile address 0x50010 is not a multiple of 32: host "
       "packets address tile memory in 32-byte units"},
      {{{TO_HOST, 0, 0, 0, 0}, Role::Coordinator, 0xffff0, 0, 0, 1},
       "the xreq words at tile address 0x100000 is beyond the reach of a send: its word address "
       "0x40000 is above 0x3ffff (sends reach tile addresses below 0x100000)"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(assemble(c.request).has_value()) << c.reason;
    EXPECT_EQ(explain_program(c.request).value_or("(accepted)"), c.reason);
  }
}

TEST(ExplainProgram, GivesAReasonExactlyWhenAssemblyRefuses) {
  std::mt19937 engine(7);
  const auto random = [&] { return static_cast<std::uint32_t>(engine()); };
  // Every direction and role, the pairs without a program included.
  const nr::HostDirection directions[] = {COMMAND_READ, TO_TILE, TO_HOST};
  const Role roles[] = {Role::Complete, Role::Coordinator, Role::Source};
  // One address breaks the multiple-of-8 rule, and the last four lie around 0x100000, where the
  // parts of a program drop out of a send's reach one after another.
  const std::uint32_t packet_addresses[] = {0x50160, 0x50164, 0xfffe8, 0xffff0, 0xffff8, 0x100000};
  const std::uint32_t tile_addresses[] = {0x50000, 0x53fe0, 0x54000, 0xffe00, 0x100000};
  // Drawn separately for the command address and the zero read address: two usable values, one
  // misaligned, one at the window's end and one below its start.
  const std::uint32_t windows[] = {0x50000, 0x50020, 0x50010, 0x54000, 0x40000};
  for (int i = 0; i < 20000; ++i) {
    // Host offsets go up to 4396 and sizes up to 1196, so some transfers cross the page at 4096
    // and need more than one packet.
    const nr::HostTransfer t{directions[random() % 3], static_cast<std::uint16_t>(random() % 4100),
                             tile_addresses[random() % 5] + 32 * (random() % 4),
                             static_cast<std::uint32_t>(4 * (random() % 1100)),
                             static_cast<std::uint32_t>(4 * (random() % 300))};
    const ProgramRequest r{t,
                           roles[random() % 3],
                           packet_addresses[random() % 6],
                           windows[random() % 5],
                           windows[random() % 5],
                           std::nullopt};
    EXPECT_EQ(explain_program(r).has_value(), !assemble(r).has_value())
        << static_cast<int>(t.direction) << " " << static_cast<int>(r.role) << " "
        << t.physical_tile << " " << t.tile_address << " " << t.host_offset << " " << t.bytes << " "
        << r.packet_address;
  }
}

}  // namespace
}  // namespace norra_host
