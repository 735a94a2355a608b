// Reading a file's text for the parsers: in blocks up to the input limit, with room for the
// parser's padding, stopping early once the text cannot be JSON.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

#include "norra/io/detail/read_text.hpp"
#include "norra/io/json.hpp"
#include "norra/io/numbers.hpp"

namespace norra_io {

using detail::BYTE_ORDER_MARK;

namespace {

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

}  // namespace norra_io
