// Writing the JSON forms: every record is walked through its field table and its text is made
// in a block of memory the writer holds, which goes to the stream whenever it fills, so a
// document of any length costs the memory of the block. Keys come quoted from the field tables
// and integers through std::to_chars, exactly, as JSON numbers.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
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

// Bytes gathered before they go to the stream: blocks this large make the stream's own cost per
// call vanish.
constexpr std::size_t BLOCK_BYTES = std::size_t{64} << 10;
// What one step may write past the block before the writer looks again: a separator with its
// line break and indentation, one quoted key or name, or one number.
constexpr std::size_t STEP_BYTES = 256;
// A separator and the line break after it, then indentation, copied in one piece of LINE_RUN
// bytes; deeper lines are written space by space in runs.
constexpr std::size_t LINE_RUN = 64;
constexpr std::size_t NARROW_RUN = 32;
constexpr std::array<char, LINE_RUN + 1> COMMA_LINE = [] {
  std::array<char, LINE_RUN + 1> line{};
  line.fill(' ');
  line[0] = ',';
  line[1] = '\n';
  return line;
}();
// Nesting the writer follows; the records nest far less deeply than this.
constexpr std::size_t MAX_DEPTH = 64;

// A key of a field table or a name of an enumeration as it is written: in quotes (a key then
// ": "), in a fixed-size array so that it is copied whole with a few fixed stores; the writer
// advances only by `size`.
struct QuotedText {
  std::array<char, 32> text{};
  std::size_t size = 0;
};

[[nodiscard]] constexpr bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Table keys and enumerator names are lower-case identifiers, which never need escaping.
[[nodiscard]] constexpr QuotedText quoted(std::string_view text, std::string_view after) {
  QuotedText out;
  if (text.size() + after.size() + 2 > out.text.size() || !std::ranges::all_of(text, plain_char)) {
    throw "a key or name must be a short identifier";  // fails the constant evaluation
  }
  out.text[out.size++] = '"';
  for (const char c : text) out.text[out.size++] = c;
  out.text[out.size++] = '"';
  for (const char c : after) out.text[out.size++] = c;
  return out;
}

// The keys of R's table, quoted and followed by ": ".
template <typename R>
inline constexpr auto QUOTED_KEYS = [] {
  std::array<QuotedText, field_count<R>> out{};
  std::size_t i = 0;
  for_each_field<R>([&](const auto& field) { out[i++] = quoted(field.key, ": "); });
  return out;
}();

// The names of an enumeration's values, quoted, in the order of Names<Enum>::names.
template <typename Enum>
inline constexpr auto QUOTED_NAMES = [] {
  std::array<QuotedText, Names<Enum>::names.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = quoted(Names<Enum>::names[i].name, "");
  return out;
}();

// Whether a string's byte must be escaped in JSON.
[[nodiscard]] constexpr bool needs_escape(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

// A fixed piece of text between values: copied whole (LINE_RUN bytes, from the second byte when
// its leading comma is not wanted), the writer advancing only by its size.
struct LinePiece {
  std::array<char, LINE_RUN + 1> text{};
  std::size_t size = 0;

  // False when the text does not fit.
  constexpr bool append(std::string_view more) {
    if (size + more.size() > LINE_RUN) return false;
    std::ranges::copy(more, text.begin() + static_cast<std::ptrdiff_t>(size));
    size += more.size();
    return true;
  }
};

// The fixed text of the records of one list, made once for the list so that every field costs
// one copy: before each record its separator, line break, indentation and brace; before each key
// its separator, line break, indentation and the quoted key; before the closing brace its line
// break and indentation. Not `usable` when a piece would not fit (a deep indentation); the
// records are then written step by step.
template <std::size_t N>
struct RecordLines {
  LinePiece begin;
  std::array<LinePiece, N> keys;
  LinePiece end;
  bool usable = false;
  bool narrow = false;  // every piece fits NARROW_RUN bytes, the size of a cheaper copy
};

// "00", "01", ... "99": the digits of a number are written two at a time.
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

constexpr std::array<std::uint64_t, 20> POWERS_OF_TEN = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (std::uint64_t& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

// The two digits of a number below 100.
[[nodiscard]] inline const char* pair_of(std::uint32_t below_100) {
  return &DIGIT_PAIRS[std::size_t{2} * below_100];
}

// The decimal digits of `value` at `out` (as std::to_chars writes them); returns their end. The
// digit count comes from the value's bit width (log10 2 is about 1233 / 4096) and one comparison;
// digits are made four at a time (one division), each four as two pairs from the table.
template <typename Unsigned>
[[gnu::always_inline]] inline char* decimal(char* out, Unsigned value) {
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  const auto estimate = static_cast<std::size_t>((std::bit_width(value) * 1233) >> 12);
  char* const end = out + estimate + (value >= POWERS_OF_TEN[estimate] ? 1 : 0);
  char* at = end;
  while (value >= 10000) {
    const auto four = static_cast<std::uint32_t>(value % 10000);
    value /= 10000;
    // four / 100 for any four below 43,699, without a division.
    const std::uint32_t high = (four * 5243) >> 19;
    const std::uint32_t low = four - high * 100;
    at -= 4;
    std::memcpy(at, pair_of(high), 2);
    std::memcpy(at + 2, pair_of(low), 2);
  }
  auto rest = static_cast<std::uint32_t>(value);  // below 10,000
  if (rest >= 100) {
    const std::uint32_t high = (rest * 5243) >> 19;
    const std::uint32_t low = rest - high * 100;
    at -= 2;
    std::memcpy(at, pair_of(low), 2);
    rest = high;
  }
  if (rest >= 10) {
    std::memcpy(at - 2, pair_of(rest), 2);
  } else {
    at[-1] = static_cast<char>('0' + rest);
  }
  return end;
}

// Whether none of eight bytes needs escaping: none is below 0x20, a quote or a backslash. Each
// test sets a byte's high bit where the byte is below the bound (after an exclusive or with the
// character, where it equals it); lower bytes can only add false alarms above a true one.
[[nodiscard]] constexpr bool plain_chunk(std::uint64_t chunk) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGHS = 0x8080808080808080;
  const auto below = [](std::uint64_t bytes, std::uint64_t bound) {
    return (bytes - ONES * bound) & ~bytes & HIGHS;
  };
  return (below(chunk, 0x20) | below(chunk ^ (ONES * '"'), 1) | below(chunk ^ (ONES * '\\'), 1)) ==
         0;
}

// JSON text in the layout of nlohmann's dump(indent): with an indent, each member and element on
// a line of its own and empty lists as "[]"; without, one line and no spaces.
//
// Every step first makes sure the block has STEP_BYTES of room (handing the block to the stream
// when it has not), then writes with plain stores, some of them fixed-size copies that run past
// what the step keeps; text of any length (a string, a deep indentation) goes in several steps.
// Once the stream has failed, nothing more reaches it.
class TextWriter {
 public:
  TextWriter(std::ostream& out, int indent)
      : out_(out),
        indent_(indent > 0 ? static_cast<std::size_t>(indent) : 0),
        block_(std::make_unique_for_overwrite<char[]>(BLOCK_BYTES + STEP_BYTES)),
        at_(block_.get()),
        full_(block_.get() + BLOCK_BYTES) {}

  [[gnu::always_inline]] void open(char bracket) {
    room();
    *at_++ = bracket;
    push();
  }
  [[gnu::always_inline]] void close(char bracket) {
    if (depth_ == 0) return;
    const bool empty = first_[depth_ - 1];
    pop();
    if (!empty) newline();
    room();
    *at_++ = bracket;
  }
  // A key of a field table, quoted beforehand.
  [[gnu::always_inline]] void key(const QuotedText& key) {
    separate();
    std::memcpy(at_, key.text.data(), key.text.size());
    at_ += indent_ > 0 ? key.size : key.size - 1;
  }
  // Any other key, escaped as a string is.
  void key(std::string_view key) {
    separate();
    string(key);
    room();
    *at_++ = ':';
    if (indent_ > 0) *at_++ = ' ';
  }
  [[gnu::always_inline]] void element() { separate(); }
  void null() { raw("null"); }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  [[gnu::always_inline]] void number(std::uint64_t value) {
    room();
    // Most values fit 32 bits, whose digits come from cheaper divisions.
    if (value <= UINT32_MAX) {
      at_ = decimal(at_, static_cast<std::uint32_t>(value));
    } else {
      at_ = decimal(at_, value);
    }
  }
  // A name quoted beforehand.
  [[gnu::always_inline]] void name(const QuotedText& name) {
    room();
    std::memcpy(at_, name.text.data(), name.text.size());
    at_ += name.size;
  }
  void string(std::string_view text) {
    room();
    *at_++ = '"';
    while (!text.empty()) {
      room();
      // Eight bytes at a time are copied and checked together; a run with a byte to escape is
      // written again, byte by byte.
      const std::size_t run = std::min(text.size(), STEP_BYTES - 8);
      const char* from = text.data();
      std::size_t done = 0;
      for (; done + 8 <= run; done += 8) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, from + done, 8);
        if (!plain_chunk(chunk)) break;
        std::memcpy(at_ + done, &chunk, 8);
      }
      for (; done < run; ++done) {
        const char c = from[done];
        if (needs_escape(c)) break;
        at_[done] = c;
      }
      at_ += done;
      for (; done < run; ++done) escape(from[done]);
      text.remove_prefix(run);
    }
    room();
    *at_++ = '"';
  }
  void raw(std::string_view text) {
    while (!text.empty()) {
      room();
      const std::size_t run = std::min(text.size(), STEP_BYTES);
      std::memcpy(at_, text.data(), run);
      at_ += run;
      text.remove_prefix(run);
    }
  }

  // The pieces of the records of the list just opened, with the keys of their table.
  template <std::size_t N>
  [[nodiscard]] RecordLines<N> record_lines(const std::array<QuotedText, N>& keys) const {
    RecordLines<N> lines;
    const std::string_view spaces(COMMA_LINE.data() + 2, LINE_RUN - 2);
    const std::string_view line_break = indent_ > 0 ? ",\n" : ",";
    const std::size_t outer = line_;
    const std::size_t inner = line_ + indent_;
    if (inner > spaces.size()) return lines;
    bool fits = lines.begin.append(line_break) && lines.begin.append(spaces.substr(0, outer)) &&
                lines.begin.append("{");
    for (std::size_t k = 0; k < N; ++k) {
      const std::string_view key(keys[k].text.data(),
                                 indent_ > 0 ? keys[k].size : keys[k].size - 1);
      fits = fits && lines.keys[k].append(line_break) &&
             lines.keys[k].append(spaces.substr(0, inner)) && lines.keys[k].append(key);
    }
    fits = fits && lines.end.append(line_break.substr(1)) &&
           lines.end.append(spaces.substr(0, outer)) && lines.end.append("}");
    lines.usable = fits;
    lines.narrow =
        lines.begin.size <= NARROW_RUN && lines.end.size <= NARROW_RUN &&
        std::ranges::all_of(lines.keys, [](const LinePiece& k) { return k.size <= NARROW_RUN; });
    return lines;
  }
  // A record as the next element of the list: its separator and opening brace.
  template <std::size_t N>
  [[gnu::always_inline]] void begin_record(const RecordLines<N>& lines) {
    room();
    const bool first = first_[depth_ - 1];
    first_[depth_ - 1] = false;
    piece(lines.begin, first, lines.narrow);
    push();
  }
  // A key of the record begun last; `first` when no key came before it.
  template <std::size_t N>
  [[gnu::always_inline]] void record_key(const RecordLines<N>& lines, std::size_t k, bool first) {
    room();
    piece(lines.keys[k], first, lines.narrow);
  }
  // The closing brace of the record begun last; `empty` when no key was written.
  template <std::size_t N>
  [[gnu::always_inline]] void end_record(const RecordLines<N>& lines, bool empty) {
    pop();
    room();
    if (empty) {
      *at_++ = '}';
    } else {
      piece(lines.end, false, lines.narrow);
    }
  }
  // Whether the list just opened can take its records piece by piece.
  [[nodiscard]] bool in_list() const { return depth_ > 0 && depth_ < MAX_DEPTH; }

  // With `force`, hands everything written so far to the stream and flushes it. True while the
  // stream takes the output; once false, nothing more is written.
  bool flush(bool force = false) {
    if (force) {
      spill();
      if (!failed_ && !out_.flush()) failed_ = true;
    }
    return !failed_ && static_cast<bool>(out_);
  }

 private:
  [[gnu::always_inline]] void push() {
    if (depth_ == MAX_DEPTH) [[unlikely]] {
      failed_ = true;  // deeper than any record: refuse rather than write past the stack
      return;
    }
    first_[depth_++] = true;
    line_ += indent_;
  }
  [[gnu::always_inline]] void pop() {
    if (depth_ == 0) return;
    --depth_;
    line_ -= indent_;
  }
  [[gnu::always_inline]] void piece(const LinePiece& piece, bool skip_comma, bool narrow) {
    const std::size_t skip = skip_comma ? 1 : 0;
    if (narrow) {
      std::memcpy(at_, piece.text.data() + skip, NARROW_RUN);
    } else {
      std::memcpy(at_, piece.text.data() + skip, LINE_RUN);
    }
    at_ += piece.size - skip;
  }
  // Makes room for one step.
  [[gnu::always_inline]] void room() {
    if (at_ >= full_) [[unlikely]] {
      spill();
    }
  }
  [[gnu::noinline]] void spill() {
    if (!failed_ && at_ != block_.get()) {
      out_.write(block_.get(), static_cast<std::streamsize>(at_ - block_.get()));
      if (!out_) failed_ = true;
    }
    at_ = block_.get();
  }
  void escape(char c) {
    room();
    const auto put = [&](char escaped) {
      *at_++ = '\\';
      *at_++ = escaped;
    };
    switch (c) {
      case '"':
        put('"');
        break;
      case '\\':
        put('\\');
        break;
      case '\n':
        put('n');
        break;
      case '\r':
        put('r');
        break;
      case '\t':
        put('t');
        break;
      case '\b':
        put('b');
        break;
      case '\f':
        put('f');
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          constexpr std::string_view digits = "0123456789abcdef";
          const auto byte = static_cast<unsigned char>(c);
          std::memcpy(at_, "\\u00", 4);
          at_[4] = digits[byte >> 4];
          at_[5] = digits[byte & 0xf];
          at_ += 6;
        } else {
          *at_++ = c;
        }
    }
  }
  // The comma before every member or element but the first, its line break and indentation;
  // leaves room for one more step.
  [[gnu::always_inline]] void separate() {
    room();
    if (depth_ == 0) return;
    const bool first = first_[depth_ - 1];
    first_[depth_ - 1] = false;
    if (indent_ == 0) {
      *at_ = ',';
      at_ += first ? 0 : 1;
      return;
    }
    if (line_ + 2 > LINE_RUN) [[unlikely]] {
      if (!first) *at_++ = ',';
      newline();
      return;
    }
    const std::size_t skip = first ? 1 : 0;
    std::memcpy(at_, COMMA_LINE.data() + skip, LINE_RUN);
    at_ += 2 + line_ - skip;
  }
  // A line break and the indentation of the current depth; leaves room for one more step.
  void newline() {
    if (indent_ == 0) return;
    room();
    *at_++ = '\n';
    std::size_t spaces = line_;
    while (true) {
      room();
      const std::size_t run = std::min(spaces, LINE_RUN - 2);
      std::memcpy(at_, COMMA_LINE.data() + 2, LINE_RUN - 2);
      at_ += run;
      spaces -= run;
      if (spaces == 0) break;
    }
    room();
  }

  std::ostream& out_;
  std::size_t indent_;
  std::unique_ptr<char[]> block_;  // BLOCK_BYTES, then STEP_BYTES of room for the last step
  char* at_;
  char* full_;
  bool failed_ = false;
  std::size_t depth_ = 0;
  std::size_t line_ = 0;                 // spaces of indentation at this depth
  std::array<bool, MAX_DEPTH> first_{};  // per open bracket: nothing written inside it yet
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

// Whether a field is left out of its record: what the table says is not written, and an
// optional member without a value, key and all.
template <typename R, typename Field>
[[nodiscard]] bool left_out(const R& record, const Field& f) {
  if constexpr (requires { Table<R>::written(record, f.key); }) {
    if (!Table<R>::written(record, f.key)) return true;
  }
  if constexpr (IsOptional<std::remove_cvref_t<decltype(record.*f.member)>>::value) {
    return !(record.*f.member).has_value();
  }
  return false;
}

// The members of a record, inside an object the caller has opened.
template <typename R>
[[gnu::flatten]] void write_members(TextWriter& w, const R& record) {
  std::size_t index = 0;
  for_each_field<R>([&](const auto& f) {
    const QuotedText& key = QUOTED_KEYS<R>[index++];
    if (left_out(record, f)) return;
    w.key(key);
    write_value(w, record.*f.member);
  });
}

template <typename R>
[[gnu::flatten]] void write_fields(TextWriter& w, const R& record) {
  w.open('{');
  write_members(w, record);
  w.close('}');
}

// The pieces of R's records in the list just opened.
template <typename R>
[[nodiscard]] RecordLines<field_count<R>> lines_of(const TextWriter& w) {
  if (!w.in_list()) return {};
  return w.record_lines(QUOTED_KEYS<R>);
}

// A record as the next element of the list just opened, through the pieces made for the list:
// the same text as element() and write_fields, one copy per key.
template <typename R>
[[gnu::flatten]] void write_element(TextWriter& w, const R& record,
                                    const RecordLines<field_count<R>>& lines) {
  if (!lines.usable) {
    w.element();
    write_fields(w, record);
    return;
  }
  w.begin_record(lines);
  bool first = true;
  std::size_t index = 0;
  for_each_field<R>([&](const auto& f) {
    const std::size_t k = index++;
    if (left_out(record, f)) return;
    w.record_key(lines, k, first);
    first = false;
    write_value(w, record.*f.member);
  });
  w.end_record(lines, first);
}

// A record with alternatives, through its flat form: the tag, then the keys of its alternative.
template <typename Form>
void write_alternative(TextWriter& w, const Form& form) {
  const auto& alternatives = Alternatives<Form>::alternatives;
  const auto* chosen =
      std::ranges::find_if(alternatives, [&](const Alternative& a) { return a.tag == form.type; });
  w.open('{');
  std::size_t index = 0;
  for_each_field<Form>([&](const auto& f) {
    const QuotedText& key = QUOTED_KEYS<Form>[index++];
    if (!chosen->allows(f.key)) return;
    w.key(key);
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
    const auto& names = Names<T>::names;
    const auto* named =
        std::ranges::find_if(names, [&](const auto& entry) { return entry.value == value; });
    if (named == names.end()) {
      w.string(enum_name(value));  // "unknown"
    } else {
      w.name(QUOTED_NAMES<T>[static_cast<std::size_t>(named - names.begin())]);
    }
  } else if constexpr (IsSequence<T>::value) {
    using Item = std::remove_cvref_t<decltype(*value.begin())>;
    w.open('[');
    if constexpr (HasTable<Item>) {
      if (!value.empty()) {
        const auto lines = lines_of<Item>(w);
        for (const auto& item : value) write_element(w, item, lines);
      }
    } else {
      for (const auto& item : value) {
        w.element();
        write_value(w, item);
      }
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
  static constexpr const auto& layout_keys = QUOTED_KEYS<DocumentLayout>;
  const auto side_bindings = [&](HostSide side) -> const std::vector<norra_package::Binding>& {
    return side == HostSide::Input ? details.graph.host_inputs : details.graph.host_outputs;
  };
  const auto write_side = [&](const QuotedText& key, HostSide side) {
    const auto& transfers = side == HostSide::Input ? layout.inputs : layout.outputs;
    const auto& origins =
        side == HostSide::Input ? details.origins.inputs : details.origins.outputs;
    const auto& bindings = side_bindings(side);
    w.key(key);
    w.open('[');
    // One row, refilled for every transfer.
    using Row = BasicDocumentTransfer<std::string_view>;
    Row row{};
    const auto lines = lines_of<Row>(w);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const norra_runtime::HostTransfer& t = transfers[i];
      const norra_runtime::TransferOrigin origin =
          i < origins.size() ? origins[i] : norra_runtime::TransferOrigin{};
      row.direction = t.direction;
      row.physical_tile = t.physical_tile;
      row.tile_address = t.tile_address;
      row.host_offset = t.host_offset;
      row.bytes = t.bytes;
      row.binding.emplace();
      row.slice.emplace();
      if (origin.binding && *origin.binding < bindings.size()) {
        row.binding->value = bindings[*origin.binding].name;
        row.slice->value = origin.slice;
      }
      const norra_runtime::PageSpan pages = norra_runtime::transfer_pages(t);
      row.first_page = pages.first;
      row.last_page = pages.last;
      // Every transfer of a built layout was planned, so its count is there.
      row.packets = norra_runtime::transfer_packet_count(t).value_or(0);
      write_element(w, row, lines);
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
  using Row = BasicBindingRow<std::string_view>;
  const auto lines = lines_of<Row>(w);
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    const auto& placed =
        side == HostSide::Input ? details.placement.inputs : details.placement.outputs;
    const auto& bindings = side_bindings(side);
    for (std::size_t b = 0; b < placed.bindings.size() && b < bindings.size(); ++b) {
      const norra_runtime::BindingPlacement& at = placed.bindings[b];
      write_element(w,
                    Row{side, bindings[b].name, at.base, std::uint64_t{at.base} + at.size, at.size},
                    lines);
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
  static constexpr const auto& document_keys = QUOTED_KEYS<LayoutDocumentForm>;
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
    const auto lines = lines_of<ProgramEntry>(w);
    (*programs)([&](const ProgramEntry& entry) {
      if (!ok) return false;
      write_element(w, entry, lines);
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
