// The text side of reading a JSON form, shared by the readers (internal): the refusals a walk
// throws, and the run of a walk over a whole text with every refusal turned into the message
// users see (the checks of the whole text first, and the position and reason of a syntax error).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "norra/io/json.hpp"

namespace norra_io::detail {

// A UTF-8 byte order mark: JSON texts go without one, and a parser reads it as a stray byte.
inline constexpr std::string_view BYTE_ORDER_MARK = "\xef\xbb\xbf";

// A value that is JSON but not what the record takes, at the JSON pointer `path`.
struct SchemaError {
  std::string path;
  std::string message;
  bool layout_document = false;  // see InputError
};

// The text is not JSON; the entry point finds the position and the reason.
struct SyntaxError {
  simdjson::error_code code;
};

// Runs `read` on the root of `text`, which must then end; returns why the text is refused, if it
// is. The whole text is checked first (empty, larger than MAX_INPUT_BYTES, a byte order mark, a
// NUL byte); a SyntaxError is named by its line, column and reason, a SchemaError by its path, and
// nesting deeper than MAX_JSON_DEPTH outranks both. `readable` is how many bytes from text.data()
// may be read: with the parser's padding past the end, the text is parsed where it lies,
// otherwise from a padded copy.
[[nodiscard]] std::optional<InputError> read_json_text(
    std::string_view text, std::size_t readable, std::string_view source,
    const std::function<void(simdjson::ondemand::document&)>& read);

}  // namespace norra_io::detail
