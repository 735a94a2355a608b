// `norra-host decode WORD...`: instruction words, or with --header a host packet header, decoded.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "norra/exchange/decode.hpp"
#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_packet.hpp"
#include "tools/norra-host/commands.hpp"
#include "tools/norra-host/diagnostics.hpp"
#include "tools/norra-host/json_output.hpp"
#include "tools/norra-host/output.hpp"
#include "tools/norra-host/render.hpp"

namespace norra_host {

namespace nx = norra_exchange;
using norra_io::U32;

// The parser writes into `options` during parsing, so it must outlive that step. expected(2) makes
// --header take exactly two values, which run_decode relies on when it reads both.
CLI::App* add_decode_command(CLI::App& app, DecodeOptions& options) {
  CLI::App* decode_cmd = app.add_subcommand(
      "decode", "Decode instruction words, or with --header W0 W1 a host packet header");
  decode_cmd->add_option("WORD", options.words, "instruction words, decimal or 0x hex")
      ->type_name("WORD");
  decode_cmd->add_option("--header", options.header, "the two words of a host packet header")
      ->expected(2)
      ->type_name("WORD");
  decode_cmd->add_flag("--json", options.json,
                       "print the decoding as JSON; with it, messages on stderr are JSON lines");
  return decode_cmd;
}

// Handles the header first, then the words. In text mode the header line is already printed when
// the words are parsed, so a bad word after a good header still leaves that line on stdout. In
// JSON mode nothing is written until both have been parsed.
int run_decode(const DecodeOptions& options) {
  const std::vector<std::string>& words = options.words;
  const std::vector<std::string>& header = options.header;
  const bool json = options.json;
  if (words.empty() && header.empty()) {
    throw UsageError{"decode: give instruction words, or --header W0 W1"};
  }
  std::optional<nx::HostPacketHeader> given_header;
  if (!header.empty()) {
    const nx::HostPacketHeader h{option_value<std::uint32_t>("--header", header.at(0), U32),
                                 option_value<std::uint32_t>("--header", header.at(1), U32)};
    const auto decoded = nx::decode_host_packet_header(h);
    // Both numbers were readable but do not form a header, so this is a refusal with status 1;
    // unreadable text has already thrown a UsageError.
    if (!decoded) {
      report_error(ErrorKind::Refused,
                   fmt::format("{} {} is not a host packet header: {}", nx::hex_word(h.word0),
                               nx::hex_word(h.word1), decoded.error()));
      return EXIT_REFUSED;
    }
    // Kept as raw words for write_decode_json, which gets an empty optional when --header was not
    // used.
    given_header = h;
    if (!json) {
      print_stdout("{} {}  {}\n", nx::hex_word(h.word0), nx::hex_word(h.word1),
                   nx::to_string(*decoded));
    }
  }
  // With --header alone there are no words, and no table to head.
  if (words.empty() && !json) return EXIT_OK;
  std::vector<std::uint32_t> values;
  values.reserve(words.size());
  // Every word is converted before rendering starts, so a bad one ends the command without a
  // partial table.
  for (const std::string& w : words) values.push_back(option_value<std::uint32_t>("WORD", w, U32));
  if (json) {
    write_decode_json(given_header, values);
  } else {
    write_stdout(render_instruction_words(values));
  }
  return EXIT_OK;
}

}  // namespace norra_host
