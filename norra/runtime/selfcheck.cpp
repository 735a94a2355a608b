// The self-check: lays out one 4096-byte binding that is both the only host input and the only
// host output (norra_testing::selfcheck_graph), and verifies the layout's invariants and the
// packet words of its output program.
#include <gtest/gtest.h>

#include "norra/runtime/host_layout.hpp"
#include "norra/testing/example_graphs.hpp"
#include "norra/testing/layout_checks.hpp"

namespace norra_runtime::tests {

void host_layout_pages_large_bindings_without_crossing_packets() {
  const auto layout = build_host_layout(norra_testing::selfcheck_graph());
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
