// Host transfer planning: every plan that succeeds keeps the plan properties of
// norra/testing/plan_properties.hpp (it starts at the transfer, its chunks follow one another in
// both address spaces, conserve the bytes, stay inside one host page, are each of one size class
// and at most the direction's largest packet, and carry the header the makers give for exactly
// that chunk); a refusal is fine.
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/testing/plan_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using norra_fuzz::finding;
  norra_fuzz::FuzzInput input{data, size};
  const auto tile = input.take<std::uint16_t>();
  const auto tile_address = input.take<std::uint32_t>();
  const auto host_offset = input.take<std::uint32_t>();
  // Up to 1 MiB per transfer: long enough to cross many pages, short enough to plan quickly.
  const std::uint32_t bytes = input.take<std::uint32_t>() % (std::uint32_t{1} << 20);
  const auto direction = (input.take<std::uint8_t>() & 1) != 0
                             ? norra_exchange::TransferDirection::HostToTile
                             : norra_exchange::TransferDirection::TileToHost;
  const auto plan = norra_exchange::plan(direction, tile, tile_address, host_offset, bytes);
  if (!plan) return 0;
  const auto broken = norra_testing::plan_property_violation(
      *plan, {direction, tile, tile_address, host_offset, bytes});
  if (broken) finding(broken->c_str());
  return 0;
}
