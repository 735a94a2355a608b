// The text and pictures of `norra-host stats` and `norra-host diff`: the library's statistics and
// layout differences as tables (and an SVG of the packet sizes and the tiles). Every figure is
// the library's; this file only arranges and names them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "norra/runtime/layout_diff.hpp"
#include "norra/runtime/layout_statistics.hpp"
#include "tools/norra-host/render.hpp"

namespace norra_host {

// A histogram with more sizes than this is shown in groups of neighbouring sizes.
inline constexpr std::size_t MAX_HISTOGRAM_ROWS = 16;

// Totals first, then the worst bindings and tiles, then the packet size histograms, then every
// binding, tile and page.
void write_statistics(const norra_runtime::LayoutStatistics& statistics, std::string_view title,
                      const TextSink& write);

// The histogram of both directions and one bar per tile (its packets, with its link efficiency),
// each bar with a <title> tooltip.
[[nodiscard]] std::string render_statistics_svg(const norra_runtime::LayoutStatistics& statistics,
                                                std::string_view title);

// The summary line first, then the bindings, pages, transfers and programs that differ, and the
// link statistics before and after.
void write_diff(const norra_runtime::LayoutDiff& diff, std::string_view before_name,
                std::string_view after_name, const TextSink& write);

}  // namespace norra_host
