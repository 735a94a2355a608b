#include "tools/norra-host/page_map.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "tools/norra-host/explain.hpp"
#include "tools/norra-host/svg_text.hpp"

namespace norra_host {

namespace nx = norra_exchange;
using norra_runtime::HostDirection;
using norra_runtime::HostSide;
using norra_runtime::HostTransfer;

namespace {

constexpr int LABEL_WIDTH = 150;
constexpr int PLOT_WIDTH = 800;  // pixels for one row of host offsets
constexpr int ROW_HEIGHT = 34;
constexpr int LANE_HEIGHT = 12;
constexpr int LEGEND_LINE = 18;
constexpr std::size_t MAX_LEGEND_ENTRIES = 24;
constexpr std::array<std::string_view, 12> PALETTE{"#4e79a7", "#f28e2b", "#59a14f", "#e15759",
                                                   "#76b7b2", "#edc948", "#b07aa1", "#ff9da7",
                                                   "#9c755f", "#86bcb6", "#d37295", "#8cd17d"};

// One host slice: its host offsets, the binding it belongs to (its legend entry, which also
// picks its colour) and the region slice it was cut from.
struct Interval {
  std::uint64_t begin;
  std::uint64_t end;
  std::size_t colour;
  std::size_t region_slice;
};

// Bindings as the hover text names them, by legend entry.
struct BindingLabel {
  std::string name;  // `x (input)`
};

// The style of the bars: one class per palette colour (c0, c1, ...), and the grey of bars that
// group narrow bindings.
std::string bar_classes() {
  std::string style;
  for (std::size_t i = 0; i <= PALETTE.size(); ++i) {
    style += fmt::format("rect.c{} {{ fill: {}; height: {}px; }}\n", i,
                         i < PALETTE.size() ? PALETTE[i] : "#9a9a9a", LANE_HEIGHT);
  }
  return style;
}

// Geometry shared by every row.
struct Grid {
  std::uint64_t pages_per_row;
  std::uint64_t rows;
  int top;  // y of the first row

  [[nodiscard]] std::uint64_t row_bytes() const { return pages_per_row * nx::HOST_PAGE_BYTES; }
  [[nodiscard]] std::uint64_t row_of(std::uint64_t host_offset) const {
    return host_offset / row_bytes();
  }
  // Pixel column of a host offset within its row, 0..PLOT_WIDTH.
  [[nodiscard]] std::uint64_t column_of(std::uint64_t host_offset) const {
    return host_offset % row_bytes() * PLOT_WIDTH / row_bytes();
  }
  [[nodiscard]] int lane_y(std::uint64_t row, HostSide side) const {
    return top + static_cast<int>(row) * ROW_HEIGHT + (side == HostSide::Input ? 4 : 18);
  }
};

// Bars of different bindings that would both be narrower than this are drawn as one grey bar,
// so that thousands of tiny bindings stay a picture rather than a barcode.
constexpr std::uint64_t MIN_BAR_PIXELS = 10;
constexpr std::size_t GROUP_SLOT = PALETTE.size();  // the colour class of such a bar

// The colour slot of a bar: its binding's, unless that is the slot of the bar it touches on its
// left, which belongs to another binding (possible once bindings outnumber the palette).
std::size_t colour_slot(std::size_t colour, const std::optional<std::size_t>& left_slot) {
  const std::size_t slot = colour % PALETTE.size();
  return left_slot == slot ? (slot + 1) % PALETTE.size() : slot;
}

// Bars for one side: intervals sorted by host offset, cut at row ends and merged when they fall
// on the same pixels as the previous bar of the same binding. At most one bar per pixel column
// per row, whatever the number of slices; each bar names on hover what it covers.
// Returns how many slices shared pixels with the bar before them and were merged into it, and
// adds the bars drawn to `drawn_bars`.
std::size_t draw_bars(std::string& svg, std::vector<Interval> intervals, const Grid& grid,
                      HostSide side, const std::vector<BindingLabel>& labels,
                      std::size_t& grouped_bars, std::size_t& drawn_bars) {
  std::size_t merged = 0;
  std::ranges::sort(intervals, {}, &Interval::begin);
  struct Bar {
    std::uint64_t row, from, to;
    std::size_t colour, slot;
    std::size_t last_colour;  // differs from colour when narrow bindings are drawn together
    std::uint64_t first_byte, end_byte, bytes;  // host offsets covered and bytes drawn
    std::size_t first_region_slice, last_region_slice, host_slices;
  };
  std::vector<Bar> bars;
  for (Interval piece : intervals) {
    bool first_piece = true;
    while (piece.begin < piece.end) {
      const std::uint64_t row = grid.row_of(piece.begin);
      const std::uint64_t row_end = (row + 1) * grid.row_bytes();
      const std::uint64_t end = std::min(piece.end, row_end);
      const std::uint64_t from = grid.column_of(piece.begin);
      const std::uint64_t to =
          end == row_end ? PLOT_WIDTH : std::max(grid.column_of(end), from + 1);
      const bool touches = !bars.empty() && bars.back().row == row && from <= bars.back().to;
      if (touches && from < bars.back().to && first_piece) ++merged;
      // Narrow bars close together are grouped, the gap between them included.
      const bool both_narrow =
          !bars.empty() && bars.back().row == row && from < bars.back().to + MIN_BAR_PIXELS &&
          bars.back().to - bars.back().from < MIN_BAR_PIXELS && to - from < MIN_BAR_PIXELS;
      if ((touches && bars.back().last_colour == piece.colour) || both_narrow) {
        Bar& last = bars.back();
        if (last.last_colour != piece.colour) {
          if (last.colour == last.last_colour) ++grouped_bars;
          last.slot = GROUP_SLOT;
          last.last_colour = piece.colour;
        }
        last.to = std::max(last.to, to);
        last.end_byte = std::max(last.end_byte, end);
        last.bytes += end - piece.begin;
        last.last_region_slice = std::max(last.last_region_slice, piece.region_slice);
        last.host_slices += first_piece ? 1 : 0;
      } else if (!touches || to > bars.back().to) {
        const std::optional<std::size_t> left =
            touches ? std::optional(bars.back().slot) : std::nullopt;
        bars.push_back({row, touches ? bars.back().to : from, to, piece.colour,
                        colour_slot(piece.colour, left), piece.colour, piece.begin, end,
                        end - piece.begin, piece.region_slice, piece.region_slice, 1});
      }
      piece.begin = end;
      first_piece = false;
    }
  }
  for (const Bar& bar : bars) {
    std::string what;
    if (bar.colour != bar.last_colour) {
      what = fmt::format("bindings {} to {}", xml_text(labels[bar.colour].name),
                         xml_text(labels[bar.last_colour].name));
    } else {
      what = fmt::format(
          "{}, {}", xml_text(labels[bar.colour].name),
          bar.first_region_slice == bar.last_region_slice
              ? fmt::format("region slice {}", bar.first_region_slice)
              : fmt::format("region slices {}-{}", bar.first_region_slice, bar.last_region_slice));
    }
    svg += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" class=\"c{}\"><title>{}: {} to {}, {} "
        "bytes{}</title></rect>\n",
        LABEL_WIDTH + static_cast<int>(bar.from), grid.lane_y(bar.row, side),
        static_cast<int>(bar.to - bar.from), bar.slot, what, nx::hex(bar.first_byte),
        nx::hex(bar.end_byte - 1), bar.bytes,
        bar.host_slices > 1 ? fmt::format(" in {} host slices", bar.host_slices) : "");
  }
  drawn_bars += bars.size();
  return merged;
}

// Ticks beyond this many would turn the rows into a barcode; then none are drawn, and a note
// says so.
constexpr std::size_t MAX_TICKS = 2000;

// One tick per pixel column that holds at least one packet cut.
std::size_t draw_ticks(std::string& svg, const std::vector<std::uint64_t>& cuts, const Grid& grid,
                       HostSide side) {
  std::vector<bool> drawn(grid.rows * (PLOT_WIDTH + 1), false);
  std::size_t count = 0;
  for (const std::uint64_t cut : cuts) {
    const std::uint64_t row = grid.row_of(cut);
    if (row >= grid.rows) continue;
    const std::uint64_t column = grid.column_of(cut);
    const std::uint64_t cell = row * (PLOT_WIDTH + 1) + column;
    if (drawn[cell]) continue;
    drawn[cell] = true;
    ++count;
    const int x = LABEL_WIDTH + static_cast<int>(column);
    const int y = grid.lane_y(row, side);
    svg += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" class=\"cut\"/>\n", x, y - 2,
                       x, y + LANE_HEIGHT + 2);
  }
  return count;
}

}  // namespace

std::string render_page_map(const norra_runtime::HostLayout& layout, const LayoutWalk& walk,
                            const norra_runtime::ExecutableGraph& graph, std::string_view title) {
  const norra_package::HostExchange& protocol = layout.protocol;
  const std::uint64_t pages = std::max<std::uint64_t>(protocol.pages.size(), 1);
  const std::uint64_t pages_per_row = (pages + MAX_PAGE_ROWS - 1) / MAX_PAGE_ROWS;

  // The legend: every placed binding, inputs then outputs, each with its colour.
  struct Entry {
    std::string text;
    std::size_t colour;
  };
  std::vector<Entry> legend;
  std::vector<BindingLabel> labels;
  legend.reserve(walk.inputs.size() + walk.outputs.size());
  labels.reserve(legend.capacity());
  for (const PlacedBinding& p : walk.inputs) {
    legend.push_back({fmt::format("{} (input, {} bytes)", p.name, p.size), legend.size()});
    labels.push_back({fmt::format("{} (input)", p.name)});
  }
  for (const PlacedBinding& p : walk.outputs) {
    legend.push_back({fmt::format("{} (output, {} bytes)", p.name, p.size), legend.size()});
    labels.push_back({fmt::format("{} (output)", p.name)});
  }
  // A slice takes the colour of the binding it belongs to; legend entries are numbered inputs
  // first, so an output's colour is offset by the number of inputs.
  const auto colour_of = [&](HostSide side, std::uint64_t host_offset) -> std::size_t {
    const auto& placed = norra_runtime::on_side(walk, side);
    const PlacedBinding* p = placement_at(placed, host_offset);
    if (p == nullptr) return 0;
    return (side == HostSide::Input ? 0 : walk.inputs.size()) +
           static_cast<std::size_t>(p - placed.data());
  };

  const int notes_top = 56;
  std::vector<std::string> notes;
  // Rows are drawn from y 0 and moved below the title, notes and legend once those are known.
  const Grid grid{pages_per_row, (pages + pages_per_row - 1) / pages_per_row, 0};

  std::string body;
  // Rows: frame and label; the command page hatched, its command word marked.
  const std::uint64_t command_row = protocol.command_page / pages_per_row;
  for (std::uint64_t row = 0; row < grid.rows; ++row) {
    const std::uint64_t first = row * pages_per_row;
    const std::uint64_t last = std::min(first + pages_per_row, pages) - 1;
    const int y = grid.top + static_cast<int>(row) * ROW_HEIGHT;
    const bool command = !protocol.pages.empty() && row == command_row;
    const std::string label =
        first == last ? fmt::format("page {}", first) : fmt::format("pages {}-{}", first, last);
    body += fmt::format("<g class=\"page-row\" data-first-page=\"{}\">\n", first);
    body +=
        fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" class=\"{}\"/>\n",
                    LABEL_WIDTH, y, PLOT_WIDTH, ROW_HEIGHT - 2, command ? "command-page" : "page");
    body += fmt::format("<text x=\"{}\" y=\"{}\" class=\"label\">{}{}</text>\n", LABEL_WIDTH - 8,
                        y + 14, label, command ? " (command)" : "");
    body += fmt::format("<text x=\"{}\" y=\"{}\" class=\"offset\">{}</text>\n", LABEL_WIDTH - 8,
                        y + 27, nx::hex(first * nx::HOST_PAGE_BYTES));
    body += "</g>\n";
  }
  if (!protocol.pages.empty()) {
    const std::uint64_t command_offset =
        std::uint64_t{protocol.command_page} * nx::HOST_PAGE_BYTES + protocol.command_offset;
    const int y = grid.top + static_cast<int>(command_row) * ROW_HEIGHT;
    body += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"3\" height=\"{}\" class=\"command-word\"/>\n"
        "<text x=\"{}\" y=\"{}\" class=\"note\">command word at host offset {}; no binding "
        "bytes on this page</text>\n",
        LABEL_WIDTH + static_cast<int>(grid.column_of(command_offset)), y + 4, ROW_HEIGHT - 10,
        LABEL_WIDTH + 10 + static_cast<int>(grid.column_of(command_offset)), y + 21,
        nx::hex(command_offset));
  }

  // Bars and ticks, inputs in the upper lane, outputs in the lower.
  std::size_t slice_count = 0;
  std::size_t merged_count = 0;
  std::size_t cut_count = 0;
  std::size_t tick_count = 0;
  std::size_t grouped_bars = 0;  // grey bars that stand for several narrow bindings
  std::size_t drawn_bars = 0;    // bars of both lanes, as the picture holds them
  std::size_t undrawn_cuts = 0;  // cuts of a side with too many ticks to draw
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    const bool input = side == HostSide::Input;
    std::vector<Interval> intervals;
    if (!protocol.calls.empty()) {
      const auto& slices = input ? protocol.calls.front().inputs : protocol.calls.front().outputs;
      const auto& bindings = input ? graph.host_inputs : graph.host_outputs;
      intervals.reserve(slices.size());
      // Host slices come region slice by region slice, in binding order, and each region
      // slice's host slices add up to its size: a cursor finds the region slice of each.
      std::size_t binding = 0;
      std::size_t region = 0;
      std::uint64_t left = 0;
      for (const norra_package::HostSlice& s : slices) {
        while (left == 0 && binding < bindings.size()) {
          if (region < bindings[binding].slices.size()) {
            left = bindings[binding].slices[region++].size;
          } else {
            ++binding;
            region = 0;
          }
        }
        left -= std::min<std::uint64_t>(left, s.size);
        const std::uint64_t begin = std::uint64_t{s.page} * nx::HOST_PAGE_BYTES + s.page_offset;
        intervals.push_back(
            {begin, begin + s.size, colour_of(side, begin), region == 0 ? 0 : region - 1});
      }
    }
    slice_count += intervals.size();
    merged_count +=
        draw_bars(body, std::move(intervals), grid, side, labels, grouped_bars, drawn_bars);

    // A cut is where one packet of a transfer ends and the next begins.
    std::vector<std::uint64_t> cuts;
    const HostTransfer* previous = nullptr;
    for (const HostTransfer& t : input ? layout.inputs : layout.outputs) {
      if (t.direction == HostDirection::ToTile) {
        if (previous != nullptr &&
            previous->host_offset + std::uint64_t{previous->bytes} == t.host_offset) {
          cuts.push_back(t.host_offset);
        }
        previous = &t;
      } else if (t.direction == HostDirection::ToHost) {
        // The planner's packets of the transfer, each after the first a cut. A layout's
        // transfers are accepted, so the walk is never refused.
        const auto planned = for_each_plan_chunk(t, [&](const nx::HostTransferChunk& chunk) {
          if (chunk.host_offset != t.host_offset) cuts.push_back(chunk.host_offset);
        });
        static_cast<void>(planned);
      }
    }
    cut_count += cuts.size();
    std::string ticks;
    const std::size_t drawn = draw_ticks(ticks, cuts, grid, side);
    if (drawn <= MAX_TICKS) {
      body += ticks;
      tick_count += drawn;
    } else {
      undrawn_cuts += cuts.size();
    }
  }

  if (pages_per_row > 1) {
    notes.push_back(fmt::format("{} pages: each row shows {} pages", pages, pages_per_row));
  }
  if (merged_count > 0) {
    notes.push_back(
        fmt::format("{} host slices drawn as {} bars: slices that share a pixel are "
                    "merged",
                    slice_count, drawn_bars));
  }
  if (grouped_bars > 0) {
    notes.push_back(fmt::format(
        "bindings narrower than {} pixels are drawn together as {} grey bars; hover a bar for the "
        "bindings it holds",
        MIN_BAR_PIXELS, grouped_bars));
  }
  if (undrawn_cuts > 0) {
    notes.push_back(fmt::format(
        "{} packet cuts are not drawn: more than {} ticks would hide the bars; layout lists every "
        "transfer",
        undrawn_cuts, MAX_TICKS));
  }
  if (tick_count < cut_count - undrawn_cuts) {
    notes.push_back(fmt::format("{} packet cuts drawn as {} ticks: cuts on the same pixel merge",
                                cut_count - undrawn_cuts, tick_count));
  }
  if (legend.size() > MAX_LEGEND_ENTRIES) {
    notes.push_back(fmt::format(
        "{} bindings: the legend lists the first {}; colours repeat, hover a bar for its binding",
        legend.size(), MAX_LEGEND_ENTRIES));
  }

  std::string head;
  head += fmt::format("<text x=\"16\" y=\"24\" class=\"title\">{}</text>\n", xml_text(title, 110));
  head += fmt::format(
      "<text x=\"16\" y=\"44\" class=\"note\">{} host pages of {} bytes; in each row the upper bar "
      "is host inputs, the lower bar host outputs; ticks mark where planning cuts packets</text>\n",
      protocol.pages.size(), nx::HOST_PAGE_BYTES);
  int y = notes_top + 8;
  for (const std::string& note : notes) {
    head += fmt::format("<text x=\"16\" y=\"{}\" class=\"warn\">note: {}</text>\n", y,
                        xml_text(note, note.size()));
    y += LEGEND_LINE;
  }
  y = notes_top + static_cast<int>(notes.size()) * LEGEND_LINE + LEGEND_LINE;
  for (std::size_t i = 0; i < legend.size() && i < MAX_LEGEND_ENTRIES; ++i) {
    head += fmt::format(
        "<rect x=\"16\" y=\"{}\" width=\"14\" height=\"12\" fill=\"{}\"/>"
        "<text x=\"36\" y=\"{}\" class=\"legend\">{}</text>\n",
        y, PALETTE[legend[i].colour % PALETTE.size()], y + 11, xml_text(legend[i].text));
    y += LEGEND_LINE;
  }
  const int shift = y + 12;
  const int height = shift + static_cast<int>(grid.rows) * ROW_HEIGHT + 16;
  const int width = LABEL_WIDTH + PLOT_WIDTH + 24;

  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\">\n"
      "<style>\n"
      "text {{ font-family: sans-serif; font-size: 12px; fill: #222; }}\n"
      ".title {{ font-size: 16px; font-weight: bold; }}\n"
      ".note {{ font-size: 11px; fill: #555; }}\n"
      ".warn {{ font-size: 11px; fill: #a33; }}\n"
      ".label, .offset {{ text-anchor: end; }}\n"
      ".offset {{ font-size: 10px; fill: #777; font-family: monospace; }}\n"
      ".page {{ fill: #f4f4f4; stroke: #ccc; }}\n"
      ".command-page {{ fill: url(#hatch); stroke: #c90; }}\n"
      ".command-word {{ fill: #c60; }}\n"
      ".cut {{ stroke: #111; stroke-width: 1; }}\n"
      "{2}"
      "</style>\n"
      "<defs><pattern id=\"hatch\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
      "<rect width=\"8\" height=\"8\" fill=\"#fff6e0\"/>"
      "<path d=\"M0,8 L8,0\" stroke=\"#e8c878\" stroke-width=\"1\"/></pattern></defs>\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
      width, height, bar_classes());
  svg += head;
  svg += fmt::format("<g transform=\"translate(0,{})\">\n", shift);
  svg += body;
  svg += "</g>\n</svg>\n";
  return svg;
}

}  // namespace norra_host
