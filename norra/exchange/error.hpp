// The one error value of the exchange library.
//
// Every fallible operation of norra_exchange returns std::expected<T, ExchangeError>. The host
// half of the library only ever raises HostPacket (a packet or transfer that cannot be encoded)
// and Schedule (an instruction operand that does not fit its field); the other five variants
// belong to the tile-to-tile exchange planner that shares this type.
//
//   auto header = host_to_tile_packet(5, 0x50020, 4096, 1024);
//   if (!header) std::puts(to_string(header.error()).c_str());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norra_exchange {

class ExchangeError {
 public:
  // Declared in this order; the order is part of the type.
  enum class Kind : std::uint8_t {
    Tile,           // logical tile number out of range
    DuplicateTile,  // the two endpoints of an exchange are the same tile
    Count,          // exchange count outside 1..=4148
    ReceiverSet,    // a multicast receiver set that cannot be encoded
    Schedule,       // an exchange schedule (instruction operand) that cannot be encoded
    Address,        // a tile address that cannot be encoded
    HostPacket,     // a host packet or host transfer that cannot be encoded
  };

  // The display text, as every error type of the library gives it (to_string(error)).
  [[nodiscard]] std::string message() const;

  static constexpr ExchangeError tile(std::uint16_t logical_tile) {
    return {Kind::Tile, logical_tile, {}};
  }
  static constexpr ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  static constexpr ExchangeError count(std::uint32_t exchange_count) {
    return {Kind::Count, exchange_count, {}};
  }
  static constexpr ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  // `text` must name a string with static storage: the error refers to it, never owns it.
  static constexpr ExchangeError schedule(std::string_view text) {
    return {Kind::Schedule, 0, text};
  }
  static constexpr ExchangeError address(std::uint32_t tile_address) {
    return {Kind::Address, tile_address, {}};
  }
  static constexpr ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The carried number of Tile, Count and Address; 0 for the other variants.
  [[nodiscard]] constexpr std::uint32_t value() const noexcept { return value_; }
  // The carried text of Schedule; empty for the other variants.
  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }

  friend constexpr bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  constexpr ExchangeError(Kind kind, std::uint32_t value, std::string_view text)
      : kind_(kind), value_(value), text_(text) {}

  Kind kind_;
  std::uint32_t value_;
  std::string_view text_;
};

// The text of the one Schedule error this library raises: an encode_send operand out of range.
inline constexpr std::string_view SEND_OPERAND_TEXT = "send instruction operand";

// Display text, as a user reads it: "host exchange address or length is not encodable".
[[nodiscard]] std::string to_string(const ExchangeError& error);

// Diagnostic form, for unexpected failures in checks: "HostPacket", "Address(327680)",
// "Schedule(\"send instruction operand\")".
[[nodiscard]] std::string debug_string(const ExchangeError& error);

// Name of a variant as written in the diagnostic form ("HostPacket").
[[nodiscard]] std::string_view kind_name(ExchangeError::Kind kind) noexcept;

}  // namespace norra_exchange
