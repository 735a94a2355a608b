// Encoders of the tile instruction words that host exchange programs are made of.
//
// Every word is a fixed pattern ORed with its operand fields. Only `delay` masks its operand;
// `setzi_m`, `sans` and `put_special_from_m8` OR their operands in unchanged (an oversized operand
// spills into the neighbouring bits, as the hardware assembler does), and `encode_send` refuses
// operands that do not fit instead.
#pragma once

#include <cstdint>
#include <expected>

#include "norra/exchange/error.hpp"

namespace norra_exchange {

// sans:                |31 ........ 8|7 .... 0|
//                      | 0x40c000    |selector|
inline constexpr std::uint32_t SANS_PATTERN = 0x40c0'0000;
inline constexpr std::uint32_t SANS_SELECTOR_MASK = 0xff;

// setzi_m:             |31 ... 24|23 .. 20|19 ........ 0|
//                      |  0x19   |register|  immediate  |
inline constexpr std::uint32_t SETZI_M_PATTERN = 0x1900'0000;
inline constexpr unsigned SETZI_M_REGISTER_SHIFT = 20;
inline constexpr std::uint32_t SETZI_M_REGISTER_MASK = 0xf;  // after the shift
inline constexpr std::uint32_t SETZI_M_IMMEDIATE_MASK = 0xf'ffff;

// put_special_from_m8: |31 ........ 8|7 .... 0|
//                      |  0x438080   |special |
inline constexpr std::uint32_t PUT_SPECIAL_FROM_M8_PATTERN = 0x4380'8000;
inline constexpr std::uint32_t PUT_SPECIAL_REGISTER_MASK = 0xff;

// delay:               |31 ..... 19|18 ......... 0|
//                      |  0x40a0   |cycles mod 2^19|
inline constexpr std::uint32_t DELAY_PATTERN = 0x40a0'0000;
inline constexpr std::uint32_t DELAY_CYCLES_MASK = 0x7ffff;

// send:                |31|30 .. 27|26 ....... 21|20 ......... 3|2 ... 0|
//                      | 0|  1111  |count minus 1|base word addr |  dir  |
inline constexpr std::uint32_t SEND_PATTERN = 0x7800'0000;
inline constexpr unsigned SEND_COUNT_SHIFT = 21;
inline constexpr unsigned SEND_BASE_SHIFT = 3;
inline constexpr std::uint32_t SEND_MAX_COUNT_MINUS_ONE = 63;
inline constexpr std::uint32_t SEND_MAX_DIRECTION = 7;
inline constexpr std::uint32_t SEND_MAX_BASE_WORD = 0x3ffff;
// A send reads tile memory from a base word its field can name, so no byte at or above this tile
// address can be sent.
inline constexpr std::uint32_t SEND_TILE_ADDRESS_END = (SEND_MAX_BASE_WORD + 1) * 4;
static_assert(SEND_TILE_ADDRESS_END == 0x10'0000);

static_assert((SEND_MAX_COUNT_MINUS_ONE << SEND_COUNT_SHIFT & SEND_MAX_BASE_WORD
                                                                  << SEND_BASE_SHIFT) == 0);
static_assert((SEND_MAX_BASE_WORD << SEND_BASE_SHIFT & SEND_MAX_DIRECTION) == 0);
static_assert((SEND_PATTERN & (SEND_MAX_COUNT_MINUS_ONE << SEND_COUNT_SHIFT)) == 0);

// The bits each format fixes: a word is of that format when these bits equal its pattern. The
// operand fields are the complement.
inline constexpr std::uint32_t SANS_FIXED_MASK = ~SANS_SELECTOR_MASK;
inline constexpr std::uint32_t SETZI_M_FIXED_MASK =
    ~(SETZI_M_REGISTER_MASK << SETZI_M_REGISTER_SHIFT | SETZI_M_IMMEDIATE_MASK);
inline constexpr std::uint32_t PUT_SPECIAL_FROM_M8_FIXED_MASK = ~PUT_SPECIAL_REGISTER_MASK;
inline constexpr std::uint32_t DELAY_FIXED_MASK = ~DELAY_CYCLES_MASK;
inline constexpr std::uint32_t SEND_FIXED_MASK =
    ~(SEND_MAX_COUNT_MINUS_ONE << SEND_COUNT_SHIFT | SEND_MAX_BASE_WORD << SEND_BASE_SHIFT |
      SEND_MAX_DIRECTION);
static_assert(SETZI_M_FIXED_MASK == 0xff00'0000);
static_assert(SEND_FIXED_MASK == 0xf800'0000);
static_assert((SANS_PATTERN & ~SANS_FIXED_MASK) == 0 &&
              (SETZI_M_PATTERN & ~SETZI_M_FIXED_MASK) == 0 &&
              (PUT_SPECIAL_FROM_M8_PATTERN & ~PUT_SPECIAL_FROM_M8_FIXED_MASK) == 0 &&
              (DELAY_PATTERN & ~DELAY_FIXED_MASK) == 0 && (SEND_PATTERN & ~SEND_FIXED_MASK) == 0);

[[nodiscard]] constexpr std::uint32_t sans(std::uint8_t selector) {
  return SANS_PATTERN | selector;
}

// Sets m register `reg` to `immediate`.
[[nodiscard]] constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return SETZI_M_PATTERN | static_cast<std::uint32_t>(reg) << SETZI_M_REGISTER_SHIFT | immediate;
}

// Writes m8 into special register `reg`.
[[nodiscard]] constexpr std::uint32_t put_special_from_m8(std::uint8_t reg) {
  return PUT_SPECIAL_FROM_M8_PATTERN | reg;
}

[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) {
  return DELAY_PATTERN | (cycles & DELAY_CYCLES_MASK);
}

// The send word of operands that fit their fields, for callers that have checked them (as
// encode_send does): an operand too large would spill into its neighbours.
[[nodiscard]] constexpr std::uint32_t send_word(std::uint32_t count_minus_one,
                                                std::uint32_t direction, std::uint32_t base_word) {
  return SEND_PATTERN | count_minus_one << SEND_COUNT_SHIFT | base_word << SEND_BASE_SHIFT |
         direction;
}

// Sends count_minus_one + 1 consecutive words starting at word address `base_word` (a tile byte
// address divided by 4) in `direction`. Refuses, in this order, a count, direction or base word
// that does not fit its field.
[[nodiscard]] constexpr std::expected<std::uint32_t, ExchangeError> encode_send(
    std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  if (count_minus_one > SEND_MAX_COUNT_MINUS_ONE || direction > SEND_MAX_DIRECTION ||
      base_word > SEND_MAX_BASE_WORD) {
    return std::unexpected(ExchangeError::schedule(SEND_OPERAND_TEXT));
  }
  return send_word(count_minus_one, direction, base_word);
}

static_assert(sans(1) == 0x40c0'0001);
static_assert(setzi_m(8, 1536) == 0x1980'0600);
static_assert(put_special_from_m8(160) == 0x4380'80a0);
static_assert(delay(0x80005) == 0x40a0'0005);
static_assert(encode_send(1, 3, 0x14000).value() == 0x782a'0003);

}  // namespace norra_exchange
