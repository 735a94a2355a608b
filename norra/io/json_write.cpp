// Writing the JSON forms: every record is walked through its field table and its text goes to
// the stream as it is made, through a small buffer, so a document of any length costs the memory
// of the buffer. Integers are written as JSON numbers, exactly.
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "norra/io/fields.hpp"
#include "norra/io/json.hpp"

namespace norra_io {

using namespace fields;

namespace {

// Bytes gathered before they go to the stream.
constexpr std::size_t WRITE_BUFFER_BYTES = std::size_t{64} << 10;

// JSON text in the layout of nlohmann's dump(indent): with an indent, each member and element on
// a line of its own and empty lists as "[]"; without, one line and no spaces.
class TextWriter {
 public:
  TextWriter(std::ostream& out, int indent)
      : out_(out), indent_(indent > 0 ? static_cast<std::size_t>(indent) : 0) {
    buffer_.reserve(WRITE_BUFFER_BYTES + 4096);
  }

  void open(char bracket) {
    buffer_ += bracket;
    first_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    buffer_ += bracket;
  }
  void key(std::string_view key) {
    separate();
    string(key);
    buffer_ += indent_ > 0 ? ": " : ":";
  }
  void element() { separate(); }
  void null() { buffer_ += "null"; }
  void boolean(bool value) { buffer_ += value ? "true" : "false"; }
  void number(std::uint64_t value) { fmt::format_to(std::back_inserter(buffer_), "{}", value); }
  void string(std::string_view text) {
    buffer_ += '"';
    for (const char c : text) {
      switch (c) {
        case '"':
          buffer_ += "\\\"";
          break;
        case '\\':
          buffer_ += "\\\\";
          break;
        case '\n':
          buffer_ += "\\n";
          break;
        case '\r':
          buffer_ += "\\r";
          break;
        case '\t':
          buffer_ += "\\t";
          break;
        case '\b':
          buffer_ += "\\b";
          break;
        case '\f':
          buffer_ += "\\f";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            fmt::format_to(std::back_inserter(buffer_), "\\u{:04x}", static_cast<unsigned>(c));
          } else {
            buffer_ += c;
          }
      }
    }
    buffer_ += '"';
  }
  void raw(std::string_view text) { buffer_ += text; }

  // Hands the buffer to the stream once it is full (or always, with `force`); false once the
  // stream has failed, after which nothing more is written.
  bool flush(bool force = false) {
    if (!out_) return false;
    if (!force && buffer_.size() < WRITE_BUFFER_BYTES) return true;
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
    if (force) out_.flush();
    return static_cast<bool>(out_);
  }
  [[nodiscard]] std::string& buffer() { return buffer_; }

 private:
  void separate() {
    if (!first_.back()) buffer_ += ',';
    first_.back() = false;
    newline();
  }
  void newline() {
    if (indent_ == 0) return;
    buffer_ += '\n';
    buffer_.append(first_.size() * indent_, ' ');
  }

  std::ostream& out_;
  std::size_t indent_;
  std::string buffer_;
  std::vector<bool> first_;  // per open bracket: nothing written inside it yet
};

template <typename T>
struct IsSequence : std::false_type {};
template <typename E>
struct IsSequence<std::vector<E>> : std::true_type {};
template <typename E>
struct IsSequence<std::span<E>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <typename T>
void write_value(TextWriter& w, const T& value);

// The members of a record, inside an object the caller has opened.
template <typename R>
void write_members(TextWriter& w, const R& record) {
  for_each_field<R>([&](const auto& f) {
    if constexpr (requires { Table<R>::written(record, f.key); }) {
      if (!Table<R>::written(record, f.key)) return;
    }
    w.key(f.key);
    write_value(w, record.*f.member);
  });
}

template <typename R>
void write_fields(TextWriter& w, const R& record) {
  w.open('{');
  write_members(w, record);
  w.close('}');
}

// A record with alternatives, through its flat form: the tag, then the keys of its alternative.
template <typename Form>
void write_alternative(TextWriter& w, const Form& form) {
  const auto& alternatives = Alternatives<Form>::alternatives;
  const auto* chosen =
      std::ranges::find_if(alternatives, [&](const Alternative& a) { return a.tag == form.type; });
  w.open('{');
  for_each_field<Form>([&](const auto& f) {
    if (!chosen->allows(f.key)) return;
    w.key(f.key);
    write_value(w, form.*f.member);
  });
  w.close('}');
}

template <typename T>
void write_value(TextWriter& w, const T& value) {
  using norra_compiler::AllocationKind;
  using norra_compiler::Phase;
  if constexpr (IsOptional<T>::value) {
    if (value) write_value(w, *value);
  } else if constexpr (requires { value.value.has_value(); }) {  // Nullable
    if (value.value) {
      write_value(w, *value.value);
    } else {
      w.null();
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    w.number(value);
  } else if constexpr (std::is_same_v<T, norra_compiler::TensorId> ||
                       std::is_same_v<T, norra_compiler::OpId>) {
    w.number(value.value);
  } else if constexpr (HasNames<T>) {
    w.string(enum_name(value));
  } else if constexpr (IsSequence<T>::value) {
    w.open('[');
    for (const auto& item : value) {
      w.element();
      write_value(w, item);
      w.flush();
    }
    w.close(']');
  } else if constexpr (std::is_same_v<T, std::map<std::uint16_t, std::uint32_t>>) {
    w.open('[');
    for (const auto& [tile, bytes] : value) {
      w.element();
      write_fields(w, PeakSram{tile, bytes});
    }
    w.close(']');
  } else if constexpr (std::is_same_v<T, Phase>) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&value.value)) {
      write_alternative(w, PhaseForm{"exchange", exchange->transfers, {}, {}});
    } else {
      const auto& compute = std::get<Phase::Compute>(value.value);
      write_alternative(w, PhaseForm{"compute", {}, compute.op, compute.commands});
    }
  } else if constexpr (std::is_same_v<T, AllocationKind>) {
    if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&value.value)) {
      write_alternative(w, AllocationKindForm{"exchange_staging", staging->phase});
    } else {
      write_alternative(w, AllocationKindForm{"home", 0});
    }
  } else {
    static_assert(HasTable<T>, "a record written as JSON needs a field table");
    write_fields(w, value);
  }
}

[[nodiscard]] std::expected<void, WriteError> write_failed() {
  const int error = errno;
  return std::unexpected(
      WriteError{error != 0 ? fmt::format("cannot write the output: {}", std::strerror(error))
                            : std::string("cannot write the output")});
}

template <typename T>
[[nodiscard]] std::expected<void, WriteError> write_record(std::ostream& out, const T& value,
                                                           int indent) {
  errno = 0;
  TextWriter w(out, indent);
  write_value(w, value);
  if (!w.flush(true)) return write_failed();
  return {};
}

template <typename T>
[[nodiscard]] std::string text_of(const T& value, int indent) {
  std::ostringstream out;
  (void)write_record(out, value, indent);
  return std::move(out).str();
}

}  // namespace

std::string_view direction_name(norra_runtime::HostDirection direction) {
  return enum_name(direction);
}

std::expected<void, WriteError> write_json(std::ostream& out,
                                           const norra_runtime::ExecutableGraph& graph,
                                           int indent) {
  return write_record(out, graph, indent);
}
std::expected<void, WriteError> write_json(std::ostream& out,
                                           const norra_runtime::HostLayout& layout, int indent) {
  return write_record(out, layout, indent);
}
std::expected<void, WriteError> write_json(std::ostream& out,
                                           const norra_exchange::TileToHostProgram& program,
                                           int indent) {
  return write_record(out, program, indent);
}

std::string to_json_text(const norra_runtime::ExecutableGraph& graph, int indent) {
  return text_of(graph, indent);
}
std::string to_json_text(const norra_runtime::HostLayout& layout, int indent) {
  return text_of(layout, indent);
}
std::string to_json_text(const norra_exchange::TileToHostProgram& program, int indent) {
  return text_of(program, indent);
}

namespace {

// The layout with every transfer's origin, pages and packets, and the bindings table.
void write_detailed_layout(TextWriter& w, const norra_runtime::HostLayout& layout,
                           const LayoutDetails& details) {
  using norra_runtime::HostSide;
  static constexpr auto layout_keys = keys<DocumentLayout>();
  const auto side_bindings = [&](HostSide side) -> const std::vector<norra_package::Binding>& {
    return side == HostSide::Input ? details.graph.host_inputs : details.graph.host_outputs;
  };
  const auto write_side = [&](std::string_view key, HostSide side) {
    const auto& transfers = side == HostSide::Input ? layout.inputs : layout.outputs;
    const auto& origins =
        side == HostSide::Input ? details.origins.inputs : details.origins.outputs;
    w.key(key);
    w.open('[');
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const norra_runtime::HostTransfer& t = transfers[i];
      const norra_runtime::TransferOrigin origin =
          i < origins.size() ? origins[i] : norra_runtime::TransferOrigin{};
      DocumentTransfer row{t.direction,
                           t.physical_tile,
                           t.tile_address,
                           t.host_offset,
                           t.bytes,
                           Nullable<std::string>{},
                           Nullable<std::uint64_t>{},
                           {},
                           {},
                           {}};
      if (origin.binding && *origin.binding < side_bindings(side).size()) {
        row.binding->value = side_bindings(side)[*origin.binding].name;
        row.slice->value = origin.slice;
      }
      const norra_runtime::PageSpan pages = norra_runtime::transfer_pages(t);
      row.first_page = pages.first;
      row.last_page = pages.last;
      // Every transfer of a built layout was planned, so its count is there.
      row.packets = norra_runtime::transfer_packet_count(t).value_or(0);
      w.element();
      write_fields(w, row);
      w.flush();
    }
    w.close(']');
  };
  w.open('{');
  write_side(layout_keys[0], HostSide::Input);
  write_side(layout_keys[1], HostSide::Output);
  w.key(layout_keys[2]);
  write_value(w, layout.protocol);
  w.key(layout_keys[3]);
  w.open('[');
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    const auto& placed =
        side == HostSide::Input ? details.placement.inputs : details.placement.outputs;
    const auto& bindings = side_bindings(side);
    for (std::size_t b = 0; b < placed.bindings.size() && b < bindings.size(); ++b) {
      const norra_runtime::BindingPlacement& at = placed.bindings[b];
      w.element();
      write_fields(w, BindingRow{side, bindings[b].name, at.base, std::uint64_t{at.base} + at.size,
                                 at.size});
      w.flush();
    }
  }
  w.close(']');
  w.close('}');
}

}  // namespace

std::expected<void, WriteError> write_layout_document(std::ostream& out,
                                                      const norra_runtime::HostLayout& layout,
                                                      const ProgramSource* programs, int indent,
                                                      const LayoutDetails* details) {
  errno = 0;
  TextWriter w(out, indent);
  static constexpr auto document_keys = keys<LayoutDocumentForm>();
  w.open('{');
  w.key(document_keys[0]);
  if (details != nullptr) {
    write_detailed_layout(w, layout, *details);
  } else {
    write_value(w, layout);
  }
  bool ok = w.flush();
  if (programs != nullptr && ok) {
    w.key(document_keys[1]);
    w.open('[');
    (*programs)([&](const ProgramEntry& entry) {
      if (!ok) return false;
      w.element();
      write_fields(w, entry);
      ok = w.flush();
      return ok;
    });
    w.close(']');
  }
  w.close('}');
  w.raw("\n");
  if (!ok || !w.flush(true)) return write_failed();
  return {};
}

std::expected<void, WriteError> write_verify_report(std::ostream& out,
                                                    const norra_model::VerifyReport& report,
                                                    int indent) {
  errno = 0;
  TextWriter w(out, indent);
  w.open('{');
  w.key(VERIFY_DOCUMENT_KEY);
  w.open('{');
  w.key(VERIFY_PASSED_KEY);
  w.boolean(norra_model::verify_passed(report));
  write_members(w, report);
  w.close('}');
  w.close('}');
  w.raw("\n");
  if (!w.flush(true)) return write_failed();
  return {};
}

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
  WarningLocation location{warning.output ? HostSide::Output : HostSide::Input,
                           warning.binding,
                           warning.binding_name,
                           {}};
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
