// The machinery the assemblers of host exchange programs share: checked results, the sends
// they make, the sizing of a program's vectors and the shape of an assembler (checks first, then
// the words; after a refusal an empty program), the text of a program's refusal, and the
// operands of their sequences. The tile-to-host programs (host_programs.cpp) and the request
// programs, host-to-tile and the command read (request_programs.cpp), use these.
//
// Every assembler makes all its checks first, in the order its sequence meets them, and only
// then allocates its two vectors at their exact sizes and writes the words through a cursor:
// nothing is written that could still be refused, and no send is checked twice. The *_refusal
// functions run the same checks and stop there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norra/exchange/detail/send_reach.hpp"
#include "norra/exchange/error.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/refusal.hpp"

namespace norra_exchange::detail {

// Operands the sequences share. Special registers are written through m8: setzi_m m8, value,
// then put_special_from_m8 with the register's number.
inline constexpr std::uint8_t TRANSFER_M_REGISTER = 8;
inline constexpr std::uint8_t SPECIAL_A0 = 0xa0;             // 0x600 at the start, 0x640 at the end
inline constexpr std::uint32_t SPECIAL_A0_AT_START = 0x600;  // (the coordinator leaves it at 0x600)
inline constexpr std::uint32_t SPECIAL_A0_AT_END = 0x640;
inline constexpr std::uint8_t SPECIAL_A6 = 0xa6;  // payload words of a request; 1 in the source
inline constexpr std::uint8_t SOURCE_SANS_SELECTOR = 1;
inline constexpr std::uint32_t CLOSE_DELAY_CYCLES = 1;          // before the close header's send
inline constexpr std::uint32_t COMMAND_READ_DELAY_CYCLES = 72;  // before the command's read-back
// The request header of the host-to-tile and command read programs, 16 bytes past packet_address.
inline constexpr std::uint32_t REQUEST_HEADER_OFFSET = 16;
// A send moves at most 64 words: longer payloads go in pieces of that size.
inline constexpr std::uint32_t SEND_MAX_WORDS = SEND_MAX_COUNT_MINUS_ONE + 1;

using Words = std::vector<std::uint32_t>;
template <typename T>
using Checked = std::expected<T, Fault>;

// The operation's error for a checked result.
template <typename T>
std::expected<T, ExchangeError> lift(Checked<T> result) {
  if (!result) return std::unexpected(exchange_error(result.error().rule));
  return std::move(*result);
}

// The send of `count` words (1..64) from word address `base_word`, which the caller has shown to
// be in reach.
constexpr std::uint32_t host_send(std::uint32_t count, std::uint64_t base_word) {
  return send_word(count - 1, HOST_SEND_DIRECTION, static_cast<std::uint32_t>(base_word));
}

// A send of one or two words from word address `base_word`, refused with `rule` (naming the send
// and the tile byte address it starts at) beyond the send field's reach. The word address is
// taken in 64 bits so that no caller forms a 32-bit sum that could wrap.
inline Checked<std::uint32_t> send_words(std::uint32_t count, std::uint64_t base_word,
                                         RefusalRule rule) {
  if (!send_starts_in_reach(base_word)) return std::unexpected(Fault{rule, base_word * 4});
  return host_send(count, base_word);
}

// Word address of the packet word pair at packet_address + 8 * pair.
constexpr std::uint64_t pair_word(std::uint32_t packet_address, std::uint64_t pair) {
  return (std::uint64_t{packet_address} + PACKET_ADDRESS_ALIGNMENT * pair) / 4;
}

// `words` holding exactly `size` words, to be written over through the returned cursor. An empty
// vector allocates exactly that once; one whose storage is large enough keeps it, zeroing only
// what it grows by.
inline std::uint32_t* sized(Words& words, std::size_t size) {
  words.resize(size);
  return words.data();
}

// Writes the program of checked parts, or gives the error of the first check that refused.
template <typename Parts, typename Write>
std::expected<void, ExchangeError> build(const Checked<Parts>& parts, Write&& write) {
  if (!parts) return std::unexpected(exchange_error(parts.error().rule));
  std::forward<Write>(write)(*parts);
  return {};
}

// An assembler into `program`: what `assemble` (the checks and the writing) gives, with the
// program left empty after a refusal.
template <typename Assemble>
std::expected<void, ExchangeError> assemble_into(TileToHostProgram& program, Assemble&& assemble) {
  auto done = std::forward<Assemble>(assemble)();
  if (!done) {
    program.instructions.clear();
    program.packet_words.clear();
  }
  return done;
}

// The value form of an assembler into a program: a new program, so allocated at exact sizes.
template <typename AssembleInto>
std::expected<TileToHostProgram, ExchangeError> assemble_value(AssembleInto&& assemble_into) {
  std::expected<TileToHostProgram, ExchangeError> result(std::in_place);
  if (auto done = std::forward<AssembleInto>(assemble_into)(*result); !done) {
    result = std::unexpected(done.error());
  }
  return result;
}

// The text of a program fault: header faults of the close header or the command request name
// that header, the others speak for themselves.
inline std::string program_fault_text(const Fault& fault, std::string_view header,
                                      const PacketFields& fields) {
  switch (fault.rule) {
    case RefusalRule::TileAboveMax:
    case RefusalRule::TileAddressBelowWindow:
    case RefusalRule::TileAddressOffGrid:
    case RefusalRule::TileAddressPastWindow:
    case RefusalRule::NoSizeClass:
    case RefusalRule::ShortHostOffsetTooHigh:
      return std::string(header) + ": " + fault_text(fault, fields);
    default:
      return fault_text(fault, fields);
  }
}

// The reason of a checked result: none when it passed, else its fault with the text of
// program_fault_text.
template <typename T>
std::optional<Refusal> refusal_of(const Checked<T>& result, std::string_view header,
                                  const PacketFields& fields) {
  if (result) return std::nullopt;
  return make_refusal(result.error(), program_fault_text(result.error(), header, fields));
}

}  // namespace norra_exchange::detail
