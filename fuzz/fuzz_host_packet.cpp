// Packet headers: a refusal is fine, but a header the makers accept must read back as exactly
// its inputs, through the library's decoder and through the model's own reading of the format;
// and words the decoder accepts must be the words the makers give for what it read.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "norra/exchange/decode.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/model/model.hpp"

namespace {

using norra_exchange::DecodedHostPacketHeader;
using norra_exchange::HostPacketHeader;
using norra_exchange::HostPacketKind;
using norra_exchange::HostPacketSize;
using norra_fuzz::finding;

// Checks the packet makers against two readers, the library's decoder and the model's read_header.
// The first 14 input bytes are fields for the three makers, and check_made wants both readers to
// give those fields back. The next 8 bytes are two raw header words for check_decoded, which wants
// the readers to agree on acceptance and a maker to rebuild the same words. A failed check aborts
// in finding, which is why results are dereferenced right after their test.
void check_made(HostPacketHeader header, const DecodedHostPacketHeader& wanted) {
  const auto decoded = norra_exchange::decode_host_packet_header(header);
  if (!decoded) finding(("decoder refuses a made header: " + decoded.error()).c_str());
  if (!(*decoded == wanted)) finding("decoder reads a made header as other fields");
  const auto read = norra_model::read_header(header);
  if (!read) finding(("model refuses a made header: " + read.error()).c_str());
  auto kind = norra_model::ModelPacketKind::ZeroByteRead;
  if (wanted.kind == HostPacketKind::HostToTile) kind = norra_model::ModelPacketKind::HostToTile;
  if (wanted.kind == HostPacketKind::TileToHost) kind = norra_model::ModelPacketKind::TileToHost;
  const norra_model::ModelHeader model_wanted{kind,
                                              wanted.size == HostPacketSize::Long,
                                              wanted.physical_tile,
                                              wanted.tile_address,
                                              wanted.host_offset,
                                              wanted.bytes};
  if (!(*read == model_wanted)) finding("model reads a made header as other fields");
}

// Words the decoder accepts are the words the maker of their kind gives for the decoded fields.
void check_decoded(HostPacketHeader header) {
  const auto decoded = norra_exchange::decode_host_packet_header(header);
  const auto read = norra_model::read_header(header);
  // Only acceptance is compared here, not the reasons. Past this point both readers accepted or
  // both refused, so testing decoded alone is enough.
  if (decoded.has_value() != read.has_value()) {
    finding("the decoder and the model disagree on whether words are a header");
  }
  if (!decoded) {
    if (decoded.error().empty()) finding("decoder refusal without a reason");
    return;
  }
  // Starts as an error so that a kind without a case below ends in a finding instead of passing.
  std::expected<HostPacketHeader, norra_exchange::ExchangeError> remade =
      std::unexpected(norra_exchange::ExchangeError::host_packet());
  switch (decoded->kind) {
    case HostPacketKind::HostToTile:
      remade = norra_exchange::host_to_tile_packet(decoded->physical_tile, decoded->tile_address,
                                                   decoded->host_offset, decoded->bytes);
      break;
    case HostPacketKind::TileToHost:
      remade = norra_exchange::tile_to_host_packet(decoded->physical_tile, decoded->host_offset,
                                                   decoded->bytes);
      break;
    case HostPacketKind::ZeroByteRead:
      remade = norra_exchange::zero_byte_read_packet(decoded->physical_tile, decoded->tile_address);
      break;
  }
  if (!remade) finding("the makers refuse fields the decoder read");
  if (!(*remade == header)) finding("decoded fields make other words");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norra_fuzz::FuzzInput input{data, size};
  const auto tile = input.take<std::uint16_t>();
  const auto tile_address = input.take<std::uint32_t>();
  const auto host_offset = input.take<std::uint32_t>();
  const auto bytes = input.take<std::uint32_t>();
  // Host-to-tile and zero-byte-read headers are expected to give back only the tile modulo the
  // route period, while tile-to-host headers keep the full tile number.
  const auto low_tile =
      static_cast<std::uint16_t>(tile % norra_exchange::HOST_TO_TILE_ROUTE_PERIOD);
  // The size class the decoder must report, worked out here apart from the library: 63 bytes is
  // Short, 64 is Long.
  const auto long_size = [](std::uint32_t count) {
    return count >= 64 ? HostPacketSize::Long : HostPacketSize::Short;
  };
  if (const auto header =
          norra_exchange::host_to_tile_packet(tile, tile_address, host_offset, bytes)) {
    check_made(*header, {HostPacketKind::HostToTile, long_size(bytes), low_tile, tile_address,
                         host_offset, bytes});
  }
  // This maker takes no tile address, so the readers must report 0 for it.
  if (const auto header = norra_exchange::tile_to_host_packet(tile, host_offset, bytes)) {
    check_made(*header,
               {HostPacketKind::TileToHost, long_size(bytes), tile, 0, host_offset, bytes});
  }
  if (const auto header = norra_exchange::zero_byte_read_packet(tile, tile_address)) {
    check_made(*header,
               {HostPacketKind::ZeroByteRead, HostPacketSize::Short, low_tile, tile_address, 0, 0});
  }
  // Braces evaluate left to right, so the first word gets the earlier input bytes; an exhausted
  // input gives two zero words.
  check_decoded({input.take<std::uint32_t>(), input.take<std::uint32_t>()});
  return 0;
}
