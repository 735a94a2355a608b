/*
 * Builds the verification text as one string of newline-ended lines in a fixed order: counts,
 * placement notes, the report's own notes, warnings, then the verdict. The placement notes come
 * from a separate function that compares actual addresses with the preferred ones, and it can be
 * called without a full report. Strings carried by the report pass through escape_text before they
 * are joined in, while counts and addresses are formatted directly.
 */
#include "tools/norra-host/verify_report.hpp"

#include <fmt/format.h>

#include "norra/exchange/hex.hpp"
#include "norra/io/numbers.hpp"
#include "tools/norra-host/words.hpp"

namespace norra_host {
namespace {

// Placement notes listed before "and N more notes".
constexpr std::size_t MAX_PLACEMENT_NOTES = 16;

}  // namespace

std::string format_placement_notes(const norra_runtime::ProgramPlacement& placement) {
  std::string text;
  std::size_t moved = 0;
  for (const norra_runtime::TilePacketPlace& place : placement.tiles) {
    if (place.packet_address == placement.preferred.packet_address) continue;
    // Counts each moved tile, listed or not, so the summary below knows how many were left out:
    // with 20 moved, 16 get a line and the summary says 4 more.
    if (++moved <= MAX_PLACEMENT_NOTES) {
      text += fmt::format(
          "note: programs of tile {} keep their packet words at {}: binding bytes lie at "
          "{}\n",
          place.tile, norra_exchange::hex(place.packet_address),
          norra_exchange::hex(placement.preferred.packet_address));
    }
  }
  // The check also keeps the unsigned subtraction from wrapping when fewer tiles moved than the
  // limit.
  if (moved > MAX_PLACEMENT_NOTES) {
    const std::size_t more = moved - MAX_PLACEMENT_NOTES;
    text += fmt::format("note: and {} more {} whose packet words moved\n", more,
                        noun_for(more, "tile"));
  }
  // There is one command word for the whole placement, so this note stands outside the tile limit.
  if (placement.command_address != placement.preferred.command_address) {
    text += fmt::format(
        "note: the command reads receive the command word at {} on tile 0: binding bytes lie "
        "at {}\n",
        norra_exchange::hex(placement.command_address),
        norra_exchange::hex(placement.preferred.command_address));
  }
  return text;
}

std::string format_verify_report(const norra_model::VerifyReport& report) {
  std::string text = fmt::format("verify: {}, {}, {}\n", count_text(report.bindings, "binding"),
                                 count_text(report.region_slices, "region slice"),
                                 count_text(report.transfers, "transfer"));
  text += fmt::format(
      "verify: {} run, {} executed, {} checked\n", count_text(report.programs_run, "program"),
      count_text(report.packets_executed, "packet"), count_text(report.bytes_checked, "byte"));
  // A count of zero drops the line instead of printing "0 stored programs".
  if (report.stored_programs != 0) {
    text += fmt::format("verify: {} of the layout document equal to the ones run\n",
                        count_text(report.stored_programs, "stored program"));
  }
  text += format_placement_notes(report.placement);
  for (const std::string& note : report.notes) {
    text += "note: " + norra_io::escape_text(note) + "\n";
  }
  for (const std::string& warning : report.warnings) {
    text += "warning: " + norra_io::escape_text(warning) + "\n";
  }
  // A pass ends the text here, so findings and the unfinished reason appear only when
  // verify_passed says no. Notes and warnings are already in the text either way.
  if (norra_model::verify_passed(report)) return text + "verify: every byte landed\n";
  for (const norra_model::VerifyFinding& finding : report.findings) {
    text += fmt::format("verify: FAILED: {}: {}\n", norra_io::escape_text(finding.where),
                        norra_io::escape_text(finding.what));
  }
  // The report brings this count itself, so nothing is subtracted from the listed findings.
  if (report.unlisted_findings != 0) {
    text += fmt::format("verify: and {} more {}\n", report.unlisted_findings,
                        noun_for(report.unlisted_findings, "finding"));
  }
  if (!report.unfinished.empty()) {
    text += "verify: not finished: " + norra_io::escape_text(report.unfinished) + "\n";
  }
  return text;
}

}  // namespace norra_host
