// Why a header, a plan or a program was refused.
//
// The operations of this library answer every unencodable packet or transfer with the single
// error HostPacket, and every unreachable send with one Schedule error. Beside each of them a
// *_refusal function (declared next to the operation) names the rule that failed: a stable
// RefusalRule, the value of the field it refused, and a text with the field, its value and the
// limit. The checks produce a Fault internally and the operations map it to their error with
// exchange_error(), so the reason is always the one that made the operation refuse.
//
//   if (auto why = plan_host_to_tile_refusal(4096, 0x50000, 0xfffffff0, 64)) {
//     std::puts(why->text.c_str());  // "tile 4096 is above the highest physical tile 4095"
//   }
#pragma once

#include <cstdint>
#include <string>

#include "norra/exchange/error.hpp"

namespace norra_exchange {

// Every rule a host packet header, a transfer plan or a host exchange program can break. The
// numbers are stable: new rules are added at the end.
enum class RefusalRule : std::uint8_t {
  // The arguments of a transfer, checked before any packet is planned.
  TransferBytesZero = 0,          // value: 0
  BytesNotMultipleOf4 = 1,        // value: the byte count
  TileAddressNotMultipleOf4 = 2,  // value: the tile address (tile-to-host transfers)
  HostOffsetNotMultipleOf4 = 3,   // value: the host offset
  LargestPacketBelow64 = 4,       // value: the largest packet a caller asked for
  // The fields of one header, in the order the makers check them.
  TileAboveMax = 5,             // value: the physical tile
  TileAddressBelowWindow = 6,   // value: the tile address
  TileAddressOffGrid = 7,       // value: the tile address (not a multiple of 32)
  TileAddressPastWindow = 8,    // value: the tile address
  NoSizeClass = 9,              // value: the byte count
  ShortHostOffsetTooHigh = 10,  // value: the host offset
  // The advance after each planned packet.
  TileAddressOverflow = 11,  // value: the packet's tile address
  HostOffsetOverflow = 12,   // value: the packet's host offset
  // Host exchange programs.
  PacketAddressMisaligned = 13,  // value: the packet address
  MoreThanOnePacket = 14,        // value: the number of packets the transfer plans into
  NoPackets = 15,                // value: 0 (a source sequence of no chunks)
  XreqAddressMisaligned = 16,    // value: the xreq address
  XreqAddressOverflow = 17,      // value: the number of headers
  LeadSendOutOfReach = 18,       // value: the tile byte address the send starts at, for all sends
  RequestHeaderSendOutOfReach = 19,
  XreqSendOutOfReach = 20,
  HeaderSendOutOfReach = 21,
  PayloadSendOutOfReach = 22,
  CloseSendOutOfReach = 23,
};

// What a check found, before any text is made: cheap enough to return from the header makers on
// every call. `packet` is the position of the planned packet a send belongs to (header and
// payload sends), 0 otherwise.
struct Fault {
  RefusalRule rule;
  std::uint64_t value;
  std::uint64_t packet = 0;

  friend constexpr bool operator==(const Fault&, const Fault&) = default;
};

// The error an operation returns for a fault: Schedule ("send instruction operand") for a send
// out of reach or an xreq address past 32 bits (such an address is out of reach of any send),
// HostPacket for everything else.
[[nodiscard]] constexpr ExchangeError exchange_error(RefusalRule rule) {
  switch (rule) {
    case RefusalRule::XreqAddressOverflow:
    case RefusalRule::LeadSendOutOfReach:
    case RefusalRule::RequestHeaderSendOutOfReach:
    case RefusalRule::XreqSendOutOfReach:
    case RefusalRule::HeaderSendOutOfReach:
    case RefusalRule::PayloadSendOutOfReach:
    case RefusalRule::CloseSendOutOfReach:
      return ExchangeError::schedule(SEND_OPERAND_TEXT);
    default:
      return ExchangeError::host_packet();
  }
}

// The packet a header fault was found in: the fields the maker was given.
struct PacketFields {
  std::uint16_t physical_tile;
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
};

// A refusal as the public functions report it: the rule, the refused field's value, and the text
// that names the rule, the field, its value and the limit.
struct Refusal {
  RefusalRule rule;
  std::uint64_t value;
  std::string text;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The rule's identifier as written in reports and bindings: "TileAboveMax".
[[nodiscard]] std::string_view rule_name(RefusalRule rule) noexcept;

// The text of a fault in the fields of the packet it concerns ("tile 4096 is above the highest
// physical tile 4095"). Header faults read the fields; other faults only their own value.
[[nodiscard]] std::string fault_text(const Fault& fault, const PacketFields& fields);

[[nodiscard]] Refusal make_refusal(const Fault& fault, std::string text);

}  // namespace norra_exchange
