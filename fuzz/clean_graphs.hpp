// Clean graphs made from a fuzz input, for the targets that lay a graph out and then check what
// the layout does: norra_testing::clean_graph with the draws taken from the input.
#pragma once

#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_fuzz {

// A graph whose region slices never share bytes, on six tiles: inputs in multiples of 32 inside
// the window, outputs in multiples of 4 below it. The wide form has larger slices.
inline constexpr std::uint32_t CLEAN_TILES = 6;

inline norra_runtime::ExecutableGraph clean_graph(FuzzInput& input, bool wide = false) {
  using norra_exchange::TILE_EXCHANGE_WINDOW_BASE;
  using norra_exchange::TILE_EXCHANGE_WINDOW_END;
  static constexpr std::uint32_t tiles[CLEAN_TILES] = {0, 1, 2, 3, 4, 5};
  static constexpr norra_testing::CleanGraphShape shape{
      tiles,
      1,
      3,
      1,
      3,
      {32, 100, TILE_EXCHANGE_WINDOW_BASE + 0x200, 0, 3, 0, TILE_EXCHANGE_WINDOW_END},
      {4, 1200, 0x40000, 0, 3, 0, 0}};
  static constexpr norra_testing::CleanGraphShape wide_shape{
      tiles,
      1,
      3,
      1,
      3,
      {32, 400, TILE_EXCHANGE_WINDOW_BASE, 8, 3, 2, TILE_EXCHANGE_WINDOW_END},
      {4, 2000, 0x40000, 8, 3, 2, 0}};
  const auto pick = [&input](std::uint32_t low, std::uint32_t high) {
    return low + input.take<std::uint16_t>() % (high - low + 1);
  };
  return norra_testing::clean_graph(pick, wide ? wide_shape : shape);
}

}  // namespace norra_fuzz
