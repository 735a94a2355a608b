// The header makers are constexpr and live in the header, so that planning inlines them; their
// reasons are made here.
#include "norra/exchange/host_packet.hpp"

namespace norra_exchange {
namespace {

// Takes the maker's result with its Fault rather than the public ExchangeError, which carries only
// the error mapped from the rule; the text needs the fault itself. `fields` is read only when the
// maker refused.
std::optional<Refusal> refusal_of(const std::expected<HostPacketHeader, Fault>& header,
                                  const PacketFields& fields) {
  if (header) return std::nullopt;
  return make_refusal(header.error(), fault_text(header.error(), fields));
}

}  // namespace

std::optional<Refusal> host_to_tile_packet_refusal(std::uint16_t physical_tile,
                                                   std::uint32_t tile_address,
                                                   std::uint32_t host_offset, std::uint32_t bytes) {
  return refusal_of(
      detail::make_host_to_tile_header(physical_tile, tile_address, host_offset, bytes),
      {physical_tile, tile_address, host_offset, bytes});
}

std::optional<Refusal> tile_to_host_packet_refusal(std::uint16_t physical_tile,
                                                   std::uint32_t host_offset, std::uint32_t bytes) {
  // The 0 stands in for the tile address that this header does not name; its maker never checks
  // one, so no tile address rule can come back.
  return refusal_of(detail::make_tile_to_host_header(physical_tile, host_offset, bytes),
                    {physical_tile, 0, host_offset, bytes});
}

std::optional<Refusal> zero_byte_read_packet_refusal(std::uint16_t physical_tile,
                                                     std::uint32_t dummy_tile_address) {
  // Only the tile and the dummy address are checked here, so the zero host offset and length never
  // lead to a refusal.
  return refusal_of(detail::make_zero_byte_read_header(physical_tile, dummy_tile_address),
                    {physical_tile, dummy_tile_address, 0, 0});
}

}  // namespace norra_exchange
