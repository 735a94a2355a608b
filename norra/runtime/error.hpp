// The runtime's error value: its display text, and for a refused host layout where it arose.
//
// Made from a fixed runtime message ("binding size overflow"), from an ExchangeError (then it
// shows that error's display text) or from a failed integer narrowing. The layout builder adds a
// LayoutLocation naming the side, binding and region slice it was laying out; the location
// travels beside the text and never changes it, and two errors are equal when their texts are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norra/exchange/error.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_runtime {

// The two sides of the host exchange window: host_inputs and host_outputs of a graph.
enum class HostSide : std::uint8_t { Input, Output };

// The side as refusals name it: "input" or "output".
[[nodiscard]] constexpr const char* host_side_name(HostSide side) noexcept {
  return side == HostSide::Input ? "input" : "output";
}

// A side's part of a record that holds one part a side in members `inputs` and `outputs` (a
// layout's transfers, a placement's bindings, a call's slices).
template <typename Sides>
[[nodiscard]] constexpr auto& on_side(Sides& sides, HostSide side) noexcept {
  return side == HostSide::Input ? sides.inputs : sides.outputs;
}

// A graph's host bindings of a side.
[[nodiscard]] inline const std::vector<norra_package::Binding>& host_bindings(
    const ExecutableGraph& graph, HostSide side) noexcept {
  return side == HostSide::Input ? graph.host_inputs : graph.host_outputs;
}

// Where a host layout was refused.
struct LayoutLocation {
  HostSide side;
  std::size_t binding;  // index in the side's bindings
  std::string binding_name;
  std::optional<std::size_t> slice;  // region slice index; none when the binding as a whole fails
  // What was wrong, with the values involved; empty where planning refused the slice (then
  // `planned` says what was asked of the planner).
  std::string detail;
  // The transfer the region slice was planned as, when planning refused it: ToTile for a host
  // input slice (planned with plan_host_to_tile), ToHost for a host output slice.
  std::optional<HostTransfer> planned;
  // The host offset the binding was placed at, once its placement is known: a region slice lies
  // at this base plus its file offset.
  std::optional<std::uint32_t> binding_base;
  friend bool operator==(const LayoutLocation&, const LayoutLocation&) = default;
};

class RuntimeError {
 public:
  explicit RuntimeError(std::string message) : message_(std::move(message)) {}
  explicit RuntimeError(const norra_exchange::ExchangeError& error)
      : message_(norra_exchange::to_string(error)) {}

  // The error of a narrowing that does not fit: "out of range integral type conversion attempted".
  [[nodiscard]] static RuntimeError narrowing();

  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  // Where a host layout refusal arose; none for every other error.
  [[nodiscard]] const std::optional<LayoutLocation>& location() const noexcept { return location_; }
  // This error with its place in the layout; a location already set is kept (the innermost
  // step knows best).
  [[nodiscard]] RuntimeError at(LayoutLocation location) && {
    if (!location_) location_ = std::move(location);
    return std::move(*this);
  }

  // Equal texts are equal errors, wherever they arose.
  friend bool operator==(const RuntimeError& a, const RuntimeError& b) {
    return a.message_ == b.message_;
  }

 private:
  std::string message_;
  std::optional<LayoutLocation> location_;
};

inline constexpr const char* NARROWING_MESSAGE = "out of range integral type conversion attempted";

inline RuntimeError RuntimeError::narrowing() {
  return RuntimeError(NARROWING_MESSAGE);
}

}  // namespace norra_runtime
