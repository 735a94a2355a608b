// The checks of a layout document against itself, once it is read: what it says beside each
// transfer against what the library says of that transfer, and its bindings table against its
// transfers and host slices; then what the document says of its bindings and programs, for verify
// and the tool.
#include "norra/io/detail/layout_document.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "norra/exchange/checked.hpp"
#include "norra/io/numbers.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_slice_order.hpp"

namespace norra_io::detail {

using namespace fields;

// What a layout document says beside a transfer must be what the library says of that transfer:
// its pages and packet count, and an origin exactly when it is not a command read (the key that
// disagrees and why). The binding a transfer names is checked against the document's bindings
// table once the whole layout is read.
std::optional<DocumentFault> document_transfer_fault(const DocumentTransfer& row) {
  const norra_runtime::HostTransfer transfer{row.direction, row.physical_tile, row.tile_address,
                                             row.host_offset, row.bytes};
  const norra_runtime::PageSpan pages = norra_runtime::transfer_pages(transfer);
  if (row.first_page && *row.first_page != pages.first) {
    return DocumentFault{"first_page", fmt::format("the transfer starts on host page {}, not {}",
                                                   pages.first, *row.first_page)};
  }
  if (row.last_page && *row.last_page != pages.last) {
    return DocumentFault{"last_page", fmt::format("the transfer ends on host page {}, not {}",
                                                  pages.last, *row.last_page)};
  }
  if (row.packets) {
    const auto packets = norra_runtime::transfer_packet_count(transfer);
    if (!packets) {
      return DocumentFault{"packets",
                           "the transfer cannot be planned: " + packets.error().message()};
    }
    if (*packets != *row.packets) {
      return DocumentFault{"packets",
                           fmt::format("the transfer moves {} host packet{}, not {}", *packets,
                                       *packets == 1 ? "" : "s", *row.packets)};
    }
  }
  const bool command_read = row.direction == norra_runtime::HostDirection::CommandRead;
  const auto origin_fault = [&](std::string_view key, bool present,
                                bool has_value) -> std::optional<DocumentFault> {
    if (!present || has_value != command_read) return std::nullopt;
    return DocumentFault{key, command_read
                                  ? "a command read moves no binding's bytes: expected null"
                                  : "a transfer of a region slice names it: expected a "
                                    "value, got null"};
  };
  if (auto fault =
          origin_fault("binding", row.binding.has_value(), row.binding && row.binding->value)) {
    return fault;
  }
  if (auto fault = origin_fault("slice", row.slice.has_value(), row.slice && row.slice->value)) {
    return fault;
  }
  // No layout names a region slice past the highest index a transfer origin holds.
  constexpr std::uint64_t max_slice = norra_runtime::TransferOrigin::MAX_INDEX;
  if (row.slice && row.slice->value && *row.slice->value > max_slice) {
    return DocumentFault{"slice", fmt::format("a layout names region slices up to {}, not {}",
                                              max_slice, *row.slice->value)};
  }
  return std::nullopt;
}

namespace {

// The rows of a layout document's bindings table, indexed by side and name, to find the row a
// transfer names in O(log n) however many rows share a name.
class RowIndex {
 public:
  explicit RowIndex(const std::vector<BindingRow>& rows) : rows_(rows) {
    order_.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) order_[i] = i;
    std::ranges::sort(order_, [&](std::size_t a, std::size_t b) {
      return std::tie(rows[a].side, rows[a].name, rows[a].base, a) <
             std::tie(rows[b].side, rows[b].name, rows[b].base, b);
    });
    // Within each run of one side and name, the row reaching furthest among those up to here.
    furthest_.resize(order_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const bool same = k != 0 && key(order_[k - 1]) == key(order_[k]);
      furthest_[k] =
          same && rows[furthest_[k - 1]].end >= rows[order_[k]].end ? furthest_[k - 1] : order_[k];
    }
  }

  // The rows of `name` on `side`: none (empty), and a row that holds host offsets begin..end
  // whole, or the first of them when none does.
  struct Found {
    bool named;
    bool inside;
    std::size_t row;
  };
  [[nodiscard]] Found find(norra_runtime::HostSide side, const std::string& name,
                           std::uint64_t begin, std::uint64_t end) const {
    const auto named = std::ranges::equal_range(order_, std::tie(side, name), {},
                                                [&](std::size_t i) { return key(i); });
    if (named.empty()) return {false, false, 0};
    // The rows of the name that start at or before `begin`, the one reaching furthest last.
    const auto after = std::ranges::upper_bound(
        named, begin, {}, [&](std::size_t i) { return std::uint64_t{rows_[i].base}; });
    if (after != named.begin()) {
      const std::size_t k = static_cast<std::size_t>(after - order_.begin()) - 1;
      if (rows_[furthest_[k]].end >= end) return {true, true, furthest_[k]};
    }
    return {true, false, named.front()};
  }

 private:
  [[nodiscard]] std::tuple<const norra_runtime::HostSide&, const std::string&> key(
      std::size_t i) const {
    return std::tie(rows_[i].side, rows_[i].name);
  }

  const std::vector<BindingRow>& rows_;
  std::vector<std::size_t> order_;     // row indexes by side, name and base
  std::vector<std::size_t> furthest_;  // per place in order_: a row index
};

// What the bindings table of a layout document says must agree with itself and with the
// transfers that name its bindings: each row ends at its base plus its size, each transfer that
// names a binding lies inside a row of that name on its side, and the call's host slices go
// through each side's bindings in order (host_slice_order_error, with the rows' sizes). (Which
// region slice a transfer carries needs the graph; verify checks the transfers against it.) The
// message names the JSON pointer of the value that disagrees; otherwise the result is what the
// document says of its bindings, for verify to check against the graph.
[[nodiscard]] std::expected<norra_model::StoredPlacement, std::string> document_placement(
    DocumentLayout& layout) {
  static constexpr auto document_keys = keys<LayoutDocumentForm>();
  static constexpr auto layout_keys = keys<DocumentLayout>();
  static constexpr auto row_keys = keys<BindingRow>();
  static constexpr auto transfer_keys = keys<DocumentTransfer>();
  const auto at = [&](std::string_view list, std::size_t index, std::string_view key) {
    return fmt::format("/{}/{}/{}/{}", document_keys[0], list, index, key);
  };
  static const std::vector<BindingRow> no_rows;
  const std::vector<BindingRow>& rows = layout.bindings ? *layout.bindings : no_rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BindingRow& row = rows[i];
    if (std::uint64_t{row.base} + row.size != row.end) {
      return std::unexpected(
          fmt::format("{}: the binding starts at {} and holds {} bytes, so it ends at {}, not {}",
                      at(layout_keys[3], i, row_keys[3]), row.base, row.size,
                      std::uint64_t{row.base} + row.size, row.end));
    }
  }
  norra_model::StoredPlacement placement;
  const RowIndex index(rows);
  using norra_runtime::HostSide;
  for (const HostSide side : {HostSide::Input, HostSide::Output}) {
    const auto& transfers = norra_runtime::on_side(layout, side);
    auto& origins = norra_runtime::on_side(placement, side);
    const std::string_view list = side == HostSide::Input ? layout_keys[0] : layout_keys[1];
    origins.reserve(transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const DocumentTransfer& t = transfers[i];
      norra_model::StoredOrigin& origin = origins.emplace_back();
      if (t.slice) origin.slice = t.slice->value;
      if (!t.binding || !t.binding->value) continue;
      const std::string& name = *t.binding->value;
      const std::uint64_t end = std::uint64_t{t.host_offset} + t.bytes;
      const RowIndex::Found found = index.find(side, name, t.host_offset, end);
      if (found.inside) {
        origin.row = found.row;
        continue;
      }
      const std::string where = at(list, i, transfer_keys[5]);
      if (!found.named) {
        return std::unexpected(fmt::format("{}: /{}/{} holds no {} binding {}", where,
                                           document_keys[0], layout_keys[3], enum_name(side),
                                           quote_text(name)));
      }
      const BindingRow& row = rows[found.row];
      return std::unexpected(
          fmt::format("{}: the transfer's bytes {}..{} lie outside {} binding {} ({}..{})", where,
                      t.host_offset, end, enum_name(side), quote_text(name), row.base, row.end));
    }
  }
  // The host slices against the bindings the table gives each side, in its order.
  if (layout.bindings && !layout.protocol.calls.empty()) {
    static constexpr auto protocol_keys = keys<norra_package::HostExchange>();
    static constexpr auto call_keys = keys<norra_package::HostCall>();
    const norra_package::HostCall& call = layout.protocol.calls.front();
    std::vector<std::uint64_t> sizes;
    for (const HostSide side : {HostSide::Input, HostSide::Output}) {
      sizes.clear();
      for (const BindingRow& row : rows) {
        if (row.side == side) sizes.push_back(row.size);
      }
      const auto& slices = norra_runtime::on_side(call, side);
      const auto fault = norra_runtime::host_slice_order_error(
          slices, sizes.size(), [&](std::size_t b) { return sizes[b]; });
      if (!fault) continue;
      return std::unexpected(fmt::format(
          "/{}/{}/{}/0/{}/{}: {} (the bindings as /{}/{} sizes them)", document_keys[0],
          layout_keys[2], protocol_keys[5], side == HostSide::Input ? call_keys[3] : call_keys[4],
          fault->slice, norra_runtime::host_slice_order_text(fault->fault), document_keys[0],
          layout_keys[3]));
    }
  }
  if (layout.bindings) {
    std::vector<norra_model::StoredBinding>& stored = placement.bindings.emplace();
    stored.reserve(layout.bindings->size());
    for (BindingRow& row : *layout.bindings) {
      stored.push_back({row.side, std::move(row.name), row.base, row.end, row.size});
    }
  }
  return placement;
}

}  // namespace

std::expected<norra_runtime::HostLayout, InputError> document_layout(
    DocumentLayout& read, std::string_view source, norra_model::StoredPlacement* placement) {
  auto details = document_placement(read);
  if (!details) {
    return std::unexpected(InputError{fmt::format("{}: {}", source, details.error())});
  }
  if (placement != nullptr) *placement = std::move(*details);
  const auto transfers = [](const std::vector<DocumentTransfer>& rows) {
    std::vector<norra_runtime::HostTransfer> out;
    out.reserve(rows.size());
    for (const DocumentTransfer& row : rows) {
      out.push_back(
          {row.direction, row.physical_tile, row.tile_address, row.host_offset, row.bytes});
    }
    return out;
  };
  return norra_runtime::HostLayout{transfers(read.inputs), transfers(read.outputs),
                                   std::move(read.protocol)};
}

std::expected<LayoutDocument, InputError> layout_document_of(
    std::expected<LayoutDocumentProgramsForm, InputError> document, std::string_view source) {
  if (!document) return std::unexpected(std::move(document.error()));
  norra_model::StoredPlacement placement;
  auto layout = document_layout(document->layout, source, &placement);
  if (!layout) return std::unexpected(std::move(layout.error()));
  LayoutDocument out{std::move(*layout), std::nullopt, std::move(placement)};
  if (std::optional<std::vector<ProgramEntryForm>>& entries = document->programs; entries) {
    std::vector<norra_model::StoredProgram>& programs = out.programs.emplace();
    programs.reserve(entries->size());
    for (ProgramEntryForm& entry : *entries) {
      programs.push_back({std::move(entry.side), entry.transfer, std::move(entry.role),
                          entry.packet_address, entry.command_address,
                          std::move(entry.instructions), std::move(entry.packet_words),
                          std::move(entry.error)});
    }
  }
  return out;
}

}  // namespace norra_io::detail

namespace norra_io {

using namespace fields;

norra_runtime::DescribedLayout described_layout(LayoutDocument&& document) {
  using norra_runtime::HostSide;
  norra_runtime::DescribedLayout out{std::move(document.layout), {}, {}};
  norra_model::StoredPlacement& stored = document.placement;
  // Each row's place among the rows of its side.
  std::vector<std::size_t> place;
  if (stored.bindings) {
    std::array<std::size_t, 2> counts{};
    place.reserve(stored.bindings->size());
    out.bindings.reserve(stored.bindings->size());
    for (norra_model::StoredBinding& row : *stored.bindings) {
      place.push_back(counts[row.side == HostSide::Input ? 0 : 1]++);
      out.bindings.push_back({row.side, std::move(row.name), row.base, row.size});
    }
  }
  const auto origins = [&](const std::vector<norra_model::StoredOrigin>& rows, HostSide side) {
    std::vector<norra_runtime::TransferOrigin> made;
    made.reserve(rows.size());
    for (const norra_model::StoredOrigin& origin : rows) {
      norra_runtime::TransferOrigin at;
      if (origin.row && *origin.row < place.size() && out.bindings[*origin.row].side == side) {
        // A read document's slices fit an origin (document_transfer_fault refuses the others);
        // an origin that does not fit is left as none rather than cut.
        std::optional<std::size_t> slice;
        bool fits = true;
        if (origin.slice) {
          slice = norra_exchange::narrow<std::size_t>(*origin.slice);
          fits = slice.has_value();
        }
        if (auto held = norra_runtime::TransferOrigin::of(place[*origin.row], slice);
            held && fits) {
          at = *held;
        }
      }
      made.push_back(at);
    }
    return made;
  };
  out.origins.inputs = origins(stored.inputs, HostSide::Input);
  out.origins.outputs = origins(stored.outputs, HostSide::Output);
  return out;
}

std::vector<norra_runtime::ProgramWords> stored_program_words(
    const std::vector<norra_model::StoredProgram>& programs) {
  using norra_runtime::HostProgramRole;
  std::vector<norra_runtime::ProgramWords> out;
  out.reserve(programs.size());
  for (const norra_model::StoredProgram& p : programs) {
    HostProgramRole role = HostProgramRole::Complete;
    for (const HostProgramRole r : {HostProgramRole::Coordinator, HostProgramRole::Source}) {
      if (p.role == norra_runtime::host_program_role_name(r)) role = r;
    }
    const auto side = p.side == enum_name(norra_runtime::HostSide::Output)
                          ? norra_runtime::HostSide::Output
                          : norra_runtime::HostSide::Input;
    out.push_back({side, p.transfer, role, p.instructions, p.packet_words, !p.error.empty()});
  }
  return out;
}

}  // namespace norra_io
