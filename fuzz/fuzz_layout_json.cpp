// The JSON readers of layouts on raw text: a layout document (with its programs), a bare layout
// and a tile program. None crashes, every refusal says why in a short message without control
// characters, and what a reader accepts is written back and read again as the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "norra/io/json.hpp"

namespace {

void check_refusal(const norra_io::InputError& error) {
  if (error.message().empty()) norra_fuzz::finding("a refusal without a message");
  // Echoes are shortened, so a message never grows with the input.
  if (error.message().size() > 1000) norra_fuzz::finding("a refusal too long");
  for (const char c : error.message()) {
    if (static_cast<unsigned char>(c) < 0x20) norra_fuzz::finding("a control character echoed");
  }
}

// Written at both indents, a record the reader took reads back as itself.
template <typename Record, typename Parse>
void round_trip(const Record& record, Parse parse) {
  for (const int indent : {0, 2}) {
    const auto again = parse(norra_io::to_json_text(record, indent), "again");
    if (!again) {
      norra_fuzz::finding(
          ("a written record does not read back: " + again.error().message()).c_str());
    } else if (!(*again == record)) {
      norra_fuzz::finding("a written record reads back as another record");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = norra_io::read_layout_document(text, "fuzz.json");
  if (!document) {
    check_refusal(document.error());
  } else {
    // The layout of a document that reads is a layout the bare reader takes.
    round_trip(document->layout, norra_io::parse_host_layout);
    const auto plain = norra_io::parse_layout_document(text, "fuzz.json");
    if (!plain || !(*plain == document->layout)) {
      norra_fuzz::finding("the two document readers disagree");
    }
  }
  const auto layout = norra_io::parse_host_layout(text, "fuzz.json");
  if (!layout) {
    check_refusal(layout.error());
  } else {
    round_trip(*layout, norra_io::parse_host_layout);
  }
  const auto program = norra_io::parse_program(text, "fuzz.json");
  if (!program) {
    check_refusal(program.error());
  } else {
    round_trip(*program, norra_io::parse_program);
  }
  return 0;
}
