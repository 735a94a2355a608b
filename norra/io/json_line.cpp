/*
 * Builds the line by appending to one string: each member call goes through key(), which places
 * the comma, and then writes its value. The depth and the first-member flag are the only other
 * state, and finish() closes whatever the depth says is open.
 */
#include "norra/io/json_line.hpp"

#include <array>
#include <utility>

#include "norra/io/detail/json_text.hpp"

namespace norra_io {

namespace {

// `value` in quotes, escaped as the documents escape it.
void append_string(std::string& text, std::string_view value) {
  const std::size_t at = text.size();
  text.resize(at + 2 + 6 * value.size());  // six bytes at most per byte of the value
  char* out = text.data() + at;
  *out++ = '"';
  out = detail::string_bytes(out, value);
  *out++ = '"';
  // For "ab", 14 bytes were added and 4 are used; the rest is cut off here.
  text.resize(static_cast<std::size_t>(out - text.data()));
}

}  // namespace

JsonLine::JsonLine() : text_("{") {}

void JsonLine::key(std::string_view key) {
  if (!first_) text_ += ',';
  first_ = false;
  append_string(text_, key);
  text_ += ':';
}

JsonLine& JsonLine::open(std::string_view key) {
  this->key(key);
  text_ += '{';
  ++depth_;
  first_ = true;
  return *this;
}

JsonLine& JsonLine::close() {
  // The root, at depth 1, is left to finish(), so a surplus close() changes nothing.
  if (depth_ > 1) {
    text_ += '}';
    --depth_;
    // The closed object is itself a member of the one around it, so the next key needs a comma
    // even if it was empty.
    first_ = false;
  }
  return *this;
}

JsonLine& JsonLine::string(std::string_view key, std::string_view value) {
  this->key(key);
  append_string(text_, value);
  return *this;
}

JsonLine& JsonLine::number(std::string_view key, std::uint64_t value) {
  this->key(key);
  // The largest 64-bit value has 20 digits.
  std::array<char, 24> digits{};
  text_.append(digits.data(), detail::decimal(digits.data(), value));
  return *this;
}

JsonLine& JsonLine::null(std::string_view key) {
  this->key(key);
  text_ += "null";
  return *this;
}

JsonLine& JsonLine::string_or_null(std::string_view key, std::optional<std::string_view> value) {
  return value ? string(key, *value) : null(key);
}

JsonLine& JsonLine::number_or_null(std::string_view key, std::optional<std::uint64_t> value) {
  return value ? number(key, *value) : null(key);
}

std::string JsonLine::finish() && {
  // The depth counts the root: after one open() it is 2, giving "}}".
  text_.append(depth_, '}');
  text_ += '\n';
  return std::move(text_);
}

}  // namespace norra_io
