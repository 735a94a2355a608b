// Reading the JSON forms: a walk through the field tables takes each value straight into its
// record, so no document tree is ever built. The walk is written once for every source of values:
// simdjson's on-demand values over a whole text (read_text.cpp runs it and names its refusals),
// the values of a DocumentTree, and the values of a file read in blocks (detail/json_blocks.hpp),
// each with its few primitives here beside the walk that uses them; that one walk is why the file
// is longer than the others.
//
// A refusal deep inside the walk is thrown as SchemaError or SyntaxError and caught at the entry
// points, which turn it into an InputError; nothing escapes the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "norra/io/detail/json_blocks.hpp"
#include "norra/io/detail/layout_document.hpp"
#include "norra/io/detail/read_text.hpp"
#include "norra/io/fields.hpp"
#include "norra/io/json.hpp"
#include "norra/io/numbers.hpp"

namespace norra_io {

namespace ond = simdjson::ondemand;
using namespace fields;

namespace {

// ---------------------------------------------------------------------------------------------
// Where the walk is, and how it refuses

using detail::SchemaError;
using detail::SyntaxError;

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
  // Each member is stored in place: a step built whole and copied in is two narrow stores read
  // back as one wide load, which the processor cannot forward and waits out on every key.
  void enter(std::string_view key) {
    PathStep& step = steps_.emplace_back();
    step.key = key;
  }
  void enter(std::size_t index) {
    PathStep& step = steps_.emplace_back();
    step.index = index;
    step.is_index = true;
  }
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

// A value of a DocumentTree, and the value that starts next in a text read in blocks, read
// through the same functions as a value of the whole text: each function below has one form for
// simdjson's values (and the document's root) and one for each of these.
struct TreeValue {
  const DocumentTree* tree;
  DocumentTree::Node node;
};

struct BlockValue {
  detail::BlockText* text;
  std::size_t level;  // objects open around it
};

template <typename Value>
concept TextValue = !std::is_same_v<Value, TreeValue> && !std::is_same_v<Value, BlockValue>;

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

// The kind of value each byte starts; Other for a byte no value starts with.
constexpr std::array<Kind, 256> KIND_OF_FIRST_BYTE = [] {
  std::array<Kind, 256> kinds{};
  kinds.fill(Kind::Other);
  kinds['n'] = Kind::Null;
  kinds['t'] = kinds['f'] = Kind::Bool;
  kinds['"'] = Kind::String;
  kinds['{'] = Kind::Object;
  kinds['['] = Kind::Array;
  kinds['-'] = Kind::Number;
  for (char digit = '0'; digit <= '9'; ++digit) {
    kinds[static_cast<unsigned char>(digit)] = Kind::Number;
  }
  return kinds;
}();

[[nodiscard]] Kind kind_of(const BlockValue& value) {
  const Kind kind = KIND_OF_FIRST_BYTE[static_cast<unsigned char>(value.text->peek())];
  if (kind == Kind::Other) detail::BlockText::fail();
  return kind;
}

// A text read in blocks is read again whole for every refusal, which that read then describes.
[[nodiscard]] std::string describe(const BlockValue& /*value*/) {
  return {};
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

// In the block, or in the text's buffer when escaped or cut by a block's end: valid until the
// text is read on, and the walk takes every string before it reads on.
[[nodiscard]] std::string_view string_in_place(const BlockValue& value) {
  return value.text->string(value.text->value_buffer());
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
// refused with the text as written. A number is first taken as a 64-bit unsigned integer where it
// is one; only a number that is not is then read again as written, for its refusal.
template <TextValue Value>
[[nodiscard]] std::optional<std::uint64_t> unsigned_number(Value& value) {
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) == simdjson::SUCCESS) return number;
  return std::nullopt;
}

template <TextValue Value>
[[nodiscard]] std::string number_token(Value& value) {
  const std::string_view token = trimmed(take(value.raw_json_token()));
  if (!is_json_number(token)) throw SyntaxError{simdjson::NUMBER_ERROR};
  return std::string(token);
}

[[nodiscard]] std::optional<std::uint64_t> unsigned_number(const TreeValue& value) {
  return value.tree->unsigned_integer(value.node);
}

[[nodiscard]] std::string number_token(const TreeValue& value) {
  return value.tree->number_text(value.node);
}

// Any number but a 64-bit unsigned integer is refused, so it is not taken here (see BlockText).
[[nodiscard]] std::optional<std::uint64_t> unsigned_number(const BlockValue& value) {
  return value.text->unsigned_number();
}

[[noreturn]] std::string number_token(const BlockValue& /*value*/) {
  detail::BlockText::fail();
}

// Why a number is refused: it is not a 64-bit unsigned integer, or it is above the field.
template <typename Value>
[[noreturn, gnu::noinline]] void refuse_number(Walk& walk, Value& value, UnsignedField field,
                                               std::optional<std::uint64_t> number) {
  if (number) {
    walk.refuse(
        fmt::format("expected {}, got {}, which is above {}", field.name, *number, field.max));
  }
  const std::string token = number_token(value);
  const bool integer = token.find_first_of(".eE") == std::string_view::npos;
  if (integer && token.front() != '-') {
    // Only digits, yet not a 64-bit value: too large, said without rounding it.
    walk.refuse(fmt::format("expected {}, got {}, which is above {}", field.name, echo_text(token),
                            field.max));
  }
  walk.refuse(fmt::format("expected {}, got {}", field.name, echo_text(token)));
}

// A value of `type` that is not a number: a string in hex, or refused.
template <typename Value>
[[nodiscard, gnu::noinline]] std::uint64_t read_unsigned_text(Walk& walk, Value& value,
                                                              UnsignedField field, Kind type) {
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

// Most values are numbers within their field: that case is kept small enough to inline, every
// other is out of line.
template <typename Value>
[[nodiscard]] std::uint64_t read_unsigned(Walk& walk, Value& value, UnsignedField field) {
  const Kind type = kind_of(value);
  if (type != Kind::Number) return read_unsigned_text(walk, value, field, type);
  const std::optional<std::uint64_t> number = unsigned_number(value);
  if (!number || *number > field.max) refuse_number(walk, value, field, number);
  return *number;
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
// array, in order. `expected` is the key the caller expects next (empty for none): a reader may
// look for it first, and must give the same key as it would without it.
template <TextValue Value, typename Visit>
void for_each_member(Value& value, const std::string_view& /*expected*/, const Visit& visit) {
  ond::object object = take(value.get_object());
  for (auto entry : object) {
    ond::field field = take(std::move(entry));
    const std::string_view key = key_in_place(field);
    visit(key, field.value());
  }
}

template <typename Visit>
void for_each_member(const TreeValue& value, const std::string_view& /*expected*/,
                     const Visit& visit) {
  value.tree->for_each_member(value.node, [&](std::string_view key, DocumentTree::Node node) {
    TreeValue item{value.tree, node};
    visit(key, item);
  });
}

// The key expected next is taken where the block holds it as written, with its colon (the view
// is then the caller's own, which outlives the text); any other key is read as a string.
template <typename Visit>
void for_each_member(const BlockValue& value, const std::string_view& expected,
                     const Visit& visit) {
  detail::BlockText& text = *value.text;
  text.expect('{');
  if (text.take_if('}')) return;
  std::string& key = text.key_buffer(value.level);
  BlockValue item{&text, value.level + 1};
  do {
    std::string_view name = expected;
    if (name.empty() || !text.take_key(name)) {
      if (text.peek() != '"') detail::BlockText::fail();
      // The key may lie in the block, which the walk no longer needs once it reads the value,
      // but must keep until then: a colon in the next block moves it to the key's buffer first.
      name = text.string(key);
      if (!text.take_in_block(':')) {
        if (name.data() != key.data()) name = key.assign(name);
        text.expect(':');
      }
    }
    visit(name, item);
  } while (text.take_if(','));
  text.expect('}');
}

template <typename Read>
void read_array(Walk& walk, const BlockValue& value, Read read) {
  detail::BlockText& text = *value.text;
  if (text.peek() != '[') walk.refuse("expected an array, got " + describe(value));
  text.expect('[');
  if (text.take_if(']')) return;
  BlockValue item = value;
  std::size_t index = 0;
  do {
    walk.enter(index);
    read(item);
    walk.leave();
    ++index;
  } while (text.take_if(','));
  text.expect(']');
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
  static constexpr auto names = keys<R>();
  std::uint64_t seen = 0;
  // Keys mostly come in the table's order (the writer's): the one after the last read is tried
  // first, then every other.
  std::size_t next = 0;
  std::string_view expected = names[next];
  for_each_member(value, expected, [&](std::string_view key, auto& item) {
    // (A reader that took the expected key gives the very view it was given.)
    const std::size_t found =
        next < names.size() && (key.data() == names[next].data() || names[next] == key)
            ? next
            : static_cast<std::size_t>(std::ranges::find(names, key) - names.begin());
    if (found == names.size()) {
      // The document `layout --json` writes starts with its one "layout" key: given where a graph
      // is expected, it is named as what it is rather than as a graph with a stray key.
      if constexpr (std::is_same_v<R, norra_runtime::ExecutableGraph>) {
        if (walk.at_root() && key == keys<LayoutDocumentForm>()[0]) {
          walk.enter(key);
          throw SchemaError{walk.pointer(), "this is a layout document, not a graph", true};
        }
      }
      walk.refuse_at(key, fmt::format("unknown key (expected one of: {})", joined(names)));
    }
    const std::uint64_t bit = std::uint64_t{1} << found;
    if ((seen & bit) != 0) walk.refuse_at(key, "duplicate key");
    seen |= bit;
    next = found + 1;
    expected = next < names.size() ? names[next] : std::string_view();
    std::size_t index = 0;
    for_each_field<R>([&](const auto& f) {
      if (index++ != found) return;
      walk.enter(f.key);
      read_value(walk, item, out.*f.member);
      walk.leave();
    });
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

// (No graph field takes null yet; the walk is one for every record.)
[[maybe_unused]] void check_null(const BlockValue& value) {
  value.text->literal("null");
}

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
    if (auto fault = detail::document_transfer_fault(out)) {
      walk.refuse_at(fault->key, std::move(fault->message));
    }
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

template <typename T>
[[nodiscard]] std::expected<T, InputError> parse_record(std::string_view text,
                                                        std::string_view source,
                                                        std::size_t readable = 0) {
  T out{};
  auto failed = detail::read_json_text(text, readable, source, [&](ond::document& document) {
    Walk walk;
    read_value(walk, document, out);
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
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

std::expected<norra_runtime::HostLayout, InputError> parse_layout_document(
    std::string_view text, std::string_view source) {
  auto document = parse_record<LayoutDocumentForm>(text, source);
  if (!document) return std::unexpected(std::move(document.error()));
  return detail::document_layout(document->layout, source, nullptr);
}

std::expected<LayoutDocument, InputError> read_layout_document(std::string_view text,
                                                               std::string_view source,
                                                               std::size_t readable) {
  return detail::layout_document_of(
      parse_record<LayoutDocumentProgramsForm>(text, source, readable), source);
}

std::expected<LayoutDocument, InputError> read_layout_document_tree(const DocumentTree& tree,
                                                                    std::string_view source) {
  return detail::layout_document_of(parse_tree<LayoutDocumentProgramsForm>(tree, source), source);
}

namespace detail {

std::optional<norra_runtime::ExecutableGraph> read_graph_in_blocks(const std::string& path,
                                                                   std::size_t block_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd,
                                                                [](const int* f) { ::close(*f); });
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > MAX_INPUT_BYTES) {
    return std::nullopt;
  }
  // A small file in one block and the read that finds its end.
  block_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(block_bytes, static_cast<std::uint64_t>(info.st_size) + 1));
  try {
    BlockText text(fd, block_bytes, MAX_INPUT_BYTES);
    norra_runtime::ExecutableGraph graph;
    Walk walk;
    BlockValue root{&text, 0};
    read_value(walk, root, graph);
    if (!text.at_end()) return std::nullopt;
    return graph;
  } catch (const SyntaxError&) {
    return std::nullopt;
  } catch (const SchemaError&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace detail

// A regular file is read in blocks; standard input, and every file the read in blocks refuses,
// whole (which gives the refusal's message).
std::expected<norra_runtime::ExecutableGraph, InputError> read_graph_file(const std::string& path) {
  if (path != STANDARD_STREAM) {
    if (auto graph = detail::read_graph_in_blocks(path)) return std::move(*graph);
  }
  auto text = read_input_file(path);
  if (!text) return std::unexpected(text.error());
  // read_input_file leaves the parser's padding past a regular file's bytes, so the text is
  // parsed where it lies; it is released before the caller lays the graph out.
  return parse_record<norra_runtime::ExecutableGraph>(*text, source_name(path), text->capacity());
}

}  // namespace norra_io
