/*
 * Turns plans, assembled programs and decoded words into norra_io documents and writes them to
 * stdout. Each function first gathers entries whose texts live in local variables, then passes the
 * finished document to a norra_io writer while those locals still exist. A plan is instead
 * streamed packet by packet through a callback. Every write result goes through check_written,
 * which turns a failure into an exception.
 */
#include "tools/norra-host/json_output.hpp"

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "norra/exchange/decode.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/render.hpp"

namespace norra_host {
namespace {

namespace nx = norra_exchange;
namespace nr = norra_runtime;

// A header's entry; `text` holds the text the entry points into.
norra_io::HeaderEntry header_entry(nx::HostPacketHeader words, std::string& text) {
  // Words that do not decode still give an entry: it carries the error as its text and no decoded
  // header.
  const auto decoded = nx::decode_host_packet_header(words);
  text = decoded ? nx::to_string(*decoded) : decoded.error();
  return {words, decoded ? std::optional(*decoded) : std::nullopt, text};
}

// Call this directly after the write, because errno keeps its value only until another library
// call changes it.
void check_written(const std::expected<void, norra_io::WriteError>& written) {
  if (!written) throw WriteError{"the output", errno};
}

}  // namespace

std::expected<void, nx::ExchangeError> write_plan_json(const nr::HostTransfer& transfer) {
  // The count goes before the packets: a first walk finds it (and the verdict), as the text's
  // first walk sizes its columns.
  const auto count = for_each_plan_chunk(transfer, [](const nx::HostTransferChunk&) {});
  // Returning here, before the writer is called, is what keeps a refused plan from leaving half a
  // document on stdout.
  if (!count) return std::unexpected(count.error());
  const norra_io::PlanPacketSource packets = [&transfer](const norra_io::PlanPacketSink& sink) {
    bool open = true;
    std::string text;
    // The same walk again: the verdict is known, so it cannot be refused now.
    const auto rewalked = for_each_plan_chunk(transfer, [&](const nx::HostTransferChunk& c) {
      // The callback returns nothing and so cannot end the walk; once the sink has answered false,
      // the remaining packets are skipped here.
      if (!open) return;
      // One text buffer serves all packets, so an entry's text holds only until the next packet
      // overwrites it, and the sink has to use it before it returns.
      open = sink({c.tile_address, c.host_offset, c.host_offset / nx::HOST_PAGE_BYTES, c.bytes,
                   header_entry(c.header, text)});
    });
    if (!rewalked) open = false;
  };
  check_written(norra_io::write_plan_document(std::cout, transfer, *count, packets));
  return {};
}

void write_program_json(std::string_view kind_name, const ProgramRequest& request,
                        const nx::TileToHostProgram& program) {
  const std::vector<nx::ListingLine> lines =
      nx::disassemble_program(program, request.packet_address);
  std::vector<norra_io::InstructionEntry> instructions;
  std::vector<norra_io::PacketWordEntry> packet_words;
  instructions.reserve(program.instructions.size());
  packet_words.reserve(program.packet_words.size());
  // The listing mixes both sections. Packet words keep their address, while instructions are told
  // apart by their order alone.
  for (const nx::ListingLine& line : lines) {
    if (line.section == nx::ListingLine::Section::Instruction) {
      instructions.push_back({line.word, line.text});
    } else {
      packet_words.push_back({line.address, line.word, line.text});
    }
  }
  norra_io::ProgramDocument document{};
  document.kind = kind_name;
  document.packet_address = request.packet_address;
  // A Coordinator request with a header count is described by that count alone, and its transfer
  // and addresses stay out of the document. For other requests host_program_inputs decides which
  // fields the program depends on; a full transfer already contains the host offset, so the offset
  // is written alone only without one.
  if (request.role == nr::HostProgramRole::Coordinator && request.header_count) {
    document.header_count = request.header_count;
  } else {
    const nr::HostProgramInputs inputs =
        nr::host_program_inputs(request.transfer.direction, request.role);
    if (inputs.transfer) {
      document.transfer = request.transfer;
    } else if (inputs.host_offset) {
      document.host_offset = request.transfer.host_offset;
    }
    if (inputs.command_address) document.command_address = request.command_address;
    if (inputs.zero_read_address) document.zero_read_address = request.zero_read_address;
  }
  document.instructions = instructions;
  document.packet_words = packet_words;
  check_written(norra_io::write_program_document(std::cout, document));
}

void write_decode_json(const std::optional<nx::HostPacketHeader>& header,
                       std::span<const std::uint32_t> words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  // All texts are complete before the first entry takes one, so no string moves afterwards.
  for (const std::uint32_t word : words) texts.push_back(nx::instruction_text(word));
  std::vector<norra_io::InstructionEntry> instructions;
  instructions.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) instructions.push_back({words[i], texts[i]});
  // Declared outside the if, because the header entry points into it until the document is
  // written.
  std::string header_text;
  norra_io::DecodeDocument document{};
  if (header) document.header = header_entry(*header, header_text);
  document.instructions = instructions;
  check_written(norra_io::write_decode_document(std::cout, document));
}

}  // namespace norra_host
