// The JSON graph reader: never crashes, every refusal says why in a short message, and what it
// accepts the writer writes back as a graph the reader reads again unchanged.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "norra/io/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto graph = norra_io::parse_graph(text, "fuzz.json");
  if (!graph) {
    if (graph.error().message().empty()) norra_fuzz::finding("a graph refusal without a message");
    // Echoes are shortened, so a message never grows with the input.
    if (graph.error().message().size() > 1000) norra_fuzz::finding("a graph refusal too long");
    for (const char c : graph.error().message()) {
      if (static_cast<unsigned char>(c) < 0x20) norra_fuzz::finding("a control character echoed");
    }
    return 0;
  }
  for (const int indent : {0, 2}) {
    const auto again = norra_io::parse_graph(norra_io::to_json_text(*graph, indent), "again");
    if (!again) {
      norra_fuzz::finding(
          ("a written graph does not read back: " + again.error().message()).c_str());
    } else if (!(*again == *graph)) {
      norra_fuzz::finding("a written graph reads back as another graph");
    }
  }
  return 0;
}
