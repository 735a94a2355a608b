// How far a send reaches into tile memory: its base word field names word addresses up to
// SEND_MAX_BASE_WORD, so no send starts at a tile byte at or above SEND_TILE_ADDRESS_END. The
// program assemblers ask it of every send they make, the layout builder of every region of tile
// memory the tiles send to the host.
#pragma once

#include <cstdint>

#include "norra/exchange/instructions.hpp"

namespace norra_exchange::detail {

// Whether a send can start at word address `base_word`: its base word field names it.
[[nodiscard]] constexpr bool send_starts_in_reach(std::uint64_t base_word) {
  return base_word <= SEND_MAX_BASE_WORD;
}

// Whether sends can reach each of the `bytes` bytes from tile byte address `tile_address` (both
// below 2^63): a send can start at the word that holds the last of them, and so at every word
// before it. Nothing to send is in reach.
[[nodiscard]] constexpr bool in_send_reach(std::uint64_t tile_address, std::uint64_t bytes) {
  return bytes == 0 || send_starts_in_reach((tile_address + bytes - 1) / 4);
}

static_assert(send_starts_in_reach(SEND_MAX_BASE_WORD) &&
              !send_starts_in_reach(SEND_MAX_BASE_WORD + 1));
static_assert(in_send_reach(0, SEND_TILE_ADDRESS_END) &&
              in_send_reach(SEND_TILE_ADDRESS_END - 4, 4) &&
              !in_send_reach(SEND_TILE_ADDRESS_END - 4, 8) &&
              !in_send_reach(SEND_TILE_ADDRESS_END, 4));

}  // namespace norra_exchange::detail
