#include "tools/norra-host/diagnostics.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "norra/io/numbers.hpp"
#include "tools/norra-host/output.hpp"

namespace norra_host {

namespace {

bool json_lines = false;

// Writes the JSON line `make` gives; false (nothing written) when it could not be made, so that
// the caller says it in text instead.
template <typename Make>
bool write_json_line(Make make) noexcept {
  if (!json_lines) return false;
  try {
    write_stderr(make());
    return true;
  } catch (const std::exception&) {
    return false;  // out of memory: the text form needs less
  }
}

}  // namespace

void use_json_diagnostics(bool json) noexcept {
  json_lines = json;
}

void report_error(norra_io::ErrorKind kind, std::string_view message,
                  std::optional<std::string_view> why,
                  const norra_runtime::LayoutLocation* location, std::string_view where) noexcept {
  if (write_json_line([&] { return norra_io::error_line({kind, message, location, why}); })) {
    return;
  }
  print_diagnostic(message);
  try {
    std::string text;
    if (!where.empty()) text += fmt::format("  while laying out {}\n", where);
    if (why) text += fmt::format("  why: {}\n", *why);
    write_stderr(text);
  } catch (const std::exception&) {
    write_stderr("  (the rest of the message is lost)\n");
  }
}

void report_warning(const norra_runtime::GraphWarning& warning) noexcept {
  if (write_json_line([&] { return norra_io::warning_line(warning); })) return;
  try {
    print_diagnostic(fmt::format("warning: {} [{}]", norra_io::escape_text(warning.text),
                                 norra_runtime::graph_warning_name(warning.kind)));
  } catch (const std::exception&) {
    print_diagnostic("warning: (message lost)");
  }
}

void report_note(std::string_view note) noexcept {
  if (write_json_line([&] { return norra_io::note_line(note); })) return;
  print_diagnostic(note);
}

void report_progress(const norra_model::VerifyProgress& progress) noexcept {
  if (write_json_line([&] { return norra_io::progress_line(progress); })) return;
  try {
    print_diagnostic(
        fmt::format("verify: {} {}/{} transfers", progress.stage, progress.done, progress.total));
  } catch (const std::exception&) {
    print_diagnostic("verify: (progress lost)");
  }
}

}  // namespace norra_host
