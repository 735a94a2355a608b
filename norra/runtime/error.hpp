// The runtime's error value: it carries exactly its display text.
//
// Made from a fixed runtime message ("binding size overflow"), from an ExchangeError (then it
// shows that error's display text) or from a failed integer narrowing.
#pragma once

#include <string>
#include <utility>

#include "norra/exchange/error.hpp"

namespace norra_runtime {

class RuntimeError {
 public:
  explicit RuntimeError(std::string message) : message_(std::move(message)) {}
  explicit RuntimeError(const norra_exchange::ExchangeError& error)
      : message_(norra_exchange::to_string(error)) {}

  // The error of a narrowing that does not fit: "out of range integral type conversion attempted".
  [[nodiscard]] static RuntimeError narrowing();

  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

 private:
  std::string message_;
};

inline constexpr const char* NARROWING_MESSAGE = "out of range integral type conversion attempted";

inline RuntimeError RuntimeError::narrowing() {
  return RuntimeError(NARROWING_MESSAGE);
}

}  // namespace norra_runtime
