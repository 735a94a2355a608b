// One JSON object on one line, made member by member with the escaping and the numbers of the
// library's documents: for a caller's own small records, such as a tool's diagnostic lines, so
// that every JSON text norra writes escapes alike.
//
//   std::string line = norra_io::JsonLine().open("progress").string("stage", "inputs")
//                          .number("done", 4096).finish();
//   // {"progress":{"stage":"inputs","done":4096}} and a newline
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norra_io {

class JsonLine {
 public:
  JsonLine();

  // A member whose value is an object; the members that follow go inside it until close().
  JsonLine& open(std::string_view key);
  JsonLine& close();
  JsonLine& string(std::string_view key, std::string_view value);
  JsonLine& number(std::string_view key, std::uint64_t value);
  JsonLine& null(std::string_view key);
  // The value, or null when there is none.
  JsonLine& string_or_null(std::string_view key, std::optional<std::string_view> value);
  JsonLine& number_or_null(std::string_view key, std::optional<std::uint64_t> value);

  // The line: every object still open closed, then a newline.
  [[nodiscard]] std::string finish() &&;

 private:
  void key(std::string_view key);

  std::string text_;
  std::size_t depth_ = 1;
  bool first_ = true;  // nothing written yet in the object opened last
};

}  // namespace norra_io
