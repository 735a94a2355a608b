#include "norra/exchange/host_programs.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/instructions.hpp"

namespace norra_exchange {
namespace {

using Words = std::vector<std::uint32_t>;
template <typename T>
using Checked = std::expected<T, Fault>;

// Maps an internal result to the operation's error.
template <typename T>
std::expected<T, ExchangeError> lift(Checked<T> result) {
  if (!result) return std::unexpected(exchange_error(result.error().rule));
  return std::move(*result);
}

// A send of `count` words (1..64) from word address `base_word`, refused with `rule` (naming the
// send and the tile byte address it starts at) beyond the send field's reach. The word address is
// taken in 64 bits so that no caller forms a 32-bit sum that could wrap.
Checked<std::uint32_t> send_words(std::uint32_t count, std::uint64_t base_word, RefusalRule rule,
                                  std::uint64_t packet = 0) {
  const Fault fault{rule, base_word * 4, packet};
  if (base_word > SEND_MAX_BASE_WORD) return std::unexpected(fault);
  const auto word =
      encode_send(count - 1, HOST_SEND_DIRECTION, static_cast<std::uint32_t>(base_word));
  if (!word) return std::unexpected(fault);
  return *word;
}

// Word address of the packet word pair at packet_address + 8 * pair.
constexpr std::uint64_t pair_word(std::uint32_t packet_address, std::uint64_t pair) {
  return (std::uint64_t{packet_address} + PACKET_ADDRESS_ALIGNMENT * pair) / 4;
}

// Payload sends of one chunk: pieces of up to 64 words; none for a chunk under 4 bytes.
constexpr std::uint64_t payload_pieces(const HostTransferChunk& chunk) {
  return (std::uint64_t{chunk.bytes / 4} + SEND_MAX_WORDS - 1) / SEND_MAX_WORDS;
}

// Checks the source sequence of `chunks` and returns its length. Every refusal the sequence can
// meet is found here, before anything is allocated, in the order the sequence meets them: the
// empty list and a misaligned packet_address, then each chunk's header send and payload pieces,
// then the close send.
Checked<std::size_t> check_source(std::span<const HostTransferChunk> chunks,
                                  std::uint32_t packet_address) {
  if (chunks.empty()) return std::unexpected(Fault{RefusalRule::NoPackets, 0});
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::PacketAddressMisaligned, packet_address});
  }
  std::size_t count = SOURCE_PROLOGUE_COUNT + SOURCE_EPILOGUE_COUNT;
  // The header sends lie below the close send: when the close send is in reach, so are they.
  const bool headers_in_reach = pair_word(packet_address, chunks.size()) <= SEND_MAX_BASE_WORD;
  for (std::size_t index = 0; index != chunks.size(); ++index) {
    const HostTransferChunk& chunk = chunks[index];
    if (!headers_in_reach && pair_word(packet_address, index) > SEND_MAX_BASE_WORD) {
      return std::unexpected(
          Fault{RefusalRule::HeaderSendOutOfReach, pair_word(packet_address, index) * 4, index});
    }
    const std::uint64_t pieces = payload_pieces(chunk);
    const std::uint64_t first_word = chunk.tile_address / 4;
    if (pieces != 0 && first_word + (pieces - 1) * SEND_MAX_WORDS > SEND_MAX_BASE_WORD) {
      // The first piece beyond the reach: pieces start every SEND_MAX_WORDS words.
      const std::uint64_t offset =
          first_word > SEND_MAX_BASE_WORD
              ? 0
              : (SEND_MAX_BASE_WORD - first_word) / SEND_MAX_WORDS * SEND_MAX_WORDS +
                    SEND_MAX_WORDS;
      return std::unexpected(
          Fault{RefusalRule::PayloadSendOutOfReach, (first_word + offset) * 4, index});
    }
    count += 1 + static_cast<std::size_t>(pieces);
  }
  if (!headers_in_reach) {
    return std::unexpected(
        Fault{RefusalRule::CloseSendOutOfReach, pair_word(packet_address, chunks.size()) * 4});
  }
  return count;
}

// Appends the source sequence of `chunks`, which check_source has accepted.
Checked<void> append_source(Words& out, std::span<const HostTransferChunk> chunks,
                            std::uint32_t packet_address) {
  out.insert(out.end(),
             {sans(SOURCE_SANS_SELECTOR), SOURCE_OPEN_WORD,
              setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_START), put_special_from_m8(SPECIAL_A0),
              setzi_m(TRANSFER_M_REGISTER, 1), put_special_from_m8(SPECIAL_A6)});
  for (std::size_t index = 0; index != chunks.size(); ++index) {
    const HostTransferChunk& chunk = chunks[index];
    const auto header_send =
        send_words(2, pair_word(packet_address, index), RefusalRule::HeaderSendOutOfReach, index);
    if (!header_send) return std::unexpected(header_send.error());
    out.push_back(*header_send);
    const std::uint32_t words = chunk.bytes / 4;
    for (std::uint32_t offset = 0; offset < words; offset += SEND_MAX_WORDS) {
      const std::uint32_t count = std::min(words - offset, SEND_MAX_WORDS);
      const auto payload_send = send_words(count, std::uint64_t{chunk.tile_address / 4} + offset,
                                           RefusalRule::PayloadSendOutOfReach, index);
      if (!payload_send) return std::unexpected(payload_send.error());
      out.push_back(*payload_send);
    }
  }
  const auto close_send =
      send_words(2, pair_word(packet_address, chunks.size()), RefusalRule::CloseSendOutOfReach);
  if (!close_send) return std::unexpected(close_send.error());
  out.insert(out.end(), {delay(CLOSE_DELAY_CYCLES), *close_send, SENDS_DONE_WORD,
                         TILE_TO_HOST_DONE_WORD, setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_END),
                         put_special_from_m8(SPECIAL_A0), SEQUENCE_END_WORD});
  return {};
}

// The coordinator's one send, the xreq words, or the refusal of its address.
Checked<std::uint32_t> coordinator_send(std::uint32_t xreq_address) {
  if (xreq_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::XreqAddressMisaligned, xreq_address});
  }
  return send_words(2, xreq_address / 4, RefusalRule::XreqSendOutOfReach);
}

void append_coordinator(Words& out, std::uint32_t xreq_send) {
  out.insert(out.end(),
             {setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_START), put_special_from_m8(SPECIAL_A0),
              EXCHANGE_OPEN_WORD, xreq_send, TILE_TO_HOST_DONE_WORD, SEQUENCE_END_WORD});
}

// Appends every header, the close header and, with include_xreq, the xreq words.
void append_packet_words(Words& out, std::span<const HostTransferChunk> chunks,
                         HostPacketHeader close, bool include_xreq) {
  for (const HostTransferChunk& chunk : chunks) {
    out.push_back(chunk.header.word0);
    out.push_back(chunk.header.word1);
  }
  out.push_back(close.word0);
  out.push_back(close.word1);
  if (include_xreq) {
    out.push_back(XREQ_WORD0);
    out.push_back(XREQ_WORD1);
  }
}

// The first ten instruction words and the six packet words shared by the host-to-tile and the
// command read programs: a request of `payload_words` words whose header is `header`. The
// instruction vector is reserved for `instruction_count` words, so callers append their tail
// without growing it.
Checked<TileToHostProgram> request_program(std::uint32_t payload_words,
                                           std::uint32_t packet_address, HostPacketHeader header,
                                           std::size_t instruction_count) {
  const auto lead_send = send_words(2, packet_address / 4, RefusalRule::LeadSendOutOfReach);
  if (!lead_send) return std::unexpected(lead_send.error());
  // Formed only after the lead send has accepted packet_address (below 0x100000): cannot wrap.
  const auto header_send = send_words(2, (packet_address + REQUEST_HEADER_OFFSET) / 4,
                                      RefusalRule::RequestHeaderSendOutOfReach);
  if (!header_send) return std::unexpected(header_send.error());
  TileToHostProgram program;
  program.instructions.reserve(instruction_count);
  program.instructions = {setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_START),
                          put_special_from_m8(SPECIAL_A0),
                          EXCHANGE_OPEN_WORD,
                          setzi_m(TRANSFER_M_REGISTER, payload_words),
                          put_special_from_m8(SPECIAL_A6),
                          *lead_send,
                          *header_send,
                          SENDS_DONE_WORD,
                          setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_END),
                          put_special_from_m8(SPECIAL_A0)};
  program.packet_words = {LEAD_WORD0, LEAD_WORD1, 0, 0, header.word0, header.word1};
  return program;
}

// The checks and words of each assembler after its plan, in the assembler's order. The public
// assemblers plan, then call these; the *_refusal functions explain the plan, then call the same.

Checked<std::uint32_t> xreq_address_of(std::uint32_t packet_address, std::uint64_t header_count) {
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::PacketAddressMisaligned, packet_address});
  }
  // 8 * (header_count + 1) <= 0xffffffff - packet_address, written so that neither the count
  // nor the product can overflow.
  constexpr std::uint64_t address_max = 0xffff'ffff;
  if (header_count >= (address_max - packet_address) / PACKET_ADDRESS_ALIGNMENT) {
    return std::unexpected(Fault{RefusalRule::XreqAddressOverflow, header_count});
  }
  return static_cast<std::uint32_t>(packet_address + PACKET_ADDRESS_ALIGNMENT * (header_count + 1));
}

Checked<TileToHostProgram> host_to_tile_program(std::span<const HostTransferChunk> chunks,
                                                std::uint32_t packet_address) {
  if (chunks.size() != 1) {
    return std::unexpected(Fault{RefusalRule::MoreThanOnePacket, chunks.size()});
  }
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::PacketAddressMisaligned, packet_address});
  }
  const HostTransferChunk& chunk = chunks.front();
  auto program = request_program(chunk.bytes / 4, packet_address, chunk.header,
                                 HOST_TO_TILE_INSTRUCTION_COUNT);
  if (!program) return std::unexpected(program.error());
  program->instructions.push_back(SEQUENCE_END_WORD);
  return program;
}

// Plans once: the packet words take their headers from the same chunks as the sends, which is
// what planning a second time would give. The checks keep their order: the coordinator sequence
// (packet_address alignment, the xreq address and its send), the source sequence, and last the
// close header's dummy_tile_address.
Checked<TileToHostProgram> tile_to_host_program(std::span<const HostTransferChunk> chunks,
                                                std::uint16_t physical_tile,
                                                std::uint32_t packet_address,
                                                std::uint32_t dummy_tile_address) {
  const auto xreq_address = xreq_address_of(packet_address, chunks.size());
  if (!xreq_address) return std::unexpected(xreq_address.error());
  const auto xreq_send = coordinator_send(*xreq_address);
  if (!xreq_send) return std::unexpected(xreq_send.error());
  const auto source_count = check_source(chunks, packet_address);
  if (!source_count) return std::unexpected(source_count.error());

  TileToHostProgram program;
  program.instructions.reserve(COORDINATOR_INSTRUCTION_COUNT + *source_count);
  append_coordinator(program.instructions, *xreq_send);
  if (auto appended = append_source(program.instructions, chunks, packet_address); !appended) {
    return std::unexpected(appended.error());
  }
  const auto close = detail::make_zero_byte_read_header(physical_tile, dummy_tile_address);
  if (!close) return std::unexpected(close.error());
  program.packet_words.reserve(2 * (chunks.size() + 2));
  append_packet_words(program.packet_words, chunks, *close, true);
  return program;
}

// The xreq address is checked before the packet words are made, so a huge header_count is
// refused at once instead of allocating 2 * (header_count + 2) words first; the refusal is the one
// the coordinator sequence would give for it.
Checked<TileToHostProgram> coordinator_program(std::uint32_t packet_address,
                                               std::uint64_t header_count) {
  const auto xreq_address = xreq_address_of(packet_address, header_count);
  if (!xreq_address) return std::unexpected(xreq_address.error());
  const auto xreq_send = coordinator_send(*xreq_address);
  if (!xreq_send) return std::unexpected(xreq_send.error());
  TileToHostProgram program;
  program.instructions.reserve(COORDINATOR_INSTRUCTION_COUNT);
  append_coordinator(program.instructions, *xreq_send);
  // The send accepted xreq_address < 0x100000, so header_count is below 2^17 here.
  const std::size_t placeholders = 2 * (static_cast<std::size_t>(header_count) + 1);
  program.packet_words.assign(placeholders + 2, 0);
  program.packet_words[placeholders] = XREQ_WORD0;
  program.packet_words[placeholders + 1] = XREQ_WORD1;
  return program;
}

Checked<Words> source_instructions(std::span<const HostTransferChunk> chunks,
                                   std::uint32_t packet_address) {
  const auto count = check_source(chunks, packet_address);
  if (!count) return std::unexpected(count.error());
  Words instructions;
  instructions.reserve(*count);
  if (auto appended = append_source(instructions, chunks, packet_address); !appended) {
    return std::unexpected(appended.error());
  }
  return instructions;
}

Checked<TileToHostProgram> source_program(std::span<const HostTransferChunk> chunks,
                                          std::uint16_t physical_tile, std::uint32_t packet_address,
                                          std::uint32_t dummy_tile_address) {
  auto instructions = source_instructions(chunks, packet_address);
  if (!instructions) return std::unexpected(instructions.error());
  const auto close = detail::make_zero_byte_read_header(physical_tile, dummy_tile_address);
  if (!close) return std::unexpected(close.error());
  Words packet_words;
  packet_words.reserve(2 * (chunks.size() + 1));
  append_packet_words(packet_words, chunks, *close, false);
  return TileToHostProgram{std::move(*instructions), std::move(packet_words)};
}

Checked<TileToHostProgram> command_read_program(std::uint32_t packet_address,
                                                std::uint32_t destination_address,
                                                std::uint32_t host_offset) {
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::PacketAddressMisaligned, packet_address});
  }
  // The command word always comes as a 4-byte request for tile 0, whatever tile runs this.
  const auto request =
      detail::make_host_to_tile_header(0, destination_address, host_offset, COMMAND_WORD_BYTES);
  if (!request) return std::unexpected(request.error());
  auto program = request_program(COMMAND_WORD_BYTES / 4, packet_address, *request,
                                 COMMAND_READ_INSTRUCTION_COUNT);
  if (!program) return std::unexpected(program.error());
  // The request header accepted destination_address, so it lies below 0x54000: in reach.
  const auto read_back = send_words(1, destination_address / 4, RefusalRule::LeadSendOutOfReach);
  if (!read_back) return std::unexpected(read_back.error());
  program->instructions.insert(
      program->instructions.end(),
      {COMMAND_WAIT_WORD, delay(COMMAND_READ_DELAY_CYCLES), *read_back, SEQUENCE_END_WORD});
  return program;
}

// The text of a program fault: header faults of the close header or the command request name
// that header, the others speak for themselves.
std::string program_fault_text(const Fault& fault, std::string_view header,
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

constexpr std::string_view CLOSE_HEADER = "the close header (a zero-byte read)";
constexpr std::string_view COMMAND_REQUEST = "the command read's request header";

template <typename T>
std::optional<Refusal> refusal_of(const Checked<T>& result, std::string_view header,
                                  const PacketFields& fields) {
  if (result) return std::nullopt;
  return make_refusal(result.error(), program_fault_text(result.error(), header, fields));
}

// Most programs carry a few packets, so their plans are made in storage on the stack: a plan
// in a vector of its own would cost an allocation and a free per program, about as much as
// planning it. Longer plans fall back to the vector.
constexpr std::size_t LOCAL_PLAN_CHUNKS = 64;

// Calls assemble(chunks) on the plan that `plan_into` (a caller-storage planner) and `plan` (its
// vector form) make of the same transfer, or returns the planner's error.
template <typename PlanInto, typename Plan, typename Assemble>
auto with_plan(PlanInto&& plan_into, Plan&& plan, Assemble&& assemble)
    -> decltype(assemble(std::span<const HostTransferChunk>{})) {
  std::array<HostTransferChunk, LOCAL_PLAN_CHUNKS> local;  // written by the planner before use
  const auto count = plan_into(std::span<HostTransferChunk>(local));
  if (!count) return std::unexpected(count.error());
  if (*count <= local.size()) {
    return assemble(std::span<const HostTransferChunk>(local.data(), *count));
  }
  const auto chunks = plan();
  if (!chunks) return std::unexpected(chunks.error());
  return assemble(std::span<const HostTransferChunk>(*chunks));
}

// The same for a tile-to-host transfer.
template <typename Assemble>
auto with_tile_to_host_plan(std::uint16_t physical_tile, std::uint32_t tile_address,
                            std::uint32_t host_offset, std::uint32_t bytes, Assemble&& assemble) {
  return with_plan(
      [&](std::span<HostTransferChunk> out) {
        return plan_tile_to_host_into(out, physical_tile, tile_address, host_offset, bytes);
      },
      [&] { return plan_tile_to_host(physical_tile, tile_address, host_offset, bytes); },
      std::forward<Assemble>(assemble));
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> tile_to_host_xreq_address(std::uint32_t packet_address,
                                                                      std::uint64_t header_count) {
  return lift(xreq_address_of(packet_address, header_count));
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address) {
  return with_plan(
      [&](std::span<HostTransferChunk> out) {
        return plan_host_to_tile_into(out, physical_tile, tile_address, host_offset, bytes);
      },
      [&] { return plan_host_to_tile(physical_tile, tile_address, host_offset, bytes); },
      [&](std::span<const HostTransferChunk> chunks) {
        return lift(host_to_tile_program(chunks, packet_address));
      });
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_packet_words(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t dummy_tile_address, bool include_xreq) {
  return with_tile_to_host_plan(
      physical_tile, tile_address, host_offset, bytes,
      [&](std::span<const HostTransferChunk> chunks) -> std::expected<Words, ExchangeError> {
        const auto close = zero_byte_read_packet(physical_tile, dummy_tile_address);
        if (!close) return std::unexpected(close.error());
        Words words;
        words.reserve(2 * (chunks.size() + 2));
        append_packet_words(words, chunks, *close, include_xreq);
        return words;
      });
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_source_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address) {
  return lift(source_instructions(chunks, packet_address));
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_coordinator_instructions(
    std::uint32_t xreq_address) {
  const auto xreq_send = coordinator_send(xreq_address);
  if (!xreq_send) return std::unexpected(exchange_error(xreq_send.error().rule));
  Words instructions;
  instructions.reserve(COORDINATOR_INSTRUCTION_COUNT);
  append_coordinator(instructions, *xreq_send);
  return instructions;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
  return with_tile_to_host_plan(physical_tile, tile_address, host_offset, bytes,
                                [&](std::span<const HostTransferChunk> chunks) {
                                  return lift(tile_to_host_program(
                                      chunks, physical_tile, packet_address, dummy_tile_address));
                                });
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_coordinator_program(
    std::uint32_t packet_address, std::uint64_t header_count) {
  return lift(coordinator_program(packet_address, header_count));
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_source_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
  return with_tile_to_host_plan(
      physical_tile, tile_address, host_offset, bytes,
      [&](std::span<const HostTransferChunk> chunks) {
        return lift(source_program(chunks, physical_tile, packet_address, dummy_tile_address));
      });
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_command_read_program(
    std::uint32_t packet_address, std::uint32_t destination_address, std::uint32_t host_offset) {
  return lift(command_read_program(packet_address, destination_address, host_offset));
}

// ----- reasons ------------------------------------------------------------------------------

std::optional<Refusal> host_to_tile_program_refusal(std::uint16_t physical_tile,
                                                    std::uint32_t tile_address,
                                                    std::uint32_t host_offset, std::uint32_t bytes,
                                                    std::uint32_t packet_address) {
  if (auto why = plan_host_to_tile_refusal(physical_tile, tile_address, host_offset, bytes)) {
    return why;
  }
  const auto chunks = plan_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::nullopt;  // not reached: the plan's reason covers every refusal
  return refusal_of(host_to_tile_program(*chunks, packet_address), {}, {});
}

std::optional<Refusal> tile_to_host_program_refusal(std::uint16_t physical_tile,
                                                    std::uint32_t tile_address,
                                                    std::uint32_t host_offset, std::uint32_t bytes,
                                                    std::uint32_t packet_address,
                                                    std::uint32_t dummy_tile_address) {
  if (auto why = plan_tile_to_host_refusal(physical_tile, tile_address, host_offset, bytes)) {
    return why;
  }
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::nullopt;
  return refusal_of(
      tile_to_host_program(*chunks, physical_tile, packet_address, dummy_tile_address),
      CLOSE_HEADER, {physical_tile, dummy_tile_address, 0, 0});
}

std::optional<Refusal> tile_to_host_coordinator_program_refusal(std::uint32_t packet_address,
                                                                std::uint64_t header_count) {
  return refusal_of(coordinator_program(packet_address, header_count), {}, {});
}

std::optional<Refusal> tile_to_host_source_program_refusal(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
  if (auto why = plan_tile_to_host_refusal(physical_tile, tile_address, host_offset, bytes)) {
    return why;
  }
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::nullopt;
  return refusal_of(source_program(*chunks, physical_tile, packet_address, dummy_tile_address),
                    CLOSE_HEADER, {physical_tile, dummy_tile_address, 0, 0});
}

std::optional<Refusal> host_command_read_program_refusal(std::uint32_t packet_address,
                                                         std::uint32_t destination_address,
                                                         std::uint32_t host_offset) {
  return refusal_of(command_read_program(packet_address, destination_address, host_offset),
                    COMMAND_REQUEST, {0, destination_address, host_offset, COMMAND_WORD_BYTES});
}

}  // namespace norra_exchange
