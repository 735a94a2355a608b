// A JSON text read from a file in blocks (internal), for a walk that takes each value as it comes:
// only one block of the text is held at a time, never the whole text and an index of it.
//
// It reads strict JSON only and judges nothing else: whatever it does not take (a syntax error,
// bytes that are not UTF-8, a NUL byte, a number that is not a 64-bit unsigned integer, a text
// above MAX_INPUT_BYTES) is thrown as a SyntaxError without a position, and the caller then reads
// the file again whole, so that every refusal and its message are those of the whole text's
// reader. What it takes, it takes as that reader does: strings unescaped, numbers exact.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norra/io/detail/read_text.hpp"
#include "norra/io/json.hpp"

namespace norra_io::detail {

class BlockText {
 public:
  // Reads the open file `fd` (left open) `block_bytes` at a time, refusing it past `limit`
  // bytes.
  BlockText(int fd, std::size_t block_bytes, std::uint64_t limit);

  // The next byte that is not white space, not taken; '\0' at the end of the text (a NUL byte
  // in the text is refused when its block is read).
  [[nodiscard]] char peek() {
    // Every byte that starts a token is above the space; white space and the control bytes
    // (which no token starts with) are at or below it.
    if (at_ != end_ && static_cast<unsigned char>(*at_) > ' ') return *at_;
    return peek_on();
  }
  // Takes `c` after white space, or refuses the text.
  void expect(char c) {
    if (peek() != c) fail();
    ++at_;
  }
  // Takes `c` after white space if it is next within this block (nothing more is read).
  [[nodiscard]] bool take_in_block(char c) {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\t' || *at_ == '\r')) ++at_;
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  // Takes `c` after white space if it is next.
  [[nodiscard]] bool take_if(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  // Takes the string that starts next and the colon after it if the string is `key` as written,
  // within this block: a quote, `key` (which holds no quote, backslash or control byte) and a
  // quote. The colon is taken with it where it follows at once.
  [[nodiscard]] bool take_key(std::string_view key) {
    if (peek() != '"' || static_cast<std::size_t>(end_ - at_) < key.size() + 2 ||
        at_[key.size() + 1] != '"' || !same_bytes(at_ + 1, key)) {
      return false;
    }
    at_ += key.size() + 2;
    if (at_ != end_ && *at_ == ':') {
      ++at_;
    } else {
      expect(':');
    }
    return true;
  }
  // The string that starts next, unescaped. It lies in the block when the block holds it whole
  // and it has no escape (valid until the text is read on), else in `out`.
  [[nodiscard]] std::string_view string(std::string& out) {
    expect('"');
    const char* const first = at_;
    const char* const stop = string_stop(first, end_);
    if (stop != end_ && *stop == '"') {
      at_ = stop + 1;
      return {first, static_cast<std::size_t>(stop - first)};
    }
    return string_on(out);
  }
  // The number that starts next, which must be an unsigned integer of at most 64 bits.
  [[nodiscard]] std::uint64_t unsigned_number() {
    (void)peek();
    // Up to 19 digits that the block holds whole, and the byte after them: no overflow.
    const char* const first = at_;
    const char* const last =
        first + std::min<std::size_t>(19, static_cast<std::size_t>(end_ - first));
    std::uint64_t value = 0;
    const char* p = first;
    for (; p != last; ++p) {
      const auto digit = static_cast<unsigned char>(*p - '0');
      if (digit >= 10) break;
      value = value * 10 + digit;
    }
    if (p == first || p == end_ || static_cast<unsigned char>(*p - '0') < 10) {
      return unsigned_number_on();
    }
    if ((*first == '0' && p - first > 1) || !ends_value(*p)) fail();
    at_ = p;
    return value;
  }
  // Takes the literal `word` ("null", ...), which must end there.
  void literal(std::string_view word);
  // Whether only white space is left.
  [[nodiscard]] bool at_end() { return peek() == '\0'; }

  // A buffer for each level of objects open, for the key being read at that level, so that a
  // key stays while its value (and the keys inside it) are read. Records nest a few levels
  // deep; a text deeper than MAX_LEVELS objects is left to the whole text's reader.
  static constexpr std::size_t MAX_LEVELS = 32;
  [[nodiscard]] std::string& key_buffer(std::size_t level) {
    if (level >= MAX_LEVELS) fail();
    return keys_[level];
  }
  std::string& value_buffer() { return value_; }

  [[noreturn]] static void fail() { throw SyntaxError{simdjson::TAPE_ERROR}; }

 private:
  // Reads the next block; false at the end of the file.
  bool refill();
  // peek past white space, a block's end or a control byte.
  char peek_on();
  // The first quote, backslash or control byte from `p` on, or `end`.
  [[nodiscard]] static const char* string_stop(const char* p, const char* end);
  // The next byte, or -1 at the end of the text.
  int next() {
    if (at_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*at_++);
  }
  void check_utf8(const char* bytes, std::size_t size);
  // The general forms of string and unsigned_number: escapes, a value a block's end cuts.
  std::string_view string_on(std::string& out);
  std::uint64_t unsigned_number_on();
  // Whether the bytes at `bytes` are those of `key`. A key is short: up to 16 bytes it is
  // compared as two words that may overlap, in place of a call to memcmp.
  [[nodiscard]] static bool same_bytes(const char* bytes, std::string_view key) {
    const std::size_t size = key.size();
    const auto same = [&]<typename Word>(Word /*width*/) {
      const auto word = [](auto first) {
        std::array<char, sizeof(Word)> out{};
        std::copy_n(first, sizeof(Word), out.begin());
        return std::bit_cast<Word>(out);
      };
      const auto last = size - sizeof(Word);
      return ((word(bytes) ^ word(key.begin())) |
              (word(bytes + last) ^ word(key.begin() + last))) == 0;
    };
    if (size >= 8 && size <= 16) return same(std::uint64_t{});
    if (size >= 4 && size < 8) return same(std::uint32_t{});
    return std::memcmp(bytes, key.data(), size) == 0;
  }
  // Whether `c` may follow a number or literal: white space, a comma or a closing bracket.
  [[nodiscard]] static bool ends_value(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' || c == '\t' || c == '\r';
  }
  void append_code_point(std::string& out, std::uint32_t code);
  std::uint32_t hex4();

  int fd_;
  std::size_t block_bytes_;
  std::unique_ptr<char[]> block_;  // NOLINT(*-avoid-c-arrays): a buffer left uninitialised
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  std::uint64_t read_ = 0;
  std::uint64_t limit_;
  bool ended_ = false;
  std::string pending_;  // the first bytes of a UTF-8 sequence the last block cut
  std::array<std::string, MAX_LEVELS> keys_;
  std::string value_;
};

// The graph in the regular file at `path`, read in blocks of `block_bytes`; nothing when the
// file is anything else or the read refuses it for any reason (the whole text's reader then
// reads it and says why).
[[nodiscard]] std::optional<norra_runtime::ExecutableGraph> read_graph_in_blocks(
    const std::string& path, std::size_t block_bytes = std::size_t{64} << 10);

}  // namespace norra_io::detail
