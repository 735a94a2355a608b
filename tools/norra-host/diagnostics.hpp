// What the tool says on stderr: messages in text, one "norra-host: ..." line each with its
// continuation lines, or, once a command runs with --json, JSON lines (one object per line:
// {"error": ...}, {"warning": ...}, {"note": ...}, {"progress": ...}) so that a program reading
// stderr gets the same facts without parsing sentences. Either way the exit status is the same.
// Like every diagnostic, these never throw; when stderr cannot be written the text is lost.
//
//   use_json_diagnostics(options.json);
//   report_error(ErrorKind::Input, "cannot read \"g.json\": No such file or directory");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norra/model/verify.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/graph_warnings.hpp"

namespace norra_host {

// What an error is, for the exit status and the "kind" of its JSON line.
enum class ErrorKind : std::uint8_t {
  Refused,   // the input is well formed, but refused (a layout, a program, a warning as error)
  Input,     // the input cannot be used: unreadable, malformed, beyond limits, a usage error
  Output,    // what was asked for could not be written
  Internal,  // a fault of the tool itself
};

// Text (the default) or JSON lines from here on.
void use_json_diagnostics(bool json) noexcept;

// An error: `norra-host: MESSAGE`, then `  why: WHY` when there is a why. `where` is the text form
// of the location ("host input \"x\" (binding 0), region slice 2 (...)"), shown as
// `  while laying out WHERE` before the why; in JSON the location itself is written.
void report_error(ErrorKind kind, std::string_view message,
                  std::optional<std::string_view> why = std::nullopt,
                  const norra_runtime::LayoutLocation* location = nullptr,
                  std::string_view where = {}) noexcept;

// `norra-host: warning: TEXT [NAME]`.
void report_warning(const norra_runtime::GraphWarning& warning) noexcept;

// `norra-host: NOTE`.
void report_note(std::string_view note) noexcept;

// `norra-host: verify: STAGE DONE/TOTAL transfers`.
void report_progress(const norra_model::VerifyProgress& progress) noexcept;

// The JSON lines, each one object (ending in a newline) whose only key says what it is:
//   {"error":{"kind":"refused","message":"...","location":{...}|null,"why":"..."|null}}
//   {"warning":{"kind":"size-mismatch","message":"...","location":{"side":"output",...}}}
//   {"note":"..."}
//   {"progress":{"stage":"inputs","done":100,"total":250}}
// An error's location is the library's LayoutLocation (side, binding index and name, region
// slice, binding base, detail); keys without a value are null, never left out. A warning's
// location names its binding as its message does (escaped, and cut after MAX_ECHOED_CHARS
// characters with the full length said, see norra_runtime::echo_text), since a graph can give a
// warning per region slice of one binding; its index names the binding exactly.
[[nodiscard]] std::string error_line(ErrorKind kind, std::string_view message,
                                     const norra_runtime::LayoutLocation* location,
                                     std::optional<std::string_view> why);
[[nodiscard]] std::string warning_line(const norra_runtime::GraphWarning& warning);
[[nodiscard]] std::string note_line(std::string_view note);
[[nodiscard]] std::string progress_line(const norra_model::VerifyProgress& progress);

}  // namespace norra_host
