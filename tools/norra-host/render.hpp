// The text the tool prints: aligned tables with hex addresses, a plan with every header decoded,
// and program listings. Every function returns the text; printing is the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/runtime/host_layout.hpp"
#include "tools/norra-host/explain.hpp"
#include "tools/norra-host/layout_walk.hpp"

namespace norra_host {

// Columns of text, each right-aligned (numbers) or left-aligned (names), two spaces apart.
class Table {
 public:
  enum class Align : std::uint8_t { Left, Right };
  struct Column {
    std::string title;
    Align align;
  };
  explicit Table(std::vector<Column> columns);
  void add(std::vector<std::string> row) {
    measure(row);
    rows_.push_back(std::move(row));
  }
  // Every line starts with `indent`; trailing spaces are trimmed.
  [[nodiscard]] std::string render(std::string_view indent = "  ") const;

  // A table too long to hold is written in two passes instead of add() and render(): every row
  // measured first, then the title line and each row's line made one at a time.
  void measure(const std::vector<std::string>& row);
  [[nodiscard]] std::string title_line(std::string_view indent) const;
  [[nodiscard]] std::string line(const std::vector<std::string>& row,
                                 std::string_view indent) const;

 private:
  std::vector<Column> columns_;
  std::vector<std::size_t> widths_;
  std::vector<std::vector<std::string>> rows_;
};

// Where streamed text goes, piece by piece (stdout in the tool, a string in tests).
using TextSink = std::function<void(std::string_view)>;

// Writes a table of `count` rows without holding them: every row is made once to size the
// columns, then again for its line. `fill(i, row)` makes row i.
template <typename Fill>
void stream_table(std::vector<Table::Column> columns, std::size_t count, const Fill& fill,
                  const TextSink& write) {
  Table table(std::move(columns));
  std::vector<std::string> row;
  for (std::size_t i = 0; i < count; ++i) {
    fill(i, row);
    table.measure(row);
  }
  write(table.title_line("  "));
  for (std::size_t i = 0; i < count; ++i) {
    fill(i, row);
    write(table.line(row, "  "));
  }
}

// The layout's pages, bindings, host call, host slices and transfers, written piece by piece
// (each table in two passes, to size its columns) so that no listing is held whole.
void write_layout(const norra_runtime::HostLayout& layout, const LayoutWalk& walk,
                  const norra_runtime::ExecutableGraph& graph, const TextSink& write);

// One line per transfer, for a layout listing and for `--programs`.
[[nodiscard]] std::string transfer_text(const norra_runtime::HostTransfer& transfer);

// A plan: the transfer, then one row per packet with its header words and their decoding. Written
// while the plan is walked (twice: once to size the columns), so that no packet is held; a
// refused plan writes nothing and returns the planner's error.
[[nodiscard]] std::expected<void, norra_exchange::ExchangeError> write_plan(
    const norra_runtime::HostTransfer& transfer, const TextSink& write);

// A program listing: instructions, then packet words with their tile addresses and roles.
[[nodiscard]] std::string render_program(const norra_exchange::TileToHostProgram& program,
                                         std::uint32_t packet_address, std::string_view indent);

// One line per instruction word: the word and its decoding.
[[nodiscard]] std::string render_instruction_words(std::span<const std::uint32_t> words);

}  // namespace norra_host
