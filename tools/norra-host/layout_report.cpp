/*
 * Renders layout statistics as text tables or as an SVG drawing, and the difference between two
 * layouts as text. The text reports go piece by piece to a TextSink: headings directly, long
 * tables through stream_table with a callback that fills row i, and small tables through a Table
 * that is rendered at once. The SVG is built up in one string and returned. Both forms of the
 * statistics share size_groups, group_text and share_text, so a histogram shows the same groups
 * and shares in each.
 */
#include "tools/norra-host/layout_report.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "norra/exchange/hex.hpp"
#include "norra/io/json.hpp"
#include "norra/io/numbers.hpp"
#include "tools/norra-host/svg_text.hpp"

namespace norra_host {

namespace {

namespace nr = norra_runtime;
namespace nx = norra_exchange;
using Align = Table::Align;
using nr::efficiency_text;
using nx::hex;

std::string dec(std::uint64_t value) {
  return fmt::format("{}", value);
}

std::string side_name(nr::HostSide side) {
  return nr::host_side_name(side);
}

std::string class_name(nx::HostPacketSize size) {
  return size == nx::HostPacketSize::Short ? "short" : "long";
}

// One tenth of a percent of `part` in `whole`, rounded down: "21.4%".
std::string share_text(std::uint64_t part, std::uint64_t whole) {
  // An empty whole has no share, and the dash also avoids a division by zero.
  if (whole == 0) return "-";
  // The cap keeps the product with 1000 within 64 bits. For 3 of 14, 3000 / 14 gives 214 tenths,
  // which prints as 21.4%.
  const std::uint64_t tenths = std::min<std::uint64_t>(part, UINT64_MAX / 1000) * 1000 / whole;
  return fmt::format("{}.{}%", tenths / 10, tenths % 10);
}

// The cells follow the order of link_columns, so a column added or moved there has to change here
// too.
std::vector<std::string> link_row(std::string name, const nr::LinkCounts& c) {
  return {std::move(name),     dec(c.transfers),
          dec(c.packets),      dec(c.short_packets),
          dec(c.long_packets), dec(c.payload_bytes),
          dec(c.header_bytes), efficiency_text(c.efficiency_ppm)};
}

std::vector<Table::Column> link_columns(std::string first) {
  return {{std::move(first), Align::Left}, {"transfers", Align::Right},
          {"packets", Align::Right},       {"short", Align::Right},
          {"long", Align::Right},          {"payload bytes", Align::Right},
          {"header bytes", Align::Right},  {"efficiency", Align::Right}};
}

// Neighbouring sizes of one class taken together, so that a histogram has at most
// MAX_HISTOGRAM_ROWS rows: each group is sizes low..high.
struct SizeGroup {
  // The smallest and largest size really present, not the edges of the bucket: a bucket for 8 to
  // 15 that holds only size 12 has low and high both 12.
  std::uint32_t low;
  std::uint32_t high;
  nx::HostPacketSize size_class;
  std::uint64_t packets;
};

// Tries bucket widths 4, 8, 16 and so on, regrouping from the full list each time, until the rows
// fit. At width 8, sizes 8 and 12 both fall into bucket 1 and become 8-12, while 4 stays in bucket
// 0. Only direct neighbours are merged, so the list has to be in ascending order with the sizes of
// a class together.
std::vector<SizeGroup> size_groups(const std::vector<nr::PacketSizeCount>& sizes) {
  for (std::uint32_t width = 4;; width *= 2) {
    std::vector<SizeGroup> groups;
    for (const nr::PacketSizeCount& size : sizes) {
      const std::uint32_t bucket = size.bytes / width;
      // The class is compared as well as the bucket, so a group never mixes short and long packets
      // and its class label holds for all of it.
      if (!groups.empty() && groups.back().size_class == size.size_class &&
          groups.back().low / width == bucket) {
        groups.back().high = size.bytes;
        groups.back().packets += size.packets;
      } else {
        groups.push_back({size.bytes, size.bytes, size.size_class, size.packets});
      }
    }
    // Once the width exceeds the largest packet, all sizes share bucket 0 and only the class still
    // separates groups. Wider buckets would change nothing, so the loop ends here even if the
    // limit is not met.
    if (groups.size() <= MAX_HISTOGRAM_ROWS || width > nx::LONG_PACKET_MAX_BYTES) return groups;
  }
}

std::string group_text(const SizeGroup& group) {
  return group.low == group.high ? dec(group.low) : fmt::format("{}-{}", group.low, group.high);
}

void write_histogram(std::string_view direction, const std::vector<nr::PacketSizeCount>& sizes,
                     const nr::LinkCounts& counts, const TextSink& write) {
  write(fmt::format("\npacket sizes, {} ({} packets):\n", direction, counts.packets));
  // With no sizes there is no largest group, and the bar length below would divide by zero.
  if (sizes.empty()) {
    write("  none\n");
    return;
  }
  const std::vector<SizeGroup> groups = size_groups(sizes);
  std::uint64_t most = 0;
  for (const SizeGroup& g : groups) most = std::max(most, g.packets);
  constexpr std::uint64_t bar_chars = 40;
  stream_table(
      {{"bytes", Align::Right},
       {"class", Align::Left},
       {"packets", Align::Right},
       {"share", Align::Right},
       {"", Align::Left}},
      groups.size(),
      [&](std::size_t i, std::vector<std::string>& row) {
        const SizeGroup& g = groups[i];
        // Bars are scaled to the largest group, not to the total, while the share column uses the
        // total. With a largest group of 200, 50 packets give 50 * 40 / 200 = 10 characters, and 3
        // packets would give 0 but are raised to 1 so that the group stays visible.
        const std::uint64_t bar = std::max<std::uint64_t>(1, g.packets * bar_chars / most);
        row = {group_text(g), class_name(g.size_class), dec(g.packets),
               share_text(g.packets, counts.packets), std::string(bar, '#')};
      },
      write);
}

void write_offenders(std::string_view what, const std::vector<nr::LayoutOffender>& offenders,
                     const TextSink& write) {
  write(fmt::format("\nworst {} (lowest link efficiency first):\n", what));
  if (offenders.empty()) {
    write("  none\n");
    return;
  }
  // The first entry decides the columns for the whole table, so a list must hold offenders of one
  // kind only.
  const bool bindings = offenders.front().kind == nr::OffenderKind::Binding;
  std::vector<Table::Column> columns;
  if (bindings) columns.push_back({"side", Align::Left});
  columns.insert(columns.end(), {{bindings ? "binding" : "tile", Align::Left},
                                 {"packets", Align::Right},
                                 {"payload bytes", Align::Right},
                                 {"efficiency", Align::Right},
                                 {"packets/KiB", Align::Right},
                                 {"reason", Align::Left}});
  stream_table(
      std::move(columns), offenders.size(),
      [&](std::size_t i, std::vector<std::string>& row) {
        const nr::LayoutOffender& o = offenders[i];
        // The cells are appended below instead of assigned, so anything the row already holds has
        // to go first.
        row.clear();
        if (bindings) row.push_back(side_name(o.side));
        // Bindings are identified by name and tiles by number; the remaining cells are the same
        // for both kinds.
        row.insert(row.end(),
                   {bindings ? norra_io::escape_text(o.name) : dec(o.index), dec(o.link.packets),
                    dec(o.link.payload_bytes), efficiency_text(o.link.efficiency_ppm),
                    dec(o.packets_per_kib), o.reason});
      },
      write);
}

}  // namespace

// Writes the sections from the general to the detailed: link totals, window and program memory,
// worst offenders, packet sizes, then one table each for bindings, tiles and data pages. The row
// callbacks depend only on the index and the statistics, so asking for a row again gives the same
// cells.
void write_statistics(const nr::LayoutStatistics& s, std::string_view title,
                      const TextSink& write) {
  write(fmt::format("layout statistics: {}\n\n", norra_io::escape_text(title)));
  Table link(link_columns("link"));
  link.add(link_row("to tile", s.link.to_tile));
  link.add(link_row("to host", s.link.to_host));
  link.add(link_row("total", s.link.total));
  write(link.render("  "));
  write(fmt::format(
      "\nwindow: {} data page{} ({} bytes), {} bytes used by no binding; command word {} "
      "bytes\n",
      s.data_pages, s.data_pages == 1 ? "" : "s", s.window_bytes, s.window_unused_bytes,
      s.command_bytes));
  write(fmt::format("tile memory of the host programs: {} bytes on {} tile{}\n", s.program_bytes,
                    s.tiles.size(), s.tiles.size() == 1 ? "" : "s"));
  write_offenders("bindings", s.binding_offenders, write);
  write_offenders("tiles", s.tile_offenders, write);
  write_histogram("to tile", s.link.to_tile_sizes, s.link.to_tile, write);
  write_histogram("to host", s.link.to_host_sizes, s.link.to_host, write);

  write(fmt::format("\nbindings ({}):\n", s.bindings.size()));
  // An empty list leaves just its heading with the count 0; the same holds for the tiles and pages
  // below.
  if (!s.bindings.empty()) {
    stream_table(
        {{"side", Align::Left},
         {"binding", Align::Left},
         {"host offset", Align::Right},
         {"bytes", Align::Right},
         {"transfers", Align::Right},
         {"packets", Align::Right},
         {"short", Align::Right},
         {"payload bytes", Align::Right},
         {"efficiency", Align::Right}},
        s.bindings.size(),
        [&](std::size_t i, std::vector<std::string>& row) {
          const nr::BindingStatistics& b = s.bindings[i];
          row = {side_name(b.side),
                 norra_io::escape_text(b.name),
                 hex(b.base),
                 dec(b.size),
                 dec(b.link.transfers),
                 dec(b.link.packets),
                 dec(b.link.short_packets),
                 dec(b.link.payload_bytes),
                 efficiency_text(b.link.efficiency_ppm)};
        },
        write);
  }
  write(fmt::format("\ntiles ({}):\n", s.tiles.size()));
  if (!s.tiles.empty()) {
    stream_table(
        {{"tile", Align::Right},
         {"programs", Align::Right},
         {"packets", Align::Right},
         {"payload bytes", Align::Right},
         {"efficiency", Align::Right},
         {"packet address", Align::Right},
         {"packet bytes", Align::Right},
         {"command bytes", Align::Right},
         {"instructions", Align::Right},
         {"split", Align::Right}},
        s.tiles.size(),
        [&](std::size_t i, std::vector<std::string>& row) {
          const nr::TileStatistics& t = s.tiles[i];
          // The last two cells are the instruction counts of the complete and of the split
          // programs, shown under the headings instructions and split.
          row = {dec(t.tile),
                 dec(t.programs),
                 dec(t.link.packets),
                 dec(t.link.payload_bytes),
                 efficiency_text(t.link.efficiency_ppm),
                 hex(t.packet_address),
                 dec(t.packet_bytes),
                 dec(t.command_bytes),
                 dec(t.complete_instructions),
                 dec(t.split_instructions)};
        },
        write);
  }
  write(fmt::format("\ndata pages ({}):\n", s.pages.size()));
  if (!s.pages.empty()) {
    stream_table(
        {{"page", Align::Right},
         {"input bytes", Align::Right},
         {"output bytes", Align::Right},
         {"used bytes", Align::Right},
         {"used", Align::Right}},
        s.pages.size(),
        [&](std::size_t i, std::vector<std::string>& row) {
          const nr::PageStatistics& p = s.pages[i];
          // The share is taken of a whole page, not of the bytes used in the window.
          row = {dec(p.index), dec(p.input_bytes), dec(p.output_bytes), dec(p.used_bytes),
                 share_text(p.used_bytes, nx::HOST_PAGE_BYTES)};
        },
        write);
  }
}

// ----- SVG --------------------------------------------------------------------------------------

namespace {

// Colour of a bar by its link efficiency: green when nearly nothing goes to headers, red when
// most does.
std::string efficiency_colour(std::uint32_t ppm) {
  // The bounds are inclusive and tested from the highest down, in parts per million: 850'000 is
  // still light green, 849'999 is yellow. The legend at the end of the drawing names them as 95%,
  // 85% and 70% in fixed text, so a changed bound has to be changed there too.
  if (ppm >= 950'000) return "#2e8b57";
  if (ppm >= 850'000) return "#9acd32";
  if (ppm >= 700'000) return "#f0b400";
  return "#d9412b";
}

// All lengths are in SVG user units. The charts span 60 to 720 of the 760 units, which leaves 40
// free on the right, and 660 units for at most 330 tile bars give each at least 2.
constexpr int SVG_WIDTH = 760;
constexpr int CHART_LEFT = 60;
constexpr int CHART_WIDTH = 660;
constexpr int CHART_HEIGHT = 140;
// At most this many tile bars; neighbouring tiles share a bar beyond it.
constexpr std::size_t MAX_TILE_BARS = 330;
// Bars are labelled with their tile when there are at most this many.
constexpr std::size_t MAX_LABELLED_BARS = 40;

// Appends one chart whose frame starts at top. The heading sits above the frame and the size
// labels below it, so the caller has to leave room on both sides.
void histogram_chart(std::string& svg, int top, std::string_view direction,
                     const std::vector<nr::PacketSizeCount>& sizes, const nr::LinkCounts& counts) {
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" class=\"head\">packet sizes, {}: {} packets, {} efficiency</text>\n",
      CHART_LEFT, top - 8, direction, counts.packets, efficiency_text(counts.efficiency_ppm));
  svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" class=\"frame\"/>\n",
                     CHART_LEFT, top, CHART_WIDTH, CHART_HEIGHT);
  const std::vector<SizeGroup> groups = size_groups(sizes);
  // The heading and the empty frame stay, so the drawing keeps its shape when a direction has no
  // packets.
  if (groups.empty()) return;
  std::uint64_t most = 0;
  for (const SizeGroup& g : groups) most = std::max(most, g.packets);
  // The slot width comes from the row limit and not from the number of groups, so bars are equally
  // wide in both charts. The bars stay inside the frame as long as size_groups keeps to that
  // limit.
  const int slot = CHART_WIDTH / static_cast<int>(MAX_HISTOGRAM_ROWS);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const SizeGroup& g = groups[i];
    // The tallest bar is 136 units high, 4 short of the frame. With a largest group of 200, 50
    // packets give 50 * 136 / 200 = 34, and a tiny group still gets 1.
    const int height = std::max(
        1, static_cast<int>(g.packets * static_cast<std::uint64_t>(CHART_HEIGHT - 4) / most));
    // The 4 units here and the width of slot - 8 leave a gap of 8 between neighbouring bars.
    const int x = CHART_LEFT + static_cast<int>(i) * slot + 4;
    // SVG counts y downwards, so a bar that stands on the bottom of the frame starts at the bottom
    // minus its height.
    svg += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" class=\"{}\"><title>{} bytes ({}): {} "
        "packets, {} of the direction</title></rect>\n",
        x, top + CHART_HEIGHT - height, slot - 8, height,
        g.size_class == nx::HostPacketSize::Short ? "short" : "long", group_text(g),
        class_name(g.size_class), g.packets, share_text(g.packets, counts.packets));
    svg += fmt::format("<text x=\"{}\" y=\"{}\" class=\"label\">{}</text>\n", x,
                       top + CHART_HEIGHT + 14, group_text(g));
  }
}

}  // namespace

// Places three charts below each other, with tops at 70, 260 and 450, in a drawing 630 units high.
// The positions derive from one another, so a changed chart height moves everything below it.
std::string render_statistics_svg(const nr::LayoutStatistics& s, std::string_view title) {
  const int histogram_top = 70;
  const int to_host_top = histogram_top + CHART_HEIGHT + 50;
  const int tiles_top = to_host_top + CHART_HEIGHT + 50;
  const int height = tiles_top + CHART_HEIGHT + 40;
  // The doubled braces in the style rules are fmt's way to write a literal brace, and the numbered
  // fields let width and height appear several times.
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"11\">\n"
      "<style>.title{{font-size:15px;font-weight:bold}} .head{{font-weight:bold}} "
      ".frame{{fill:none;stroke:#bbb}} .short{{fill:#e07b39}} .long{{fill:#3b6fb6}} "
      ".label{{fill:#444;font-size:9px}}</style>\n"
      "<rect width=\"{0}\" height=\"{1}\" fill=\"white\"/>\n"
      "<text x=\"16\" y=\"24\" class=\"title\">{2}</text>\n"
      "<text x=\"16\" y=\"42\">{3} packets, {4} payload bytes, {5} header bytes: link efficiency "
      "{6}</text>\n",
      SVG_WIDTH, height, xml_text(title, 110), s.link.total.packets, s.link.total.payload_bytes,
      s.link.total.header_bytes, efficiency_text(s.link.total.efficiency_ppm));
  histogram_chart(svg, histogram_top, "to tile", s.link.to_tile_sizes, s.link.to_tile);
  histogram_chart(svg, to_host_top, "to host", s.link.to_host_sizes, s.link.to_host);

  // One bar per tile (or per run of neighbouring tiles), as high as its packets, coloured by its
  // link efficiency.
  const std::size_t tiles = s.tiles.size();
  // Both divisions round up. 330 tiles get a bar each; 331 tiles give (331 + 329) / 330 = 2 to a
  // bar and so 166 bars. Without tiles the maximum keeps per_bar at 1, so the next line does not
  // divide by zero, and bars becomes 0.
  const std::size_t per_bar = std::max<std::size_t>(1, (tiles + MAX_TILE_BARS - 1) / MAX_TILE_BARS);
  const std::size_t bars = (tiles + per_bar - 1) / per_bar;
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" class=\"head\">tiles: {} with host programs{}</text>\n", CHART_LEFT,
      tiles_top - 8, tiles, per_bar > 1 ? fmt::format(", {} to a bar", per_bar) : std::string());
  svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" class=\"frame\"/>\n",
                     CHART_LEFT, tiles_top, CHART_WIDTH, CHART_HEIGHT);
  std::vector<nr::LinkCounts> bar_counts(bars);
  std::uint64_t most = 0;
  // A pass of its own, because the height of the first bar already depends on the largest packet
  // count of all bars.
  for (std::size_t b = 0; b < bars; ++b) {
    nr::LinkCounts& c = bar_counts[b];
    // The last bar may cover fewer tiles: with 331 tiles in pairs, bar 165 holds tile index 330
    // alone.
    for (std::size_t t = b * per_bar; t < std::min(tiles, (b + 1) * per_bar); ++t) {
      c.packets += s.tiles[t].link.packets;
      c.payload_bytes += s.tiles[t].link.payload_bytes;
      c.header_bytes += s.tiles[t].link.header_bytes;
    }
    // Computed from the summed bytes rather than averaged over the tiles, so a tile counts by the
    // amount it moves.
    c.efficiency_ppm = nr::link_efficiency_ppm(c.payload_bytes, c.header_bytes);
    most = std::max(most, c.packets);
  }
  // A fractional slot lets the bars fill the chart: 250 bars get 2.64 units each, where whole
  // units would use only 500 of the 660.
  const double slot =
      bars == 0 ? 0.0 : static_cast<double>(CHART_WIDTH) / static_cast<double>(bars);
  for (std::size_t b = 0; b < bars; ++b) {
    const nr::LinkCounts& c = bar_counts[b];
    const std::size_t first = b * per_bar;
    // This index is inclusive. A bar holds at least one tile, so the subtraction cannot fall below
    // first.
    const std::size_t last = std::min(tiles, (b + 1) * per_bar) - 1;
    const int bar_height =
        most == 0
            ? 1
            : std::max(1, static_cast<int>(c.packets *
                                           static_cast<std::uint64_t>(CHART_HEIGHT - 4) / most));
    // The text shows the tile numbers stored in the statistics, not the positions in the list,
    // which can differ.
    const std::string which =
        first == last ? fmt::format("tile {}", s.tiles[first].tile)
                      : fmt::format("tiles {} to {}", s.tiles[first].tile, s.tiles[last].tile);
    svg += fmt::format(
        "<rect x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"{}\"><title>{}: {} "
        "packets, {} payload bytes, link efficiency {}</title></rect>\n",
        CHART_LEFT + slot * static_cast<double>(b), tiles_top + CHART_HEIGHT - bar_height,
        std::max(slot * 0.8, 0.5), bar_height, efficiency_colour(c.efficiency_ppm), which,
        c.packets, c.payload_bytes, efficiency_text(c.efficiency_ppm));
    // Grouping starts at 331 tiles and then gives at least 166 bars, so a labelled bar stands for
    // exactly one tile and the first tile's number is enough.
    if (bars <= MAX_LABELLED_BARS) {
      svg += fmt::format("<text x=\"{:.2f}\" y=\"{}\" class=\"label\">{}</text>\n",
                         CHART_LEFT + slot * static_cast<double>(b), tiles_top + CHART_HEIGHT + 14,
                         s.tiles[first].tile);
    }
  }
  // The legend asks efficiency_colour for its colours, passing the lower bound of each band, so
  // they match those of the bars.
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" class=\"label\">bar colour: link efficiency at least 95% "
      "<tspan fill=\"{}\">&#9632;</tspan>, 85% <tspan fill=\"{}\">&#9632;</tspan>, 70% "
      "<tspan fill=\"{}\">&#9632;</tspan>, below <tspan fill=\"{}\">&#9632;</tspan>; "
      "short packets <tspan class=\"short\">&#9632;</tspan>, long "
      "<tspan class=\"long\">&#9632;</tspan></text>\n",
      CHART_LEFT, tiles_top + CHART_HEIGHT + 30, efficiency_colour(950'000),
      efficiency_colour(850'000), efficiency_colour(700'000), efficiency_colour(0));
  svg += "</svg>\n";
  return svg;
}

// ----- diff -------------------------------------------------------------------------------------

namespace {

// The dash marks the side of the comparison on which the binding does not exist.
std::string place_text(const std::optional<nr::BindingPlace>& place) {
  return place ? fmt::format("{}, {} bytes", hex(place->base), place->size) : "-";
}

std::string binding_change(const nr::BindingDifference& d) {
  // Added and removed bindings go by the name of their kind. Only a changed one is described by
  // what changed, and it must have moved, been resized or both, since the last line takes one of
  // the two for granted.
  if (d.kind != nr::ChangeKind::Changed) return std::string(nr::change_kind_name(d.kind));
  if (d.moved && d.resized) return "moved, resized";
  return d.moved ? "moved" : "resized";
}

std::string optional_transfer(const std::optional<nr::HostTransfer>& t) {
  return t ? transfer_text(*t) : "-";
}

std::string optional_index(const std::optional<std::uint64_t>& index) {
  return index ? dec(*index) : "-";
}

}  // namespace

// Writes the summary first, then a section for each kind of difference that was found, and the
// link statistics last. Sections without differences are left out, so a missing heading means that
// nothing was found there, except where a line says that the comparison was not made.
void write_diff(const nr::LayoutDiff& diff, std::string_view before_name,
                std::string_view after_name, const TextSink& write) {
  // The summary contains binding names, so it is given the same escaping that the tables below
  // apply to theirs.
  write(nr::layout_diff_summary(diff,
                                [](std::string_view name) { return norra_io::escape_text(name); }));
  write("\n");
  write(fmt::format("(before: {}; after: {})\n", norra_io::escape_text(before_name),
                    norra_io::escape_text(after_name)));
  // Says so explicitly, because the missing bindings table would otherwise look like two layouts
  // with equal bindings.
  if (!diff.bindings_compared) {
    write(
        "\nbindings: not compared (a layout document without its bindings table says nothing of "
        "them); transfers are matched by their place\n");
  }
  if (!diff.bindings.empty()) {
    write(fmt::format("\nbindings ({}):\n", diff.bindings.size()));
    stream_table(
        {{"change", Align::Left},
         {"side", Align::Left},
         {"binding", Align::Left},
         {"before", Align::Left},
         {"after", Align::Left}},
        diff.bindings.size(),
        [&](std::size_t i, std::vector<std::string>& row) {
          const nr::BindingDifference& d = diff.bindings[i];
          row = {binding_change(d), side_name(d.side), norra_io::escape_text(d.name),
                 place_text(d.before), place_text(d.after)};
        },
        write);
  }
  if (!diff.pages.empty()) {
    write(fmt::format("\npages ({}):\n", diff.pages.size()));
    for (const nr::PageDifference& page : diff.pages) {
      write(fmt::format("  {} page {}\n", nr::change_kind_name(page.kind), page.index));
    }
  }
  if (diff.protocol_changed) {
    write("\nhost protocol: the command word's place, the host slices or the call differ\n");
  }
  if (!diff.transfers.empty()) {
    write(fmt::format("\ntransfers ({} added, {} removed, {} changed):\n", diff.transfers_added,
                      diff.transfers_removed, diff.transfers_changed));
    stream_table(
        {{"change", Align::Left},
         {"side", Align::Left},
         {"binding", Align::Left},
         {"slice", Align::Right},
         {"offset", Align::Right},
         {"#", Align::Right},
         {"before", Align::Left},
         {"#", Align::Right},
         {"after", Align::Left}},
        diff.transfers.size(),
        [&](std::size_t i, std::vector<std::string>& row) {
          const nr::TransferDifference& d = diff.transfers[i];
          // A transfer is identified by side, binding, slice and offset. The two columns headed #
          // hold its index in each layout, so a transfer that exists on one side only shows a dash
          // for the other index and place.
          row = {std::string(nr::change_kind_name(d.kind)),
                 side_name(d.key.side),
                 d.key.binding ? norra_io::escape_text(*d.key.binding) : "(none)",
                 d.key.slice ? dec(*d.key.slice) : "-",
                 dec(d.key.offset),
                 optional_index(d.before_index),
                 optional_transfer(d.before),
                 optional_index(d.after_index),
                 optional_transfer(d.after)};
        },
        write);
  }
  if (!diff.programs.empty()) {
    write(fmt::format("\nprograms ({}):\n", diff.programs.size()));
    stream_table(
        {{"change", Align::Left},
         {"side", Align::Left},
         {"transfer before", Align::Right},
         {"transfer after", Align::Right},
         {"role", Align::Left}},
        diff.programs.size(),
        [&](std::size_t i, std::vector<std::string>& row) {
          const nr::ProgramDifference& d = diff.programs[i];
          row = {std::string(nr::change_kind_name(d.kind)), side_name(d.side),
                 optional_index(d.before_transfer), optional_index(d.after_transfer),
                 std::string(nr::host_program_role_name(d.role))};
        },
        write);
  } else if (!diff.programs_compared) {
    // Reached only without program differences: either they were not compared, which is said here,
    // or they were compared and equal, which writes nothing.
    write("\nprograms: not compared (--programs compares them)\n");
  }
  // Written even when both columns are equal, so a report without any differences still shows the
  // totals.
  write("\nlink statistics:\n");
  Table link({{"", Align::Left}, {"before", Align::Right}, {"after", Align::Right}});
  // Takes the three cells by name so that the before and after values stay in their columns.
  const auto add = [&](std::string name, std::string before, std::string after) {
    link.add({std::move(name), std::move(before), std::move(after)});
  };
  add("to tile packets", dec(diff.before.to_tile.packets), dec(diff.after.to_tile.packets));
  add("to host packets", dec(diff.before.to_host.packets), dec(diff.after.to_host.packets));
  add("short packets", dec(diff.before.total.short_packets), dec(diff.after.total.short_packets));
  add("payload bytes", dec(diff.before.total.payload_bytes), dec(diff.after.total.payload_bytes));
  add("header bytes", dec(diff.before.total.header_bytes), dec(diff.after.total.header_bytes));
  add("link efficiency", efficiency_text(diff.before.total.efficiency_ppm),
      efficiency_text(diff.after.total.efficiency_ppm));
  write(link.render("  "));
}

}  // namespace norra_host
