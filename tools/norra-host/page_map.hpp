// A picture of the host exchange window as a self-contained SVG: one row per host page (the
// command page marked), each binding's host slices as coloured bars (inputs above outputs in
// every row) with a legend, and thin ticks where planning cuts packets.
//
// The picture stays legible and small whatever the graph: rows beyond MAX_PAGE_ROWS hold several
// pages each, and slices or ticks closer than one pixel are merged. When that happens the picture
// says so in a note under the title.
#pragma once

#include <string>

#include "norra/runtime/host_layout.hpp"
#include "tools/norra-host/layout_walk.hpp"

namespace norra_host {

inline constexpr std::size_t MAX_PAGE_ROWS = 200;

[[nodiscard]] std::string render_page_map(const norra_runtime::HostLayout& layout,
                                          const LayoutWalk& walk,
                                          const norra_runtime::ExecutableGraph& graph,
                                          std::string_view title);

}  // namespace norra_host
