// The documents: the records (a graph, a layout, a tile program) and the documents of the
// tool's commands (the layout document with its programs, a plan, a program, a decode, a run),
// the long ones written record by record from a source so that they never exist in memory whole.
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "norra/io/detail/record_writer.hpp"
#include "norra/io/json.hpp"
#include "norra/runtime/detail/transfer_packet_counter.hpp"

namespace norra_io {

using namespace detail;

std::string_view host_direction_name(norra_runtime::HostDirection direction) {
  return enum_name(direction);
}

std::expected<void, WriteError> write_json(std::ostream& out,
                                           const norra_runtime::ExecutableGraph& graph,
                                           int indent) {
  return write_record(out, graph, indent);
}
std::expected<void, WriteError> write_json(std::ostream& out,
                                           const norra_runtime::HostLayout& layout, int indent) {
  return write_record(out, layout, indent);
}
std::expected<void, WriteError> write_json(std::ostream& out,
                                           const norra_exchange::TileToHostProgram& program,
                                           int indent) {
  return write_record(out, program, indent);
}

std::string to_json_text(const norra_runtime::ExecutableGraph& graph, int indent) {
  return text_of(graph, indent);
}
std::string to_json_text(const norra_runtime::HostLayout& layout, int indent) {
  return text_of(layout, indent);
}
std::string to_json_text(const norra_exchange::TileToHostProgram& program, int indent) {
  return text_of(program, indent);
}

namespace {

// The layout with every transfer's origin, pages and packets, and the bindings table.
void write_detailed_layout(TextWriter& w, const norra_runtime::HostLayout& layout,
                           const LayoutDetails& details) {
  using norra_runtime::HostSide;
  static constexpr const auto& layout_keys = QUOTED_KEYS<DocumentLayout>;
  using Row = BasicDocumentTransfer<std::string_view>;
  // The pieces of the rows, the same for both lists, which lie at the same depth.
  std::optional<RecordLines<field_count<Row>>> lines;
  norra_runtime::detail::TransferPacketCounter
      count_packets;  // outputs of one shape are counted once
  // Each side's rows are written as the origin walk hands over their origins; transfers it hands
  // none for (a graph other than the layout's) are written without one.
  HostSide side = HostSide::Input;
  std::size_t next = 0;  // the side's next transfer
  const auto transfers_of = [&](HostSide of) -> const std::vector<norra_runtime::HostTransfer>& {
    return norra_runtime::on_side(layout, of);
  };
  const auto open_side = [&](HostSide of) {
    side = of;
    next = 0;
    w.key(layout_keys[of == HostSide::Input ? 0 : 1]);
    w.open('[');
    if (!transfers_of(of).empty() && !lines) lines = lines_of<Row>(w);
  };
  const auto write_rows = [&](norra_runtime::TransferOrigin origin, std::uint64_t count) {
    const auto& transfers = transfers_of(side);
    const auto& bindings = norra_runtime::host_bindings(details.graph, side);
    for (; count != 0 && next < transfers.size(); --count) {
      const norra_runtime::HostTransfer& t = transfers[next++];
      Row row{t.direction,
              t.physical_tile,
              t.tile_address,
              t.host_offset,
              t.bytes,
              Nullable<std::string_view>{},
              Nullable<std::uint64_t>{},
              {},
              {},
              {}};
      if (const std::optional<std::size_t> binding = origin.binding();
          binding && *binding < bindings.size()) {
        row.binding->value = bindings[*binding].name;
        row.slice->value = origin.slice();
      }
      const norra_runtime::PageSpan pages = norra_runtime::transfer_pages(t);
      row.first_page = pages.first;
      row.last_page = pages.last;
      // Every transfer of a built layout was planned, so its count is there.
      row.packets = count_packets(t).value_or(0);
      write_element(w, row, *lines);
    }
  };
  const auto close_side = [&] {
    write_rows(norra_runtime::TransferOrigin{}, transfers_of(side).size());
    w.close(']');
  };
  w.open('{');
  open_side(HostSide::Input);
  // A refusal (the graph changed since its walk was made) leaves the rest without an origin.
  [[maybe_unused]] const auto walked = details.origins.for_each(
      [&](HostSide of, norra_runtime::TransferOrigin origin, std::uint64_t count) {
        if (of != side) {
          close_side();
          open_side(of);
        }
        write_rows(origin, count);
      });
  if (side == HostSide::Input) {
    close_side();
    open_side(HostSide::Output);
  }
  close_side();
  w.key(layout_keys[2]);
  write_value(w, layout.protocol);
  w.key(layout_keys[3]);
  w.open('[');
  using BindingRow = BasicBindingRow<std::string_view>;
  const auto binding_lines = lines_of<BindingRow>(w);
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    const auto& placed = norra_runtime::on_side(details.placement, side);
    const auto& bindings = norra_runtime::host_bindings(details.graph, side);
    for (std::size_t b = 0; b < placed.bindings.size() && b < bindings.size(); ++b) {
      const norra_runtime::BindingPlacement& at = placed.bindings[b];
      write_element(
          w, BindingRow{side, bindings[b].name, at.base, std::uint64_t{at.base} + at.size, at.size},
          binding_lines);
    }
  }
  w.close(']');
  w.close('}');
}

}  // namespace

std::expected<void, WriteError> write_layout_document(std::ostream& out,
                                                      const norra_runtime::HostLayout& layout,
                                                      const ProgramSource* programs, int indent,
                                                      const LayoutDetails* details) {
  errno = 0;
  TextWriter w(out, indent);
  static constexpr const auto& document_keys = QUOTED_KEYS<LayoutDocumentForm>;
  w.open('{');
  w.key(document_keys[0]);
  if (details != nullptr) {
    write_detailed_layout(w, layout, *details);
  } else {
    write_value(w, layout);
  }
  bool ok = w.flush();
  if (programs != nullptr && ok) {
    w.key(document_keys[1]);
    w.open('[');
    const auto lines = lines_of<ProgramEntry>(w);
    (*programs)([&](const ProgramEntry& entry) {
      if (!ok) return false;
      write_element(w, entry, lines);
      ok = w.flush();
      return ok;
    });
    w.close(']');
  }
  w.close('}');
  w.raw("\n");
  if (!ok || !w.flush(true)) return write_failed();
  return {};
}

std::expected<void, WriteError> write_plan_document(std::ostream& out,
                                                    const norra_runtime::HostTransfer& transfer,
                                                    std::uint64_t packet_count,
                                                    const PlanPacketSource& packets, int indent) {
  errno = 0;
  TextWriter w(out, indent);
  static constexpr const auto& plan_keys = QUOTED_KEYS<PlanForm>;
  w.open('{');
  w.key(QUOTED_KEYS<PlanDocumentForm>[0]);
  w.open('{');
  w.key(plan_keys[0]);
  write_value(w, transfer);
  w.key(plan_keys[1]);
  w.number(packet_count);
  w.key(plan_keys[2]);
  w.open('[');
  bool ok = w.flush();
  if (ok) {
    packets([&](const PlanPacket& packet) {
      if (!ok) return false;
      w.element();
      write_value(w, packet);
      ok = w.flush();
      return ok;
    });
  }
  w.close(']');
  w.close('}');
  w.close('}');
  w.raw("\n");
  if (!ok || !w.flush(true)) return write_failed();
  return {};
}

namespace {

// A whole document of one record, ending in a newline.
template <typename Form>
[[nodiscard]] std::expected<void, WriteError> write_document(std::ostream& out, const Form& form,
                                                             int indent) {
  errno = 0;
  TextWriter w(out, indent);
  write_value(w, form);
  w.raw("\n");
  if (!w.flush(true)) return write_failed();
  return {};
}

}  // namespace

std::expected<void, WriteError> write_program_document(std::ostream& out,
                                                       const ProgramDocument& program, int indent) {
  return write_document(out, ProgramDocumentForm{program}, indent);
}

std::expected<void, WriteError> write_decode_document(std::ostream& out,
                                                      const DecodeDocument& decode, int indent) {
  return write_document(out, DecodeDocumentForm{decode}, indent);
}

std::expected<void, WriteError> write_run_document(std::ostream& out, const RunDocument& run,
                                                   int indent) {
  return write_document(out, RunDocumentForm{run}, indent);
}

}  // namespace norra_io
