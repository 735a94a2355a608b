#include "tools/norra-host/diagnostics.hpp"

#include <array>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "norra/io/json_line.hpp"
#include "norra/io/numbers.hpp"
#include "tools/norra-host/output.hpp"

namespace norra_host {

namespace {

bool json_lines = false;

constexpr std::array<std::string_view, 4> ERROR_KIND_NAMES = {"refused", "input", "output",
                                                              "internal"};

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

std::string error_line(ErrorKind kind, std::string_view message,
                       const norra_runtime::LayoutLocation* location,
                       std::optional<std::string_view> why) {
  norra_io::JsonLine line;
  line.open("error")
      .string("kind", ERROR_KIND_NAMES.at(static_cast<std::size_t>(kind)))
      .string("message", message);
  if (location == nullptr) {
    line.null("location");
  } else {
    const norra_runtime::LayoutLocation& at = *location;
    const auto detail =
        at.detail.empty() ? std::nullopt : std::optional<std::string_view>(at.detail);
    line.open("location")
        .string("side", norra_runtime::host_side_name(at.side))
        .number("binding", at.binding)
        .string("name", at.binding_name)
        .number_or_null("slice",
                        at.slice.transform([](std::size_t s) -> std::uint64_t { return s; }))
        .number_or_null("binding_base", at.binding_base.transform(
                                            [](std::uint32_t b) -> std::uint64_t { return b; }))
        .string_or_null("detail", detail)
        .close();
  }
  return std::move(line.string_or_null("why", why)).finish();
}

std::string warning_line(const norra_runtime::GraphWarning& warning) {
  // The name as the message echoes it (cut when long): a binding with a long name and a warning
  // per region slice must not repeat the whole name on every line. The index names it exactly.
  const std::string name = norra_runtime::echo_text(warning.binding_name);
  return std::move(
             norra_io::JsonLine()
                 .open("warning")
                 .string("kind", norra_runtime::graph_warning_name(warning.kind))
                 .string("message", warning.text)
                 .open("location")
                 .string("side", norra_runtime::host_side_name(warning.side))
                 .number("binding", warning.binding)
                 .string("name", name)
                 .number_or_null("slice", warning.region_slice.transform(
                                              [](std::size_t s) -> std::uint64_t { return s; })))
      .finish();
}

std::string note_line(std::string_view note) {
  return std::move(norra_io::JsonLine().string("note", note)).finish();
}

std::string progress_line(const norra_model::VerifyProgress& progress) {
  return std::move(norra_io::JsonLine()
                       .open("progress")
                       .string("stage", progress.stage)
                       .number("done", progress.done)
                       .number("total", progress.total))
      .finish();
}

void use_json_diagnostics(bool json) noexcept {
  json_lines = json;
}

void report_error(ErrorKind kind, std::string_view message, std::optional<std::string_view> why,
                  const norra_runtime::LayoutLocation* location, std::string_view where) noexcept {
  if (write_json_line([&] { return error_line(kind, message, location, why); })) {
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
  if (write_json_line([&] { return warning_line(warning); })) return;
  try {
    print_diagnostic(fmt::format("warning: {} [{}]", norra_io::escape_text(warning.text),
                                 norra_runtime::graph_warning_name(warning.kind)));
  } catch (const std::exception&) {
    print_diagnostic("warning: (message lost)");
  }
}

void report_note(std::string_view note) noexcept {
  if (write_json_line([&] { return note_line(note); })) return;
  print_diagnostic(note);
}

void report_progress(const norra_model::VerifyProgress& progress) noexcept {
  if (write_json_line([&] { return progress_line(progress); })) return;
  try {
    print_diagnostic(
        fmt::format("verify: {} {}/{} transfers", progress.stage, progress.done, progress.total));
  } catch (const std::exception&) {
    print_diagnostic("verify: (progress lost)");
  }
}

}  // namespace norra_host
