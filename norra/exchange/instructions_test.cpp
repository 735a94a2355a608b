/*
 * Checks the instruction encoders from three sides: exact words for chosen operands, refusal of
 * send operands that are too large, and the placement of send fields over generated operands. The
 * golden words also pin how the unmasked encoders let a large operand reach neighbouring bits. The
 * tests share no state, and a fixed seed makes the generated operands the same on each run.
 */
#include "norra/exchange/instructions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace norra_exchange {
namespace {

// setzi_m(8, 0x10'0000) shows the spill: bit 20 of the immediate is the lowest register bit, so
// register 8 reads as 9 and the word is 0x19900000.
TEST(InstructionEncoders, GoldenWords) {
  struct Case {
    std::uint32_t word;
    std::uint32_t expected;
  } cases[] = {
      {sans(1), 0x40c0'0001},
      {setzi_m(8, 1536), 0x1980'0600},
      {setzi_m(8, 1), 0x1980'0001},
      {put_special_from_m8(160), 0x4380'80a0},
      {put_special_from_m8(166), 0x4380'80a6},
      {delay(72), 0x40a0'0048},
      {delay(0x80005), 0x40a0'0005},  // cycles are taken modulo 2^19
      {encode_send(1, 3, 0x14000).value(), 0x782a'0003},
      {encode_send(0, 0, 0).value(), 0x7800'0000},
      {encode_send(63, 7, 0x3ffff).value(), 0x7fff'ffff},
      // Unmasked operands spill into the neighbouring fields, as the format says.
      {setzi_m(16, 0), 0x1900'0000},
      {setzi_m(8, 0x10'0000), 0x1990'0000},
      {sans(0xff), 0x40c0'00ff},
      {delay(0xffff'ffff), 0x40a7'ffff},
  };
  for (const Case& c : cases) EXPECT_EQ(c.word, c.expected) << std::hex << c.expected;
}

TEST(EncodeSend, RefusesEachOperandOutOfRange) {
  struct Case {
    std::uint32_t count_minus_one, direction, base_word;
  } refused[] = {
      {64, 0, 0},        {0, 8, 0},           {0, 0, 0x4'0000},
      {64, 8, 0x4'0000}, {0xffff'ffff, 0, 0}, {0, 0, 0xffff'ffff},
  };
  for (const Case& c : refused) {
    const auto word = encode_send(c.count_minus_one, c.direction, c.base_word);
    // Ends the test if an operand set is accepted, because error() may not be called on an
    // expected that holds a value.
    ASSERT_FALSE(word.has_value()) << c.count_minus_one << " " << c.direction << " " << c.base_word;
    EXPECT_EQ(word.error(), ExchangeError::schedule(SEND_OPERAND_TEXT));
  }
}

// Every accepted operand set lands in its own field and nowhere else.
TEST(EncodeSend, FieldsAreDisjointOverGeneratedOperands) {
  std::mt19937 random(2026);
  const auto next = [&random] { return static_cast<std::uint32_t>(random()); };
  for (int i = 0; i < 10'000; ++i) {
    // The three moduli are the field sizes, so encode_send accepts each draw and value() does not
    // throw.
    const std::uint32_t count = next() % 64;
    const std::uint32_t direction = next() % 8;
    const std::uint32_t base = next() % 0x4'0000;
    const std::uint32_t word = encode_send(count, direction, base).value();
    EXPECT_EQ(word >> 27, 0b1111u);
    EXPECT_EQ(word >> 21 & 63, count);
    EXPECT_EQ(word >> 3 & 0x3ffff, base);
    EXPECT_EQ(word & 7, direction);
  }
}

}  // namespace
}  // namespace norra_exchange
