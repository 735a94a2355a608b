// The one rule for the order of a call's host slices on one side. The side's file is its
// bindings one after another; each non-empty host slice carries bytes of one binding only, and the
// slices go through the bindings in order (within one binding, in any order). The layout builder
// lays host slices out so, a host can then hand its bindings over one span each, and verify, the
// per-binding staging and collecting, and the layout-document reader all judge a protocol by this
// one function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "norra/package/host_exchange.hpp"

namespace norra_runtime {

enum class HostSliceOrderFault : std::uint8_t {
  GoesBack,    // the slice lies in a binding before the previous slice's
  CrossesEnd,  // the slice runs past the end of the binding it starts in (or past the file)
};

// The fault as messages say it after the slice: "input host slice 3 goes back to an earlier
// binding".
[[nodiscard]] constexpr std::string_view host_slice_order_text(HostSliceOrderFault fault) {
  return fault == HostSliceOrderFault::GoesBack ? "goes back to an earlier binding"
                                                : "crosses the end of its binding";
}

struct HostSliceOrderError {
  std::size_t slice;  // index in the side's host slices
  HostSliceOrderFault fault;
};

// The first host slice that breaks the rule, or nothing. `binding_size(i)` gives the size of
// binding i of the `bindings` of the side; a sum past 2^64 counts as 2^64 - 1. One pass over the
// slices and the bindings, nothing allocated.
template <typename BindingSize>
[[nodiscard]] std::optional<HostSliceOrderError> host_slice_order_error(
    std::span<const norra_package::HostSlice> slices, std::size_t bindings,
    BindingSize&& binding_size) {
  const auto add = [](std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
  };
  std::size_t binding = 0;
  std::uint64_t start = 0;  // the file offset of the current binding's first byte
  std::uint64_t end = bindings == 0 ? 0 : add(0, binding_size(std::size_t{0}));
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const norra_package::HostSlice& slice = slices[i];
    if (slice.size == 0) continue;
    if (slice.file_offset < start) return HostSliceOrderError{i, HostSliceOrderFault::GoesBack};
    while (slice.file_offset >= end && binding + 1 < bindings) {
      start = end;
      ++binding;
      end = add(start, binding_size(binding));
    }
    if (slice.file_offset >= end || slice.size > end - slice.file_offset) {
      return HostSliceOrderError{i, HostSliceOrderFault::CrossesEnd};
    }
  }
  return std::nullopt;
}

}  // namespace norra_runtime
