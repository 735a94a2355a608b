/*
 * Breaks one thing at a time in a layout that passes, and demands the one failure meant for that
 * break. A break edits the layout in place, so it gets a freshly built one. only_failure captures
 * what the checks report, so that an expected failure does not fail the test itself. The checks
 * stop at their first failure, so a break must leave the earlier ones satisfied or another message
 * comes back.
 */
#include "norra/testing/layout_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "norra/testing/example_graphs.hpp"

namespace norra_runtime::tests {
namespace {

// The self-check's layout: one 4096-byte binding on tile 0 as the only input and output.
HostLayout large_binding_layout() {
  return build_host_layout(norra_testing::selfcheck_graph()).value();
}

// Runs the layout checks with their failures captured instead of reported, and returns the
// message of the one fatal failure they must stop at.
std::string only_failure(const HostLayout& layout, std::uint64_t input_bytes = 4096,
                         std::uint64_t output_bytes = 4096) {
  // Outlives the reporter that writes into it. Once the inner block ends, failures count against
  // the running test again.
  testing::TestPartResultArray results;
  {
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    check_host_layout(layout, input_bytes, output_bytes);
    // A failed ASSERT_* leaves only the function it stands in, so control gets here even after a
    // failure; the condition keeps a second one from being added.
    if (results.size() == 0) check_output_packet_size(layout);
  }
  if (results.size() != 1 || !results.GetTestPartResult(0).fatally_failed()) {
    return "expected exactly one fatal failure, got " + std::to_string(results.size());
  }
  return results.GetTestPartResult(0).message();
}

TEST(LayoutChecks, PassOnTheSelfCheckLayout) {
  const HostLayout layout = large_binding_layout();
  check_host_layout(layout, 4096, 4096);
  check_output_packet_size(layout);
  ASSERT_EQ(layout.outputs.size(), 2U);
  EXPECT_EQ(first_tile_to_host_output(layout), &layout.outputs[1]);
}

TEST(LayoutChecks, FailOnBrokenLayouts) {
  using testing::HasSubstr;
  struct Case {
    const char* name;
    void (*breaks)(HostLayout&);
    const char* message;
  } cases[] = {
      {"no host call", [](HostLayout& l) { l.protocol.calls.clear(); }, "no host call"},
      {"short page", [](HostLayout& l) { l.protocol.pages[1].size = 4095; },
       "every host page must have size HOST_PAGE_BYTES"},
      {"no input slices", [](HostLayout& l) { l.protocol.calls[0].inputs.clear(); }, "4096"},
      {"output slice on the command page",
       [](HostLayout& l) { l.protocol.calls[0].outputs[1].page = l.protocol.command_page; },
       "slice.page != protocol.command_page"},
      {"input slice past its page",
       [](HostLayout& l) {
         // Moving 64 bytes between the slices keeps their sum at 4096, so the byte count, checked
         // earlier, still passes.
         l.protocol.calls[0].inputs[0].size += 64;
         l.protocol.calls[0].inputs[1].size -= 64;
       },
       "slice.page_offset + slice.size <= HOST_PAGE_BYTES"},
      {"a transfer the planner refuses", [](HostLayout& l) { l.inputs[1].tile_address = 0x53010; },
       "failed: HostPacket"},
      {"phase count", [](HostLayout& l) { l.protocol.calls[0].phases = 8; }, "call.phases"},
      {"only command reads out",
       [](HostLayout& l) {
         // With 6 input transfers the intact layout has 6 + 1 + 2 = 9 phases. One output fewer
         // makes it 6 + 1 + 1 = 8, so check_host_layout passes and only the missing output fails.
         l.outputs.pop_back();
         l.protocol.calls[0].phases = 8;
       },
       "no ToHost output"},
      {"output of two packets",
       [](HostLayout& l) {
         l.outputs[1].bytes = 512;
         l.outputs[1].host_offset = 4096;
       },
       "*size > std::uint64_t{norra_exchange::HOST_PACKET_ALIGNMENT}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostLayout layout = large_binding_layout();
    c.breaks(layout);
    EXPECT_THAT(only_failure(layout), HasSubstr(c.message));
  }
}

TEST(LayoutChecks, SliceOnTheCommandPageFailsEvenWhenItFitsThePage) {
  HostLayout layout = large_binding_layout();
  layout.protocol.calls[0].inputs[1] = {layout.protocol.command_page, 0, 4032, 64};
  EXPECT_THAT(only_failure(layout), testing::HasSubstr("lies on the command page"));
}

}  // namespace
}  // namespace norra_runtime::tests
