// Reading a whole JSON text: the checks of the text as a whole, the parse with a walk over it, and
// the position and reason of a syntax error, found by a second, strict pass only once a read has
// failed.
#include "norra/io/detail/read_text.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "norra/io/numbers.hpp"

namespace norra_io::detail {

namespace ond = simdjson::ondemand;

namespace {

// ---------------------------------------------------------------------------------------------
// Syntax: position and reason

struct TextPosition {
  std::size_t line;
  std::size_t column;
};

// Line and column (both from 1) of the byte at `offset`.
[[nodiscard]] TextPosition position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t newline = before.rfind('\n');
  const auto lines = static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t column =
      newline == std::string_view::npos ? before.size() + 1 : before.size() - newline;
  return {lines + 1, column};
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
      if (++depth > MAX_JSON_DEPTH) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// A second, strict pass that builds nothing: it names the first syntax error in the words users
// know ("unexpected ','; expected '[', '{', or a literal") with its byte offset. It runs only once
// a read has failed, so the fast path pays nothing for it.
struct SyntaxCheck : nlohmann::json_sax<nlohmann::json> {
  std::optional<std::pair<std::size_t, std::string>> error;

  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*elements*/) override { return true; }
  bool key(string_t& /*name*/) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t /*elements*/) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& exception) override {
    // Only parse errors (ids 101 to 199) are syntax; a number beyond a double's range is valid
    // JSON and the walk judges it exactly.
    if (exception.id < 100 || exception.id >= 200) return false;
    // nlohmann's text starts with "[json.exception.parse_error.101] parse error at line 1,
    // column 5: "; keep only the reason after it and give the position in our own form.
    std::string_view reason = exception.what();
    if (const auto colon = reason.find(": "); colon != std::string_view::npos) {
      reason.remove_prefix(colon + 2);
    }
    // The reason may quote the text it read ("last read: '...'"), which can be any length.
    std::string text(reason);
    constexpr std::string_view quoted = "last read: '";
    if (const auto at = text.find(quoted); at != std::string::npos) {
      const std::size_t from = at + quoted.size();
      const std::size_t to = text.rfind('\'');
      if (to != std::string::npos && to >= from) {
        text.replace(from, to - from, echo_text(std::string_view(text).substr(from, to - from)));
      }
    }
    error.emplace(position == 0 ? 0 : position - 1, std::move(text));
    return false;
  }
};

[[nodiscard]] std::optional<std::string> syntax_error(std::string_view text,
                                                      std::string_view source) {
  SyntaxCheck check;
  nlohmann::json::sax_parse(text, &check);
  if (!check.error) return std::nullopt;
  const TextPosition at = position_of(text, check.error->first);
  return fmt::format("{}:{}:{}: JSON {}", source, at.line, at.column, check.error->second);
}

// Runs `read` on the document's root, with every refusal turned into an InputError. `readable`
// is how many bytes from text.data() may be read: with the parser's padding past the end, the
// text is parsed where it lies, otherwise from a padded copy.
[[nodiscard]] std::optional<InputError> parse_text(
    std::string_view text, std::size_t readable, std::string_view source,
    const std::function<void(ond::document&)>& read) {
  const auto fail = [](std::string message) {
    return std::optional(InputError{std::move(message)});
  };
  const auto out_of_memory = [&] {
    return fail(fmt::format("{}: not enough memory to read it ({} bytes)", source, text.size()));
  };
  try {
    ond::parser parser;
    std::optional<simdjson::padded_string> copy;
    if (readable < text.size() + simdjson::SIMDJSON_PADDING) {
      copy.emplace(text);
      // The copy's allocation fails quietly, leaving it empty.
      if (copy->size() != text.size()) return out_of_memory();
    }
    const simdjson::padded_string_view padded =
        copy ? simdjson::padded_string_view(*copy)
             : simdjson::padded_string_view(text.data(), text.size(), readable);
    ond::document document;
    const auto iterate_error = parser.iterate(padded).get(document);
    std::optional<std::size_t> failed_at;
    try {
      if (iterate_error != simdjson::SUCCESS) throw SyntaxError{iterate_error};
      read(document);
      // Past the root there must be nothing but the end of the text.
      const char* after = nullptr;
      if (document.current_location().get(after) == simdjson::SUCCESS) {
        throw SyntaxError{simdjson::TRAILING_CONTENT};
      }
      return std::nullopt;
    } catch (const SyntaxError& error) {
      if (error.code == simdjson::MEMALLOC) return out_of_memory();
      if (auto message = syntax_error(text, source)) return fail(std::move(*message));
      const char* location = nullptr;
      if (iterate_error == simdjson::SUCCESS &&
          document.current_location().get(location) == simdjson::SUCCESS) {
        failed_at = static_cast<std::size_t>(location - padded.data());
      }
      const TextPosition at = position_of(text, failed_at.value_or(0));
      return fail(fmt::format("{}:{}:{}: JSON {}", source, at.line, at.column,
                              simdjson::error_message(error.code)));
    } catch (const SchemaError& error) {
      // A syntax error later in the text outranks what the walk found before it.
      if (auto message = syntax_error(text, source)) return fail(std::move(*message));
      InputError failed{fmt::format("{}: {}: {}", source, error.path, error.message)};
      failed.layout_document = error.layout_document;
      return failed;
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& error) {
    return fail(fmt::format("{}: cannot read it: {}", source, error.what()));
  }
}

// Nesting deeper than MAX_JSON_DEPTH outranks
// every refusal but those of the whole text (empty, too large, a byte order mark, a NUL byte);
// it is looked for only once the walk has failed,
// since every value the walk accepts lies at a depth its records define (at most 9), so a
// document that is read is never too deep, and one that is too deep is refused by the walk
// before it descends far (the walk's depth follows the records, never the text).
}  // namespace

// parse_text after the checks of the whole text.
std::optional<InputError> read_json_text(std::string_view text, std::size_t readable,
                                         std::string_view source,
                                         const std::function<void(ond::document&)>& read) {
  const auto fail = [](std::string message) {
    return std::optional(InputError{std::move(message)});
  };
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail(fmt::format("{}: the file is empty; expected a JSON object", source));
  }
  if (text.size() > MAX_INPUT_BYTES) {
    return fail(fmt::format("{}: the text is larger than the limit of {} MiB", source,
                            MAX_INPUT_BYTES >> 20));
  }
  // Two ways an editor or a tool spoils a JSON file, said as what they are rather than as the
  // stray byte the parser would stop at.
  if (text.starts_with(BYTE_ORDER_MARK)) {
    return fail(fmt::format(
        "{}: the file starts with a UTF-8 byte order mark; JSON text goes without one", source));
  }
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const TextPosition at = position_of(text, nul);
    return fail(
        fmt::format("{}:{}:{}: the file contains a NUL byte at offset {}; JSON text has none",
                    source, at.line, at.column, nul));
  }
  auto result = parse_text(text, readable, source, read);
  if (result) {
    if (const auto deep = too_deep_at(text)) {
      const TextPosition at = position_of(text, *deep);
      return fail(fmt::format("{}:{}:{}: JSON nesting is deeper than {} levels", source, at.line,
                              at.column, MAX_JSON_DEPTH));
    }
  }
  return result;
}

}  // namespace norra_io::detail
