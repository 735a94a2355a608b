#include "norra/exchange/host_programs.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/instructions.hpp"

namespace norra_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

constexpr ExchangeError send_operand_error() {
  return ExchangeError::schedule(SEND_OPERAND_TEXT);
}

// A send of `count` words (1..64) from word address `base_word`. The word address is taken in 64
// bits so that no caller forms a 32-bit sum that could wrap; one past the send field's reach is
// refused exactly as encode_send refuses it.
std::expected<std::uint32_t, ExchangeError> send_words(std::uint32_t count,
                                                       std::uint64_t base_word) {
  if (base_word > SEND_MAX_BASE_WORD) return std::unexpected(send_operand_error());
  return encode_send(count - 1, HOST_SEND_DIRECTION, static_cast<std::uint32_t>(base_word));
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
// meet is found here, before anything is allocated: the empty list and a misaligned
// packet_address (HostPacket), then any send beyond the send field's reach (Schedule). The
// header sends lie below the close send, so the close send alone decides for them; a chunk's
// last payload piece decides for the chunk's payload.
std::expected<std::size_t, ExchangeError> check_source(std::span<const HostTransferChunk> chunks,
                                                       std::uint32_t packet_address) {
  if (chunks.empty() || packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  if (pair_word(packet_address, chunks.size()) > SEND_MAX_BASE_WORD) {
    return std::unexpected(send_operand_error());
  }
  std::size_t count = SOURCE_PROLOGUE_COUNT + SOURCE_EPILOGUE_COUNT;
  for (const HostTransferChunk& chunk : chunks) {
    const std::uint64_t pieces = payload_pieces(chunk);
    if (pieces != 0 && std::uint64_t{chunk.tile_address / 4} + (pieces - 1) * SEND_MAX_WORDS >
                           SEND_MAX_BASE_WORD) {
      return std::unexpected(send_operand_error());
    }
    count += 1 + static_cast<std::size_t>(pieces);
  }
  return count;
}

// Appends the source sequence of `chunks`, which check_source has accepted.
std::expected<void, ExchangeError> append_source(Words& out,
                                                 std::span<const HostTransferChunk> chunks,
                                                 std::uint32_t packet_address) {
  out.insert(out.end(),
             {sans(SOURCE_SANS_SELECTOR), SOURCE_OPEN_WORD,
              setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_START), put_special_from_m8(SPECIAL_A0),
              setzi_m(TRANSFER_M_REGISTER, 1), put_special_from_m8(SPECIAL_A6)});
  for (std::size_t index = 0; index != chunks.size(); ++index) {
    const HostTransferChunk& chunk = chunks[index];
    const auto header_send = send_words(2, pair_word(packet_address, index));
    if (!header_send) return std::unexpected(header_send.error());
    out.push_back(*header_send);
    const std::uint32_t words = chunk.bytes / 4;
    for (std::uint32_t offset = 0; offset < words; offset += SEND_MAX_WORDS) {
      const std::uint32_t count = std::min(words - offset, SEND_MAX_WORDS);
      const auto payload_send = send_words(count, std::uint64_t{chunk.tile_address / 4} + offset);
      if (!payload_send) return std::unexpected(payload_send.error());
      out.push_back(*payload_send);
    }
  }
  const auto close_send = send_words(2, pair_word(packet_address, chunks.size()));
  if (!close_send) return std::unexpected(close_send.error());
  out.insert(out.end(), {delay(CLOSE_DELAY_CYCLES), *close_send, SENDS_DONE_WORD,
                         TILE_TO_HOST_DONE_WORD, setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_END),
                         put_special_from_m8(SPECIAL_A0), SEQUENCE_END_WORD});
  return {};
}

// Appends the coordinator sequence; nothing is appended when it is refused.
std::expected<void, ExchangeError> append_coordinator(Words& out, std::uint32_t xreq_address) {
  if (xreq_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  const auto xreq_send = send_words(2, xreq_address / 4);
  if (!xreq_send) return std::unexpected(xreq_send.error());
  out.insert(out.end(),
             {setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_START), put_special_from_m8(SPECIAL_A0),
              EXCHANGE_OPEN_WORD, *xreq_send, TILE_TO_HOST_DONE_WORD, SEQUENCE_END_WORD});
  return {};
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
std::expected<TileToHostProgram, ExchangeError> request_program(std::uint32_t payload_words,
                                                                std::uint32_t packet_address,
                                                                HostPacketHeader header,
                                                                std::size_t instruction_count) {
  const auto lead_send = send_words(2, packet_address / 4);
  if (!lead_send) return std::unexpected(lead_send.error());
  // Formed only after the lead send has accepted packet_address (below 0x100000): cannot wrap.
  const auto header_send = send_words(2, (packet_address + REQUEST_HEADER_OFFSET) / 4);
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

}  // namespace

std::expected<std::uint32_t, ExchangeError> tile_to_host_xreq_address(std::uint32_t packet_address,
                                                                      std::uint64_t header_count) {
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  // 8 * (header_count + 1) <= 0xffffffff - packet_address, written so that neither the count
  // nor the product can overflow.
  constexpr std::uint64_t address_max = 0xffff'ffff;
  if (header_count >= (address_max - packet_address) / PACKET_ADDRESS_ALIGNMENT) {
    return std::unexpected(send_operand_error());
  }
  return static_cast<std::uint32_t>(packet_address + PACKET_ADDRESS_ALIGNMENT * (header_count + 1));
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address) {
  const auto chunks = plan_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (chunks->size() != 1 || packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  const HostTransferChunk& chunk = chunks->front();
  auto program = request_program(chunk.bytes / 4, packet_address, chunk.header,
                                 HOST_TO_TILE_INSTRUCTION_COUNT);
  if (!program) return std::unexpected(program.error());
  program->instructions.push_back(SEQUENCE_END_WORD);
  return program;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_packet_words(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t dummy_tile_address, bool include_xreq) {
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  const auto close = zero_byte_read_packet(physical_tile, dummy_tile_address);
  if (!close) return std::unexpected(close.error());
  Words words;
  words.reserve(2 * (chunks->size() + 2));
  append_packet_words(words, *chunks, *close, include_xreq);
  return words;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_source_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address) {
  const auto count = check_source(chunks, packet_address);
  if (!count) return std::unexpected(count.error());
  Words instructions;
  instructions.reserve(*count);
  if (auto appended = append_source(instructions, chunks, packet_address); !appended) {
    return std::unexpected(appended.error());
  }
  return instructions;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_coordinator_instructions(
    std::uint32_t xreq_address) {
  Words instructions;
  instructions.reserve(COORDINATOR_INSTRUCTION_COUNT);
  if (auto appended = append_coordinator(instructions, xreq_address); !appended) {
    return std::unexpected(appended.error());
  }
  return instructions;
}

// Plans once: the packet words take their headers from the same chunks as the sends, which is
// what planning a second time would give. The checks keep their order: planning, the coordinator
// sequence (packet_address alignment, then the xreq address), the source sequence, and last the
// close header's dummy_tile_address.
std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  const auto xreq_address = tile_to_host_xreq_address(packet_address, chunks->size());
  if (!xreq_address) return std::unexpected(xreq_address.error());
  // Any refusal of the source sequence is the same Schedule error as an unsendable xreq address,
  // so checking the source before appending the coordinator keeps the results.
  const auto source_count = check_source(*chunks, packet_address);
  if (!source_count) return std::unexpected(source_count.error());

  TileToHostProgram program;
  program.instructions.reserve(COORDINATOR_INSTRUCTION_COUNT + *source_count);
  if (auto appended = append_coordinator(program.instructions, *xreq_address); !appended) {
    return std::unexpected(appended.error());
  }
  if (auto appended = append_source(program.instructions, *chunks, packet_address); !appended) {
    return std::unexpected(appended.error());
  }
  const auto close = zero_byte_read_packet(physical_tile, dummy_tile_address);
  if (!close) return std::unexpected(close.error());
  program.packet_words.reserve(2 * (chunks->size() + 2));
  append_packet_words(program.packet_words, *chunks, *close, true);
  return program;
}

// The xreq address is checked before the packet words are made, so a huge header_count is
// refused at once instead of allocating 2 * (header_count + 2) words first; the error is the one
// the coordinator sequence would give for it.
std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_coordinator_program(
    std::uint32_t packet_address, std::uint64_t header_count) {
  const auto xreq_address = tile_to_host_xreq_address(packet_address, header_count);
  if (!xreq_address) return std::unexpected(xreq_address.error());
  auto instructions = tile_to_host_coordinator_instructions(*xreq_address);
  if (!instructions) return std::unexpected(instructions.error());
  // The send accepted xreq_address < 0x100000, so header_count is below 2^17 here.
  const std::size_t placeholders = 2 * (static_cast<std::size_t>(header_count) + 1);
  Words packet_words(placeholders + 2, 0);
  packet_words[placeholders] = XREQ_WORD0;
  packet_words[placeholders + 1] = XREQ_WORD1;
  return TileToHostProgram{std::move(*instructions), std::move(packet_words)};
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_source_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  auto instructions = tile_to_host_source_instructions(*chunks, packet_address);
  if (!instructions) return std::unexpected(instructions.error());
  const auto close = zero_byte_read_packet(physical_tile, dummy_tile_address);
  if (!close) return std::unexpected(close.error());
  Words packet_words;
  packet_words.reserve(2 * (chunks->size() + 1));
  append_packet_words(packet_words, *chunks, *close, false);
  return TileToHostProgram{std::move(*instructions), std::move(packet_words)};
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_command_read_program(
    std::uint32_t packet_address, std::uint32_t destination_address, std::uint32_t host_offset) {
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  // The command word always comes as a 4-byte request for tile 0, whatever tile runs this.
  const auto request = host_to_tile_packet(0, destination_address, host_offset, 4);
  if (!request) return std::unexpected(request.error());
  auto program = request_program(1, packet_address, *request, COMMAND_READ_INSTRUCTION_COUNT);
  if (!program) return std::unexpected(program.error());
  // The request header accepted destination_address, so it lies below 0x54000: in reach.
  const auto read_back = send_words(1, destination_address / 4);
  if (!read_back) return std::unexpected(read_back.error());
  program->instructions.insert(
      program->instructions.end(),
      {COMMAND_WAIT_WORD, delay(COMMAND_READ_DELAY_CYCLES), *read_back, SEQUENCE_END_WORD});
  return program;
}

}  // namespace norra_exchange
