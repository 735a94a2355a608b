/*
 * Pins the wording of both text forms, the equality rules and the order of the ExchangeError
 * variants. Most errors come straight from the factory functions; the last test takes one from a
 * failing encode_send, which ties the error raised in practice to its text.
 */
#include "norra/exchange/error.hpp"

#include <gtest/gtest.h>

#include "norra/exchange/instructions.hpp"

namespace norra_exchange {
namespace {

// One number can appear in two bases: address 0x53000 is hexadecimal in the display text and 5 *
// 65536 + 12288 = 339968 in the diagnostic form. The counts 0 and 5000 lie on either side of the
// accepted range.
TEST(ExchangeError, DisplayAndDiagnosticForms) {
  struct Case {
    ExchangeError error;
    const char* display;
    const char* diagnostic;
  } cases[] = {
      {ExchangeError::tile(5), "logical tile 5 is out of range", "Tile(5)"},
      {ExchangeError::tile(65535), "logical tile 65535 is out of range", "Tile(65535)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::count(5000), "exchange count 5000 is outside 1..=4148", "Count(5000)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("send instruction operand"),
       "exchange schedule is not encodable: send instruction operand",
       "Schedule(\"send instruction operand\")"},
      {ExchangeError::address(0x53000), "tile address 0x53000 is not encodable", "Address(339968)"},
      {ExchangeError::address(0xABCDEF), "tile address 0xabcdef is not encodable",
       "Address(11259375)"},
      {ExchangeError::address(0), "tile address 0x0 is not encodable", "Address(0)"},
      {ExchangeError::address(0xffffffff), "tile address 0xffffffff is not encodable",
       "Address(4294967295)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug_string(c.error), c.diagnostic);
  }
}

TEST(ExchangeError, EqualityComparesVariantAndValue) {
  EXPECT_EQ(ExchangeError::tile(5), ExchangeError::tile(5));
  EXPECT_NE(ExchangeError::tile(5), ExchangeError::tile(6));
  // Same carried number, different variant.
  EXPECT_NE(ExchangeError::tile(5), ExchangeError::count(5));
  // Both carry the number 0 and an empty text, so only the kind tells them apart.
  EXPECT_NE(ExchangeError::address(0), ExchangeError::host_packet());
  // Schedule texts compare by content, wherever the text is stored.
  const std::string copy = "send instruction operand";
  // The first error holds a view into `copy`, which lives until the end of the test, so the view
  // stays valid during the comparison.
  EXPECT_EQ(ExchangeError::schedule(copy), ExchangeError::schedule(SEND_OPERAND_TEXT));
  EXPECT_NE(ExchangeError::schedule("other"), ExchangeError::schedule(SEND_OPERAND_TEXT));
}

TEST(ExchangeError, VariantsKeepTheirDeclaredOrder) {
  using enum ExchangeError::Kind;
  EXPECT_LT(Tile, DuplicateTile);
  EXPECT_LT(DuplicateTile, Count);
  EXPECT_LT(Count, ReceiverSet);
  EXPECT_LT(ReceiverSet, Schedule);
  EXPECT_LT(Schedule, Address);
  EXPECT_LT(Address, HostPacket);
}

// A count field of 64 is one past the limit of 63, while direction and base are in range.
TEST(ExchangeError, SendOperandErrorText) {
  const auto word = encode_send(64, 0, 0);
  ASSERT_FALSE(word.has_value());
  EXPECT_EQ(to_string(word.error()),
            "exchange schedule is not encodable: send instruction operand");
}

}  // namespace
}  // namespace norra_exchange
