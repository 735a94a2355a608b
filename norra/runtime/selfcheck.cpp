// The self-check: lays out one 4096-byte binding that is both the only host input and the only
// host output, and verifies the layout's invariants and the packet words of its output program.
// The binding needs several packets each way and starts 64 bytes into the first page, so the
// planner has to cut packets at the page boundary; its tile range ends exactly at the end of the
// tile exchange window.
#include <gtest/gtest.h>

#include <utility>

#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/layout_checks.hpp"

namespace norra_runtime::tests {

void host_layout_pages_large_bindings_without_crossing_packets() {
  norra_package::Binding binding{"payload", "u8", {4096}, {{0, 0x53000, 0, 4096}}};
  ExecutableGraph graph{{{}, {}, {}, 1472, {}}, {}, {}, {binding}, {}};
  graph.host_outputs.push_back(std::move(binding));

  const auto layout = build_host_layout(graph);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  check_host_layout(*layout, 4096, 4096);
  if (testing::Test::HasFatalFailure()) return;
  check_output_packet_size(*layout);
}

namespace {

class Check : public testing::Test {
 public:
  void TestBody() override { host_layout_pages_large_bindings_without_crossing_packets(); }
};

}  // namespace
}  // namespace norra_runtime::tests

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::RegisterTest("tests", "host_layout_pages_large_bindings_without_crossing_packets",
                        nullptr, nullptr, __FILE__, __LINE__,
                        []() -> testing::Test* { return new norra_runtime::tests::Check; });
  return RUN_ALL_TESTS();
}
