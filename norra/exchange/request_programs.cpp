// The request programs: a host-to-tile transfer of one packet, and the command read. Both send
// two lead words and a request header from their packet words, and share the first ten
// instructions; the command read then reads the requested word back.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "norra/exchange/detail/host_programs.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/instructions.hpp"

namespace norra_exchange {
namespace {

using detail::assemble_into;
using detail::assemble_value;
using detail::build;
using detail::Checked;
using detail::COMMAND_READ_DELAY_CYCLES;
using detail::refusal_of;
using detail::REQUEST_HEADER_OFFSET;
using detail::send_words;
using detail::SPECIAL_A0;
using detail::SPECIAL_A0_AT_END;
using detail::SPECIAL_A0_AT_START;
using detail::SPECIAL_A6;
using detail::TRANSFER_M_REGISTER;

// The lead send and the request header's send of the host-to-tile and command read programs,
// checked in that order.
struct RequestSends {
  std::uint32_t lead;
  std::uint32_t header;
};

Checked<RequestSends> check_request_sends(std::uint32_t packet_address) {
  const auto lead_send = send_words(2, packet_address / 4, RefusalRule::LeadSendOutOfReach);
  if (!lead_send) return std::unexpected(lead_send.error());
  // Formed only after the lead send has accepted packet_address (below 0x100000): cannot wrap.
  const auto header_send = send_words(2, (packet_address + REQUEST_HEADER_OFFSET) / 4,
                                      RefusalRule::RequestHeaderSendOutOfReach);
  if (!header_send) return std::unexpected(header_send.error());
  return RequestSends{*lead_send, *header_send};
}

// The instruction words of the host-to-tile and the command read programs: the ten shared by
// both, a request of some payload words, followed by the program's `tail`; with the operands
// that vary (the request's payload words, the two sends, and the tail's) left out (zero), to be
// stored in place once the fixed words are copied from here (see COORDINATOR_WORDS).
constexpr std::size_t REQUEST_HEAD_COUNT = 10;
constexpr std::size_t REQUEST_PAYLOAD_INDEX = 3;
constexpr std::size_t REQUEST_LEAD_SEND_INDEX = 5;
constexpr std::size_t REQUEST_HEADER_SEND_INDEX = 6;

template <std::size_t TAIL>
constexpr std::array<std::uint32_t, REQUEST_HEAD_COUNT + TAIL> request_words(
    const std::array<std::uint32_t, TAIL>& tail) {
  std::array<std::uint32_t, REQUEST_HEAD_COUNT + TAIL> words{
      setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_START),
      put_special_from_m8(SPECIAL_A0),
      EXCHANGE_OPEN_WORD,
      0,  // setzi_m(TRANSFER_M_REGISTER, payload words)
      put_special_from_m8(SPECIAL_A6),
      0,  // the lead send
      0,  // the request header's send
      SENDS_DONE_WORD,
      setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_END),
      put_special_from_m8(SPECIAL_A0)};
  std::ranges::copy(tail, words.begin() + REQUEST_HEAD_COUNT);
  return words;
}

// The six packet words both share, whose request header, at REQUEST_HEADER_OFFSET, is stored in
// place.
constexpr std::array<std::uint32_t, REQUEST_PACKET_WORD_COUNT> REQUEST_PACKET_WORDS{
    LEAD_WORD0, LEAD_WORD1, 0, 0, 0, 0};
constexpr std::size_t REQUEST_HEADER_WORD = REQUEST_HEADER_OFFSET / 4;

// Copies `fixed` (from request_words) into the program's instructions and the shared packet words
// into its packet words, with their operands for a request of `payload_words` words: the sends
// and the request header. Returns the instructions, for the tail's operands.
template <std::size_t N>
std::uint32_t* request_program(TileToHostProgram& program,
                               const std::array<std::uint32_t, N>& fixed,
                               std::uint32_t payload_words, const RequestSends& sends,
                               const HostPacketHeader& header) {
  program.instructions.assign(fixed.begin(), fixed.end());
  std::uint32_t* const out = program.instructions.data();
  out[REQUEST_PAYLOAD_INDEX] = setzi_m(TRANSFER_M_REGISTER, payload_words);
  out[REQUEST_LEAD_SEND_INDEX] = sends.lead;
  out[REQUEST_HEADER_SEND_INDEX] = sends.header;
  program.packet_words.assign(REQUEST_PACKET_WORDS.begin(), REQUEST_PACKET_WORDS.end());
  std::uint32_t* const words = program.packet_words.data();
  words[REQUEST_HEADER_WORD] = header.word0;
  words[REQUEST_HEADER_WORD + 1] = header.word1;
  return out;
}

// The checks and words of each assembler after its plan, in the assembler's order. The public
// assemblers plan, then check and write; the *_refusal functions explain the plan, then check.

// A host-to-tile program carries its transfer in one packet: the plan's count, then the
// alignment, then the two sends.
Checked<RequestSends> check_host_to_tile(std::uint64_t packet_count, std::uint32_t packet_address) {
  if (packet_count != 1) {
    return std::unexpected(Fault{RefusalRule::MoreThanOnePacket, packet_count});
  }
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::PacketAddressMisaligned, packet_address});
  }
  return check_request_sends(packet_address);
}

// The sends and the header by reference, read field by field: each was just stored that way into
// its checked result, and a copy of it whole would read both fields back as one and wait.
void host_to_tile_program(TileToHostProgram& program, std::uint32_t bytes,
                          const RequestSends& sends, const HostPacketHeader& header) {
  static constexpr auto words = request_words(std::array<std::uint32_t, 1>{SEQUENCE_END_WORD});
  static_assert(words.size() == HOST_TO_TILE_INSTRUCTION_COUNT);
  request_program(program, words, bytes / 4, sends, header);
}

// The command read's checks: the alignment, the request header, the request's sends, and the
// read-back of the word.
struct CommandReadParts {
  HostPacketHeader request;
  RequestSends sends;
  std::uint32_t read_back;
};

Checked<CommandReadParts> check_command_read(std::uint32_t packet_address,
                                             std::uint32_t destination_address,
                                             std::uint32_t host_offset) {
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::PacketAddressMisaligned, packet_address});
  }
  // The command word always comes as a 4-byte request for tile 0, whatever tile runs this.
  const auto request =
      detail::make_host_to_tile_header(0, destination_address, host_offset, COMMAND_WORD_BYTES);
  if (!request) return std::unexpected(request.error());
  const auto sends = check_request_sends(packet_address);
  if (!sends) return std::unexpected(sends.error());
  // The request header accepted destination_address, so it lies below 0x54000: in reach.
  const auto read_back = send_words(1, destination_address / 4, RefusalRule::LeadSendOutOfReach);
  if (!read_back) return std::unexpected(read_back.error());
  return CommandReadParts{*request, *sends, *read_back};
}

void command_read_program(TileToHostProgram& program, const CommandReadParts& parts) {
  // The read-back's send, after the wait and the delay.
  constexpr std::size_t read_back_index = REQUEST_HEAD_COUNT + 2;
  static constexpr auto words = request_words(std::array<std::uint32_t, 4>{
      COMMAND_WAIT_WORD, delay(COMMAND_READ_DELAY_CYCLES), 0, SEQUENCE_END_WORD});
  static_assert(words.size() == COMMAND_READ_INSTRUCTION_COUNT);
  request_program(program, words, COMMAND_WORD_BYTES / 4, parts.sends,
                  parts.request)[read_back_index] = parts.read_back;
}

constexpr std::string_view COMMAND_REQUEST = "the command read's request header";

}  // namespace

// A host-to-tile program needs only the plan's check and packet count: a plan of one packet is
// one chunk carrying the whole transfer, whose header is the one the header maker makes of the
// transfer's own fields (which the check has just accepted), so the plan is never written out.
// Flattened, so that the small results of the checks stay in registers.
[[gnu::flatten]] std::expected<void, ExchangeError> assemble_host_to_tile_program_into(
    TileToHostProgram& program, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t packet_address) {
  return assemble_into(program, [&]() -> std::expected<void, ExchangeError> {
    const auto packets = host_to_tile_packet_count(physical_tile, tile_address, host_offset, bytes);
    if (!packets) return std::unexpected(packets.error());
    const auto sends = check_host_to_tile(*packets, packet_address);
    if (!sends) return std::unexpected(exchange_error(sends.error().rule));
    // The header maker's own result, not host_to_tile_packet's: that copies the header whole
    // into its result right after the maker's stores, and waits for them.
    const auto header =
        detail::make_host_to_tile_header(physical_tile, tile_address, host_offset, bytes);
    if (!header) return std::unexpected(exchange_error(header.error().rule));  // not reached
    host_to_tile_program(program, bytes, *sends, *header);
    return {};
  });
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address) {
  return assemble_value([&](TileToHostProgram& program) {
    return assemble_host_to_tile_program_into(program, physical_tile, tile_address, host_offset,
                                              bytes, packet_address);
  });
}

std::expected<void, ExchangeError> assemble_host_command_read_program_into(
    TileToHostProgram& program, std::uint32_t packet_address, std::uint32_t destination_address,
    std::uint32_t host_offset) {
  return assemble_into(program, [&] {
    return build(check_command_read(packet_address, destination_address, host_offset),
                 [&](const CommandReadParts& parts) { command_read_program(program, parts); });
  });
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_command_read_program(
    std::uint32_t packet_address, std::uint32_t destination_address, std::uint32_t host_offset) {
  return assemble_value([&](TileToHostProgram& program) {
    return assemble_host_command_read_program_into(program, packet_address, destination_address,
                                                   host_offset);
  });
}

std::optional<Refusal> host_to_tile_program_refusal(std::uint16_t physical_tile,
                                                    std::uint32_t tile_address,
                                                    std::uint32_t host_offset, std::uint32_t bytes,
                                                    std::uint32_t packet_address) {
  if (auto why = plan_host_to_tile_refusal(physical_tile, tile_address, host_offset, bytes)) {
    return why;
  }
  const auto packets = host_to_tile_packet_count(physical_tile, tile_address, host_offset, bytes);
  if (!packets) return std::nullopt;  // not reached: the plan's reason covers every refusal
  return refusal_of(check_host_to_tile(*packets, packet_address), {}, {});
}

std::optional<Refusal> host_command_read_program_refusal(std::uint32_t packet_address,
                                                         std::uint32_t destination_address,
                                                         std::uint32_t host_offset) {
  return refusal_of(check_command_read(packet_address, destination_address, host_offset),
                    COMMAND_REQUEST, {0, destination_address, host_offset, COMMAND_WORD_BYTES});
}

}  // namespace norra_exchange
