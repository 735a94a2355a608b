// The JSON graph reader of norra-host: never crashes, and every refusal says why.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "tools/norra-host/json_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto graph = norra_host::parse_graph(text, "fuzz.json");
  if (!graph && graph.error().message.empty()) {
    norra_fuzz::finding("a graph refusal without a message");
  }
  if (graph) {
    // What the reader accepts, the writer writes back as a graph the reader accepts again.
    const auto again = norra_host::graph_from_json(norra_host::to_json(*graph), "again");
    if (!again)
      norra_fuzz::finding(("a written graph does not read back: " + again.error().message).c_str());
    if (!(*again == *graph)) norra_fuzz::finding("a written graph reads back as another graph");
  }
  return 0;
}
