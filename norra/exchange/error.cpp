/*
 * Renders an error value as text in two forms, a sentence for users and a compact one for
 * diagnostics. Both switch on the kind and print a number or text only for the kinds whose
 * factories take one. The diagnostic form starts from the kind's name, so renaming a kind there
 * changes that output too.
 */
#include "norra/exchange/error.hpp"

#include <charconv>

namespace norra_exchange {
namespace {

std::string number_text(std::uint32_t value, int base) {
  // Ten decimal or eight hex digits hold any 32-bit value, so to_chars cannot run out of room in
  // the bases used here; base 2 could need 32.
  char digits[16];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value, base);
  // to_chars writes no terminating null, so the string is built up to result.ptr.
  return {std::begin(digits), result.ptr};
}

}  // namespace

std::string_view kind_name(ExchangeError::Kind kind) noexcept {
  using enum ExchangeError::Kind;
  switch (kind) {
    case Tile:
      return "Tile";
    case DuplicateTile:
      return "DuplicateTile";
    case Count:
      return "Count";
    case ReceiverSet:
      return "ReceiverSet";
    case Schedule:
      return "Schedule";
    case Address:
      return "Address";
    case HostPacket:
      return "HostPacket";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new kind is left out.
  return "Unknown";
}

std::string ExchangeError::message() const {
  return to_string(*this);
}

std::string to_string(const ExchangeError& error) {
  using enum ExchangeError::Kind;
  switch (error.kind()) {
    case Tile:
      return "logical tile " + number_text(error.value(), 10) + " is out of range";
    case DuplicateTile:
      return "exchange endpoints must be distinct";
    // 4148 is part of the text; the planner that raises Count checks its own bound.
    case Count:
      return "exchange count " + number_text(error.value(), 10) + " is outside 1..=4148";
    case ReceiverSet:
      return "invalid multicast receiver set";
    case Schedule:
      return "exchange schedule is not encodable: " + std::string(error.text());
    case Address:
      // Hex here but decimal in debug_string: 327680 reads 0x50000 here and Address(327680) there.
      return "tile address 0x" + number_text(error.value(), 16) + " is not encodable";
    case HostPacket:
      return "host exchange address or length is not encodable";
  }
  return "unknown exchange error";
}

std::string debug_string(const ExchangeError& error) {
  using enum ExchangeError::Kind;
  std::string text(kind_name(error.kind()));
  switch (error.kind()) {
    case Tile:
    case Count:
    case Address:
      return text + "(" + number_text(error.value(), 10) + ")";
    case Schedule:
      return text + "(\"" + std::string(error.text()) + "\")";
    case DuplicateTile:
    case ReceiverSet:
    case HostPacket:
      break;
  }
  return text;
}

}  // namespace norra_exchange
