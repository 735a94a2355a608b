// The tile-to-host programs: the packet words, the source sequence (each chunk's header and
// payload sent, then the close header), the coordinator sequence (the xreq words sent), and the
// programs made of them: complete, or split into a coordinator and a source program.
//
// Every sequence here is checked and written from runs of chunks, the plan's own runs
// (plan_tile_to_host_runs) or a caller's chunks taken one per run, by the one check and the one
// writer below, so that a plan is never written out chunk by chunk to make its program.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <vector>

#include "norra/exchange/detail/host_programs.hpp"
#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/detail/send_reach.hpp"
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
using detail::CLOSE_DELAY_CYCLES;
using detail::host_send;
using detail::HostTransferRun;
using detail::HostTransferRuns;
using detail::lift;
using detail::pair_word;
using detail::refusal_of;
using detail::SEND_MAX_WORDS;
using detail::send_starts_in_reach;
using detail::send_words;
using detail::sized;
using detail::SOURCE_SANS_SELECTOR;
using detail::SPECIAL_A0;
using detail::SPECIAL_A0_AT_END;
using detail::SPECIAL_A0_AT_START;
using detail::SPECIAL_A6;
using detail::TRANSFER_M_REGISTER;
using detail::Words;

inline constexpr std::size_t SOURCE_PROLOGUE_COUNT = 6;
inline constexpr std::size_t SOURCE_EPILOGUE_COUNT = 7;

// ----- chunks as runs -----------------------------------------------------------------------

// Chunk i of a run is its first chunk with the tile address i * first.bytes higher and each
// header word i * step higher (see HostTransferRun); a caller's chunk is a run of one.
std::span<const HostTransferRun> runs_of(const HostTransferRuns& plan) {
  return {plan.runs.data(), plan.count};
}
auto runs_of(std::span<const HostTransferChunk> chunks) {
  return chunks | std::views::transform([](const HostTransferChunk& chunk) {
           return HostTransferRun{chunk, {0, 0}, 1};
         });
}

// Payload sends of a chunk of `bytes`: pieces of up to 64 words; none for a chunk under 4 bytes.
constexpr std::uint64_t payload_pieces(std::uint32_t bytes) {
  return (std::uint64_t{bytes / 4} + SEND_MAX_WORDS - 1) / SEND_MAX_WORDS;
}

// Whether every payload piece of a chunk of `bytes` whose payload starts at word `first_word`
// lies within reach: its last piece starts at word first_word + 64 * (pieces - 1).
constexpr bool payload_in_reach(std::uint64_t first_word, std::uint32_t bytes) {
  const std::uint64_t pieces = payload_pieces(bytes);
  return pieces == 0 || send_starts_in_reach(first_word + (pieces - 1) * SEND_MAX_WORDS);
}

// The payload of chunk i of a run starts at word first / 4 + i * (bytes / 4): the planner's tile
// addresses and byte counts are multiples of 4, and a caller's chunk is a run of one.
constexpr std::uint64_t payload_word(const HostTransferRun& run, std::uint64_t i) {
  return std::uint64_t{run.first.tile_address / 4} + i * (run.first.bytes / 4);
}

// ----- the source sequence -------------------------------------------------------------------

// The first send of a source sequence that is out of reach, in the order the sequence meets
// them: each chunk's header send and payload pieces, then the close send. `headers_in_reach`
// says whether the close send (and so every header send, which lie below it) is in reach; some
// send is out of reach. Only a refused sequence comes here, so it walks chunk by chunk.
template <typename Runs>
Fault source_send_fault(const Runs& runs, std::uint32_t packet_address, bool headers_in_reach) {
  std::uint64_t index = 0;
  for (const HostTransferRun& run : runs) {
    for (std::uint64_t i = 0; i != run.packets; ++i, ++index) {
      if (!headers_in_reach && !send_starts_in_reach(pair_word(packet_address, index))) {
        return {RefusalRule::HeaderSendOutOfReach, pair_word(packet_address, index) * 4, index};
      }
      const std::uint64_t first_word = payload_word(run, i);
      if (!payload_in_reach(first_word, run.first.bytes)) {
        // The first piece beyond the reach: pieces start every SEND_MAX_WORDS words.
        const std::uint64_t offset =
            !send_starts_in_reach(first_word)
                ? 0
                : (SEND_MAX_BASE_WORD - first_word) / SEND_MAX_WORDS * SEND_MAX_WORDS +
                      SEND_MAX_WORDS;
        return {RefusalRule::PayloadSendOutOfReach, (first_word + offset) * 4, index};
      }
    }
  }
  return {RefusalRule::CloseSendOutOfReach, pair_word(packet_address, index) * 4};
}

// Checks the source sequence of `chunks` chunks in `runs` and returns its length. Every refusal
// the sequence can meet is found here, before anything is allocated, in the order the sequence
// meets them: the empty list and a misaligned packet_address, then each chunk's header send and
// payload pieces, then the close send. One pass over the runs counts the sends and finds whether
// all are in reach (a run's last chunk holds its highest payload); only a sequence that is
// refused is walked again to say where.
template <typename Runs>
Checked<std::size_t> check_source(const Runs& runs, std::uint64_t chunks,
                                  std::uint32_t packet_address) {
  if (chunks == 0) return std::unexpected(Fault{RefusalRule::NoPackets, 0});
  if (packet_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::PacketAddressMisaligned, packet_address});
  }
  // The close send reads the pair after the last header, above every header send.
  const bool headers_in_reach = send_starts_in_reach(pair_word(packet_address, chunks));
  bool payloads_in_reach = true;
  std::uint64_t payload_sends = 0;
  for (const HostTransferRun& run : runs) {
    if (run.packets == 0) continue;
    payloads_in_reach &= payload_in_reach(payload_word(run, run.packets - 1), run.first.bytes);
    payload_sends += payload_pieces(run.first.bytes) * run.packets;
  }
  if (!headers_in_reach || !payloads_in_reach) {
    return std::unexpected(source_send_fault(runs, packet_address, headers_in_reach));
  }
  // Every send in reach bounds the chunks and the pieces of each, so the sum fits.
  return SOURCE_PROLOGUE_COUNT + SOURCE_EPILOGUE_COUNT + static_cast<std::size_t>(chunks) +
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

// The header pairs of a run's chunks, one after the other: each is the previous one with each
// word the run's step higher.
struct RunHeaders {
  HostPacketHeader next;
  HostPacketHeader step;

  // Writes the next header pair at `out`; returns the end.
  std::uint32_t* put(std::uint32_t* out) {
    out[0] = next.word0;
    out[1] = next.word1;
    next.word0 += step.word0;
    next.word1 += step.word1;
    return out + 2;
  }
};

// Writes the header pairs of a run's chunks from `out`; returns their end.
std::uint32_t* write_run_headers(std::uint32_t* out, const HostTransferRun& run) {
  const std::uint32_t packets = run.packets;
  RunHeaders headers{run.first.header, run.step};
  for (std::uint32_t i = 0; i != packets; ++i) out = headers.put(out);
  return out;
}

// Writes the source sequence of `runs`, which check_source has accepted (every send is in
// reach), from `out`, and with WRITE_HEADERS each chunk's header pair from `headers`; returns the
// end of the instructions.
template <bool WRITE_HEADERS, typename Runs>
std::uint32_t* write_source(std::uint32_t* out, [[maybe_unused]] std::uint32_t* headers,
                            const Runs& runs, std::uint32_t packet_address) {
  out = std::ranges::copy(SOURCE_PROLOGUE, out).out;
  // The header send of the next chunk, low, and a chunk's payload send, high: where every chunk
  // of a run has one payload piece (every planned chunk carries 4 to 256 bytes), the two are
  // stored and stepped as one 64-bit pair; in reach, the header send never carries into the
  // payload send, nor either base into its count.
  static_assert(std::endian::native == std::endian::little);
  static_assert(TILE_TO_HOST_MAX_PACKET_BYTES <= 4 * SEND_MAX_WORDS);
  std::uint64_t sends = host_send(2, pair_word(packet_address, 0));
  for (const HostTransferRun& run : runs) {
    // The run's fields read once, one by one: the stores below could alias the run, so read
    // through it they would be read again for every chunk, and a copy of it whole would be read
    // back in pieces right after being stored as vectors.
    const std::uint32_t packets = run.packets;
    const std::uint32_t words = run.first.bytes / 4;
    const std::uint32_t first_word = run.first.tile_address / 4;
    [[maybe_unused]] RunHeaders run_headers{run.first.header, run.step};
    if (words - 1 < SEND_MAX_WORDS) {
      sends = (sends & 0xffff'ffff) | std::uint64_t{host_send(words, first_word)} << 32;
      const std::uint64_t sends_step = PAIR_SEND_STEP | std::uint64_t{words << SEND_BASE_SHIFT}
                                                            << 32;
      for (std::uint32_t i = 0; i != packets; ++i) {
        std::memcpy(out, &sends, sizeof sends);
        out += 2;
        sends += sends_step;  // past the last chunk, the header send is the close send
        if constexpr (WRITE_HEADERS) headers = run_headers.put(headers);
      }
    } else {
      // No payload piece (a chunk under 4 bytes) or several.
      for (std::uint32_t i = 0; i != packets; ++i) {
        *out++ = static_cast<std::uint32_t>(sends);
        sends += PAIR_SEND_STEP;
        if constexpr (WRITE_HEADERS) headers = run_headers.put(headers);
        const std::uint32_t base = first_word + i * words;
        for (std::uint32_t offset = 0; offset < words; offset += SEND_MAX_WORDS) {
          *out++ = host_send(std::min(words - offset, SEND_MAX_WORDS), base + offset);
        }
      }
    }
  }
  return write_source_epilogue(out, static_cast<std::uint32_t>(sends));
}

// ----- the coordinator sequence and the packet words ----------------------------------------

// The coordinator's one send, the xreq words, or the refusal of its address.
Checked<std::uint32_t> coordinator_send(std::uint32_t xreq_address) {
  if (xreq_address % PACKET_ADDRESS_ALIGNMENT != 0) {
    return std::unexpected(Fault{RefusalRule::XreqAddressMisaligned, xreq_address});
  }
  return send_words(2, xreq_address / 4, RefusalRule::XreqSendOutOfReach);
}

// The address of the xreq words after `header_count` header pairs and the close pair.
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

// The coordinator sequence's checks: the xreq address, then its send. Checked before the packet
// words are made, so a huge header_count is refused at once instead of allocating
// 2 * (header_count + 2) words first.
Checked<std::uint32_t> check_coordinator(std::uint32_t packet_address, std::uint64_t header_count) {
  const auto xreq_address = xreq_address_of(packet_address, header_count);
  if (!xreq_address) return std::unexpected(xreq_address.error());
  return coordinator_send(*xreq_address);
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
constexpr std::size_t packet_word_count(std::uint64_t chunks, bool include_xreq) {
  return 2 * (static_cast<std::size_t>(chunks) + 1) + (include_xreq ? 2 : 0);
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

// ----- the programs ---------------------------------------------------------------------------

// What a complete (COMPLETE) or source program needs once its checks have passed.
struct TileToHostParts {
  std::uint32_t xreq_send;   // complete programs only
  std::size_t source_count;  // instructions of the source sequence
  HostPacketHeader close;
};

// The checks of a complete or a source program, in the order the program meets them: the
// coordinator sequence (packet_address alignment, the xreq address and its send) for a complete
// program, the source sequence, and last the close header's dummy_tile_address.
template <bool COMPLETE>
Checked<TileToHostParts> check_tile_to_host(const HostTransferRuns& plan,
                                            std::uint16_t physical_tile,
                                            std::uint32_t packet_address,
                                            std::uint32_t dummy_tile_address) {
  std::uint32_t xreq_send = 0;
  if constexpr (COMPLETE) {
    const auto send = check_coordinator(packet_address, plan.packets);
    if (!send) return std::unexpected(send.error());
    xreq_send = *send;
  }
  const auto source_count = check_source(runs_of(plan), plan.packets, packet_address);
  if (!source_count) return std::unexpected(source_count.error());
  const auto close = detail::make_zero_byte_read_header(physical_tile, dummy_tile_address);
  if (!close) return std::unexpected(close.error());
  return TileToHostParts{xreq_send, *source_count, *close};
}

// Writes a complete (COMPLETE) or source program of the checked plan: both vectors at their
// exact sizes, then the words in one pass.
template <bool COMPLETE>
void tile_to_host_program(TileToHostProgram& program, const HostTransferRuns& plan,
                          std::uint32_t packet_address, const TileToHostParts& parts) {
  std::uint32_t* instructions = sized(
      program.instructions, (COMPLETE ? COORDINATOR_INSTRUCTION_COUNT : 0) + parts.source_count);
  std::uint32_t* const headers =
      sized(program.packet_words, packet_word_count(plan.packets, COMPLETE));
  if constexpr (COMPLETE) instructions = write_coordinator(instructions, parts.xreq_send);
  write_source<true>(instructions, headers, runs_of(plan), packet_address);
  // The header sends in reach bound the packets below 2^17.
  write_packet_tail(headers + 2 * static_cast<std::size_t>(plan.packets), parts.close, COMPLETE);
}

// A complete (COMPLETE) or source program of a tile-to-host transfer into `program`.
template <bool COMPLETE>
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
    return build(
        check_tile_to_host<COMPLETE>(plan, physical_tile, packet_address, dummy_tile_address),
        [&](const TileToHostParts& parts) {
          tile_to_host_program<COMPLETE>(program, plan, packet_address, parts);
        });
  });
}

// Why a complete (COMPLETE) or source program is refused: the plan's reason, then the program's.
template <bool COMPLETE>
std::optional<Refusal> planned_tile_to_host_refusal(std::uint16_t physical_tile,
                                                    std::uint32_t tile_address,
                                                    std::uint32_t host_offset, std::uint32_t bytes,
                                                    std::uint32_t packet_address,
                                                    std::uint32_t dummy_tile_address) {
  if (auto why = plan_tile_to_host_refusal(physical_tile, tile_address, host_offset, bytes)) {
    return why;
  }
  HostTransferRuns plan;  // written by the planner before use
  if (!detail::plan_tile_to_host_runs(plan, physical_tile, tile_address, host_offset, bytes)) {
    return std::nullopt;  // not reached: the plan's reason covers every refusal
  }
  constexpr std::string_view close_header = "the close header (a zero-byte read)";
  return refusal_of(
      check_tile_to_host<COMPLETE>(plan, physical_tile, packet_address, dummy_tile_address),
      close_header, {physical_tile, dummy_tile_address, 0, 0});
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> tile_to_host_xreq_address(std::uint32_t packet_address,
                                                                      std::uint64_t header_count) {
  return lift(xreq_address_of(packet_address, header_count));
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_packet_words(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t dummy_tile_address, bool include_xreq) {
  HostTransferRuns plan;  // written by the planner before use
  if (auto planned =
          detail::plan_tile_to_host_runs(plan, physical_tile, tile_address, host_offset, bytes);
      !planned) {
    return std::unexpected(planned.error());
  }
  const auto close = zero_byte_read_packet(physical_tile, dummy_tile_address);
  if (!close) return std::unexpected(close.error());
  // Room for the xreq words either way, so that a caller can add them without growing.
  Words words;
  words.reserve(packet_word_count(plan.packets, true));
  words.resize(packet_word_count(plan.packets, include_xreq));
  std::uint32_t* out = words.data();
  for (const HostTransferRun& run : runs_of(plan)) out = write_run_headers(out, run);
  write_packet_tail(out, *close, include_xreq);
  return words;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_source_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address) {
  const auto count = check_source(runs_of(chunks), chunks.size(), packet_address);
  if (!count) return std::unexpected(exchange_error(count.error().rule));
  Words instructions(*count);
  write_source<false>(instructions.data(), nullptr, runs_of(chunks), packet_address);
  return instructions;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_coordinator_instructions(
    std::uint32_t xreq_address) {
  const auto xreq_send = coordinator_send(xreq_address);
  if (!xreq_send) return std::unexpected(exchange_error(xreq_send.error().rule));
  Words instructions(COORDINATOR_INSTRUCTION_COUNT);
  write_coordinator(instructions.data(), *xreq_send);
  return instructions;
}

// The planned assemblers are flattened so that the plan's runs and the checked parts stay in
// registers and on the stack of one function: about 3% fewer instructions per complete program
// of the full-chip layout and 7% per split one.
[[gnu::flatten]] std::expected<void, ExchangeError> assemble_tile_to_host_program_into(
    TileToHostProgram& program, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t packet_address,
    std::uint32_t dummy_tile_address) {
  return planned_tile_to_host_into<true>(program, physical_tile, tile_address, host_offset, bytes,
                                         packet_address, dummy_tile_address);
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
      // The send accepted xreq_address < 0x100000, so header_count is below 2^17 here: in
      // place of the headers and the close header, zeros, then the xreq words.
      const std::size_t placeholders = packet_word_count(header_count, false);
      program.instructions.assign(COORDINATOR_WORDS.begin(), COORDINATOR_WORDS.end());
      program.instructions[COORDINATOR_XREQ_SEND_INDEX] = xreq_send;
      program.packet_words.assign(placeholders + 2, 0);
      program.packet_words[placeholders] = XREQ_WORD0;
      program.packet_words[placeholders + 1] = XREQ_WORD1;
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
  return planned_tile_to_host_into<false>(program, physical_tile, tile_address, host_offset, bytes,
                                          packet_address, dummy_tile_address);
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

std::optional<Refusal> tile_to_host_program_refusal(std::uint16_t physical_tile,
                                                    std::uint32_t tile_address,
                                                    std::uint32_t host_offset, std::uint32_t bytes,
                                                    std::uint32_t packet_address,
                                                    std::uint32_t dummy_tile_address) {
  return planned_tile_to_host_refusal<true>(physical_tile, tile_address, host_offset, bytes,
                                            packet_address, dummy_tile_address);
}

std::optional<Refusal> tile_to_host_coordinator_program_refusal(std::uint32_t packet_address,
                                                                std::uint64_t header_count) {
  return refusal_of(check_coordinator(packet_address, header_count), {}, {});
}

std::optional<Refusal> tile_to_host_source_program_refusal(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
  return planned_tile_to_host_refusal<false>(physical_tile, tile_address, host_offset, bytes,
                                             packet_address, dummy_tile_address);
}

}  // namespace norra_exchange
