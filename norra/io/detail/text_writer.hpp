// The writer of JSON text every document goes through: it makes the text in a block of memory
// it holds and hands the block to the stream whenever it fills, so a document of any length
// costs the memory of the block. Keys and enumerator names come quoted beforehand; a list of
// records can have the fixed text between its values made once (RecordLines).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <ostream>
#include <string_view>

#include "norra/io/detail/json_text.hpp"
#include "norra/io/json.hpp"

namespace norra_io::detail {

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
  // Hands the block to the stream and starts it again; out of line, as it runs once per block.
  [[gnu::noinline]] void spill();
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

// The error of a write that failed, with the system's reason when errno has one.
[[nodiscard]] std::expected<void, WriteError> write_failed();

}  // namespace norra_io::detail
