// Lays out a graph with one host input and one host output and prints its pages and transfers:
// the smallest program built on the installed norra package.
#include <cstdio>

#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"

int main() {
  norra_runtime::ExecutableGraph graph{};
  graph.schedule.phases.push_back({norra_compiler::Phase::Exchange{}});
  graph.host_inputs.push_back({"x", "f32", {1024}, {{3, 0x50000, 0, 4096}}});
  graph.host_outputs.push_back({"y", "f32", {256}, {{7, 0x52000, 0, 1024}}});

  const auto layout = norra_runtime::build_host_layout(graph);
  if (!layout) {
    std::fprintf(stderr, "refused: %s\n", layout.error().message().c_str());
    return 1;
  }
  std::printf("%zu pages, command page %u, %zu input and %zu output transfers\n",
              layout->protocol.pages.size(), layout->protocol.command_page, layout->inputs.size(),
              layout->outputs.size());
  const auto size = norra_runtime::host_packet_size(layout->outputs.back());
  if (!size) {
    std::fprintf(stderr, "refused: %s\n", size.error().message().c_str());
    return 1;
  }
  std::printf("output program packet words: %llu bytes\n", static_cast<unsigned long long>(*size));
  return 0;
}
