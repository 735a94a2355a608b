// What the tool says on stderr: messages in text, one "norra-host: ..." line each with its
// continuation lines, or, once a command runs with --json, JSON lines (one object per line, from
// norra_io: {"error": ...}, {"warning": ...}, {"note": ...}, {"progress": ...}) so that a program
// reading stderr gets the same facts without parsing sentences. Either way the exit status is the
// same. Like every diagnostic, these never throw; when stderr cannot be written the text is lost.
//
//   use_json_diagnostics(options.json);
//   report_error(norra_io::ErrorKind::Input, "cannot read \"g.json\": No such file or directory");
#pragma once

#include <optional>
#include <string_view>

#include "norra/io/json.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/graph_warnings.hpp"

namespace norra_host {

// Text (the default) or JSON lines from here on.
void use_json_diagnostics(bool json) noexcept;

// An error: `norra-host: MESSAGE`, then `  why: WHY` when there is a why. `where` is the text form
// of the location ("host input \"x\" (binding 0), region slice 2 (...)"), shown as
// `  while laying out WHERE` before the why; in JSON the location itself is written.
void report_error(norra_io::ErrorKind kind, std::string_view message,
                  std::optional<std::string_view> why = std::nullopt,
                  const norra_runtime::LayoutLocation* location = nullptr,
                  std::string_view where = {}) noexcept;

// `norra-host: warning: TEXT [NAME]`.
void report_warning(const norra_runtime::GraphWarning& warning) noexcept;

// `norra-host: NOTE`.
void report_note(std::string_view note) noexcept;

// `norra-host: verify: STAGE DONE/TOTAL transfers`.
void report_progress(const norra_model::VerifyProgress& progress) noexcept;

}  // namespace norra_host
