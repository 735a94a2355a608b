// Reading the JSON forms: simdjson's on-demand parser walks the text once, and each value goes
// straight into its record through the field tables, so no document tree is ever built. Memory is
// the text, the parser's index of it, and the records read.
//
// A refusal deep inside the walk is thrown as SchemaError or SyntaxError and caught at the entry
// points, which turn it into an InputError; nothing escapes this file.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "norra/io/fields.hpp"
#include "norra/io/json.hpp"
#include "norra/io/numbers.hpp"
#include "norra/runtime/host_slice_order.hpp"

namespace norra_io {

namespace ond = simdjson::ondemand;
using namespace fields;

// ---------------------------------------------------------------------------------------------
// Files

namespace {

// A UTF-8 byte order mark: JSON texts go without one, and a parser reads it as a stray byte.
constexpr std::string_view BYTE_ORDER_MARK = "\xef\xbb\xbf";

// Watches a text as it is read, block by block, for the point at which it is no JSON text
// whatever bytes follow: it holds a NUL byte (JSON has none, not even inside strings), starts with
// a byte order mark, or its first character after white space begins no JSON value. Each byte is
// looked at once.
class JsonPrefix {
 public:
  // `text` as read so far, of which the bytes from `fresh` on are new.
  [[nodiscard]] bool cannot_be_json(std::string_view text, std::size_t fresh) {
    if (text.find('\0', fresh) != std::string_view::npos) return true;
    if (text.starts_with(BYTE_ORDER_MARK)) return true;
    if (started_) return false;
    const std::size_t first = text.find_first_not_of(" \t\r\n", fresh);
    if (first == std::string_view::npos) return false;
    started_ = true;
    constexpr std::string_view value_starts = "{[\"-0123456789tfn";
    return value_starts.find(text[first]) == std::string_view::npos;
  }

 private:
  bool started_ = false;  // a character other than white space was read
};

}  // namespace

std::expected<std::string, InputError> read_input_file(const std::string& path) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(InputError{fmt::format("cannot read {}: {}", input_name(path), why)});
  };
  const auto too_large = [&] {
    return fail(fmt::format("the file is larger than the limit of {} MiB", MAX_INPUT_BYTES >> 20));
  };
  try {
    const bool from_stdin = path == STANDARD_STREAM;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        from_stdin ? stdin : std::fopen(path.c_str(), "rb"),
        from_stdin ? [](std::FILE*) { return 0; } : &std::fclose);
    if (!file) return fail(std::strerror(errno));
    std::string text;
    struct stat info{};
    if (fstat(fileno(file.get()), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return fail(std::strerror(EISDIR));
      if (S_ISREG(info.st_mode)) {
        if (static_cast<std::uint64_t>(info.st_size) > MAX_INPUT_BYTES) return too_large();
        // Room for the parser's padding, so the text is not copied again to parse it.
        text.reserve(static_cast<std::size_t>(info.st_size) + simdjson::SIMDJSON_PADDING);
      }
    }
    // Read in blocks up to the limit rather than trusting the size: pipes and /proc files report
    // none, and a file may grow while it is read. Reading stops early once the text cannot be
    // JSON whatever follows (see JsonPrefix), so /dev/zero or a binary file is refused after
    // one block, by the parser's message for what it read.
    std::array<char, 65536> block{};
    JsonPrefix prefix;
    while (true) {
      const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
      if (got == 0) break;
      if (text.size() + got > MAX_INPUT_BYTES) return too_large();
      text.append(block.data(), got);
      if (prefix.cannot_be_json(text, text.size() - got)) break;
    }
    if (std::ferror(file.get()) != 0) return fail(std::strerror(errno));
    return text;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to hold the file");
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Where the walk is, and how it refuses

struct SchemaError {
  std::string path;
  std::string message;
  bool layout_document = false;  // see InputError
};

// The text is not JSON; the entry point finds the position and the reason.
struct SyntaxError {
  simdjson::error_code code;
};

// One step of the path from the root: a key of an object or an index of an array. Keys point into
// the text, the parser's string buffer or the field tables, which outlive the walk.
struct PathStep {
  std::string_view key;
  std::size_t index;
  bool is_index;
};

class Walk {
 public:
  // The JSON pointer of the current value, "/" at the root. Keys are echoed like any user input
  // (escaped and shortened) before the pointer escapes "~" and "/".
  [[nodiscard]] std::string pointer() const {
    nlohmann::json::json_pointer pointer;
    for (const PathStep& step : steps_) {
      pointer.push_back(step.is_index ? std::to_string(step.index) : echo_text(step.key));
    }
    std::string text = pointer.to_string();
    return text.empty() ? "/" : text;
  }
  [[noreturn]] void refuse(std::string message) const {
    throw SchemaError{pointer(), std::move(message)};
  }
  [[noreturn]] void refuse_at(std::string_view key, std::string message) {
    enter(key);
    refuse(std::move(message));
  }
  void enter(std::string_view key) { steps_.push_back({key, 0, false}); }
  void enter(std::size_t index) { steps_.push_back({{}, index, true}); }
  void leave() { steps_.pop_back(); }
  [[nodiscard]] bool at_root() const { return steps_.empty(); }

 private:
  std::vector<PathStep> steps_;
};

template <typename T>
[[nodiscard]] T take(simdjson::simdjson_result<T>&& result) {
  T value{};
  if (const auto error = std::move(result).get(value); error != simdjson::SUCCESS) {
    throw SyntaxError{error};
  }
  return value;
}

// Some calls give the text directly rather than a result (a value's raw token).
[[nodiscard]] std::string_view take(std::string_view text) {
  return text;
}

[[nodiscard]] std::string_view trimmed(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

// A value of a DocumentTree, read through the same functions as a value of the text: each
// function below has one form for simdjson's values (and the document's root) and one for these.
struct TreeValue {
  const DocumentTree* tree;
  DocumentTree::Node node;
};

template <typename Value>
concept TextValue = !std::is_same_v<Value, TreeValue>;

using Kind = DocumentTree::Kind;

template <TextValue Value>
[[nodiscard]] Kind kind_of(Value& value) {
  switch (take(value.type())) {
    case ond::json_type::null:
      return Kind::Null;
    case ond::json_type::boolean:
      return Kind::Bool;
    case ond::json_type::string:
      return Kind::String;
    case ond::json_type::object:
      return Kind::Object;
    case ond::json_type::array:
      return Kind::Array;
    case ond::json_type::number:
      return Kind::Number;
  }
  return Kind::Other;
}

[[nodiscard]] Kind kind_of(const TreeValue& value) {
  return value.tree->kind(value.node);
}

// What a value is, for "expected X, got Y". Works on a value and on the document's root.
[[nodiscard]] std::string describe(const TreeValue& value) {
  const DocumentTree& tree = *value.tree;
  switch (tree.kind(value.node)) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return tree.boolean(value.node) ? "true" : "false";
    case Kind::String:
      return "the string " + quote_text(tree.string(value.node));
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
    case Kind::Number:
      return echo_text(tree.number_text(value.node));
    case Kind::Other:
      break;
  }
  return tree.other_text(value.node);
}

template <TextValue Value>
[[nodiscard]] std::string describe(Value& value) {
  switch (take(value.type())) {
    case ond::json_type::null:
      return "null";
    case ond::json_type::boolean:
      return take(value.get_bool()) ? "true" : "false";
    case ond::json_type::string:
      return "the string " + quote_text(take(value.get_string()));
    case ond::json_type::object:
      return "an object";
    case ond::json_type::array:
      return "an array";
    case ond::json_type::number:
      return echo_text(trimmed(take(value.raw_json_token())));
  }
  return "an unreadable value";
}

// A string value, which the caller has found to be one, as it stands in the text when it holds no
// escape (every key and name the writer makes); only a string with a backslash is unescaped, into
// the parser's string buffer. Unescaping every string would copy about half of a graph's text
// into that buffer while the whole text and its index are held.
template <TextValue Value>
[[nodiscard]] std::string_view string_in_place(Value& value) {
  // The token is the quoted string and the white space after it: the parser's first pass has
  // found its closing quote.
  const std::string_view token = trimmed(take(value.raw_json_token()));
  if (token.find('\\') != std::string_view::npos) return take(value.get_string());
  (void)take(value.get_raw_json_string());  // consumes the value, as get_string does
  return token.substr(1, token.size() - 2);
}

[[nodiscard]] std::string_view string_in_place(const TreeValue& value) {
  return value.tree->string(value.node);
}

// A key as it stands in the text when it holds no escape, as string_in_place does for values.
[[nodiscard]] std::string_view key_in_place(ond::field& field) {
  const char* const first = field.key().raw();  // just past the opening quote
  const char* last = first;
  while (*last != '"' && *last != '\\') ++last;
  if (*last == '\\') return take(field.unescaped_key());
  return {first, static_cast<std::size_t>(last - first)};
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
[[nodiscard]] bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// An unsigned integer within `field`: a JSON number, or a string of 0x-hex digits. The number is
// read exactly as an integer; a fraction, an exponent, a sign or a value above the field is
// refused with the text as written.
struct NumberRead {
  std::optional<std::uint64_t> value;  // the number when it is a 64-bit unsigned integer
  std::string token;                   // else the number as written
};

template <TextValue Value>
[[nodiscard]] NumberRead read_number(Value& value) {
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) == simdjson::SUCCESS) return {number, {}};
  const std::string_view token = trimmed(take(value.raw_json_token()));
  if (!is_json_number(token)) throw SyntaxError{simdjson::NUMBER_ERROR};
  return {std::nullopt, std::string(token)};
}

[[nodiscard]] NumberRead read_number(const TreeValue& value) {
  std::optional<std::uint64_t> number = value.tree->unsigned_integer(value.node);
  if (number) return {number, {}};
  return {std::nullopt, value.tree->number_text(value.node)};
}

template <typename Value>
[[nodiscard]] std::uint64_t read_unsigned(Walk& walk, Value& value, UnsignedField field) {
  const Kind type = kind_of(value);
  if (type == Kind::Number) {
    const NumberRead read = read_number(value);
    if (read.value) {
      const std::uint64_t number = *read.value;
      if (number > field.max) {
        walk.refuse(
            fmt::format("expected {}, got {}, which is above {}", field.name, number, field.max));
      }
      return number;
    }
    const std::string_view token = read.token;
    const bool integer = token.find_first_of(".eE") == std::string_view::npos;
    if (integer && token.front() != '-') {
      // Only digits, yet not a 64-bit value: too large, said without rounding it.
      walk.refuse(fmt::format("expected {}, got {}, which is above {}", field.name,
                              echo_text(token), field.max));
    }
    walk.refuse(fmt::format("expected {}, got {}", field.name, echo_text(token)));
  }
  if (type == Kind::String) {
    const std::string_view text = string_in_place(value);
    if (text.starts_with("0x") || text.starts_with("0X")) {
      const auto number = parse_unsigned(text, field);
      if (!number) walk.refuse(number.error());
      return *number;
    }
  }
  walk.refuse(fmt::format("expected {} (a number, or a string in hex such as \"0x53000\"), got {}",
                          field.name, describe(value)));
}

template <typename T>
[[nodiscard]] constexpr UnsignedField field_of() {
  if constexpr (sizeof(T) == 1) return U8;
  if constexpr (sizeof(T) == 2) return U16;
  if constexpr (sizeof(T) == 4) return U32;
  if constexpr (sizeof(T) == 8) return U64;
}

template <typename Value>
[[nodiscard]] std::string_view read_string(Walk& walk, Value& value) {
  if (kind_of(value) != Kind::String) {
    walk.refuse("expected a string, got " + describe(value));
  }
  return string_in_place(value);
}

using detail::IsOptional;
using detail::IsVector;

// A key may be left out when its value is a list (it then means the empty list).

template <typename T>
inline constexpr bool is_optional = IsVector<T>::value || IsOptional<T>::value ||
                                    std::is_same_v<T, std::map<std::uint16_t, std::uint32_t>> ||
                                    std::is_same_v<T, CheckedProgramList>;

template <typename T, typename Value>
void read_value(Walk& walk, Value& value, T& out);

// Calls `visit(key, value)` for each member of an object, or `read(item)` for each item of an
// array, in order.
template <TextValue Value, typename Visit>
void for_each_member(Value& value, const Visit& visit) {
  ond::object object = take(value.get_object());
  for (auto entry : object) {
    ond::field field = take(std::move(entry));
    const std::string_view key = key_in_place(field);
    visit(key, field.value());
  }
}

template <typename Visit>
void for_each_member(const TreeValue& value, const Visit& visit) {
  value.tree->for_each_member(value.node, [&](std::string_view key, DocumentTree::Node node) {
    TreeValue item{value.tree, node};
    visit(key, item);
  });
}

template <typename Read>
void read_array(Walk& walk, const TreeValue& value, Read read) {
  if (kind_of(value) != Kind::Array) walk.refuse("expected an array, got " + describe(value));
  std::size_t index = 0;
  value.tree->for_each_item(value.node, [&](DocumentTree::Node node) {
    TreeValue item{value.tree, node};
    walk.enter(index);
    read(item);
    walk.leave();
    ++index;
  });
}

template <TextValue Value, typename Read>
void read_array(Walk& walk, Value& value, Read read) {
  if (take(value.type()) != ond::json_type::array) {
    walk.refuse("expected an array, got " + describe(value));
  }
  ond::array array = take(value.get_array());
  std::size_t index = 0;
  for (auto element : array) {
    // simdjson hands each element over as an rvalue result, even though it is cheap to copy.
    ond::value item = take(std::move(element));  // NOLINT(performance-move-const-arg)
    walk.enter(index);
    read(item);
    walk.leave();
    ++index;
  }
}

template <std::size_t N>
[[nodiscard]] std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  for (const std::string_view name : names) {
    out += out.empty() ? "" : ", ";
    out += name;
  }
  return out;
}

// Reads an object into `out` through R's table: unknown and duplicate keys are refused where
// they stand; missing keys after the object when `check_missing`. Returns the fields seen, one bit
// per field of the table.
template <typename R, typename Value>
std::uint64_t read_fields(Walk& walk, Value& value, R& out, bool check_missing) {
  static_assert(field_count<R> <= 64);
  if (kind_of(value) != Kind::Object) {
    walk.refuse("expected an object, got " + describe(value));
  }
  std::uint64_t seen = 0;
  for_each_member(value, [&](std::string_view key, auto& item) {
    bool known = false;
    std::size_t index = 0;
    for_each_field<R>([&](const auto& f) {
      const std::uint64_t bit = std::uint64_t{1} << index++;
      if (known || f.key != key) return;
      known = true;
      if ((seen & bit) != 0) walk.refuse_at(key, "duplicate key");
      seen |= bit;
      walk.enter(f.key);
      read_value(walk, item, out.*f.member);
      walk.leave();
    });
    if (!known) {
      // The document `layout --json` writes starts with its one "layout" key: given where a graph
      // is expected, it is named as what it is rather than as a graph with a stray key.
      if constexpr (std::is_same_v<R, norra_runtime::ExecutableGraph>) {
        if (walk.at_root() && key == keys<LayoutDocumentForm>()[0]) {
          walk.enter(key);
          throw SchemaError{walk.pointer(), "this is a layout document, not a graph", true};
        }
      }
      static constexpr auto names = keys<R>();
      walk.refuse_at(key, fmt::format("unknown key (expected one of: {})", joined(names)));
    }
  });
  if (check_missing) {
    std::size_t index = 0;
    for_each_field<R>([&](const auto& f) {
      const std::uint64_t bit = std::uint64_t{1} << index++;
      using Member = std::remove_cvref_t<decltype(out.*f.member)>;
      if (!is_optional<Member> && (seen & bit) == 0) {
        walk.refuse(fmt::format("missing key \"{}\"", f.key));
      }
    });
  }
  return seen;
}

// Reads a record with alternatives through its flat form: the tag picks the alternative, whose
// keys are then the only ones allowed.
template <typename Form, typename Value>
[[nodiscard]] Form read_alternatives(Walk& walk, Value& value) {
  Form form{};
  const std::uint64_t seen = read_fields(walk, value, form, false);
  if ((seen & 1) == 0) walk.refuse("missing key \"type\"");  // "type" leads every form's table
  const auto& alternatives = Alternatives<Form>::alternatives;
  const auto* chosen =
      std::ranges::find_if(alternatives, [&](const Alternative& a) { return a.tag == form.type; });
  if (chosen == alternatives.end()) {
    std::string expected;
    for (const Alternative& a : alternatives) {
      expected += fmt::format("{}\"{}\"", expected.empty() ? "" : ", ", a.tag);
    }
    walk.refuse_at("type",
                   fmt::format("expected one of {}, got {}", expected, quote_text(form.type)));
  }
  std::string expected;
  for (const std::string_view key : chosen->keys) {
    if (!key.empty()) expected += fmt::format("{}{}", expected.empty() ? "" : ", ", key);
  }
  std::size_t index = 0;
  for_each_field<Form>([&](const auto& f) {
    const bool present = (seen & (std::uint64_t{1} << index++)) != 0;
    const bool belongs = chosen->allows(f.key);
    using Member = std::remove_cvref_t<decltype(form.*f.member)>;
    if (present && !belongs) {
      walk.refuse_at(f.key, fmt::format("unknown key (expected one of: {})", expected));
    }
    if (!present && belongs && !is_optional<Member>) {
      walk.refuse(fmt::format("missing key \"{}\"", f.key));
    }
  });
  return form;
}

// What a layout document says beside a transfer must be what the library says of that transfer:
// its pages and packet count, and an origin exactly when it is not a command read. The binding a
// transfer names is checked against the document's bindings table once the whole layout is read.
void check_document_transfer(Walk& walk, const DocumentTransfer& row) {
  const norra_runtime::HostTransfer transfer{row.direction, row.physical_tile, row.tile_address,
                                             row.host_offset, row.bytes};
  const norra_runtime::PageSpan pages = norra_runtime::transfer_pages(transfer);
  if (row.first_page && *row.first_page != pages.first) {
    walk.refuse_at("first_page", fmt::format("the transfer starts on host page {}, not {}",
                                             pages.first, *row.first_page));
  }
  if (row.last_page && *row.last_page != pages.last) {
    walk.refuse_at("last_page", fmt::format("the transfer ends on host page {}, not {}", pages.last,
                                            *row.last_page));
  }
  if (row.packets) {
    const auto packets = norra_runtime::transfer_packet_count(transfer);
    if (!packets) {
      walk.refuse_at("packets", "the transfer cannot be planned: " + packets.error().message());
    }
    if (*packets != *row.packets) {
      walk.refuse_at("packets", fmt::format("the transfer moves {} host packet{}, not {}", *packets,
                                            *packets == 1 ? "" : "s", *row.packets));
    }
  }
  const bool command_read = row.direction == norra_runtime::HostDirection::CommandRead;
  const auto check_origin = [&](std::string_view key, bool present, bool has_value) {
    if (!present || has_value != command_read) return;
    walk.refuse_at(key, command_read ? "a command read moves no binding's bytes: expected null"
                                     : "a transfer of a region slice names it: expected a value, "
                                       "got null");
  };
  check_origin("binding", row.binding.has_value(), row.binding && row.binding->value);
  check_origin("slice", row.slice.has_value(), row.slice && row.slice->value);
}

// A program entry names its transfer and role; an assembled one also says where its packet words
// lie, while a refused one has its error in place of the words and addresses. A key it needs and
// leaves out is refused, like any missing key, rather than read as 0.
template <typename Value>
void read_program_entry(Walk& walk, Value& value, ProgramEntryForm& entry) {
  static constexpr auto names = keys<ProgramEntryForm>();
  const std::uint64_t seen = read_fields(walk, value, entry, false);
  const auto has = [&](std::string_view key) {
    const auto* at = std::ranges::find(names, key);
    return (seen >> static_cast<std::size_t>(at - names.begin()) & 1U) != 0;
  };
  const bool refused = has("error");
  for (const std::string_view key : {"side", "transfer", "role", "packet_address"}) {
    if (refused && key == "packet_address") continue;
    if (!has(key)) walk.refuse(fmt::format("missing key \"{}\"", key));
  }
}

template <TextValue Value>
void check_null(Value& value) {
  if (!take(value.is_null())) throw SyntaxError{simdjson::INCORRECT_TYPE};
}

void check_null(const TreeValue& /*value*/) {}

template <typename T, typename Value>
void read_value(Walk& walk, Value& value, T& out) {
  using norra_compiler::AllocationKind;
  using norra_compiler::Phase;
  if constexpr (IsOptional<T>::value) {
    read_value(walk, value, out.emplace());
  } else if constexpr (requires { out.value.has_value(); }) {  // Nullable: null or a value
    // The type is told by the value's first character only; is_null reads the whole literal, so
    // that "nope" is the syntax error it is rather than a null.
    if (kind_of(value) == Kind::Null) {
      check_null(value);
      out.value.reset();
    } else {
      read_value(walk, value, out.value.emplace());
    }
  } else if constexpr (std::is_same_v<T, DocumentTransfer>) {
    read_fields(walk, value, out, true);
    check_document_transfer(walk, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = read_string(walk, value);
  } else if constexpr (std::is_unsigned_v<T>) {
    out = static_cast<T>(read_unsigned(walk, value, field_of<T>()));
  } else if constexpr (std::is_same_v<T, norra_compiler::TensorId> ||
                       std::is_same_v<T, norra_compiler::OpId>) {
    read_value(walk, value, out.value);
  } else if constexpr (HasNames<T>) {
    const std::string_view text = read_string(walk, value);
    std::string expected;
    for (const auto& [enumerator, name] : Names<T>::names) {
      if (text == name) {
        out = enumerator;
        return;
      }
      expected += fmt::format("{}\"{}\"", expected.empty() ? "" : ", ", name);
    }
    walk.refuse(fmt::format("expected one of {}, got {}", expected, quote_text(text)));
  } else if constexpr (IsVector<T>::value) {
    read_array(walk, value, [&](auto& item) { read_value(walk, item, out.emplace_back()); });
  } else if constexpr (std::is_same_v<T, std::map<std::uint16_t, std::uint32_t>>) {
    read_array(walk, value, [&](auto& item) {
      PeakSram entry{};
      read_fields(walk, item, entry, true);
      if (!out.emplace(entry.tile, entry.bytes).second) {
        walk.refuse_at("tile", fmt::format("tile {} already has a peak_sram entry", entry.tile));
      }
    });
  } else if constexpr (std::is_same_v<T, Phase>) {
    auto form = read_alternatives<PhaseForm>(walk, value);
    if (form.type == "exchange") {
      out = {Phase::Exchange{std::move(form.transfers)}};
    } else {
      out = {Phase::Compute{form.op, std::move(form.commands)}};
    }
  } else if constexpr (std::is_same_v<T, AllocationKind>) {
    const auto form = read_alternatives<AllocationKindForm>(walk, value);
    if (form.type == "home") {
      out = {AllocationKind::Home{}};
    } else {
      out = {AllocationKind::ExchangeStaging{form.phase}};
    }
  } else if constexpr (std::is_same_v<T, ProgramEntryForm>) {
    read_program_entry(walk, value, out);
  } else if constexpr (std::is_same_v<T, CheckedProgramList>) {
    read_array(walk, value, [&](auto& item) {
      ProgramEntryForm entry{};
      read_program_entry(walk, item, entry);
    });
  } else {
    static_assert(HasTable<T>, "a record read from JSON needs a field table");
    read_fields(walk, value, out, true);
  }
}

// ---------------------------------------------------------------------------------------------
// Syntax: position and reason

struct TextPosition {
  std::size_t line;
  std::size_t column;
};

// Line and column (both from 1) of the byte at `offset`.
[[nodiscard]] TextPosition position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t newline = before.rfind('\n');
  const auto lines = static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t column =
      newline == std::string_view::npos ? before.size() + 1 : before.size() - newline;
  return {lines + 1, column};
}

// The offset of the first bracket that opens level MAX_JSON_DEPTH + 1, if any. The scan skips
// strings, so brackets inside them do not count; it runs before the parser so that a hostile
// document is refused before anything is built from it.
[[nodiscard]] std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// A second, strict pass that builds nothing: it names the first syntax error in the words users
// know ("unexpected ','; expected '[', '{', or a literal") with its byte offset. It runs only once
// a read has failed, so the fast path pays nothing for it.
struct SyntaxCheck : nlohmann::json_sax<nlohmann::json> {
  std::optional<std::pair<std::size_t, std::string>> error;

  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*elements*/) override { return true; }
  bool key(string_t& /*name*/) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t /*elements*/) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& exception) override {
    // Only parse errors (ids 101 to 199) are syntax; a number beyond a double's range is valid
    // JSON and the walk judges it exactly.
    if (exception.id < 100 || exception.id >= 200) return false;
    // nlohmann's text starts with "[json.exception.parse_error.101] parse error at line 1,
    // column 5: "; keep only the reason after it and give the position in our own form.
    std::string_view reason = exception.what();
    if (const auto colon = reason.find(": "); colon != std::string_view::npos) {
      reason.remove_prefix(colon + 2);
    }
    // The reason may quote the text it read ("last read: '...'"), which can be any length.
    std::string text(reason);
    constexpr std::string_view quoted = "last read: '";
    if (const auto at = text.find(quoted); at != std::string::npos) {
      const std::size_t from = at + quoted.size();
      const std::size_t to = text.rfind('\'');
      if (to != std::string::npos && to >= from) {
        text.replace(from, to - from, echo_text(std::string_view(text).substr(from, to - from)));
      }
    }
    error.emplace(position == 0 ? 0 : position - 1, std::move(text));
    return false;
  }
};

[[nodiscard]] std::optional<std::string> syntax_error(std::string_view text,
                                                      std::string_view source) {
  SyntaxCheck check;
  nlohmann::json::sax_parse(text, &check);
  if (!check.error) return std::nullopt;
  const TextPosition at = position_of(text, check.error->first);
  return fmt::format("{}:{}:{}: JSON {}", source, at.line, at.column, check.error->second);
}

// Runs `read` on the document's root, with every refusal turned into an InputError. `readable`
// is how many bytes from text.data() may be read: with the parser's padding past the end, the
// text is parsed where it lies, otherwise from a padded copy.
template <typename T, typename Read>
[[nodiscard]] std::expected<T, InputError> parse_text(std::string_view text, std::size_t readable,
                                                      std::string_view source, Read read) {
  const auto fail = [](std::string message) {
    return std::unexpected(InputError{std::move(message)});
  };
  const auto out_of_memory = [&] {
    return fail(fmt::format("{}: not enough memory to read it ({} bytes)", source, text.size()));
  };
  try {
    ond::parser parser;
    std::optional<simdjson::padded_string> copy;
    if (readable < text.size() + simdjson::SIMDJSON_PADDING) {
      copy.emplace(text);
      // The copy's allocation fails quietly, leaving it empty.
      if (copy->size() != text.size()) return out_of_memory();
    }
    const simdjson::padded_string_view padded =
        copy ? simdjson::padded_string_view(*copy)
             : simdjson::padded_string_view(text.data(), text.size(), readable);
    ond::document document;
    const auto iterate_error = parser.iterate(padded).get(document);
    std::optional<std::size_t> failed_at;
    try {
      if (iterate_error != simdjson::SUCCESS) throw SyntaxError{iterate_error};
      T out{};
      read(out, document);
      // Past the root there must be nothing but the end of the text.
      const char* after = nullptr;
      if (document.current_location().get(after) == simdjson::SUCCESS) {
        throw SyntaxError{simdjson::TRAILING_CONTENT};
      }
      return out;
    } catch (const SyntaxError& error) {
      if (error.code == simdjson::MEMALLOC) return out_of_memory();
      if (auto message = syntax_error(text, source)) return fail(std::move(*message));
      const char* location = nullptr;
      if (iterate_error == simdjson::SUCCESS &&
          document.current_location().get(location) == simdjson::SUCCESS) {
        failed_at = static_cast<std::size_t>(location - padded.data());
      }
      const TextPosition at = position_of(text, failed_at.value_or(0));
      return fail(fmt::format("{}:{}:{}: JSON {}", source, at.line, at.column,
                              simdjson::error_message(error.code)));
    } catch (const SchemaError& error) {
      // A syntax error later in the text outranks what the walk found before it.
      if (auto message = syntax_error(text, source)) return fail(std::move(*message));
      auto failed = fail(fmt::format("{}: {}: {}", source, error.path, error.message));
      failed.error().layout_document = error.layout_document;
      return failed;
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& error) {
    return fail(fmt::format("{}: cannot read it: {}", source, error.what()));
  }
}

// parse_text after the checks of the whole text. Nesting deeper than MAX_JSON_DEPTH outranks
// every refusal but those of the whole text (empty, too large, a byte order mark, a NUL byte);
// it is looked for only once the walk has failed,
// since every value the walk accepts lies at a depth its records define (at most 9), so a
// document that is read is never too deep, and one that is too deep is refused by the walk
// before it descends far (the walk's depth follows the records, never the text).
template <typename T, typename Read>
[[nodiscard]] std::expected<T, InputError> read_document(std::string_view text,
                                                         std::size_t readable,
                                                         std::string_view source, Read read) {
  const auto fail = [](std::string message) {
    return std::unexpected(InputError{std::move(message)});
  };
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail(fmt::format("{}: the file is empty; expected a JSON object", source));
  }
  if (text.size() > MAX_INPUT_BYTES) {
    return fail(fmt::format("{}: the text is larger than the limit of {} MiB", source,
                            MAX_INPUT_BYTES >> 20));
  }
  // Two ways an editor or a tool spoils a JSON file, said as what they are rather than as the
  // stray byte the parser would stop at.
  if (text.starts_with(BYTE_ORDER_MARK)) {
    return fail(fmt::format(
        "{}: the file starts with a UTF-8 byte order mark; JSON text goes without one", source));
  }
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const TextPosition at = position_of(text, nul);
    return fail(
        fmt::format("{}:{}:{}: the file contains a NUL byte at offset {}; JSON text has none",
                    source, at.line, at.column, nul));
  }
  auto result = parse_text<T>(text, readable, source, read);
  if (!result) {
    if (const auto deep = too_deep_at(text)) {
      const TextPosition at = position_of(text, *deep);
      return fail(fmt::format("{}:{}:{}: JSON nesting is deeper than {} levels", source, at.line,
                              at.column, MAX_JSON_DEPTH));
    }
  }
  return result;
}

template <typename T>
[[nodiscard]] std::expected<T, InputError> parse_record(std::string_view text,
                                                        std::string_view source,
                                                        std::size_t readable = 0) {
  return read_document<T>(text, readable, source, [](T& out, ond::document& document) {
    Walk walk;
    read_value(walk, document, out);
  });
}

// A record read from a tree: the same walk, with the refusals the text's walk gives past its
// syntax.
template <typename T>
[[nodiscard]] std::expected<T, InputError> parse_tree(const DocumentTree& tree,
                                                      std::string_view source) {
  const auto fail = [](std::string message) {
    return std::unexpected(InputError{std::move(message)});
  };
  try {
    T out{};
    Walk walk;
    TreeValue root{&tree, tree.root()};
    read_value(walk, root, out);
    return out;
  } catch (const SchemaError& error) {
    return fail(fmt::format("{}: {}: {}", source, error.path, error.message));
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("{}: not enough memory to read it", source));
  }
}

}  // namespace

std::expected<norra_runtime::ExecutableGraph, InputError> read_graph_tree(const DocumentTree& tree,
                                                                          std::string_view source) {
  return parse_tree<norra_runtime::ExecutableGraph>(tree, source);
}

std::expected<norra_runtime::ExecutableGraph, InputError> parse_graph(std::string_view text,
                                                                      std::string_view source) {
  return parse_record<norra_runtime::ExecutableGraph>(text, source);
}

std::expected<norra_runtime::HostLayout, InputError> parse_host_layout(std::string_view text,
                                                                       std::string_view source) {
  return parse_record<norra_runtime::HostLayout>(text, source);
}

std::expected<norra_exchange::TileToHostProgram, InputError> parse_program(
    std::string_view text, std::string_view source) {
  return parse_record<norra_exchange::TileToHostProgram>(text, source);
}

namespace {

// The rows of a layout document's bindings table, indexed by side and name, to find the row a
// transfer names in O(log n) however many rows share a name.
class RowIndex {
 public:
  explicit RowIndex(const std::vector<BindingRow>& rows) : rows_(rows) {
    order_.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) order_[i] = i;
    std::ranges::sort(order_, [&](std::size_t a, std::size_t b) {
      return std::tie(rows[a].side, rows[a].name, rows[a].base, a) <
             std::tie(rows[b].side, rows[b].name, rows[b].base, b);
    });
    // Within each run of one side and name, the row reaching furthest among those up to here.
    furthest_.resize(order_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const bool same = k != 0 && key(order_[k - 1]) == key(order_[k]);
      furthest_[k] =
          same && rows[furthest_[k - 1]].end >= rows[order_[k]].end ? furthest_[k - 1] : order_[k];
    }
  }

  // The rows of `name` on `side`: none (empty), and a row that holds host offsets begin..end
  // whole, or the first of them when none does.
  struct Found {
    bool named;
    bool inside;
    std::size_t row;
  };
  [[nodiscard]] Found find(norra_runtime::HostSide side, const std::string& name,
                           std::uint64_t begin, std::uint64_t end) const {
    const auto named = std::ranges::equal_range(order_, std::tie(side, name), {},
                                                [&](std::size_t i) { return key(i); });
    if (named.empty()) return {false, false, 0};
    // The rows of the name that start at or before `begin`, the one reaching furthest last.
    const auto after = std::ranges::upper_bound(
        named, begin, {}, [&](std::size_t i) { return std::uint64_t{rows_[i].base}; });
    if (after != named.begin()) {
      const std::size_t k = static_cast<std::size_t>(after - order_.begin()) - 1;
      if (rows_[furthest_[k]].end >= end) return {true, true, furthest_[k]};
    }
    return {true, false, named.front()};
  }

 private:
  [[nodiscard]] std::tuple<const norra_runtime::HostSide&, const std::string&> key(
      std::size_t i) const {
    return std::tie(rows_[i].side, rows_[i].name);
  }

  const std::vector<BindingRow>& rows_;
  std::vector<std::size_t> order_;     // row indexes by side, name and base
  std::vector<std::size_t> furthest_;  // per place in order_: a row index
};

// What the bindings table of a layout document says must agree with itself and with the
// transfers that name its bindings: each row ends at its base plus its size, each transfer that
// names a binding lies inside a row of that name on its side, and the call's host slices go
// through each side's bindings in order (host_slice_order_error, with the rows' sizes). (Which
// region slice a transfer carries needs the graph; verify checks the transfers against it.) The
// message names the JSON pointer of the value that disagrees; otherwise the result is what the
// document says of its bindings, for verify to check against the graph.
[[nodiscard]] std::expected<norra_model::StoredPlacement, std::string> document_placement(
    DocumentLayout& layout) {
  static constexpr auto document_keys = keys<LayoutDocumentForm>();
  static constexpr auto layout_keys = keys<DocumentLayout>();
  static constexpr auto row_keys = keys<BindingRow>();
  static constexpr auto transfer_keys = keys<DocumentTransfer>();
  const auto at = [&](std::string_view list, std::size_t index, std::string_view key) {
    return fmt::format("/{}/{}/{}/{}", document_keys[0], list, index, key);
  };
  static const std::vector<BindingRow> no_rows;
  const std::vector<BindingRow>& rows = layout.bindings ? *layout.bindings : no_rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BindingRow& row = rows[i];
    if (std::uint64_t{row.base} + row.size != row.end) {
      return std::unexpected(
          fmt::format("{}: the binding starts at {} and holds {} bytes, so it ends at {}, not {}",
                      at(layout_keys[3], i, row_keys[3]), row.base, row.size,
                      std::uint64_t{row.base} + row.size, row.end));
    }
  }
  norra_model::StoredPlacement placement;
  const RowIndex index(rows);
  using norra_runtime::HostSide;
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    const auto& transfers = side == HostSide::Input ? layout.inputs : layout.outputs;
    auto& origins = side == HostSide::Input ? placement.inputs : placement.outputs;
    const std::string_view list = side == HostSide::Input ? layout_keys[0] : layout_keys[1];
    origins.reserve(transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const DocumentTransfer& t = transfers[i];
      norra_model::StoredOrigin& origin = origins.emplace_back();
      if (t.slice) origin.slice = t.slice->value;
      if (!t.binding || !t.binding->value) continue;
      const std::string& name = *t.binding->value;
      const std::uint64_t end = std::uint64_t{t.host_offset} + t.bytes;
      const RowIndex::Found found = index.find(side, name, t.host_offset, end);
      if (found.inside) {
        origin.row = found.row;
        continue;
      }
      const std::string where = at(list, i, transfer_keys[5]);
      if (!found.named) {
        return std::unexpected(fmt::format("{}: /{}/{} holds no {} binding {}", where,
                                           document_keys[0], layout_keys[3], enum_name(side),
                                           quote_text(name)));
      }
      const BindingRow& row = rows[found.row];
      return std::unexpected(
          fmt::format("{}: the transfer's bytes {}..{} lie outside {} binding {} ({}..{})", where,
                      t.host_offset, end, enum_name(side), quote_text(name), row.base, row.end));
    }
  }
  // The host slices against the bindings the table gives each side, in its order.
  if (layout.bindings && !layout.protocol.calls.empty()) {
    static constexpr auto protocol_keys = keys<norra_package::HostExchange>();
    static constexpr auto call_keys = keys<norra_package::HostCall>();
    const norra_package::HostCall& call = layout.protocol.calls.front();
    std::vector<std::uint64_t> sizes;
    for (const HostSide side : {HostSide::Input, HostSide::Output}) {
      sizes.clear();
      for (const BindingRow& row : rows) {
        if (row.side == side) sizes.push_back(row.size);
      }
      const auto& slices = side == HostSide::Input ? call.inputs : call.outputs;
      const auto fault = norra_runtime::host_slice_order_error(
          slices, sizes.size(), [&](std::size_t b) { return sizes[b]; });
      if (!fault) continue;
      return std::unexpected(fmt::format(
          "/{}/{}/{}/0/{}/{}: {} (the bindings as /{}/{} sizes them)", document_keys[0],
          layout_keys[2], protocol_keys[5], side == HostSide::Input ? call_keys[3] : call_keys[4],
          fault->slice, norra_runtime::host_slice_order_text(fault->fault), document_keys[0],
          layout_keys[3]));
    }
  }
  if (layout.bindings) {
    std::vector<norra_model::StoredBinding>& stored = placement.bindings.emplace();
    stored.reserve(layout.bindings->size());
    for (BindingRow& row : *layout.bindings) {
      stored.push_back({row.side, std::move(row.name), row.base, row.end, row.size});
    }
  }
  return placement;
}

}  // namespace

namespace {

// The layout a document read as `Form` holds, after the checks of its details; what it says of
// its bindings goes to `placement` when one is given.
template <typename Form>
[[nodiscard]] std::expected<norra_runtime::HostLayout, InputError> document_layout(
    Form& document, std::string_view source, norra_model::StoredPlacement* placement) {
  fields::DocumentLayout& read = document.layout;
  auto details = document_placement(read);
  if (!details) {
    return std::unexpected(InputError{fmt::format("{}: {}", source, details.error())});
  }
  if (placement != nullptr) *placement = std::move(*details);
  const auto transfers = [](const std::vector<DocumentTransfer>& rows) {
    std::vector<norra_runtime::HostTransfer> out;
    out.reserve(rows.size());
    for (const DocumentTransfer& row : rows) {
      out.push_back(
          {row.direction, row.physical_tile, row.tile_address, row.host_offset, row.bytes});
    }
    return out;
  };
  return norra_runtime::HostLayout{transfers(read.inputs), transfers(read.outputs),
                                   std::move(read.protocol)};
}

}  // namespace

std::expected<norra_runtime::HostLayout, InputError> parse_layout_document(
    std::string_view text, std::string_view source) {
  auto document = parse_record<LayoutDocumentForm>(text, source);
  if (!document) return std::unexpected(std::move(document.error()));
  return document_layout(*document, source, nullptr);
}

namespace {

[[nodiscard]] std::expected<LayoutDocument, InputError> layout_document_of(
    std::expected<LayoutDocumentProgramsForm, InputError> document, std::string_view source) {
  if (!document) return std::unexpected(std::move(document.error()));
  norra_model::StoredPlacement placement;
  auto layout = document_layout(*document, source, &placement);
  if (!layout) return std::unexpected(std::move(layout.error()));
  LayoutDocument out{std::move(*layout), std::nullopt, std::move(placement)};
  if (std::optional<std::vector<ProgramEntryForm>>& entries = document->programs; entries) {
    std::vector<norra_model::StoredProgram>& programs = out.programs.emplace();
    programs.reserve(entries->size());
    for (ProgramEntryForm& entry : *entries) {
      programs.push_back({std::move(entry.side), entry.transfer, std::move(entry.role),
                          entry.packet_address, entry.command_address,
                          std::move(entry.instructions), std::move(entry.packet_words),
                          std::move(entry.error)});
    }
  }
  return out;
}

}  // namespace

norra_runtime::DescribedLayout described_layout(LayoutDocument&& document) {
  using norra_runtime::HostSide;
  norra_runtime::DescribedLayout out{std::move(document.layout), {}, {}};
  norra_model::StoredPlacement& stored = document.placement;
  // Each row's place among the rows of its side.
  std::vector<std::size_t> place;
  if (stored.bindings) {
    std::array<std::size_t, 2> counts{};
    place.reserve(stored.bindings->size());
    out.bindings.reserve(stored.bindings->size());
    for (norra_model::StoredBinding& row : *stored.bindings) {
      place.push_back(counts[row.side == HostSide::Input ? 0 : 1]++);
      out.bindings.push_back({row.side, std::move(row.name), row.base, row.size});
    }
  }
  const auto origins = [&](const std::vector<norra_model::StoredOrigin>& rows, HostSide side) {
    std::vector<norra_runtime::TransferOrigin> made;
    made.reserve(rows.size());
    for (const norra_model::StoredOrigin& origin : rows) {
      norra_runtime::TransferOrigin at;
      if (origin.row && *origin.row < place.size() && out.bindings[*origin.row].side == side) {
        at.binding = place[*origin.row];
        if (origin.slice) at.slice = static_cast<std::size_t>(*origin.slice);
      }
      made.push_back(at);
    }
    return made;
  };
  out.origins.inputs = origins(stored.inputs, HostSide::Input);
  out.origins.outputs = origins(stored.outputs, HostSide::Output);
  return out;
}

std::vector<norra_runtime::ProgramWords> stored_program_words(
    const std::vector<norra_model::StoredProgram>& programs) {
  using norra_runtime::HostProgramRole;
  std::vector<norra_runtime::ProgramWords> out;
  out.reserve(programs.size());
  for (const norra_model::StoredProgram& p : programs) {
    HostProgramRole role = HostProgramRole::Complete;
    for (const HostProgramRole r : {HostProgramRole::Coordinator, HostProgramRole::Source}) {
      if (p.role == norra_runtime::host_program_role_name(r)) role = r;
    }
    const auto side = p.side == enum_name(norra_runtime::HostSide::Output)
                          ? norra_runtime::HostSide::Output
                          : norra_runtime::HostSide::Input;
    out.push_back({side, p.transfer, role, p.instructions, p.packet_words, !p.error.empty()});
  }
  return out;
}

std::expected<LayoutDocument, InputError> read_layout_document(std::string_view text,
                                                               std::string_view source,
                                                               std::size_t readable) {
  return layout_document_of(parse_record<LayoutDocumentProgramsForm>(text, source, readable),
                            source);
}

std::expected<LayoutDocument, InputError> read_layout_document_tree(const DocumentTree& tree,
                                                                    std::string_view source) {
  return layout_document_of(parse_tree<LayoutDocumentProgramsForm>(tree, source), source);
}

std::expected<norra_runtime::ExecutableGraph, InputError> read_graph_file(const std::string& path) {
  auto text = read_input_file(path);
  if (!text) return std::unexpected(text.error());
  // read_input_file leaves the parser's padding past a regular file's bytes, so the text is
  // parsed where it lies; it is released before the caller lays the graph out.
  return parse_record<norra_runtime::ExecutableGraph>(*text, source_name(path), text->capacity());
}

}  // namespace norra_io
