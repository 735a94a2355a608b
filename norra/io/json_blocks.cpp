// A JSON text read in blocks: the bytes of each block are checked as they arrive (no NUL, UTF-8
// throughout, a sequence cut by the block's end completed by the next), and strings and numbers
// that a block's end cuts are carried on into the next.
#include "norra/io/detail/json_blocks.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

namespace norra_io::detail {

namespace {

// How many bytes the UTF-8 sequence that `lead` starts has (1 for a byte no sequence starts
// with, which the check then refuses).
[[nodiscard]] std::size_t sequence_bytes(unsigned char lead) {
  if (lead < 0xc0) return 1;
  if (lead < 0xe0) return 2;
  if (lead < 0xf0) return 3;
  if (lead < 0xf8) return 4;
  return 1;
}

[[nodiscard]] bool continues(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

}  // namespace

BlockText::BlockText(int fd, std::size_t block_bytes, std::uint64_t limit)
    : fd_(fd),
      block_bytes_(std::max<std::size_t>(block_bytes, 1)),
      block_(std::make_unique_for_overwrite<char[]>(block_bytes_)),  // NOLINT(*-avoid-c-arrays)
      limit_(limit) {}

char BlockText::peek_on() {
  while (true) {
    while (at_ != end_) {
      const char c = *at_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++at_;
    }
    if (!refill()) return '\0';
  }
}

const char* BlockText::string_stop(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a byte of `word` is flagged when it is a quote, a backslash or
    // below 0x20. Each test flags its first such byte exactly (a false flag can only follow a
    // true one, in a higher byte), so the lowest flag is the first stop.
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    while (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t flags = zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\')) |
                                  ((word - ones * 0x20) & ~word & highs);
      if (flags != 0) return p + std::countr_zero(flags) / 8;
      p += 8;
    }
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

bool BlockText::refill() {
  if (ended_) return false;
  ssize_t read = 0;
  do {
    read = ::read(fd_, block_.get(), block_bytes_);
  } while (read < 0 && errno == EINTR);
  if (read < 0) fail();
  const auto got = static_cast<std::size_t>(read);
  if (got == 0) {
    if (!pending_.empty()) fail();
    ended_ = true;
    at_ = end_ = block_.get();
    return false;
  }
  read_ += got;
  if (read_ > limit_) fail();
  if (std::memchr(block_.get(), '\0', got) != nullptr) fail();
  check_utf8(block_.get(), got);
  at_ = block_.get();
  end_ = at_ + got;
  return true;
}

void BlockText::check_utf8(const char* bytes, std::size_t size) {
  std::size_t from = 0;
  // A sequence the last block cut: completed from this one's first bytes.
  if (!pending_.empty()) {
    const std::size_t needed = sequence_bytes(static_cast<unsigned char>(pending_[0]));
    const std::size_t taken = std::min(needed - pending_.size(), size);
    pending_.append(bytes, taken);
    from = taken;
    if (pending_.size() < needed) return;
    if (!simdjson::validate_utf8(pending_.data(), pending_.size())) fail();
    pending_.clear();
  }
  // A sequence this block's end cuts waits for the next.
  std::size_t cut = size;
  for (std::size_t i = size; i > from && size - i < 3;) {
    --i;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (continues(byte)) continue;
    if (i + sequence_bytes(byte) > size) cut = i;
    break;
  }
  if (!simdjson::validate_utf8(bytes + from, cut - from)) fail();
  pending_.assign(bytes + cut, size - cut);
}

std::uint32_t BlockText::hex4() {
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = next();
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      fail();
    }
    code = code << 4 | digit;
  }
  return code;
}

void BlockText::append_code_point(std::string& out, std::uint32_t code) {
  const auto byte = [&](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  if (code < 0x80) {
    byte(code);
  } else if (code < 0x800) {
    byte(0xc0 | code >> 6);
    byte(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    byte(0xe0 | code >> 12);
    byte(0x80 | (code >> 6 & 0x3f));
    byte(0x80 | (code & 0x3f));
  } else {
    byte(0xf0 | code >> 18);
    byte(0x80 | (code >> 12 & 0x3f));
    byte(0x80 | (code >> 6 & 0x3f));
    byte(0x80 | (code & 0x3f));
  }
}

std::string_view BlockText::string_on(std::string& out) {
  out.clear();
  while (true) {
    // The run up to the next quote, backslash or control byte, within this block.
    const char* run = at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++at_;
    }
    out.append(run, static_cast<std::size_t>(at_ - run));
    const int c = next();
    if (c == '"') return out;
    if (c != '\\') {
      if (c == -1 || c < 0x20) fail();
      // at_ was at the block's end: next() read the next block and took its first byte.
      --at_;
      continue;
    }
    switch (next()) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t code = hex4();
        if (code >= 0xdc00 && code <= 0xdfff) fail();  // a low surrogate alone
        if (code >= 0xd800 && code <= 0xdbff) {
          if (next() != '\\' || next() != 'u') fail();
          const std::uint32_t low = hex4();
          if (low < 0xdc00 || low > 0xdfff) fail();
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        append_code_point(out, code);
        break;
      }
      default:
        fail();
    }
  }
}

std::uint64_t BlockText::unsigned_number_on() {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  bool leading_zero = false;
  while (true) {
    if (at_ == end_ && !refill()) break;
    const char c = *at_;
    if (c < '0' || c > '9') break;
    if (digits == 1 && leading_zero) fail();
    if (digits == 0 && c == '0') leading_zero = true;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fail();
    value = value * 10 + digit;
    ++digits;
    ++at_;
  }
  if (digits == 0) fail();
  // A number ends where the text does or at white space or a bracket or comma; a fraction, an
  // exponent or anything else after the digits is not taken here.
  if (at_ != end_ && !ends_value(*at_)) fail();
  return value;
}

void BlockText::literal(std::string_view word) {
  (void)peek();
  for (const char c : word) {
    if (next() != static_cast<unsigned char>(c)) fail();
  }
  if (at_ == end_ && !refill()) return;
  if (!ends_value(*at_)) fail();
}

}  // namespace norra_io::detail
