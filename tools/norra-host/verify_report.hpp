// The text `norra-host verify` prints for a verify_layout report.
#pragma once

#include <string>

#include "norra/model/verify.hpp"

namespace norra_host {

// "note: ..." lines for the programs' data the placement put elsewhere than preferred, because
// binding bytes lie there; none when everything is where it was asked for.
[[nodiscard]] std::string format_placement_notes(const norra_runtime::ProgramPlacement& placement);

// Counts, where the programs' packet words and the command word had to move, warnings, then
// "verify: every byte landed" or one "verify: FAILED: place: finding" line per finding.
[[nodiscard]] std::string format_verify_report(const norra_model::VerifyReport& report);

}  // namespace norra_host
