/*
 * Turns host layouts, packet plans and instruction words into aligned text tables. A table can pad
 * a row only once its column widths are known, so cells are measured before lines are formed. The
 * layout report sends its rows to the caller's sink through stream_table, each row filled on
 * request from the layout, the walk and the graph, so these must describe the same graph. The plan
 * report walks its packets twice, first to measure and then to write. Program and instruction
 * listings are instead collected in a table and returned as one string.
 */
#include "tools/norra-host/render.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "norra/exchange/decode.hpp"
#include "norra/exchange/hex.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/io/json.hpp"
#include "norra/io/numbers.hpp"
#include "norra/runtime/detail/transfer_packet_counter.hpp"
#include "norra/runtime/planning_direction.hpp"

namespace norra_host {

namespace nx = norra_exchange;
using norra_package::HostSlice;
using norra_runtime::HostDirection;
using norra_runtime::HostLayout;
using norra_runtime::HostTransfer;
using Align = Table::Align;

// Each width starts at its title's length, so a column is never narrower than its heading even
// when there are no rows. The loop reads the member, because the parameter has already been moved
// from.
Table::Table(std::vector<Column> columns) : columns_(std::move(columns)) {
  widths_.reserve(columns_.size());
  for (const Column& column : columns_) widths_.push_back(column.title.size());
}

// Widths only grow, so rows can be measured in any order and need not be kept. Cells beyond the
// last column are ignored. Sizes are in bytes, as they are in line().
void Table::measure(const std::vector<std::string>& row) {
  for (std::size_t i = 0; i < row.size() && i < widths_.size(); ++i) {
    widths_[i] = std::max(widths_[i], row[i].size());
  }
}

// Lays out one row with the widths measured so far. A row with too few cells gets blanks for the
// rest, and extra cells are dropped.
std::string Table::line(const std::vector<std::string>& row, std::string_view indent) const {
  std::string text(indent);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const std::string_view cell = i < row.size() ? std::string_view(row[i]) : std::string_view();
    // The min keeps the unsigned subtraction from wrapping when a cell was never measured: width 4
    // with a 6-byte cell gives pad 0, so the cell is printed whole and only the alignment of that
    // row suffers.
    const std::size_t pad = widths_[i] - std::min(widths_[i], cell.size());
    text += i == 0 ? "" : "  ";
    if (columns_[i].align == Align::Right) text.append(pad, ' ');
    text += cell;
    if (columns_[i].align == Align::Left) text.append(pad, ' ');
  }
  // Removes the padding after the last visible cell. For a line of spaces only, find_last_not_of
  // gives npos, npos + 1 is 0, and the whole text goes, indent included, leaving just the newline.
  text.erase(text.find_last_not_of(' ') + 1);
  text += '\n';
  return text;
}

std::string Table::title_line(std::string_view indent) const {
  std::vector<std::string> titles;
  titles.reserve(columns_.size());
  for (const Column& column : columns_) titles.push_back(column.title);
  return line(titles, indent);
}

std::string Table::render(std::string_view indent) const {
  std::string out = title_line(indent);
  for (const auto& row : rows_) out += line(row, indent);
  return out;
}

namespace {

using norra_exchange::hex;
using norra_exchange::hex_word;
[[nodiscard]] std::string dec(std::uint64_t value) {
  return fmt::format("{}", value);
}

// Dimensions are joined with x, so {2, 3, 4} reads 2x3x4; an empty shape shows as a dash to keep
// the cell from looking missing.
[[nodiscard]] std::string shape_text(const std::vector<std::uint32_t>& shape) {
  return shape.empty() ? "-" : fmt::format("{}", fmt::join(shape, "x"));
}

[[nodiscard]] std::uint64_t slices_bytes(const std::vector<HostSlice>& slices) {
  std::uint64_t total = 0;
  // Each slice lies within a 4 KiB page and there are at most 2^20 of them: no overflow.
  for (const HostSlice& slice : slices) total += slice.size;
  return total;
}

// The names of a side's placed bindings as the tables show them (escaped, and cut with the full
// length said, so that no name widens every row of a table), made once: a name is shown in a row
// per host slice and transfer, and cutting it reads it whole.
class ShownNames {
 public:
  // shown_ is filled in the order of placed, so one index serves both vectors. Only a reference to
  // placed is kept: the vector must outlive this object and must not change while it is in use.
  explicit ShownNames(const std::vector<PlacedBinding>& placed) : placed_(placed) {
    shown_.reserve(placed.size());
    for (const PlacedBinding& p : placed) shown_.push_back(norra_io::echo_text(p.name));
  }
  [[nodiscard]] const std::vector<PlacedBinding>& placed() const { return placed_; }
  [[nodiscard]] const std::string& operator[](std::size_t i) const { return shown_[i]; }
  // The name of the binding whose host range holds `host_offset`; empty if none.
  [[nodiscard]] std::string at(std::uint64_t host_offset) const {
    const PlacedBinding* p = placement_at(placed_, host_offset);
    // The pointer's distance from the start of placed_ is the binding's index, which picks its
    // prepared name without another search.
    return p != nullptr ? shown_[static_cast<std::size_t>(p - placed_.data())] : std::string{};
  }

 private:
  const std::vector<PlacedBinding>& placed_;
  std::vector<std::string> shown_;
};

// Rows follow the order of the placed bindings, not that of `bindings`. Both arguments must come
// from the same side, inputs or outputs, or the indices would pick unrelated bindings.
void write_bindings_table(const ShownNames& names,
                          const std::vector<norra_package::Binding>& bindings,
                          const TextSink& write) {
  const std::vector<PlacedBinding>& placed = names.placed();
  stream_table(
      {{"binding", Align::Left},
       {"dtype", Align::Left},
       {"shape", Align::Left},
       {"region slices", Align::Right},
       {"host offset", Align::Right},
       {"end", Align::Right},
       {"bytes", Align::Right}},
      placed.size(),
      [&](std::size_t i, std::vector<std::string>& row) {
        const PlacedBinding& p = placed[i];
        // p.index leads from the placement to the graph's binding, which supplies dtype, shape and
        // slice count, while offsets and size come from the placement. The end shown is base +
        // size, one past the last byte.
        const auto& binding = bindings[p.index];
        row = {names[i],
               norra_io::echo_text(binding.dtype),
               shape_text(binding.shape),
               dec(binding.slices.size()),
               hex(p.base),
               hex(p.base + p.size),
               dec(p.size)};
      },
      write);
}

void write_slices_table(const std::vector<HostSlice>& slices, const ShownNames& names,
                        const TextSink& write) {
  stream_table(
      {{"#", Align::Right},
       {"binding", Align::Left},
       {"page", Align::Right},
       {"page offset", Align::Right},
       {"host offset", Align::Right},
       {"file offset", Align::Right},
       {"bytes", Align::Right}},
      slices.size(),
      [&](std::size_t i, std::vector<std::string>& row) {
        const HostSlice& s = slices[i];
        // The page number is widened to 64 bits before the multiplication, so the product is not
        // limited to a narrower type. With 4096-byte pages, page 3 and page offset 256 give host
        // offset 12544, which also finds the binding's name.
        const std::uint64_t host_offset =
            std::uint64_t{s.page} * nx::HOST_PAGE_BYTES + s.page_offset;
        row = {dec(i),           names.at(host_offset), dec(s.page), dec(s.page_offset),
               hex(host_offset), dec(s.file_offset),    dec(s.size)};
      },
      write);
}

// Page and binding are looked up from the transfer's first host offset alone, so a transfer that
// runs over a page end is listed under the page where it starts.
void write_transfers_table(const std::vector<HostTransfer>& transfers, const ShownNames& names,
                           const TextSink& write) {
  norra_runtime::detail::TransferPacketCounter counter;
  stream_table(
      {{"#", Align::Right},
       {"direction", Align::Left},
       {"tile", Align::Right},
       {"tile address", Align::Right},
       {"host offset", Align::Right},
       {"page", Align::Right},
       {"bytes", Align::Right},
       {"packets", Align::Right},
       {"binding", Align::Left}},
      transfers.size(),
      [&](std::size_t i, std::vector<std::string>& row) {
        const HostTransfer& t = transfers[i];
        // A command read fetches the command word rather than binding data, so its last cell gets
        // a fixed text instead of a name lookup.
        const bool command = t.direction == HostDirection::CommandRead;
        // Every transfer of a laid-out graph is accepted; "-" would show one that is not.
        const auto packets = counter(t);
        row = {dec(i),
               std::string(norra_io::host_direction_name(t.direction)),
               dec(t.physical_tile),
               hex(t.tile_address),
               hex(t.host_offset),
               dec(t.host_offset / nx::HOST_PAGE_BYTES),
               dec(t.bytes),
               packets ? dec(*packets) : "-",
               command ? "(command word)" : names.at(t.host_offset)};
      },
      write);
}

// Only exactly 1 takes the singular, so zero reads as "0 pages".
[[nodiscard]] std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string transfer_text(const HostTransfer& t) {
  return fmt::format("{} tile {}, tile address {}, host offset {}, {} bytes",
                     norra_io::host_direction_name(t.direction), t.physical_tile,
                     nx::hex(t.tile_address), nx::hex(t.host_offset), t.bytes);
}

void write_layout(const HostLayout& layout, const LayoutWalk& walk,
                  const norra_runtime::ExecutableGraph& graph, const TextSink& write) {
  const norra_package::HostExchange& p = layout.protocol;
  // Without pages there is no window to describe, so the report ends here, before the command page
  // and the data page range derived from it are used.
  if (p.pages.empty()) {
    write("the graph has no host bindings: no host pages, no host call, no transfers\n");
    return;
  }
  // The data pages are shown as those before the command page: with command page 4 the line says
  // 0..3.
  write(fmt::format(
      "host exchange window: {} of {} bytes; data pages 0..{}, command page {} at host offset "
      "{}\n",
      plural(p.pages.size(), "page", "pages"), nx::HOST_PAGE_BYTES, p.command_page - 1,
      p.command_page,
      nx::hex(std::uint64_t{p.command_page} * nx::HOST_PAGE_BYTES + p.command_offset)));
  write(fmt::format("attach order: {}\n", fmt::join(p.attach_order, " ")));
  write(fmt::format("command word: page {} offset {}; startup mark {}\n", p.command_page,
                    p.command_offset, p.startup_mark));
  for (const norra_package::HostCall& call : p.calls) {
    write(fmt::format(
        "host call \"{}\": command {}, {} phases; inputs {} ({} bytes), outputs {} ({} bytes)\n",
        norra_io::echo_text(call.name), call.command, call.phases,
        plural(call.inputs.size(), "slice", "slices"), slices_bytes(call.inputs),
        plural(call.outputs.size(), "slice", "slices"), slices_bytes(call.outputs)));
  }
  const auto section = [&](std::string_view title, std::size_t count) {
    write(fmt::format("\n{} ({}):\n", title, count));
  };
  // Made once per side and shared by that side's binding, slice and transfer tables. They refer to
  // the vectors in walk, which stay alive for the whole call.
  const ShownNames inputs(walk.inputs);
  const ShownNames outputs(walk.outputs);
  section("host input bindings", walk.inputs.size());
  write_bindings_table(inputs, graph.host_inputs, write);
  section("host output bindings", walk.outputs.size());
  write_bindings_table(outputs, graph.host_outputs, write);
  // front() needs at least one call. The slice tables cover the first call only, whereas the
  // summary lines above cover each call.
  if (!p.calls.empty()) {
    section("input host slices", p.calls.front().inputs.size());
    write_slices_table(p.calls.front().inputs, inputs, write);
    section("output host slices", p.calls.front().outputs.size());
    write_slices_table(p.calls.front().outputs, outputs, write);
  }
  section("input transfers", layout.inputs.size());
  write_transfers_table(layout.inputs, inputs, write);
  section("output transfers", layout.outputs.size());
  write_transfers_table(layout.outputs, outputs, write);
}

// Nothing reaches the sink until the first walk has succeeded, so a refused transfer returns its
// error without leaving a partial table behind.
std::expected<void, nx::ExchangeError> write_plan(const HostTransfer& transfer,
                                                  const TextSink& write) {
  Table table({{"#", Align::Right},
               {"tile address", Align::Right},
               {"host offset", Align::Right},
               {"page", Align::Right},
               {"bytes", Align::Right},
               {"word0", Align::Left},
               {"word1", Align::Left},
               {"decoded header", Align::Left}});
  // One buffer serves both walks. It needs a cell for each of the eight columns, and fill_row
  // overwrites all of them, so nothing is left over from the packet before.
  std::vector<std::string> row(8);
  std::uint64_t index = 0;
  const auto fill_row = [&row, &index](const nx::HostTransferChunk& c) {
    // The header is decoded back from its two words, so the last column shows what the packet
    // really encodes. If decoding fails, the error text takes its place and the listing goes on.
    const auto decoded = nx::decode_host_packet_header(c.header);
    row[0] = dec(index++);
    row[1] = hex(c.tile_address);
    row[2] = hex(c.host_offset);
    row[3] = dec(c.host_offset / nx::HOST_PAGE_BYTES);
    row[4] = dec(c.bytes);
    row[5] = hex_word(c.header.word0);
    row[6] = hex_word(c.header.word1);
    row[7] = decoded ? nx::to_string(*decoded) : decoded.error();
  };
  const auto walk = [&transfer](const PlanChunkVisit& emit) {
    return for_each_plan_chunk(transfer, emit);
  };
  // The first walk only measures: each row is dropped afterwards, so memory does not grow with the
  // number of packets. Its result is the packet count for the heading.
  const auto packets = walk([&](const nx::HostTransferChunk& c) {
    fill_row(c);
    table.measure(row);
  });
  if (!packets) return std::unexpected(packets.error());
  write(fmt::format("{} plan: tile {}, tile address {}, host offset {}, {} bytes: {}\n",
                    nx::direction_name(norra_runtime::planning_direction(transfer.direction)),
                    transfer.physical_tile, nx::hex(transfer.tile_address),
                    nx::hex(transfer.host_offset), transfer.bytes,
                    plural(*packets, "packet", "packets")));
  write(table.title_line("  "));
  // Numbering must restart for the second walk. With 10 packets the first walk measured 0 to 9,
  // one digit wide; without the reset the rows would read 10 to 19 and overflow that column.
  index = 0;
  // The same walk again: the verdict is known, so it cannot be refused now.
  const auto rewalked = walk([&](const nx::HostTransferChunk& c) {
    fill_row(c);
    write(table.line(row, "  "));
  });
  if (!rewalked) return std::unexpected(rewalked.error());
  return {};
}

// Splits one disassembly into two tables, each indented two spaces deeper than its heading. Packet
// words are listed with their tile address, instructions by index alone.
std::string render_program(const nx::TileToHostProgram& program, std::uint32_t packet_address,
                           std::string_view indent) {
  const std::vector<nx::ListingLine> lines = nx::disassemble_program(program, packet_address);
  Table instructions({{"#", Align::Right}, {"word", Align::Left}, {"instruction", Align::Left}});
  Table packet_words({{"#", Align::Right},
                      {"tile address", Align::Right},
                      {"word", Align::Left},
                      {"role", Align::Left}});
  for (const nx::ListingLine& line : lines) {
    // Any section other than Instruction lands in the packet word table, so a new kind of section
    // would need its own branch here.
    if (line.section == nx::ListingLine::Section::Instruction) {
      instructions.add({dec(line.index), hex_word(line.word), line.text});
    } else {
      packet_words.add({dec(line.index), hex(line.address), hex_word(line.word), line.text});
    }
  }
  const std::string inner = std::string(indent) + "  ";
  return fmt::format("{}instructions ({}):\n{}{}packet words ({}) at {}:\n{}", indent,
                     program.instructions.size(), instructions.render(inner), indent,
                     program.packet_words.size(), nx::hex(packet_address),
                     packet_words.render(inner));
}

// Decodes each word on its own, with no program or address around it. An empty span gives just the
// title line.
std::string render_instruction_words(std::span<const std::uint32_t> words) {
  Table table({{"word", Align::Left}, {"instruction", Align::Left}});
  for (const std::uint32_t w : words) table.add({hex_word(w), nx::instruction_text(w)});
  return table.render("");
}

}  // namespace norra_host
