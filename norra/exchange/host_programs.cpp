// The tile-to-host programs: the complete program (coordinator, then source), the two halves of
// a split transfer, and their sequences and packet words on their own.
#include "norra/exchange/host_programs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "norra/exchange/detail/host_programs.hpp"
#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/instructions.hpp"

namespace norra_exchange {
namespace {

using detail::assemble_into;
using detail::assemble_value;
using detail::build;
using detail::Checked;
using detail::CLOSE_DELAY_CYCLES;
using detail::host_send;
using detail::HostTransferRun;
using detail::HostTransferRuns;
using detail::lift;
using detail::pair_word;
using detail::refusal_of;
using detail::SEND_MAX_WORDS;
using detail::send_words;
using detail::sized;
using detail::SOURCE_SANS_SELECTOR;
using detail::SPECIAL_A0;
using detail::SPECIAL_A0_AT_END;
using detail::SPECIAL_A0_AT_START;
using detail::SPECIAL_A6;
using detail::TRANSFER_M_REGISTER;
using detail::Words;

// Lengths of the source sequence's fixed start and end.
constexpr std::size_t SOURCE_PROLOGUE_COUNT = 6;
constexpr std::size_t SOURCE_EPILOGUE_COUNT = 7;

// Payload sends of one chunk: pieces of up to 64 words; none for a chunk under 4 bytes.
constexpr std::uint64_t payload_pieces(const HostTransferChunk& chunk) {
  return (std::uint64_t{chunk.bytes / 4} + SEND_MAX_WORDS - 1) / SEND_MAX_WORDS;
}

// Whether every payload piece of a chunk lies within reach: its last piece starts at word
// tile_address / 4 + 64 * (pieces - 1).
constexpr bool payload_in_reach(const HostTransferChunk& chunk) {
  const std::uint64_t pieces = payload_pieces(chunk);
  return pieces == 0 || std::uint64_t{chunk.tile_address / 4} + (pieces - 1) * SEND_MAX_WORDS <=
                            SEND_MAX_BASE_WORD;
}

// The first send of a source sequence that is out of reach, in the order the sequence meets
// them: each chunk's header send and payload pieces, then the close send. `headers_in_reach`
// says whether the close send (and so every header send, which lie below it) is in reach; some
// send is out of reach.
Fault source_send_fault(std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
                        bool headers_in_reach) {
  for (std::size_t index = 0; index != chunks.size(); ++index) {
    const HostTransferChunk& chunk = chunks[index];
    if (!headers_in_reach && pair_word(packet_address, index) > SEND_MAX_BASE_WORD) {
      return {RefusalRule::HeaderSendOutOfReach, pair_word(packet_address, index) * 4, index};
    }
    if (!payload_in_reach(chunk)) {
      // The first piece beyond the reach: pieces start every SEND_MAX_WORDS words.
      const std::uint64_t first_word = chunk.tile_address / 4;
      const std::uint64_t offset =
          first_word > SEND_MAX_BASE_WORD
              ? 0
              : (SEND_MAX_BASE_WORD - first_word) / SEND_MAX_WORDS * SEND_MAX_WORDS +
                    SEND_MAX_WORDS;
      return {RefusalRule::PayloadSendOutOfReach, (first_word + offset) * 4, index};
    }
  }
  return {RefusalRule::CloseSendOutOfReach, pair_word(packet_address, chunks.size()) * 4};
}

// The checks of a source sequence before its chunks: the empty list, then a misaligned
// packet_address. Gives whether the close send is in reach, and with it every header send, which
// lie below it.
Checked<bool> check_source_frame(std::uint64_t chunk_count, std::uint32_t packet_address) {
  if (chunk_count == 0) return std::unexpected(Fault{RefusalRule::NoPackets, 0});
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::PacketAddressMisaligned, packet_address});
  }
  return pair_word(packet_address, chunk_count) <= SEND_MAX_BASE_WORD;
}

// Checks the source sequence of `chunks` and returns its length. Every refusal the sequence can
// meet is found here, before anything is allocated, in the order the sequence meets them: the
// empty list and a misaligned packet_address, then each chunk's header send and payload pieces,
// then the close send. One pass counts the sends and finds whether all are in reach; only a
// sequence that is refused is walked again to say where.
Checked<std::size_t> check_source(std::span<const HostTransferChunk> chunks,
                                  std::uint32_t packet_address) {
  const auto headers_in_reach = check_source_frame(chunks.size(), packet_address);
  if (!headers_in_reach) return std::unexpected(headers_in_reach.error());
  bool payloads_in_reach = true;
  std::uint64_t payload_sends = 0;
  for (const HostTransferChunk& chunk : chunks) {
    payloads_in_reach &= payload_in_reach(chunk);
    payload_sends += payload_pieces(chunk);
  }
  if (!*headers_in_reach || !payloads_in_reach) {
    return std::unexpected(source_send_fault(chunks, packet_address, *headers_in_reach));
  }
  // Every send in reach bounds the pieces of each chunk, so the sum fits.
  return SOURCE_PROLOGUE_COUNT + SOURCE_EPILOGUE_COUNT + chunks.size() +
         static_cast<std::size_t>(payload_sends);
}

// Consecutive header pairs lie two words apart, so each header send is the previous one with its
// base field two higher; in reach, the field never carries into the count.
constexpr std::uint32_t PAIR_SEND_STEP = PACKET_ADDRESS_ALIGNMENT / 4 << SEND_BASE_SHIFT;

constexpr std::array<std::uint32_t, SOURCE_PROLOGUE_COUNT> SOURCE_PROLOGUE{
    sans(SOURCE_SANS_SELECTOR),
    SOURCE_OPEN_WORD,
    setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_START),
    put_special_from_m8(SPECIAL_A0),
    setzi_m(TRANSFER_M_REGISTER, 1),
    put_special_from_m8(SPECIAL_A6)};

// Writes the end of the source sequence from `out`, with the close send; returns its end.
// Stored word by word: an array of them made on the stack and copied would be read back as
// vectors right after the scalar store of the close send, and wait for it.
std::uint32_t* write_source_epilogue(std::uint32_t* out, std::uint32_t close_send) {
  out[0] = delay(CLOSE_DELAY_CYCLES);
  out[1] = close_send;
  out[2] = SENDS_DONE_WORD;
  out[3] = TILE_TO_HOST_DONE_WORD;
  out[4] = setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_END);
  out[5] = put_special_from_m8(SPECIAL_A0);
  out[6] = SEQUENCE_END_WORD;
  static_assert(SOURCE_EPILOGUE_COUNT == 7);
  return out + SOURCE_EPILOGUE_COUNT;
}

// Writes the source sequence of `chunks`, which check_source has accepted (every send is in
// reach), from `out`, and with WRITE_HEADERS each chunk's header pair from `headers` in the same
// pass; returns the end of the instructions.
template <bool WRITE_HEADERS>
std::uint32_t* write_source(std::uint32_t* out, [[maybe_unused]] std::uint32_t* headers,
                            std::span<const HostTransferChunk> chunks,
                            std::uint32_t packet_address) {
  out = std::ranges::copy(SOURCE_PROLOGUE, out).out;
  std::uint32_t header_send = host_send(2, pair_word(packet_address, 0));
  for (const HostTransferChunk& chunk : chunks) {
    *out++ = header_send;
    header_send += PAIR_SEND_STEP;
    if constexpr (WRITE_HEADERS) {
      *headers++ = chunk.header.word0;
      *headers++ = chunk.header.word1;
    }
    const std::uint32_t words = chunk.bytes / 4;
    const std::uint32_t first_word = chunk.tile_address / 4;
    for (std::uint32_t offset = 0; offset < words; offset += SEND_MAX_WORDS) {
      *out++ = host_send(std::min(words - offset, SEND_MAX_WORDS), first_word + offset);
    }
  }
  // The close send reads the pair after the last header.
  return write_source_epilogue(out, header_send);
}

// The length of a source sequence of `chunks` chunks that each have one payload piece.
constexpr std::size_t single_piece_source_count(std::size_t chunks) {
  return SOURCE_PROLOGUE_COUNT + SOURCE_EPILOGUE_COUNT + 2 * chunks;
}

// Every planned tile-to-host chunk carries 4 to 256 bytes, one payload piece. Inside a run of
// the plan each chunk's two sends and two header words are the previous chunk's plus a fixed
// step: the header send's base two words higher, the payload send's base the chunk's words
// higher (in reach, neither base carries into the count), each header word the run's step higher,
// as the planner makes them. So the source sequence of a plan is written straight from its runs,
// with no chunk made and read back.
static_assert(TILE_TO_HOST_MAX_PACKET_BYTES <= 4 * SEND_MAX_WORDS);

// Whether every chunk of the runs has one payload piece, in reach: with the header sends in reach,
// exactly when check_source accepts the plan's chunks. A run's last chunk starts at its highest
// word.
bool runs_single_piece_in_reach(const HostTransferRuns& plan) {
  for (std::size_t r = 0; r != plan.count; ++r) {
    const HostTransferRun& run = plan.runs[r];
    const std::uint32_t words = run.first.bytes / 4;
    if (run.packets == 0 || words - 1 >= SEND_MAX_WORDS) return false;  // no piece, or several
    const std::uint64_t last_word =
        (std::uint64_t{run.first.tile_address} + std::uint64_t{run.packets - 1} * run.first.bytes) /
        4;
    if (last_word > SEND_MAX_BASE_WORD) return false;
  }
  return true;
}

// Writes the source sequence of the runs, which runs_single_piece_in_reach and the header sends'
// reach have accepted, from `out`, and every chunk's header pair from `headers`.
void write_runs_source(std::uint32_t* out, std::uint32_t* headers, const HostTransferRuns& plan,
                       std::uint32_t packet_address) {
  out = std::ranges::copy(SOURCE_PROLOGUE, out).out;
  // Each chunk's header send and payload send as one 64-bit pair, the header send low, stepped
  // by one add: in reach, the header send never carries into the payload send.
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t sends = host_send(2, pair_word(packet_address, 0));
  for (std::size_t r = 0; r != plan.count; ++r) {
    // The run's fields read once, one by one: the stores below could alias the run, so read
    // through it they would be read again for every chunk, and a copy of it whole would be
    // read back in pieces right after being stored as vectors.
    const HostTransferRun& run = plan.runs[r];
    const std::uint32_t packets = run.packets;
    const HostPacketHeader step = run.step;
    const std::uint32_t words = run.first.bytes / 4;
    const std::uint32_t payload_step = words << SEND_BASE_SHIFT;
    // The header send goes on; the payload send starts at the run's first chunk.
    sends = (sends & 0xffff'ffff) | std::uint64_t{host_send(words, run.first.tile_address / 4)}
                                        << 32;
    const std::uint64_t sends_step = PAIR_SEND_STEP | std::uint64_t{payload_step} << 32;
    HostPacketHeader header = run.first.header;
    for (std::uint32_t i = 0; i != packets; ++i) {
      std::memcpy(out, &sends, sizeof sends);
      out += 2;
      headers[0] = header.word0;
      headers[1] = header.word1;
      headers += 2;
      sends += sends_step;  // past the last chunk, the header send is the close send
      header.word0 += step.word0;
      header.word1 += step.word1;
    }
  }
  write_source_epilogue(out, static_cast<std::uint32_t>(sends));
}

// The coordinator's one send, the xreq words, or the refusal of its address.
Checked<std::uint32_t> coordinator_send(std::uint32_t xreq_address) {
  if (xreq_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::XreqAddressMisaligned, xreq_address});
  }
  return send_words(2, xreq_address / 4, RefusalRule::XreqSendOutOfReach);
}

// The coordinator sequence with its one operand, the xreq send, left out (zero): programs copy it
// from here and store the send in place. Made on the stack from the operand and copied, the
// sequence would be read back as vectors right after the scalar store of the operand, and wait
// for it.
constexpr std::size_t COORDINATOR_XREQ_SEND_INDEX = 3;
constexpr std::array<std::uint32_t, COORDINATOR_INSTRUCTION_COUNT> COORDINATOR_WORDS{
    setzi_m(TRANSFER_M_REGISTER, SPECIAL_A0_AT_START),
    put_special_from_m8(SPECIAL_A0),
    EXCHANGE_OPEN_WORD,
    0,
    TILE_TO_HOST_DONE_WORD,
    SEQUENCE_END_WORD};

// Writes the coordinator sequence from `out`; returns its end.
std::uint32_t* write_coordinator(std::uint32_t* out, std::uint32_t xreq_send) {
  std::ranges::copy(COORDINATOR_WORDS, out);
  out[COORDINATOR_XREQ_SEND_INDEX] = xreq_send;
  return out + COORDINATOR_INSTRUCTION_COUNT;
}

// The packet words of a tile-to-host transfer of `chunks` packets: two per header and the close
// header's two, then with include_xreq the two xreq words.
constexpr std::size_t packet_word_count(std::size_t chunks, bool include_xreq) {
  return 2 * (chunks + 1) + (include_xreq ? 2 : 0);
}

// Writes the packet words after the headers from `out`: the close header and, with
// include_xreq, the xreq words.
void write_packet_tail(std::uint32_t* out, HostPacketHeader close, bool include_xreq) {
  out[0] = close.word0;
  out[1] = close.word1;
  if (include_xreq) {
    out[2] = XREQ_WORD0;
    out[3] = XREQ_WORD1;
  }
}

// Writes every header, the close header and, with include_xreq, the xreq words from `out`.
void write_packet_words(std::uint32_t* out, std::span<const HostTransferChunk> chunks,
                        HostPacketHeader close, bool include_xreq) {
  for (const HostTransferChunk& chunk : chunks) {
    *out++ = chunk.header.word0;
    *out++ = chunk.header.word1;
  }
  write_packet_tail(out, close, include_xreq);
}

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

// What a complete tile-to-host program needs once its checks have passed.
struct TileToHostParts {
  std::uint32_t xreq_send;
  std::size_t source_count;  // instructions of the source sequence
  HostPacketHeader close;
};

// Plans once: the packet words take their headers from the same chunks as the sends, which is
// what planning a second time would give. The checks keep their order: the coordinator sequence
// (packet_address alignment, the xreq address and its send), the source sequence, and last the
// close header's dummy_tile_address.
Checked<TileToHostParts> check_tile_to_host(std::span<const HostTransferChunk> chunks,
                                            std::uint16_t physical_tile,
                                            std::uint32_t packet_address,
                                            std::uint32_t dummy_tile_address) {
  const auto xreq_address = xreq_address_of(packet_address, chunks.size());
  if (!xreq_address) return std::unexpected(xreq_address.error());
  const auto xreq_send = coordinator_send(*xreq_address);
  if (!xreq_send) return std::unexpected(xreq_send.error());
  const auto source_count = check_source(chunks, packet_address);
  if (!source_count) return std::unexpected(source_count.error());
  const auto close = detail::make_zero_byte_read_header(physical_tile, dummy_tile_address);
  if (!close) return std::unexpected(close.error());
  return TileToHostParts{*xreq_send, *source_count, *close};
}

void tile_to_host_program(TileToHostProgram& program, std::span<const HostTransferChunk> chunks,
                          std::uint32_t packet_address, const TileToHostParts& parts) {
  std::uint32_t* const instructions =
      sized(program.instructions, COORDINATOR_INSTRUCTION_COUNT + parts.source_count);
  std::uint32_t* const headers =
      sized(program.packet_words, packet_word_count(chunks.size(), true));
  write_source<true>(write_coordinator(instructions, parts.xreq_send), headers, chunks,
                     packet_address);
  write_packet_tail(headers + 2 * chunks.size(), parts.close, true);
}

// The xreq address is checked before the packet words are made, so a huge header_count is
// refused at once instead of allocating 2 * (header_count + 2) words first; the refusal is the one
// the coordinator sequence would give for it.
Checked<std::uint32_t> check_coordinator(std::uint32_t packet_address, std::uint64_t header_count) {
  const auto xreq_address = xreq_address_of(packet_address, header_count);
  if (!xreq_address) return std::unexpected(xreq_address.error());
  return coordinator_send(*xreq_address);
}

void coordinator_program(TileToHostProgram& program, std::uint64_t header_count,
                         std::uint32_t xreq_send) {
  // The send accepted xreq_address < 0x100000, so header_count is below 2^17 here.
  const std::size_t placeholders = 2 * (static_cast<std::size_t>(header_count) + 1);
  program.instructions.assign(COORDINATOR_WORDS.begin(), COORDINATOR_WORDS.end());
  program.instructions[COORDINATOR_XREQ_SEND_INDEX] = xreq_send;
  program.packet_words.assign(placeholders + 2, 0);
  program.packet_words[placeholders] = XREQ_WORD0;
  program.packet_words[placeholders + 1] = XREQ_WORD1;
}

// The source program's checks: its sequence, then the close header.
struct SourceParts {
  std::size_t source_count;
  HostPacketHeader close;
};

Checked<SourceParts> check_source_program(std::span<const HostTransferChunk> chunks,
                                          std::uint16_t physical_tile, std::uint32_t packet_address,
                                          std::uint32_t dummy_tile_address) {
  const auto source_count = check_source(chunks, packet_address);
  if (!source_count) return std::unexpected(source_count.error());
  const auto close = detail::make_zero_byte_read_header(physical_tile, dummy_tile_address);
  if (!close) return std::unexpected(close.error());
  return SourceParts{*source_count, *close};
}

Words source_instructions(std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
                          std::size_t source_count) {
  Words instructions(source_count);
  write_source<false>(instructions.data(), nullptr, chunks, packet_address);
  return instructions;
}

void source_program(TileToHostProgram& program, std::span<const HostTransferChunk> chunks,
                    std::uint32_t packet_address, const SourceParts& parts) {
  std::uint32_t* const instructions = sized(program.instructions, parts.source_count);
  std::uint32_t* const headers =
      sized(program.packet_words, packet_word_count(chunks.size(), false));
  write_source<true>(instructions, headers, chunks, packet_address);
  write_packet_tail(headers + 2 * chunks.size(), parts.close, false);
}

// The one-pass forms of tile_to_host_program (COMPLETE) and source_program, from the plan's runs:
// the checks first (in any order: this form only ever accepts), both vectors at their exact
// sizes, then the words. False where a check refuses or a chunk has other than one piece;
// check_tile_to_host and check_source_program then say whether and why the program is refused,
// so that every refusal comes from them.
template <bool COMPLETE>
bool tile_to_host_program_of_runs(TileToHostProgram& program, const HostTransferRuns& plan,
                                  std::uint16_t physical_tile, std::uint32_t packet_address,
                                  std::uint32_t dummy_tile_address) {
  std::uint32_t xreq_send = 0;
  if constexpr (COMPLETE) {
    const auto xreq_address = xreq_address_of(packet_address, plan.packets);
    if (!xreq_address) return false;
    const auto send = coordinator_send(*xreq_address);
    if (!send) return false;
    xreq_send = *send;
  }
  const auto headers_in_reach = check_source_frame(plan.packets, packet_address);
  const auto close = detail::make_zero_byte_read_header(physical_tile, dummy_tile_address);
  if (!headers_in_reach || !*headers_in_reach || !close || !runs_single_piece_in_reach(plan)) {
    return false;
  }
  // The header sends in reach bound the packets below 2^17.
  const auto count = static_cast<std::size_t>(plan.packets);
  std::uint32_t* instructions =
      sized(program.instructions,
            (COMPLETE ? COORDINATOR_INSTRUCTION_COUNT : 0) + single_piece_source_count(count));
  std::uint32_t* const headers = sized(program.packet_words, packet_word_count(count, COMPLETE));
  if constexpr (COMPLETE) {
    instructions = write_coordinator(instructions, xreq_send);
  }
  write_runs_source(instructions, headers, plan, packet_address);
  write_packet_tail(headers + 2 * count, *close, COMPLETE);
  return true;
}

constexpr std::string_view CLOSE_HEADER = "the close header (a zero-byte read)";

// Most programs carry a few packets, so their plans are made in storage on the stack: a plan
// in a vector of its own would cost an allocation and a free per program, about as much as
// planning it. Longer plans fall back to the vector.
constexpr std::size_t LOCAL_PLAN_CHUNKS = 64;

// Calls assemble(chunks) on the plan of a tile-to-host transfer, or returns the planner's error.
template <typename Assemble>
auto with_tile_to_host_plan(std::uint16_t physical_tile, std::uint32_t tile_address,
                            std::uint32_t host_offset, std::uint32_t bytes, Assemble&& assemble)
    -> decltype(assemble(std::span<const HostTransferChunk>{})) {
  std::array<HostTransferChunk, LOCAL_PLAN_CHUNKS> local;  // written by the planner before use
  const auto count = plan_tile_to_host_into(local, physical_tile, tile_address, host_offset, bytes);
  if (!count) return std::unexpected(count.error());
  if (*count <= local.size()) {
    return assemble(std::span<const HostTransferChunk>(local.data(), *count));
  }
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  return assemble(std::span<const HostTransferChunk>(*chunks));
}

// A program of a planned tile-to-host transfer (complete or source) into `program`: the one-pass
// form from the plan's runs where every chunk has one payload piece and every check passes, else
// the parts `check` accepts of the plan's chunks written by `write`, or the refusal of the first
// check that fails.
template <bool COMPLETE, auto check, auto write>
std::expected<void, ExchangeError> planned_tile_to_host_into(
    TileToHostProgram& program, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t packet_address,
    std::uint32_t dummy_tile_address) {
  return assemble_into(program, [&]() -> std::expected<void, ExchangeError> {
    HostTransferRuns plan;  // written by the planner before use
    if (auto planned =
            detail::plan_tile_to_host_runs(plan, physical_tile, tile_address, host_offset, bytes);
        !planned) {
      return std::unexpected(planned.error());
    }
    if (tile_to_host_program_of_runs<COMPLETE>(program, plan, physical_tile, packet_address,
                                               dummy_tile_address)) {
      return {};
    }
    return with_tile_to_host_plan(
        physical_tile, tile_address, host_offset, bytes,
        [&](std::span<const HostTransferChunk> chunks) -> std::expected<void, ExchangeError> {
          return build(check(chunks, physical_tile, packet_address, dummy_tile_address),
                       [&](const auto& parts) { write(program, chunks, packet_address, parts); });
        });
  });
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> tile_to_host_xreq_address(std::uint32_t packet_address,
                                                                      std::uint64_t header_count) {
  return lift(xreq_address_of(packet_address, header_count));
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_packet_words(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t dummy_tile_address, bool include_xreq) {
  return with_tile_to_host_plan(
      physical_tile, tile_address, host_offset, bytes,
      [&](std::span<const HostTransferChunk> chunks) -> std::expected<Words, ExchangeError> {
        const auto close = zero_byte_read_packet(physical_tile, dummy_tile_address);
        if (!close) return std::unexpected(close.error());
        // Room for the xreq words either way, so that a caller can add them without growing.
        Words words;
        words.reserve(packet_word_count(chunks.size(), true));
        words.resize(packet_word_count(chunks.size(), include_xreq));
        write_packet_words(words.data(), chunks, *close, include_xreq);
        return words;
      });
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_source_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address) {
  const auto count = check_source(chunks, packet_address);
  if (!count) return std::unexpected(exchange_error(count.error().rule));
  return source_instructions(chunks, packet_address, *count);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_coordinator_instructions(
    std::uint32_t xreq_address) {
  const auto xreq_send = coordinator_send(xreq_address);
  if (!xreq_send) return std::unexpected(exchange_error(xreq_send.error().rule));
  Words instructions(COORDINATOR_INSTRUCTION_COUNT);
  write_coordinator(instructions.data(), *xreq_send);
  return instructions;
}

[[gnu::flatten]] std::expected<void, ExchangeError> assemble_tile_to_host_program_into(
    TileToHostProgram& program, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t packet_address,
    std::uint32_t dummy_tile_address) {
  return planned_tile_to_host_into<true, check_tile_to_host, tile_to_host_program>(
      program, physical_tile, tile_address, host_offset, bytes, packet_address, dummy_tile_address);
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
  return assemble_value([&](TileToHostProgram& program) {
    return assemble_tile_to_host_program_into(program, physical_tile, tile_address, host_offset,
                                              bytes, packet_address, dummy_tile_address);
  });
}

[[gnu::flatten]] std::expected<void, ExchangeError> assemble_tile_to_host_coordinator_program_into(
    TileToHostProgram& program, std::uint32_t packet_address, std::uint64_t header_count) {
  return assemble_into(program, [&] {
    return build(check_coordinator(packet_address, header_count), [&](std::uint32_t xreq_send) {
      coordinator_program(program, header_count, xreq_send);
    });
  });
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_coordinator_program(
    std::uint32_t packet_address, std::uint64_t header_count) {
  return assemble_value([&](TileToHostProgram& program) {
    return assemble_tile_to_host_coordinator_program_into(program, packet_address, header_count);
  });
}

[[gnu::flatten]] std::expected<void, ExchangeError> assemble_tile_to_host_source_program_into(
    TileToHostProgram& program, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t packet_address,
    std::uint32_t dummy_tile_address) {
  return planned_tile_to_host_into<false, check_source_program, source_program>(
      program, physical_tile, tile_address, host_offset, bytes, packet_address, dummy_tile_address);
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_source_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
  return assemble_value([&](TileToHostProgram& program) {
    return assemble_tile_to_host_source_program_into(program, physical_tile, tile_address,
                                                     host_offset, bytes, packet_address,
                                                     dummy_tile_address);
  });
}

// ----- reasons ------------------------------------------------------------------------------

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
  return refusal_of(check_tile_to_host(*chunks, physical_tile, packet_address, dummy_tile_address),
                    CLOSE_HEADER, {physical_tile, dummy_tile_address, 0, 0});
}

std::optional<Refusal> tile_to_host_coordinator_program_refusal(std::uint32_t packet_address,
                                                                std::uint64_t header_count) {
  return refusal_of(check_coordinator(packet_address, header_count), {}, {});
}

std::optional<Refusal> tile_to_host_source_program_refusal(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
  if (auto why = plan_tile_to_host_refusal(physical_tile, tile_address, host_offset, bytes)) {
    return why;
  }
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::nullopt;
  return refusal_of(
      check_source_program(*chunks, physical_tile, packet_address, dummy_tile_address),
      CLOSE_HEADER, {physical_tile, dummy_tile_address, 0, 0});
}

}  // namespace norra_exchange
