#include "tools/norra-host/diagnostics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norra_host {
namespace {

// Diagnostic lines: one object per line, every key present (null when it has no value).
TEST(DiagnosticJson, LinesHaveTheWrittenForm) {
  using norra_runtime::HostSide;
  norra_runtime::LayoutLocation at{HostSide::Input, 1, "a\nb", 2, "", std::nullopt, 0x80};
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {error_line(ErrorKind::Refused, "cannot be laid out", &at, "below the window"),
       R"({"error":{"kind":"refused","message":"cannot be laid out","location":{"side":"input",)"
       R"("binding":1,"name":"a\nb","slice":2,"binding_base":128,"detail":null},)"
       R"("why":"below the window"}})"},
      {error_line(ErrorKind::Input, "g.json:1:1: syntax", nullptr, std::nullopt),
       R"({"error":{"kind":"input","message":"g.json:1:1: syntax","location":null,"why":null}})"},
      {error_line(ErrorKind::Output, "cannot write", nullptr, std::nullopt),
       R"({"error":{"kind":"output","message":"cannot write","location":null,"why":null}})"},
      {error_line(ErrorKind::Internal, "internal error", nullptr, std::nullopt),
       R"({"error":{"kind":"internal","message":"internal error","location":null,"why":null}})"},
      {warning_line({norra_runtime::GraphWarningKind::BindingGaps, norra_runtime::HostSide::Output,
                     0, "z", std::nullopt, "host output \"z\" (binding 0): gaps"}),
       R"({"warning":{"kind":"binding-gaps","message":"host output \"z\" (binding 0): gaps",)"
       R"("location":{"side":"output","binding":0,"name":"z","slice":null}}})"},
      // A warning's location echoes the name as its message does.
      {warning_line({norra_runtime::GraphWarningKind::BindingGaps, norra_runtime::HostSide::Input,
                     2, "a\n" + std::string(50, 'b'), 3, "m"}),
       R"({"warning":{"kind":"binding-gaps","message":"m","location":{"side":"input",)"
       R"("binding":2,"name":"a\\x0a)" +
           std::string(38, 'b') + R"x(... (52 characters)","slice":3}}})x"},
      {note_line("wrote the map"), R"({"note":"wrote the map"})"},
      {progress_line({"inputs", 4096, 5000}),
       R"({"progress":{"stage":"inputs","done":4096,"total":5000}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected + "\n");
  at.slice.reset();
  at.binding_base.reset();
  at.detail = "size overflow";
  EXPECT_EQ(error_line(ErrorKind::Refused, "m", &at, std::nullopt),
            R"({"error":{"kind":"refused","message":"m","location":{"side":"input","binding":1,)"
            R"("name":"a\nb","slice":null,"binding_base":null,"detail":"size overflow"},)"
            R"("why":null}})"
            "\n");
}

}  // namespace
}  // namespace norra_host
