/*
 * Turns a fault found by a check into the wording a caller reports. A Fault carries only a rule
 * and numbers; fault_text picks the sentence by rule and fills in the numbers, rule_name gives the
 * rule's identifier, and make_refusal joins rule, value and finished text into a Refusal. The text
 * reaches make_refusal separately, so a caller can first put its own context in front of the
 * sentence. Nothing here decides whether a packet is valid, and no state is kept between calls.
 */
#include "norra/exchange/refusal.hpp"

#include <utility>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/limits.hpp"

namespace norra_exchange {
namespace {

// Counts, sizes and tile numbers are printed in decimal through this; addresses and host offsets
// go through hex.
std::string dec(std::uint64_t value) {
  return std::to_string(value);
}

// The end is exclusive: 0x54000 is the first address past the window, so an address equal to it is
// refused.
std::string window_text() {
  return "the tile exchange window " + hex(TILE_EXCHANGE_WINDOW_BASE) + ".." +
         hex(TILE_EXCHANGE_WINDOW_END);
}

// Sends name their first word by word address in a field of SEND_MAX_BASE_WORD + 1 values.
std::string send_text(std::string_view what, const Fault& fault) {
  // fault.value is a byte address, so the word address is a quarter of it: 0x100008 / 4 = 0x40002,
  // above 0x3ffff. The byte limit comes from the same constant, (0x3ffff + 1) * 4 = 0x100000, so
  // both limits in the sentence follow the field width.
  return std::string(what) + " at tile address " + hex(fault.value) +
         " is beyond the reach of a send: its word address " + hex(fault.value / 4) + " is above " +
         hex(SEND_MAX_BASE_WORD) + " (sends reach tile addresses below " +
         hex((std::uint64_t{SEND_MAX_BASE_WORD} + 1) * 4) + ")";
}

}  // namespace

// Returns views of string literals, which stay valid for the whole program, so callers may keep
// them. The switch has no default case, which lets compilers warn when a new rule has no name.
std::string_view rule_name(RefusalRule rule) noexcept {
  switch (rule) {
    case RefusalRule::TransferBytesZero:
      return "TransferBytesZero";
    case RefusalRule::BytesNotMultipleOf4:
      return "BytesNotMultipleOf4";
    case RefusalRule::TileAddressNotMultipleOf4:
      return "TileAddressNotMultipleOf4";
    case RefusalRule::HostOffsetNotMultipleOf4:
      return "HostOffsetNotMultipleOf4";
    case RefusalRule::LargestPacketBelow64:
      return "LargestPacketBelow64";
    case RefusalRule::TileAboveMax:
      return "TileAboveMax";
    case RefusalRule::TileAddressBelowWindow:
      return "TileAddressBelowWindow";
    case RefusalRule::TileAddressOffGrid:
      return "TileAddressOffGrid";
    case RefusalRule::TileAddressPastWindow:
      return "TileAddressPastWindow";
    case RefusalRule::NoSizeClass:
      return "NoSizeClass";
    case RefusalRule::ShortHostOffsetTooHigh:
      return "ShortHostOffsetTooHigh";
    case RefusalRule::TileAddressOverflow:
      return "TileAddressOverflow";
    case RefusalRule::HostOffsetOverflow:
      return "HostOffsetOverflow";
    case RefusalRule::PacketAddressMisaligned:
      return "PacketAddressMisaligned";
    case RefusalRule::MoreThanOnePacket:
      return "MoreThanOnePacket";
    case RefusalRule::NoPackets:
      return "NoPackets";
    case RefusalRule::XreqAddressMisaligned:
      return "XreqAddressMisaligned";
    case RefusalRule::XreqAddressOverflow:
      return "XreqAddressOverflow";
    case RefusalRule::LeadSendOutOfReach:
      return "LeadSendOutOfReach";
    case RefusalRule::RequestHeaderSendOutOfReach:
      return "RequestHeaderSendOutOfReach";
    case RefusalRule::XreqSendOutOfReach:
      return "XreqSendOutOfReach";
    case RefusalRule::HeaderSendOutOfReach:
      return "HeaderSendOutOfReach";
    case RefusalRule::PayloadSendOutOfReach:
      return "PayloadSendOutOfReach";
    case RefusalRule::CloseSendOutOfReach:
      return "CloseSendOutOfReach";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer.
  return "Unknown";
}

// `fields` is read only for NoSizeClass, ShortHostOffsetTooHigh and the two address overflows; the
// other rules need the fault alone, so the contents of `fields` do not affect their text. The
// tests compare much of this wording exactly, so a changed sentence may need its expected text
// changed too.
std::string fault_text(const Fault& fault, const PacketFields& fields) {
  const std::uint64_t v = fault.value;
  switch (fault.rule) {
    case RefusalRule::TransferBytesZero:
      return "the transfer has 0 bytes; it needs at least 4";
    case RefusalRule::BytesNotMultipleOf4:
      return "byte count " + dec(v) + " is not a multiple of 4";
    case RefusalRule::TileAddressNotMultipleOf4:
      return "tile address " + hex(v) + " is not a multiple of 4";
    case RefusalRule::HostOffsetNotMultipleOf4:
      return "host offset " + hex(v) + " is not a multiple of 4";
    case RefusalRule::LargestPacketBelow64:
      return "largest packet of " + dec(v) +
             " bytes is below 64: no Long packet fits and 32-byte steps would never end";
    case RefusalRule::TileAboveMax:
      return "tile " + dec(v) + " is above the highest physical tile " + dec(MAX_PHYSICAL_TILE);
    case RefusalRule::TileAddressBelowWindow:
      return "tile address " + hex(v) + " is below " + window_text() +
             " that host packets can write";
    case RefusalRule::TileAddressOffGrid:
      return "tile address " + hex(v) + " is not a multiple of " + dec(HOST_PACKET_ALIGNMENT) +
             ": host packets address tile memory in " + dec(HOST_PACKET_ALIGNMENT) + "-byte units";
    case RefusalRule::TileAddressPastWindow:
      return "tile address " + hex(v) + " is not inside " + window_text();
    // Names the offset beside the size because the size alone does not decide: 64 bytes is a Long
    // size, yet at host offset 0x20 it is refused.
    case RefusalRule::NoSizeClass:
      return dec(v) + " bytes at host offset " + hex(fields.host_offset) +
             " fit neither packet size class";
    case RefusalRule::ShortHostOffsetTooHigh:
      return "a " + dec(fields.bytes) + "-byte Short packet needs a host offset below " +
             hex(SHORT_PACKET_HOST_OFFSET_END) + ", but it is " + hex(v) +
             " (its header counts the host offset in 4-byte units)";
    case RefusalRule::TileAddressOverflow:
      return "tile address " + hex(v) + " + " + dec(fields.bytes) +
             " bytes runs past the end of the 32-bit address space";
    case RefusalRule::HostOffsetOverflow:
      return "host offset " + hex(v) + " + " + dec(fields.bytes) +
             " bytes runs past the end of the 32-bit host window";
    case RefusalRule::PacketAddressMisaligned:
      return "packet address " + hex(v) + " is not a multiple of 8";
    case RefusalRule::MoreThanOnePacket:
      return "a host-to-tile program carries exactly one packet, but this transfer plans into " +
             dec(v) + " packets";
    case RefusalRule::NoPackets:
      return "the source sequence has no packets to send";
    case RefusalRule::XreqAddressMisaligned:
      return "xreq address " + hex(v) + " is not a multiple of 8";
    // The value is a count of headers here, not an address, hence decimal.
    case RefusalRule::XreqAddressOverflow:
      return "the xreq words after " + dec(v) +
             " headers lie past the end of the 32-bit address "
             "space, beyond the reach of any send";
    case RefusalRule::LeadSendOutOfReach:
      return send_text("packet words 0 and 1", fault);
    // The value already includes the 16: a packet address of 0xffff8 gives 0x100008.
    case RefusalRule::RequestHeaderSendOutOfReach:
      return send_text("the request header at packet address + 16", fault);
    case RefusalRule::XreqSendOutOfReach:
      return send_text("the xreq words", fault);
    case RefusalRule::HeaderSendOutOfReach:
      return send_text("the header of packet " + dec(fault.packet), fault);
    case RefusalRule::PayloadSendOutOfReach:
      return send_text("the payload of packet " + dec(fault.packet), fault);
    case RefusalRule::CloseSendOutOfReach:
      return send_text("the close header", fault);
  }
  return "unknown rule";
}

// The fault's packet position is not carried over, as Refusal has no member for it; it survives
// only where the text names it. `text` is taken by value and moved, so a temporary string is
// handed over without a copy.
Refusal make_refusal(const Fault& fault, std::string text) {
  return Refusal{fault.rule, fault.value, std::move(text)};
}

}  // namespace norra_exchange
