/*
 * Reads the tool's input files and converts graphs, host layouts and assembled programs to and
 * from JSON. Text passes the size limit, the nesting check and the parser in turn; then the read_*
 * functions walk the parsed value through ObjectReader and build the records. A failure at each
 * stage ends as an InputError that names the file or source, with the place where it is known.
 * SchemaError is caught in read_root alone, so the read_* functions must run beneath it. The
 * to_json functions use the same keys and enum tables, and since readers refuse keys they do not
 * list, a key added to a writer must be added to its reader.
 */
#include "tools/norra-host/json_io.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/norra-host/numbers.hpp"

namespace norra_host {

using norra_compiler::Allocation;
using norra_compiler::AllocationKind;
using norra_compiler::KernelCommand;
using norra_compiler::Layout;
using norra_compiler::OpId;
using norra_compiler::Phase;
using norra_compiler::Schedule;
using norra_compiler::Sharding;
using norra_compiler::SpecializationKey;
using norra_compiler::TensorId;
using norra_compiler::Transfer;
using norra_exchange::TileToHostProgram;
using norra_package::Binding;
using norra_package::HostCall;
using norra_package::HostExchange;
using norra_package::HostPage;
using norra_package::HostSlice;
using norra_package::RegionSlice;
using norra_runtime::ExecutableGraph;
using norra_runtime::HostDirection;
using norra_runtime::HostLayout;
using norra_runtime::HostTransfer;
using norra_runtime::InitialBuffer;

// ---------------------------------------------------------------------------------------------
// Files and syntax

std::expected<std::string, InputError> read_input_file(const std::string& path) {
  // The caller passes the reason as finished text, so errno has been turned into words before the
  // formatting here could change it.
  const auto fail = [&](std::string_view why) {
    return std::unexpected(InputError{fmt::format("cannot read {}: {}", quote_text(path), why)});
  };
  // The deleter closes the file on each return below. It is not run for the null pointer that a
  // failed fopen leaves.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) return fail(std::strerror(errno));
  // Read in blocks up to the limit rather than trusting a size the file reports: pipes and
  // /proc files report none.
  std::string text;
  std::array<char, 65536> block{};
  while (true) {
    // A result of 0 means either the end of the file or a read error. The stream's error flag
    // stays set, so the ferror test after the loop tells them apart.
    const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
    if (got == 0) break;
    // Tested before the append, so the text does not grow past the limit. A file of exactly
    // MAX_INPUT_BYTES is accepted and one byte more is refused. The shift by 20 turns bytes into
    // MiB.
    if (text.size() + got > MAX_INPUT_BYTES) {
      return fail(
          fmt::format("the file is larger than the limit of {} MiB", MAX_INPUT_BYTES >> 20));
    }
    text.append(block.data(), got);
  }
  if (std::ferror(file.get()) != 0) return fail(std::strerror(errno));
  return text;
}

namespace {

struct TextPosition {
  std::size_t line;
  std::size_t column;
};

// Line and column (both from 1) of the byte at `offset`.
[[nodiscard]] TextPosition position_of(std::string_view text, std::size_t offset) {
  TextPosition position{1, 1};
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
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
      // Counted before the test, so exactly MAX_JSON_DEPTH open brackets pass and the next one is
      // reported.
      if (++depth > MAX_JSON_DEPTH) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Bracket kinds are not matched, and a closing bracket with nothing open is ignored; the
      // parser reports both. Without the depth > 0 test the unsigned count would wrap to a huge
      // value, and later brackets could be taken for deep nesting.
      --depth;
    }
  }
  return std::nullopt;
}

// True for the empty text as well, because find_first_not_of then returns npos. The four bytes are
// the whitespace that JSON allows.
[[nodiscard]] bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::expected<Json, InputError> parse_json(std::string_view text, std::string_view source) {
  // Comes first so that an empty file gets a plain message instead of the parser's complaint about
  // an unexpected end of input.
  if (is_blank(text)) {
    return std::unexpected(
        InputError{fmt::format("{}: the file is empty; expected a JSON object", source)});
  }
  if (const auto deep = too_deep_at(text)) {
    const TextPosition at = position_of(text, *deep);
    return std::unexpected(InputError{fmt::format("{}:{}:{}: JSON nesting is deeper than {} levels",
                                                  source, at.line, at.column, MAX_JSON_DEPTH)});
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& error) {
    // nlohmann's text starts with "[json.exception.parse_error.101] parse error at line 1,
    // column 5: "; keep only the reason after it and give the position in our own form.
    std::string_view reason = error.what();
    if (const auto colon = reason.find(": "); colon != std::string_view::npos) {
      reason.remove_prefix(colon + 2);
    }
    // The parser counts bytes from 1, so byte 5 is offset 4 and, on the first line, column 5
    // again. A byte of 0 has to stay 0, since subtracting 1 would wrap.
    const std::size_t offset = error.byte == 0 ? 0 : error.byte - 1;
    const TextPosition at = position_of(text, offset);
    return std::unexpected(
        InputError{fmt::format("{}:{}:{}: JSON {}", source, at.line, at.column, reason)});
  } catch (const Json::exception& error) {
    // Library errors that are not syntax errors carry no byte position, so only the source is
    // named. A number too large for a double, such as 1e999, ends up here.
    return std::unexpected(InputError{fmt::format("{}: JSON error: {}", source, error.what())});
  }
}

// ---------------------------------------------------------------------------------------------
// Schema: every read_* function below takes a value and its JSON pointer and returns the record,
// or throws SchemaError, which the public entry points turn into an InputError. Throwing keeps
// the record builders as plain brace-initialisers in field order; nothing escapes this file.

namespace {

// The path is a JSON pointer into the document, empty for the root.
struct SchemaError {
  std::string path;
  std::string message;
};

// Being noreturn, it lets functions such as read_unsigned and read_enum end with a refusal and no
// return statement after it.
[[noreturn]] void refuse(const std::string& path, std::string message) {
  throw SchemaError{path, std::move(message)};
}

// JSON pointer escaping of one key (RFC 6901: "~" as "~0", "/" as "~1").
[[nodiscard]] std::string child(const std::string& path, std::string_view key) {
  std::string out = path + "/";
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// An index needs no escaping: element 2 of "/phases" is "/phases/2".
[[nodiscard]] std::string child(const std::string& path, std::size_t index) {
  return fmt::format("{}/{}", path, index);
}

// What a value is, for "expected X, got Y".
[[nodiscard]] std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return "the string " + quote_text(value.get_ref<const std::string&>());
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::number_integer:
      return fmt::format("{}", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("{}", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      // Integers beyond 64 bits arrive here too: the parser keeps them as doubles.
      return value.dump();
    default:
      return "an unreadable value";
  }
}

// Takes a JSON number up to field.max, or a string with a 0x prefix. The branches go from accepted
// forms to refused ones, and each that does not return refuses with a message suited to the
// value's type.
[[nodiscard]] std::uint64_t read_unsigned(const Json& value, const std::string& path,
                                          UnsignedField field) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > field.max) {
      refuse(path,
             fmt::format("expected {}, got {}, which is above {}", field.name, number, field.max));
    }
    return number;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Without the prefix a string is refused by the last line of the function, so "12" in quotes
    // is not a number here, while 12 and "0xc" are the same value.
    if (text.starts_with("0x") || text.starts_with("0X")) {
      auto number = parse_unsigned(text, field);
      if (!number) refuse(path, number.error());
      return *number;
    }
  }
  // The parser stores a number without a minus sign as unsigned, so parsed text gets here only
  // with one. A Json built in code from a signed int also lands here, whatever its value, so such
  // values must be built from unsigned types.
  if (value.is_number_integer()) {  // a negative number
    refuse(path, fmt::format("expected {}, got {}", field.name, describe(value)));
  }
  // Fractions and exponents are refused even when the value is whole, as in 3.0 or 1e3. The
  // constant is 2^64 as a double: 18446744073709551616, one more than 64 bits hold, is stored as
  // that double and gets the extra words "which is too large", while 1.5 does not.
  if (value.is_number_float()) {
    refuse(path,
           fmt::format("expected {}, got {}{}", field.name, describe(value),
                       value.get<double>() >= 1.8446744073709552e19 ? ", which is too large" : ""));
  }
  refuse(path, fmt::format("expected {} (a number, or a string in hex such as \"0x53000\"), got {}",
                           field.name, describe(value)));
}

[[nodiscard]] std::string read_string(const Json& value, const std::string& path) {
  if (!value.is_string()) refuse(path, "expected a string, got " + describe(value));
  return value.get<std::string>();
}

// One JSON object being read: refuses unknown keys up front (a misspelt key is the likelier
// mistake than a missing one) and missing keys when they are asked for.
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string path, std::initializer_list<std::string_view> keys)
      : value_(value), path_(std::move(path)) {
    // Must come before the key loop and the later find calls, which rely on the value being an
    // object.
    if (!value.is_object()) refuse(path_, "expected an object, got " + describe(value));
    for (const auto& [key, unused] : value.items()) {
      bool known = false;
      // The key list is used in the constructor only and is not stored, because the array behind
      // an initializer_list is gone once the declaration that made it is complete.
      for (const std::string_view k : keys) known = known || k == key;
      if (!known) {
        std::string expected;
        for (const std::string_view k : keys) {
          expected += expected.empty() ? "" : ", ";
          expected += k;
        }
        // The pointer names the unknown key itself. A missing key has no place in the document, so
        // need reports the path of the object that lacks it.
        refuse(child(path_, key), fmt::format("unknown key (expected one of: {})", expected));
      }
    }
  }

  // Returns a reference into the document, with no copy; it is valid as long as the document is.
  [[nodiscard]] const Json& need(std::string_view key) const {
    const auto it = value_.find(key);
    if (it == value_.end()) refuse(path_, fmt::format("missing key \"{}\"", key));
    return *it;
  }
  [[nodiscard]] std::string path(std::string_view key) const { return child(path_, key); }

  template <typename T>
  [[nodiscard]] T number(std::string_view key, UnsignedField field) const {
    // The cast loses nothing as long as the field's maximum fits T, so the shorthands below must
    // pair each type with the field of the same width.
    return static_cast<T>(read_unsigned(need(key), path(key), field));
  }
  [[nodiscard]] std::uint8_t u8(std::string_view key) const {
    return number<std::uint8_t>(key, U8);
  }
  [[nodiscard]] std::uint16_t u16(std::string_view key) const {
    return number<std::uint16_t>(key, U16);
  }
  [[nodiscard]] std::uint32_t u32(std::string_view key) const {
    return number<std::uint32_t>(key, U32);
  }
  [[nodiscard]] std::uint64_t u64(std::string_view key) const {
    return number<std::uint64_t>(key, U64);
  }
  [[nodiscard]] std::string string(std::string_view key) const {
    return read_string(need(key), path(key));
  }

  // A list key may be left out; it then means the empty list.
  template <typename Read>
  [[nodiscard]] auto list(std::string_view key, Read read) const {
    using Element = decltype(read(value_, std::string{}));
    // Element is whatever read returns. decltype finds that without calling read, so functions and
    // lambdas both work here.
    std::vector<Element> out;
    const auto it = value_.find(key);
    // Only an absent key means the empty list. A key that is present with the value null goes on
    // to the array test and is refused.
    if (it == value_.end()) return out;
    const std::string list_path = path(key);
    if (!it->is_array()) refuse(list_path, "expected an array, got " + describe(*it));
    out.reserve(it->size());
    // Elements are read in order and the first bad one ends the read, with its index in the
    // pointer, as in "/schedule/phases/2".
    for (std::size_t i = 0; i < it->size(); ++i) out.push_back(read((*it)[i], child(list_path, i)));
    return out;
  }

  // The variant tag of records with alternatives ("type": "exchange").
  [[nodiscard]] std::string tag(std::initializer_list<std::string_view> names) const {
    // The result is one of the given names or the call throws. Callers test for the first name and
    // take the rest as the other one, so a new name also needs a new branch in the caller.
    std::string value = string("type");
    for (const std::string_view name : names) {
      if (value == name) return value;
    }
    std::string expected;
    for (const std::string_view name : names) {
      expected += expected.empty() ? "" : ", ";
      expected += fmt::format("\"{}\"", name);
    }
    refuse(path("type"), fmt::format("expected one of {}, got {}", expected, quote_text(value)));
  }

 private:
  // A reference, so a reader must not outlive the value it was made from. The readers in this file
  // are locals or temporaries of the function that was handed the value.
  const Json& value_;
  std::string path_;
};

auto read_u16 = [](const Json& v, const std::string& p) {
  return static_cast<std::uint16_t>(read_unsigned(v, p, U16));
};
auto read_u32 = [](const Json& v, const std::string& p) {
  return static_cast<std::uint32_t>(read_unsigned(v, p, U32));
};
auto read_u64 = [](const Json& v, const std::string& p) { return read_unsigned(v, p, U64); };
auto read_tensor = [](const Json& v, const std::string& p) {
  return TensorId{read_unsigned(v, p, U64)};
};

// Read in both directions: read_enum looks up the name and enum_name the enumerator. An enumerator
// with no row would be written as "unknown", which read_enum then refuses, so a new one needs a
// row here and a larger array size.
constexpr std::array<std::pair<std::string_view, Sharding>, 4> SHARDINGS{{
    {"replicated", Sharding::Replicated},
    {"rows", Sharding::Rows},
    {"columns", Sharding::Columns},
    {"heads", Sharding::Heads},
}};

// The public direction_name uses this table too, so the words it returns are the ones accepted in
// a file.
constexpr std::array<std::pair<std::string_view, HostDirection>, 3> DIRECTIONS{{
    {"command_read", HostDirection::CommandRead},
    {"to_tile", HostDirection::ToTile},
    {"to_host", HostDirection::ToHost},
}};

template <typename Enum, std::size_t N>
[[nodiscard]] Enum read_enum(const Json& value, const std::string& path,
                             const std::array<std::pair<std::string_view, Enum>, N>& names) {
  const std::string text = read_string(value, path);
  std::string expected;
  // The list of names for the message grows during the search. It is complete whenever it is
  // needed, because the refusal is reached only after every row has failed to match.
  for (const auto& [name, enumerator] : names) {
    if (text == name) return enumerator;
    expected += expected.empty() ? "" : ", ";
    expected += fmt::format("\"{}\"", name);
  }
  refuse(path, fmt::format("expected one of {}, got {}", expected, quote_text(text)));
}

template <typename Enum, std::size_t N>
[[nodiscard]] std::string_view enum_name(
    Enum value, const std::array<std::pair<std::string_view, Enum>, N>& names) {
  for (const auto& [name, enumerator] : names) {
    if (enumerator == value) return name;
  }
  return "unknown";
}

Layout read_layout(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"tensor", "tiles", "sharding", "alignment"});
  // Braced initialisers are evaluated from left to right, so of several bad fields the first in
  // record order is reported. Values are matched by position, so a field inserted in the record
  // must be inserted at the same place here. The same holds for the readers below.
  return {TensorId{o.u64("tensor")}, o.list("tiles", read_u16),
          read_enum(o.need("sharding"), o.path("sharding"), SHARDINGS), o.u32("alignment")};
}

Transfer read_transfer(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"source_tile", "destination_tile", "tensor", "bytes"});
  return {o.u16("source_tile"), o.u16("destination_tile"), TensorId{o.u64("tensor")},
          o.u32("bytes")};
}

SpecializationKey read_specialization(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"operation", "shape", "worker_count", "role", "alignment"});
  return {o.string("operation"), o.list("shape", read_u64), o.u8("worker_count"), o.string("role"),
          o.u32("alignment")};
}

KernelCommand read_kernel_command(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"tile", "output", "inputs", "specialization"});
  return {o.u16("tile"), TensorId{o.u64("output")}, o.list("inputs", read_tensor),
          read_specialization(o.need("specialization"), o.path("specialization"))};
}

Phase read_phase(const Json& v, const std::string& p) {
  // Which keys are allowed depends on the tag, so the tag is read with a permissive reader first.
  const std::string type =
      ObjectReader(v, p, {"type", "transfers", "op", "commands"}).tag({"exchange", "compute"});
  // The second, strict reader catches keys of the other kind: an exchange phase with an "op" key
  // passes the first reader and is refused here as having an unknown key.
  if (type == "exchange") {
    const ObjectReader o(v, p, {"type", "transfers"});
    return {Phase::Exchange{o.list("transfers", read_transfer)}};
  }
  const ObjectReader o(v, p, {"type", "op", "commands"});
  return {Phase::Compute{OpId{o.u64("op")}, o.list("commands", read_kernel_command)}};
}

AllocationKind read_allocation_kind(const Json& v, const std::string& p) {
  // Two steps as in read_phase, so a "phase" key is refused for "home" and required for
  // "exchange_staging".
  const std::string type = ObjectReader(v, p, {"type", "phase"}).tag({"home", "exchange_staging"});
  if (type == "home") {
    const ObjectReader o(v, p, {"type"});
    return {AllocationKind::Home{}};
  }
  const ObjectReader o(v, p, {"type", "phase"});
  return {AllocationKind::ExchangeStaging{o.u64("phase")}};
}

Allocation read_allocation(const Json& v, const std::string& p) {
  const ObjectReader o(v, p,
                       {"tensor", "tile", "address", "size", "live_from", "live_until", "kind"});
  return {TensorId{o.u64("tensor")},
          o.u16("tile"),
          o.u32("address"),
          o.u32("size"),
          o.u64("live_from"),
          o.u64("live_until"),
          read_allocation_kind(o.need("kind"), o.path("kind"))};
}

Schedule read_schedule(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"layouts", "phases", "allocations", "tile_count", "peak_sram"});
  // peak_sram starts empty and is filled below, where each insertion can be checked.
  Schedule schedule{o.list("layouts", read_layout),
                    o.list("phases", read_phase),
                    o.list("allocations", read_allocation),
                    o.u16("tile_count"),
                    {}};
  const auto entries = o.list("peak_sram", [](const Json& e, const std::string& ep) {
    const ObjectReader entry(e, ep, {"tile", "bytes"});
    return std::pair{entry.u16("tile"), entry.u32("bytes")};
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // insert leaves an existing entry alone and returns false, so without this test a second value
    // for a tile would be dropped silently. Two entries for tile 3 in a graph are refused at
    // "/schedule/peak_sram/1/tile".
    if (!schedule.peak_sram.insert(entries[i]).second) {
      refuse(child(child(o.path("peak_sram"), i), "tile"),
             fmt::format("tile {} already has a peak_sram entry", entries[i].first));
    }
  }
  return schedule;
}

InitialBuffer read_initial_buffer(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"tile", "address", "words"});
  // Each word may be written as a number or as a hex string, in any mix, since read_u32 decides
  // for each element.
  return {o.u16("tile"), o.u32("address"), o.list("words", read_u32)};
}

RegionSlice read_region_slice(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"tile", "tile_address", "file_offset", "size"});
  // Braced initialisation does not allow narrowing, so a read wider than the record's field would
  // not compile. The tile is read with 32 bits here, against 16 in the schedule's records.
  return {o.u32("tile"), o.u32("tile_address"), o.u64("file_offset"), o.u64("size")};
}

Binding read_binding(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"name", "dtype", "shape", "slices"});
  return {o.string("name"), o.string("dtype"), o.list("shape", read_u32),
          o.list("slices", read_region_slice)};
}

ExecutableGraph read_graph(const Json& v, const std::string& p) {
  // Only the schedule is required, and in it only tile_count, because the other keys are lists
  // that may be left out. {"schedule": {"tile_count": 8}} is therefore a complete graph with
  // nothing in it.
  const ObjectReader o(v, p,
                       {"schedule", "initial_buffers", "outputs", "host_inputs", "host_outputs"});
  return {read_schedule(o.need("schedule"), o.path("schedule")),
          o.list("initial_buffers", read_initial_buffer), o.list("outputs", read_binding),
          o.list("host_inputs", read_binding), o.list("host_outputs", read_binding)};
}

HostTransfer read_host_transfer(const Json& v, const std::string& p) {
  const ObjectReader o(v, p,
                       {"direction", "physical_tile", "tile_address", "host_offset", "bytes"});
  return {read_enum(o.need("direction"), o.path("direction"), DIRECTIONS), o.u16("physical_tile"),
          o.u32("tile_address"), o.u32("host_offset"), o.u32("bytes")};
}

HostSlice read_host_slice(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"page", "page_offset", "file_offset", "size"});
  return {o.u32("page"), o.u64("page_offset"), o.u64("file_offset"), o.u64("size")};
}

HostCall read_host_call(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"name", "command", "phases", "inputs", "outputs"});
  return {o.string("name"), o.u32("command"), o.u32("phases"), o.list("inputs", read_host_slice),
          o.list("outputs", read_host_slice)};
}

HostPage read_host_page(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"index", "size"});
  return {o.u32("index"), o.u64("size")};
}

HostExchange read_host_exchange(const Json& v, const std::string& p) {
  const ObjectReader o(
      v, p, {"startup_mark", "command_page", "command_offset", "pages", "attach_order", "calls"});
  // The three numbers are required; pages, attach_order and calls may be left out. The order of
  // attach_order is kept as it stands in the file.
  return {o.u32("startup_mark"),
          o.u32("command_page"),
          o.u64("command_offset"),
          o.list("pages", read_host_page),
          o.list("attach_order", read_u32),
          o.list("calls", read_host_call)};
}

HostLayout read_host_layout(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"inputs", "outputs", "protocol"});
  return {o.list("inputs", read_host_transfer), o.list("outputs", read_host_transfer),
          read_host_exchange(o.need("protocol"), o.path("protocol"))};
}

TileToHostProgram read_program(const Json& v, const std::string& p) {
  const ObjectReader o(v, p, {"instructions", "packet_words"});
  // Both keys are lists, so the empty object reads as a program without instructions or packet
  // words.
  return {o.list("instructions", read_u32), o.list("packet_words", read_u32)};
}

// Runs a reader at the document's root and turns its refusal into an InputError.
template <typename Read>
[[nodiscard]] auto read_root(const Json& json, std::string_view source, Read read)
    -> std::expected<decltype(read(json, std::string{})), InputError> {
  try {
    // The root's pointer is the empty string, and each reader extends it by one step on the way
    // down.
    return read(json, std::string{});
  } catch (const SchemaError& error) {
    // An empty path is shown as "/" so that the message still has a place in it. A schedule
    // without its tile count in g.json gives: g.json: /schedule: missing key "tile_count".
    return std::unexpected(InputError{
        fmt::format("{}: {}: {}", source, error.path.empty() ? "/" : error.path, error.message)});
  } catch (const Json::exception& error) {
    // Catches what the library itself may throw while values are being read, so that it also comes
    // back as an InputError.
    return std::unexpected(InputError{fmt::format("{}: JSON error: {}", source, error.what())});
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

[[nodiscard]] std::string hex(std::uint64_t value) {
  return fmt::format("{:#x}", value);
}

template <typename T, typename Write>
[[nodiscard]] Json array_of(const std::vector<T>& items, Write write) {
  // Starts as an array because a default Json is null: an empty vector has to be written as [],
  // and ObjectReader's list refuses null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(write(item));
  return out;
}

// Parentheses matter here: with braces the library may take the value as a one-element array.
auto plain = [](auto value) { return Json(value); };
auto hex_word = [](std::uint32_t word) { return Json(hex(word)); };

Json write_binding(const Binding& binding) {
  // The library turns a braced list into an object when each element is a pair that starts with a
  // string. A lambda's return type cannot be deduced from a bare braced list, which is why the
  // lambdas name Json. Addresses become hex strings; offsets and sizes stay numbers.
  return {{"name", binding.name},
          {"dtype", binding.dtype},
          {"shape", array_of(binding.shape, plain)},
          {"slices", array_of(binding.slices, [](const RegionSlice& s) {
             return Json{{"tile", s.tile},
                         {"tile_address", hex(s.tile_address)},
                         {"file_offset", s.file_offset},
                         {"size", s.size}};
           })}};
}

Json write_schedule(const Schedule& schedule) {
  Json phases = Json::array();
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      phases.push_back(
          {{"type", "exchange"}, {"transfers", array_of(exchange->transfers, [](const Transfer& t) {
                                    return Json{{"source_tile", t.source_tile},
                                                {"destination_tile", t.destination_tile},
                                                {"tensor", t.tensor.value},
                                                {"bytes", t.bytes}};
                                  })}});
    } else {
      // std::get throws if the phase holds neither alternative, so a third kind of phase needs its
      // own branch here as well as in read_phase.
      const auto& compute = std::get<Phase::Compute>(phase.value);
      phases.push_back(
          {{"type", "compute"},
           {"op", compute.op.value},
           {"commands", array_of(compute.commands, [](const KernelCommand& c) {
              const SpecializationKey& k = c.specialization;
              return Json{{"tile", c.tile},
                          {"output", c.output.value},
                          {"inputs", array_of(c.inputs, [](TensorId t) { return Json(t.value); })},
                          {"specialization",
                           {{"operation", k.operation},
                            {"shape", array_of(k.shape, plain)},
                            {"worker_count", k.worker_count},
                            {"role", k.role},
                            {"alignment", k.alignment}}}};
            })}});
    }
  }
  // Keys of a JSON object are strings, so the map is written as a list of tile and bytes pairs,
  // the form read_schedule takes. Starting from an array keeps an empty map as [].
  Json peak_sram = Json::array();
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    peak_sram.push_back({{"tile", tile}, {"bytes", bytes}});
  }
  return {{"layouts", array_of(schedule.layouts,
                               [](const Layout& l) {
                                 return Json{{"tensor", l.tensor.value},
                                             {"tiles", array_of(l.tiles, plain)},
                                             {"sharding", enum_name(l.sharding, SHARDINGS)},
                                             {"alignment", l.alignment}};
                               })},
          {"phases", phases},
          {"allocations",
           array_of(schedule.allocations,
                    [](const Allocation& a) {
                      // Home has no data of its own, so its tag serves as the starting value; for
                      // staging the whole object is replaced by one that also has the phase.
                      Json kind{{"type", "home"}};
                      if (const auto* staging =
                              std::get_if<AllocationKind::ExchangeStaging>(&a.kind.value)) {
                        kind = {{"type", "exchange_staging"}, {"phase", staging->phase}};
                      }
                      return Json{{"tensor", a.tensor.value},
                                  {"tile", a.tile},
                                  {"address", hex(a.address)},
                                  {"size", a.size},
                                  {"live_from", a.live_from},
                                  {"live_until", a.live_until},
                                  {"kind", kind}};
                    })},
          {"tile_count", schedule.tile_count},
          {"peak_sram", peak_sram}};
}

Json write_host_slice(const HostSlice& s) {
  return {{"page", s.page},
          {"page_offset", s.page_offset},
          {"file_offset", s.file_offset},
          {"size", s.size}};
}

}  // namespace

std::string_view direction_name(HostDirection direction) {
  return enum_name(direction, DIRECTIONS);
}

std::expected<ExecutableGraph, InputError> graph_from_json(const Json& json,
                                                           std::string_view source) {
  // For a document that is already parsed; parse_graph starts from text and then comes through
  // here.
  return read_root(json, source, read_graph);
}

std::expected<HostLayout, InputError> host_layout_from_json(const Json& json,
                                                            std::string_view source) {
  return read_root(json, source, read_host_layout);
}

std::expected<TileToHostProgram, InputError> program_from_json(const Json& json,
                                                               std::string_view source) {
  return read_root(json, source, read_program);
}

std::expected<ExecutableGraph, InputError> parse_graph(std::string_view text,
                                                       std::string_view source) {
  const auto json = parse_json(text, source);
  // A syntax error is returned as it is, since parse_json has already put the source in front of
  // it.
  if (!json) return std::unexpected(json.error());
  return graph_from_json(*json, source);
}

Json to_json(const ExecutableGraph& graph) {
  return {{"schedule", write_schedule(graph.schedule)},
          {"initial_buffers", array_of(graph.initial_buffers,
                                       [](const InitialBuffer& b) {
                                         // Words are written in hex like the address, and
                                         // read_initial_buffer takes both back through
                                         // read_unsigned.
                                         return Json{{"tile", b.tile},
                                                     {"address", hex(b.address)},
                                                     {"words", array_of(b.words, hex_word)}};
                                       })},
          {"outputs", array_of(graph.outputs, write_binding)},
          {"host_inputs", array_of(graph.host_inputs, write_binding)},
          {"host_outputs", array_of(graph.host_outputs, write_binding)}};
}

Json to_json(const HostLayout& layout) {
  const auto transfer = [](const HostTransfer& t) {
    // The host offset of a transfer is written in hex beside the tile address, while the page and
    // file offsets of host slices stay decimal. The readers accept either form for all of them.
    return Json{{"direction", direction_name(t.direction)},
                {"physical_tile", t.physical_tile},
                {"tile_address", hex(t.tile_address)},
                {"host_offset", hex(t.host_offset)},
                {"bytes", t.bytes}};
  };
  const HostExchange& p = layout.protocol;
  return {{"inputs", array_of(layout.inputs, transfer)},
          {"outputs", array_of(layout.outputs, transfer)},
          {"protocol",
           {{"startup_mark", p.startup_mark},
            {"command_page", p.command_page},
            {"command_offset", p.command_offset},
            {"pages", array_of(p.pages,
                               [](const HostPage& page) {
                                 return Json{{"index", page.index}, {"size", page.size}};
                               })},
            {"attach_order", array_of(p.attach_order, plain)},
            {"calls", array_of(p.calls, [](const HostCall& call) {
               // The phases of a call are a single number, unlike the list of the same name in a
               // schedule.
               return Json{{"name", call.name},
                           {"command", call.command},
                           {"phases", call.phases},
                           {"inputs", array_of(call.inputs, write_host_slice)},
                           {"outputs", array_of(call.outputs, write_host_slice)}};
             })}}}};
}

Json to_json(const TileToHostProgram& program) {
  return {{"instructions", array_of(program.instructions, hex_word)},
          {"packet_words", array_of(program.packet_words, hex_word)}};
}

}  // namespace norra_host
