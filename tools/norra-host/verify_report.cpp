#include "tools/norra-host/verify_report.hpp"

#include <fmt/format.h>

namespace norra_host {
namespace {

// Placement notes listed before "and N more notes".
constexpr std::size_t MAX_PLACEMENT_NOTES = 16;

}  // namespace

std::string format_verify_report(const norra_model::VerifyReport& report) {
  std::string text = fmt::format("verify: {} bindings, {} region slices, {} transfers\n",
                                 report.bindings, report.region_slices, report.transfers);
  text += fmt::format("verify: {} programs run, {} packets executed, {} bytes checked\n",
                      report.programs_run, report.packets_executed, report.bytes_checked);
  std::size_t moved = 0;
  for (const norra_runtime::TilePacketPlace& place : report.placement.tiles) {
    if (place.packet_address == norra_runtime::DEFAULT_PACKET_ADDRESS) continue;
    if (++moved <= MAX_PLACEMENT_NOTES) {
      text += fmt::format(
          "note: programs of tile {} keep their packet words at {:#x}: binding bytes lie at "
          "{:#x}\n",
          place.tile, place.packet_address, norra_runtime::DEFAULT_PACKET_ADDRESS);
    }
  }
  if (moved > MAX_PLACEMENT_NOTES) {
    text += fmt::format("note: and {} more tiles whose packet words moved\n",
                        moved - MAX_PLACEMENT_NOTES);
  }
  if (report.placement.command_address != norra_runtime::DEFAULT_COMMAND_ADDRESS) {
    text += fmt::format(
        "note: the command reads receive the command word at {:#x} on tile 0: binding bytes lie "
        "at {:#x}\n",
        report.placement.command_address, norra_runtime::DEFAULT_COMMAND_ADDRESS);
  }
  for (const std::string& note : report.notes) text += "note: " + note + "\n";
  for (const std::string& warning : report.warnings) text += "warning: " + warning + "\n";
  if (norra_model::verify_passed(report)) return text + "verify: every byte landed\n";
  for (const norra_model::VerifyFinding& finding : report.findings) {
    text += fmt::format("verify: FAILED: {}: {}\n", finding.where, finding.what);
  }
  if (report.unlisted_findings != 0) {
    text += fmt::format("verify: and {} more findings\n", report.unlisted_findings);
  }
  return text;
}

}  // namespace norra_host
