// The invariants of a host layout, as GoogleTest assertions, shared by the self-check executable
// and the unit tests (which feed them broken layouts to show that each one can fail).
//
//   check_host_layout(layout, 4096, 4096);   // page sizes, volumes, slices, packets, phases
//   if (testing::Test::HasFatalFailure()) return;
//   check_output_packet_size(layout);
//
// Test-side code: it needs GoogleTest and is never part of the norra_runtime library.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/checked.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"
#include "norra/runtime/planning_direction.hpp"
#include "norra/testing/plan_properties.hpp"

namespace norra_runtime::tests {

// The bytes a call's host slices carry on one side.
[[nodiscard]] inline std::expected<std::uint64_t, RuntimeError> host_slice_bytes(
    std::span<const norra_package::HostSlice> slices) {
  std::uint64_t total = 0;
  for (const norra_package::HostSlice& slice : slices) {
    const auto sum = checked_add<std::uint64_t>(total, slice.size, "host slice volume overflow");
    if (!sum) return std::unexpected(sum.error());
    total = *sum;
  }
  return total;
}

[[nodiscard]] inline testing::AssertionResult every_page_has_standard_size(
    const norra_package::HostExchange& protocol) {
  for (const norra_package::HostPage& page : protocol.pages) {
    if (page.size != std::uint64_t{norra_exchange::HOST_PAGE_BYTES}) {
      return testing::AssertionFailure() << "host page " << page.index << " has size " << page.size
                                         << ": every host page must have size HOST_PAGE_BYTES";
    }
  }
  return testing::AssertionSuccess();
}

// No host slice lies on the command page or runs past the end of its page.
[[nodiscard]] inline testing::AssertionResult slices_stay_inside_one_data_page(
    const norra_package::HostExchange& protocol, const norra_package::HostCall& call) {
  for (const auto* side : {&call.inputs, &call.outputs}) {
    const char* name = side == &call.inputs ? "input" : "output";
    for (std::size_t i = 0; i < side->size(); ++i) {
      const norra_package::HostSlice& slice = (*side)[i];
      if (slice.page == protocol.command_page) {
        return testing::AssertionFailure()
               << name << " host slice #" << i << " lies on the command page " << slice.page
               << ": slice.page != protocol.command_page must hold";
      }
      // The page offset is below a page and the size fits the page whenever this can hold, so
      // only a sum that wraps could mislead; it is checked like every other sum.
      const auto end =
          checked_add<std::uint64_t>(slice.page_offset, slice.size, "host slice end overflow");
      if (!end || *end > norra_exchange::HOST_PAGE_BYTES) {
        return testing::AssertionFailure()
               << name << " host slice #" << i << " on page " << slice.page << " at offset "
               << slice.page_offset << " with size " << slice.size
               << " runs past its page: slice.page_offset + slice.size <= HOST_PAGE_BYTES must "
                  "hold";
      }
    }
  }
  return testing::AssertionSuccess();
}

// Every transfer, planned again by its direction (CommandRead and ToTile host to tile, ToHost
// tile to host), yields chunks that each stay inside one host page.
[[nodiscard]] inline testing::AssertionResult every_transfer_plans_inside_pages(
    const HostLayout& layout) {
  for (const auto* side : {&layout.inputs, &layout.outputs}) {
    const char* name =
        norra_runtime::host_side_name(side == &layout.inputs ? HostSide::Input : HostSide::Output);
    for (std::size_t i = 0; i < side->size(); ++i) {
      const HostTransfer& transfer = (*side)[i];
      const auto chunks = norra_exchange::plan(
          norra_runtime::planning_direction(transfer.direction), transfer.physical_tile,
          transfer.tile_address, transfer.host_offset, transfer.bytes);
      if (!chunks) {
        return testing::AssertionFailure() << "planning " << name << " transfer #" << i
                                           << " failed: " << debug_string(chunks.error());
      }
      for (const norra_exchange::HostTransferChunk& chunk : *chunks) {
        if (!norra_testing::chunk_in_one_page(chunk)) {
          return testing::AssertionFailure()
                 << name << " transfer #" << i << " re-planned by its direction has a chunk of "
                 << chunk.bytes << " bytes at host offset " << chunk.host_offset
                 << ": host_offset / HOST_PAGE_BYTES == (host_offset + bytes - 1) / "
                    "HOST_PAGE_BYTES must hold for every chunk";
        }
      }
    }
  }
  return testing::AssertionSuccess();
}

// What the call's phase count must be: the input transfers, one, and the output transfers.
[[nodiscard]] inline std::expected<std::uint32_t, RuntimeError> expected_host_phases(
    const HostLayout& layout) {
  const auto with_inputs =
      checked_add<std::size_t>(layout.inputs.size(), 1, "host phase count overflow");
  if (!with_inputs) return std::unexpected(with_inputs.error());
  const auto total =
      checked_add<std::size_t>(*with_inputs, layout.outputs.size(), "host phase count overflow");
  if (!total) return std::unexpected(total.error());
  return narrow<std::uint32_t>(*total);
}

// The first output that goes from tile to host, or null when there is none.
[[nodiscard]] inline const HostTransfer* first_tile_to_host_output(const HostLayout& layout) {
  for (const HostTransfer& transfer : layout.outputs) {
    if (transfer.direction == HostDirection::ToHost) return &transfer;
  }
  return nullptr;
}

// The layout invariants in order: a host call exists, page sizes, the bytes each side carries,
// slice placement, page-bounded packets, the phase count. Stops at the first failure.
inline void check_host_layout(const HostLayout& layout, std::uint64_t input_bytes,
                              std::uint64_t output_bytes) {
  ASSERT_FALSE(layout.protocol.calls.empty()) << "the layout has no host call";
  const norra_package::HostCall& call = layout.protocol.calls.front();

  ASSERT_TRUE(every_page_has_standard_size(layout.protocol));

  const auto carried_inputs = host_slice_bytes(call.inputs);
  ASSERT_TRUE(carried_inputs.has_value()) << carried_inputs.error().message();
  ASSERT_EQ(*carried_inputs, input_bytes);
  const auto carried_outputs = host_slice_bytes(call.outputs);
  ASSERT_TRUE(carried_outputs.has_value()) << carried_outputs.error().message();
  ASSERT_EQ(*carried_outputs, output_bytes);

  ASSERT_TRUE(slices_stay_inside_one_data_page(layout.protocol, call));
  ASSERT_TRUE(every_transfer_plans_inside_pages(layout));

  const auto phases = expected_host_phases(layout);
  ASSERT_TRUE(phases.has_value()) << phases.error().message();
  ASSERT_EQ(call.phases, *phases);
}

// The first tile-to-host output needs more than HOST_PACKET_ALIGNMENT bytes of packet words in
// its complete program, as any output carried by three packets or more does.
inline void check_output_packet_size(const HostLayout& layout) {
  const HostTransfer* output = first_tile_to_host_output(layout);
  ASSERT_NE(output, nullptr) << "the layout has no ToHost output";
  const auto size = host_packet_size(*output);
  ASSERT_TRUE(size.has_value()) << size.error().message();
  ASSERT_TRUE(*size > std::uint64_t{norra_exchange::HOST_PACKET_ALIGNMENT})
      << "host_packet_size(output) is " << *size;
}

}  // namespace norra_runtime::tests
