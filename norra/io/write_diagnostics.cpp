// The lines of a diagnostic stream in JSON.
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "norra/io/detail/record_writer.hpp"
#include "norra/io/json.hpp"
#include "norra/runtime/echo.hpp"

namespace norra_io {

using namespace detail;

namespace {

// One diagnostic: the record on one line and a newline.
template <typename Line>
[[nodiscard]] std::string line_of(const Line& line) {
  std::string text = text_of(line, 0);
  text += '\n';
  return text;
}

}  // namespace

std::string error_line(const ErrorReport& error) {
  ErrorForm form{error.kind, error.message, {}, {error.why}};
  if (error.location != nullptr) {
    const norra_runtime::LayoutLocation& at = *error.location;
    ErrorLocation& location = form.location.value.emplace();
    location.side = at.side;
    location.binding = at.binding;
    location.name = at.binding_name;
    location.slice.value = at.slice;
    location.binding_base.value = at.binding_base;
    if (!at.detail.empty()) location.detail.value = at.detail;
  }
  return line_of(ErrorLine{form});
}

std::string warning_line(const norra_runtime::GraphWarning& warning) {
  using norra_runtime::HostSide;
  // The name as the message echoes it (cut when long): a binding with a long name and a warning
  // per region slice must not repeat the whole name on every line. The index names it exactly.
  const std::string name = norra_runtime::echo_text(warning.binding_name);
  WarningLocation location{
      warning.output ? HostSide::Output : HostSide::Input, warning.binding, name, {}};
  location.slice.value = warning.region_slice;
  return line_of(
      WarningLine{{norra_runtime::graph_warning_name(warning.kind), warning.text, location}});
}

std::string note_line(std::string_view note) {
  return line_of(NoteLine{note});
}

std::string progress_line(const norra_model::VerifyProgress& progress) {
  return line_of(ProgressLine{{progress.stage, progress.done, progress.total}});
}

}  // namespace norra_io
