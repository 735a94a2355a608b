// Writing the JSON forms: every record is walked through its field table and its text is made
// in a block of memory the writer holds, which goes to the stream whenever it fills, so a
// document of any length costs the memory of the block. Keys come quoted from the field tables
// and integers are written exactly, as JSON numbers.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "norra/io/fields.hpp"
#include "norra/io/json.hpp"
#include "norra/runtime/echo.hpp"

namespace norra_io {

using namespace fields;

namespace {

// Bytes gathered before they go to the stream: blocks this large make the stream's own cost per
// call vanish.
constexpr std::size_t BLOCK_BYTES = std::size_t{64} << 10;
// What one step may write past the block before the writer looks again: a separator with its
// line break and indentation, one quoted key or name, one number, or a whole record of numbers,
// names and short strings (see FLAT_BYTES).
constexpr std::size_t STEP_BYTES = 4096;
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
// Strings up to this length are written inside the step of their record; longer ones in steps of
// their own.
constexpr std::size_t SHORT_STRING = 64;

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

// Whether Names<Enum> lists the values 0, 1, 2, ... in order, so that a value is its own index.
template <typename Enum>
inline constexpr bool NAMES_IN_ORDER = [] {
  for (std::size_t i = 0; i < Names<Enum>::names.size(); ++i) {
    if (static_cast<std::size_t>(Names<Enum>::names[i].value) != i) return false;
  }
  return true;
}();

// The index of `value` in Names<Enum>::names, or the count of names when it has none.
template <typename Enum>
[[nodiscard]] std::size_t name_index(Enum value) {
  const auto& names = Names<Enum>::names;
  if constexpr (NAMES_IN_ORDER<Enum>) {
    const auto index = static_cast<std::size_t>(value);
    return index < names.size() ? index : names.size();
  } else {
    const auto* named =
        std::ranges::find_if(names, [&](const auto& entry) { return entry.value == value; });
    return static_cast<std::size_t>(named - names.begin());
  }
}

// A fixed piece of text between values, kept with the comma that precedes it: copied whole
// (NARROW_RUN or LINE_RUN bytes, from the second byte when the comma is not wanted), the writer
// advancing only by its size.
struct LinePiece {
  std::array<char, LINE_RUN + 1> text{};
  std::size_t size = 0;
};

// The piece of a comma, a line break and `spaces` of indentation (with `indent` 0: only the
// comma), then `tail`; false when it does not fit.
[[nodiscard]] [[gnu::always_inline]] inline bool make_piece(LinePiece& piece, std::size_t indent,
                                                            std::size_t spaces,
                                                            const QuotedText& tail) {
  const std::size_t lead = indent > 0 ? 2 + spaces : 1;
  if (lead + tail.size > LINE_RUN) return false;
  std::memcpy(piece.text.data(), COMMA_LINE.data(), COMMA_LINE.size());
  if (lead + tail.text.size() <= piece.text.size()) {
    std::memcpy(piece.text.data() + lead, tail.text.data(), tail.text.size());
  } else {
    std::memcpy(piece.text.data() + lead, tail.text.data(), tail.size);
  }
  piece.size = lead + tail.size;
  return true;
}

constexpr QuotedText OPEN_BRACE{{'{'}, 1};
constexpr QuotedText CLOSE_BRACE{{'}'}, 1};
constexpr QuotedText NOTHING{{}, 0};

// The fixed text of the records of one list, made once for the list so that every field costs
// one copy: before each record its separator, line break, indentation and brace; before each key
// its separator, line break, indentation and the quoted key; before the closing brace its line
// break and indentation (kept with a comma that is never written). Not `usable` when a piece
// would not fit (a deep indentation); the records are then written step by step.
template <std::size_t N>
struct RecordLines {
  LinePiece begin;
  std::array<LinePiece, N> keys;
  LinePiece end;
  bool usable = false;
  bool narrow = false;  // every piece fits NARROW_RUN bytes, the size of a cheaper copy
};

// "00", "01", ... "99".
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The two digits of a number below 100 at `out`.
[[gnu::always_inline]] inline void put_pair(char* out, std::uint32_t below_100) {
  std::memcpy(out, &DIGIT_PAIRS[std::size_t{2} * below_100], 2);
}

// A number below 10,000 over 100, without a division: exact below 43,699.
[[nodiscard]] constexpr std::uint32_t hundreds_of(std::uint32_t below_10000) {
  return (below_10000 * 5243) >> 19;
}

// The four digits of a number below 10,000, leading zeros included.
[[gnu::always_inline]] inline void put_four(char* out, std::uint32_t below_10000) {
  const std::uint32_t high = hundreds_of(below_10000);
  put_pair(out, high);
  put_pair(out + 2, below_10000 - high * 100);
}

// The decimal digits of `value` at `out`, as std::to_chars writes them; returns their end. The
// digit count is found by comparisons (each field's values tend to keep their length, so the
// branches are well predicted), and the digits are written in pairs from a table, every pair
// at a place known from the count.
[[gnu::always_inline]] inline char* decimal(char* out, std::uint32_t value) {
  if (value < 100) {
    if (value < 10) {
      *out = static_cast<char>('0' + value);
      return out + 1;
    }
    put_pair(out, value);
    return out + 2;
  }
  if (value < 10000) {
    const std::uint32_t high = hundreds_of(value);
    const std::uint32_t low = value - high * 100;
    if (value < 1000) {
      *out = static_cast<char>('0' + high);
      put_pair(out + 1, low);
      return out + 3;
    }
    put_pair(out, high);
    put_pair(out + 2, low);
    return out + 4;
  }
  if (value < 100'000'000) {
    const std::uint32_t high = value / 10000;  // 1 to 9,999
    if (value < 1'000'000) {
      if (value < 100'000) {
        *out++ = static_cast<char>('0' + high);
      } else {
        put_pair(out, high);
        out += 2;
      }
    } else {
      const std::uint32_t top = hundreds_of(high);
      if (value < 10'000'000) {
        *out++ = static_cast<char>('0' + top);
      } else {
        put_pair(out, top);
        out += 2;
      }
      put_pair(out, high - top * 100);
      out += 2;
    }
    put_four(out, value - high * 10000);
    return out + 4;
  }
  const std::uint32_t top = value / 100'000'000;  // 1 to 42
  if (top < 10) {
    *out++ = static_cast<char>('0' + top);
  } else {
    put_pair(out, top);
    out += 2;
  }
  const std::uint32_t rest = value - top * 100'000'000;
  const std::uint32_t high = rest / 10000;
  put_four(out, high);
  put_four(out + 4, rest - high * 10000);
  return out + 8;
}

// The eight digits of a number below 10^8, leading zeros included.
[[gnu::always_inline]] inline char* eight_of(char* out, std::uint64_t below_10e8) {
  const auto value = static_cast<std::uint32_t>(below_10e8);
  const std::uint32_t high = value / 10000;
  put_four(out, high);
  put_four(out + 4, value - high * 10000);
  return out + 8;
}

// The same for 64 bits: above 2^32 - 1 in parts of eight digits.
[[gnu::always_inline]] inline char* decimal(char* out, std::uint64_t value) {
  if (value <= UINT32_MAX) return decimal(out, static_cast<std::uint32_t>(value));
  constexpr std::uint64_t TEN_TO_8 = 100'000'000;
  const std::uint64_t low = value % TEN_TO_8;
  value /= TEN_TO_8;  // at least 42
  if (value >= TEN_TO_8) {
    const std::uint64_t middle = value % TEN_TO_8;
    out = decimal(out, static_cast<std::uint32_t>(value / TEN_TO_8));  // at most 1,844
    out = eight_of(out, middle);
  } else {
    out = decimal(out, static_cast<std::uint32_t>(value));
  }
  return eight_of(out, low);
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

// One byte of a string as JSON has it, at `out`; returns the end (at most six bytes on).
[[gnu::always_inline]] inline char* escaped(char* out, char c) {
  const auto put = [&](char letter) {
    out[0] = '\\';
    out[1] = letter;
    return out + 2;
  };
  switch (c) {
    case '"':
      return put('"');
    case '\\':
      return put('\\');
    case '\n':
      return put('n');
    case '\r':
      return put('r');
    case '\t':
      return put('t');
    case '\b':
      return put('b');
    case '\f':
      return put('f');
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        constexpr std::string_view digits = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = digits[byte >> 4];
        out[5] = digits[byte & 0xf];
        return out + 6;
      }
      *out = c;
      return out + 1;
  }
}

// The bytes of `text` as JSON has them inside its quotes, at `out`: eight at a time, copied and
// checked together, and from a byte that needs escaping on one by one. Writes at most 6 * size
// bytes.
[[gnu::always_inline]] inline char* string_bytes(char* out, std::string_view text) {
  const char* const from = text.data();
  const std::size_t size = text.size();
  std::size_t done = 0;
  for (; done + 8 <= size; done += 8) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, from + done, 8);
    if (!plain_chunk(chunk)) break;
    std::memcpy(out + done, &chunk, 8);
  }
  if (done + 8 > size && done != size && size >= 8) {
    // The last bytes as the eight that end the text, partly copied again.
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, from + size - 8, 8);
    if (plain_chunk(chunk)) {
      std::memcpy(out + size - 8, &chunk, 8);
      return out + size;
    }
  }
  out += done;
  for (; done < size; ++done) out = escaped(out, from[done]);
  return out;
}

// A string of at most SHORT_STRING bytes in quotes; writes at most SHORT_STRING_BYTES.
constexpr std::size_t SHORT_STRING_BYTES = 2 + 6 * SHORT_STRING;
[[gnu::always_inline]] inline char* short_string(char* out, std::string_view text) {
  *out++ = '"';
  out = string_bytes(out, text);
  *out++ = '"';
  return out;
}

// JSON text in the layout of nlohmann's dump(indent): with an indent, each member and element on
// a line of its own and empty lists as "[]"; without, one line and no spaces.
//
// Every step first makes sure the block has STEP_BYTES of room (handing the block to the stream
// when it has not), then writes with plain stores, some of them fixed-size copies that run past
// what the step keeps; text of any length (a string, a deep indentation) goes in several steps.
// A step of several values takes the writer's position with cursor() and gives back where it
// ended with advance_to(). Once the stream has failed, nothing more reaches it.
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
    at_ = decimal(at_, value);
  }
  // A name quoted beforehand.
  [[gnu::always_inline]] void name(const QuotedText& name) {
    room();
    std::memcpy(at_, name.text.data(), name.text.size());
    at_ += name.size;
  }
  void string(std::string_view text) {
    room();
    if (text.size() <= SHORT_STRING) {
      at_ = short_string(at_, text);
      return;
    }
    *at_++ = '"';
    while (!text.empty()) {
      room();
      const std::size_t run = std::min(text.size(), (STEP_BYTES - 8) / 6);
      at_ = string_bytes(at_, text.substr(0, run));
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

  // The position to write at, with STEP_BYTES of room, for a step of several values; then
  // advance_to() its end. Nothing else may be written in between.
  [[nodiscard]] [[gnu::always_inline]] char* cursor() {
    room();
    return at_;
  }
  [[gnu::always_inline]] void advance_to(char* end) { at_ = end; }

  // The pieces of the records of the list just opened, with the keys of their table.
  template <std::size_t N>
  [[nodiscard]] RecordLines<N> record_lines(const std::array<QuotedText, N>& keys) const {
    RecordLines<N> lines;
    const std::size_t outer = line_;
    const std::size_t inner = line_ + indent_;
    bool fits = make_piece(lines.begin, indent_, outer, OPEN_BRACE);
    for (std::size_t k = 0; k < N; ++k) {
      QuotedText key = keys[k];
      if (indent_ == 0) key.size -= 1;  // no space after the colon
      fits = fits && make_piece(lines.keys[k], indent_, inner, key);
    }
    fits = fits && make_piece(lines.end, indent_, outer, CLOSE_BRACE);
    lines.usable = fits;
    lines.narrow =
        lines.begin.size <= NARROW_RUN && lines.end.size <= NARROW_RUN &&
        std::ranges::all_of(lines.keys, [](const LinePiece& k) { return k.size <= NARROW_RUN; });
    return lines;
  }
  // The piece before each element of the list just opened: its separator, line break and
  // indentation. False when it does not fit.
  [[nodiscard]] bool element_piece(LinePiece& piece) const {
    return make_piece(piece, indent_, line_, NOTHING);
  }
  // Whether nothing has been written yet in the bracket opened last; from now on something has.
  [[nodiscard]] [[gnu::always_inline]] bool take_first() {
    const bool first = first_[depth_ - 1];
    first_[depth_ - 1] = false;
    return first;
  }
  // A record as the next element of the list: its separator and opening brace.
  template <std::size_t N>
  [[gnu::always_inline]] void begin_record(const RecordLines<N>& lines) {
    room();
    const bool first = take_first();
    piece(lines.begin, first ? 1 : 0, lines.narrow);
    push();
  }
  // A key of the record begun last; `first` when no key came before it.
  template <std::size_t N>
  [[gnu::always_inline]] void record_key(const RecordLines<N>& lines, std::size_t k, bool first) {
    room();
    piece(lines.keys[k], first ? 1 : 0, lines.narrow);
  }
  // The closing brace of the record begun last; `empty` when no key was written.
  template <std::size_t N>
  [[gnu::always_inline]] void end_record(const RecordLines<N>& lines, bool empty) {
    pop();
    room();
    if (empty) {
      *at_++ = '}';
    } else {
      piece(lines.end, 1, lines.narrow);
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
  [[gnu::always_inline]] void piece(const LinePiece& piece, std::size_t skip, bool narrow) {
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
  // The comma before every member or element but the first, its line break and indentation;
  // leaves room for one more step.
  [[gnu::always_inline]] void separate() {
    room();
    if (depth_ == 0) return;
    const bool first = take_first();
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

using detail::IsOptional;
using detail::IsSequence;

template <typename T>
struct IsNullable : std::false_type {};
template <typename E>
struct IsNullable<Nullable<E>> : std::true_type {};

template <typename T>
concept Number = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <typename T>
concept Identifier =
    std::is_same_v<T, norra_compiler::TensorId> || std::is_same_v<T, norra_compiler::OpId>;

// What a value of type T writes at most as part of its record's step (see put_value), or 0 when
// it is not a single value (a list, a record).
template <typename T>
[[nodiscard]] consteval std::size_t flat_bytes() {
  if constexpr (IsOptional<T>::value) {
    return flat_bytes<typename T::value_type>();
  } else if constexpr (IsNullable<T>::value) {
    constexpr std::size_t inner = flat_bytes<typename decltype(T::value)::value_type>();
    return inner == 0 ? 0 : std::max<std::size_t>(inner, 8);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return SHORT_STRING_BYTES;
  } else if constexpr (std::is_same_v<T, bool>) {
    return 8;
  } else if constexpr (Number<T> || Identifier<T>) {
    return 24;
  } else if constexpr (HasNames<T>) {
    return QuotedText{}.text.size();
  } else {
    return 0;
  }
}

// The most a record of R writes in one step (its pieces and values), or 0 when one of its members
// is not a single value.
template <typename R>
inline constexpr std::size_t FLAT_BYTES = [] {
  std::size_t bytes = (field_count<R> + 2) * LINE_RUN;
  bool flat = true;
  for_each_field<R>([&](const auto& f) {
    using Member = std::remove_cvref_t<decltype(std::declval<const R&>().*f.member)>;
    const std::size_t value = flat_bytes<Member>();
    flat = flat && value > 0;
    bytes += value;
  });
  return flat && bytes <= STEP_BYTES ? bytes : 0;
}();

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

constexpr std::array<char, 4> NULL_TEXT{'n', 'u', 'l', 'l'};
constexpr std::array<char, 5> TRUE_TEXT{'t', 'r', 'u', 'e', ' '};  // copied as five bytes
constexpr std::array<char, 5> FALSE_TEXT{'f', 'a', 'l', 's', 'e'};

// A single value at `p`, inside a step the caller took with cursor(); returns its end. Text that
// does not fit the step (a long string) goes through the writer, and the step goes on after it.
template <typename T>
[[gnu::always_inline]] inline char* put_value(TextWriter& w, char* p, const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? put_value(w, p, *value) : p;  // left_out() has found the value
  } else if constexpr (IsNullable<T>::value) {
    if (value.value) return put_value(w, p, *value.value);
    std::memcpy(p, NULL_TEXT.data(), NULL_TEXT.size());
    return p + NULL_TEXT.size();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    const std::string_view text = value;
    if (text.size() <= SHORT_STRING) return short_string(p, text);
    w.advance_to(p);
    w.string(text);
    return w.cursor();
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto& text = value ? TRUE_TEXT : FALSE_TEXT;
    std::memcpy(p, text.data(), FALSE_TEXT.size());
    return p + (value ? TRUE_TEXT.size() - 1 : FALSE_TEXT.size());
  } else if constexpr (Number<T>) {
    if constexpr (sizeof(T) <= sizeof(std::uint32_t)) {
      return decimal(p, static_cast<std::uint32_t>(value));
    } else {
      return decimal(p, static_cast<std::uint64_t>(value));
    }
  } else if constexpr (Identifier<T>) {
    return decimal(p, static_cast<std::uint64_t>(value.value));
  } else {
    static_assert(HasNames<T>, "put_value takes single values only");
    const std::size_t index = name_index(value);
    if (index == Names<T>::names.size()) {
      w.advance_to(p);
      w.string(enum_name(value));  // "unknown"
      return w.cursor();
    }
    const QuotedText& name = QUOTED_NAMES<T>[index];
    std::memcpy(p, name.text.data(), name.text.size());
    return p + name.size;
  }
}

// A piece at `p`, COPY bytes copied from its `skip`th byte on; returns its end.
template <std::size_t COPY>
[[gnu::always_inline]] inline char* put_piece(char* p, const LinePiece& piece, std::size_t skip) {
  std::memcpy(p, piece.text.data() + skip, COPY);
  return p + piece.size - skip;
}

// The members of a record, inside an object the caller has opened.
template <typename R>
void write_members(TextWriter& w, const R& record) {
  std::size_t index = 0;
  for_each_field<R>([&](const auto& f) {
    const QuotedText& key = QUOTED_KEYS<R>[index++];
    if (left_out(record, f)) return;
    w.key(key);
    write_value(w, record.*f.member);
  });
}

template <typename R>
void write_fields(TextWriter& w, const R& record) {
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

// A record of single values as the next element of the list just opened, in one step: each
// piece a copy of COPY bytes, each value written in place. Everything on its way is inlined,
// the visit of each field included: these records come by the hundred thousand. (The writers of
// nested records are not flattened: that inlines whole documents into each of them, minutes of
// compiling, for no speed.)
template <std::size_t COPY, typename R>
[[gnu::always_inline]] inline void write_flat_element(TextWriter& w, const R& record,
                                                      const RecordLines<field_count<R>>& lines) {
  const bool first_in_list = w.take_first();
  char* p = put_piece<COPY>(w.cursor(), lines.begin, first_in_list ? 1 : 0);
  bool none = true;  // no key written yet
  std::size_t index = 0;
  for_each_field<R>([&](const auto& f) __attribute__((always_inline)) {
    const std::size_t k = index++;
    if (left_out(record, f)) return;
    p = put_piece<COPY>(p, lines.keys[k], none ? 1 : 0);
    none = false;
    p = put_value(w, p, record.*f.member);
  });
  if (none) {
    *p++ = '}';
  } else {
    p = put_piece<COPY>(p, lines.end, 1);
  }
  w.advance_to(p);
}

// A record as the next element of the list just opened, through the pieces made for the list:
// the same text as element() and write_fields, one copy per key.
template <typename R>
void write_element(TextWriter& w, const R& record, const RecordLines<field_count<R>>& lines) {
  if (!lines.usable) {
    w.element();
    write_fields(w, record);
    return;
  }
  if constexpr (FLAT_BYTES<R> > 0) {
    if (lines.narrow) {
      write_flat_element<NARROW_RUN>(w, record, lines);
    } else {
      write_flat_element<LINE_RUN>(w, record, lines);
    }
  } else {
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
}

// The numbers of a list just opened, each after the piece made for the list.
template <typename List>
void write_numbers(TextWriter& w, const List& numbers) {
  LinePiece piece;
  if (numbers.empty() || !w.in_list() || !w.element_piece(piece)) {
    for (const auto& number : numbers) {
      w.element();
      write_value(w, number);
    }
    return;
  }
  const auto write_all = [&]<std::size_t COPY>() {
    std::size_t skip = w.take_first() ? 1 : 0;
    for (const auto& number : numbers) {
      char* p = put_piece<COPY>(w.cursor(), piece, skip);
      w.advance_to(put_value(w, p, number));
      skip = 0;
    }
  };
  if (piece.size <= NARROW_RUN) {
    write_all.template operator()<NARROW_RUN>();
  } else {
    write_all.template operator()<LINE_RUN>();
  }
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
    const std::size_t index = name_index(value);
    if (index == Names<T>::names.size()) {
      w.string(enum_name(value));  // "unknown"
    } else {
      w.name(QUOTED_NAMES<T>[index]);
    }
  } else if constexpr (IsSequence<T>::value) {
    using Item = std::remove_cvref_t<decltype(*value.begin())>;
    w.open('[');
    if constexpr (HasTable<Item>) {
      if (!value.empty()) {
        const auto lines = lines_of<Item>(w);
        for (const auto& item : value) write_element(w, item, lines);
      }
    } else if constexpr (Number<Item>) {
      write_numbers(w, value);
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

std::string_view host_direction_name(norra_runtime::HostDirection direction) {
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
  using Row = BasicDocumentTransfer<std::string_view>;
  // The pieces of the rows, the same for both lists, which lie at the same depth.
  std::optional<RecordLines<field_count<Row>>> lines;
  norra_runtime::TransferPacketCounter count_packets;  // outputs of one shape are counted once
  const auto write_side = [&](const QuotedText& key, HostSide side) {
    const auto& transfers = side == HostSide::Input ? layout.inputs : layout.outputs;
    const auto& origins =
        side == HostSide::Input ? details.origins.inputs : details.origins.outputs;
    const auto& bindings = side_bindings(side);
    w.key(key);
    w.open('[');
    if (!transfers.empty() && !lines) lines = lines_of<Row>(w);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const norra_runtime::HostTransfer& t = transfers[i];
      const norra_runtime::TransferOrigin origin =
          i < origins.size() ? origins[i] : norra_runtime::TransferOrigin{};
      Row row{t.direction,
              t.physical_tile,
              t.tile_address,
              t.host_offset,
              t.bytes,
              Nullable<std::string_view>{},
              Nullable<std::uint64_t>{},
              {},
              {},
              {}};
      if (origin.binding && *origin.binding < bindings.size()) {
        row.binding->value = bindings[*origin.binding].name;
        row.slice->value = origin.slice;
      }
      const norra_runtime::PageSpan pages = norra_runtime::transfer_pages(t);
      row.first_page = pages.first;
      row.last_page = pages.last;
      // Every transfer of a built layout was planned, so its count is there.
      row.packets = count_packets(t).value_or(0);
      write_element(w, row, *lines);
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
  using BindingRow = BasicBindingRow<std::string_view>;
  const auto binding_lines = lines_of<BindingRow>(w);
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    const auto& placed =
        side == HostSide::Input ? details.placement.inputs : details.placement.outputs;
    const auto& bindings = side_bindings(side);
    for (std::size_t b = 0; b < placed.bindings.size() && b < bindings.size(); ++b) {
      const norra_runtime::BindingPlacement& at = placed.bindings[b];
      write_element(
          w, BindingRow{side, bindings[b].name, at.base, std::uint64_t{at.base} + at.size, at.size},
          binding_lines);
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

namespace {

// A document of one key: {"key": what body writes}, ending in a newline.
template <typename Key, typename Body>
[[nodiscard]] std::expected<void, WriteError> write_keyed_document(std::ostream& out, int indent,
                                                                   const Key& key,
                                                                   const Body& body) {
  errno = 0;
  TextWriter w(out, indent);
  w.open('{');
  w.key(key);
  body(w);
  w.close('}');
  w.raw("\n");
  if (!w.flush(true)) return write_failed();
  return {};
}

}  // namespace

std::expected<void, WriteError> write_verify_report(std::ostream& out,
                                                    const norra_model::VerifyReport& report,
                                                    int indent) {
  return write_keyed_document(out, indent, VERIFY_DOCUMENT_KEY, [&](TextWriter& w) {
    w.open('{');
    w.key(VERIFY_PASSED_KEY);
    w.boolean(norra_model::verify_passed(report));
    write_members(w, report);
    w.close('}');
  });
}

std::expected<void, WriteError> write_layout_statistics(
    std::ostream& out, const norra_runtime::LayoutStatistics& statistics, int indent) {
  return write_keyed_document(out, indent, STATISTICS_DOCUMENT_KEY,
                              [&](TextWriter& w) { write_value(w, statistics); });
}

std::expected<void, WriteError> write_layout_diff(std::ostream& out,
                                                  const norra_runtime::LayoutDiff& diff,
                                                  int indent) {
  return write_keyed_document(out, indent, DIFF_DOCUMENT_KEY, [&](TextWriter& w) {
    w.open('{');
    w.key(DIFF_SAME_KEY);
    w.boolean(norra_runtime::layouts_same(diff));
    w.key(DIFF_SUMMARY_KEY);
    w.string(norra_runtime::layout_diff_summary(diff));
    write_members(w, diff);
    w.close('}');
  });
}

std::expected<void, WriteError> write_plan_document(std::ostream& out,
                                                    const norra_runtime::HostTransfer& transfer,
                                                    std::uint64_t packet_count,
                                                    const PlanPacketSource& packets, int indent) {
  errno = 0;
  TextWriter w(out, indent);
  static constexpr const auto& plan_keys = QUOTED_KEYS<PlanForm>;
  w.open('{');
  w.key(QUOTED_KEYS<PlanDocumentForm>[0]);
  w.open('{');
  w.key(plan_keys[0]);
  write_value(w, transfer);
  w.key(plan_keys[1]);
  w.number(packet_count);
  w.key(plan_keys[2]);
  w.open('[');
  bool ok = w.flush();
  if (ok) {
    packets([&](const PlanPacket& packet) {
      if (!ok) return false;
      w.element();
      write_value(w, packet);
      ok = w.flush();
      return ok;
    });
  }
  w.close(']');
  w.close('}');
  w.close('}');
  w.raw("\n");
  if (!ok || !w.flush(true)) return write_failed();
  return {};
}

namespace {

// A whole document of one record, ending in a newline.
template <typename Form>
[[nodiscard]] std::expected<void, WriteError> write_document(std::ostream& out, const Form& form,
                                                             int indent) {
  errno = 0;
  TextWriter w(out, indent);
  write_value(w, form);
  w.raw("\n");
  if (!w.flush(true)) return write_failed();
  return {};
}

}  // namespace

std::expected<void, WriteError> write_program_document(std::ostream& out,
                                                       const ProgramDocument& program, int indent) {
  return write_document(out, ProgramDocumentForm{program}, indent);
}

std::expected<void, WriteError> write_decode_document(std::ostream& out,
                                                      const DecodeDocument& decode, int indent) {
  return write_document(out, DecodeDocumentForm{decode}, indent);
}

std::expected<void, WriteError> write_run_document(std::ostream& out, const RunDocument& run,
                                                   int indent) {
  return write_document(out, RunDocumentForm{run}, indent);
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
