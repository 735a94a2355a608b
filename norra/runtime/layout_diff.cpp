/*
 * Compares two host layouts and reports how their bindings, transfers, programs and protocol
 * differ, then turns such a report into one line of text. Binding names become ranks shared by
 * both subjects, each transfer gets a key of rank, slice and offset, and the two sorted key lists
 * are merged to tell matched transfers from removed and added ones. Programs are compared inside
 * that merge, since a matched pair says which two transfers belong together. The summary reads
 * only the finished diff and relies on what the comparison guarantees, such as a counter raised
 * with each transfer difference.
 */
#include "norra/runtime/layout_diff.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "norra/exchange/hex.hpp"

namespace norra_runtime {

namespace {

using norra_exchange::hex;

// The largest rank value, so keys of no binding sort behind every bound key without a special case
// in the comparisons.
constexpr std::uint32_t NO_BINDING = std::numeric_limits<std::uint32_t>::max();

// The slot numbers must agree with the loop in diff_layouts, which turns 0 back into Input and 1
// into Output.
std::size_t side_slot(HostSide side) {
  return side == HostSide::Input ? 0 : 1;
}

// The bindings of each side of a subject, as indices into its bindings.
std::array<std::vector<std::size_t>, 2> bindings_by_side(std::span<const LayoutBinding> bindings) {
  std::array<std::vector<std::size_t>, 2> out;
  // Indices are pushed in ascending order, so a binding's position in its side's list is its
  // number within that side. Bindings Input, Output, Input give {0, 2} and {1}.
  for (std::size_t i = 0; i < bindings.size(); ++i) out[side_slot(bindings[i].side)].push_back(i);
  return out;
}

// A transfer's key with its binding as a rank both subjects share, for sorting and merging.
struct RankedKey {
  std::uint32_t rank;  // NO_BINDING for a transfer of no binding
  std::uint64_t slice;
  // Bytes into the slice for a bound transfer; for one of no binding, its ordinal among the
  // unbound transfers of its side.
  std::uint64_t offset;
  std::uint64_t index;  // in its side's transfers
  // The index comes last to settle ties between equal keys, which keeps repeated keys in transfer
  // order and makes the sort deterministic.
  [[nodiscard]] auto order() const { return std::tie(rank, slice, offset, index); }
  // Leaves the index out on purpose: the same data may sit at a different position in the other
  // layout and must still match.
  [[nodiscard]] bool same_key(const RankedKey& other) const {
    return rank == other.rank && slice == other.slice && offset == other.offset;
  }
};

// The keys of one side's transfers, sorted: a region slice's transfers follow one another, so the
// offset inside it is the bytes of the slice's transfers before it. Transfers of no binding (the
// command reads) sort last, in their order; the others are in order already when the bindings are
// (a built layout's), and are sorted otherwise.
std::vector<RankedKey> ranked_keys(const std::vector<HostTransfer>& transfers,
                                   const std::vector<TransferOrigin>& origins,
                                   const std::vector<std::uint32_t>& ranks) {
  std::vector<RankedKey> keys;
  std::vector<RankedKey> unbound;
  keys.reserve(transfers.size());
  std::uint32_t last_rank = NO_BINDING;
  std::uint64_t last_slice = 0;
  std::uint64_t slice_offset = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // The origins may be fewer than the transfers; one past their end gets a default origin
    // instead of an out-of-range read.
    const TransferOrigin origin = i < origins.size() ? origins[i] : TransferOrigin{};
    const std::optional<std::size_t> binding = origin.binding();
    // The origin's binding number counts within its own side, as the ranks do. A number beyond the
    // ranks is treated as no binding, which is also what happens to every transfer when
    // diff_layouts passes empty ranks because bindings are not compared.
    if (!binding || *binding >= ranks.size()) {
      // The count so far serves as the offset, so unbound transfers get 0, 1, 2 and pair up
      // between the layouts by position.
      unbound.push_back({NO_BINDING, 0, unbound.size(), i});
      // Ends the current run, so the next bound transfer starts again at offset 0.
      last_rank = NO_BINDING;
      continue;
    }
    const std::uint32_t rank = ranks[*binding];
    const std::uint64_t slice = origin.slice().value_or(0);
    // Offsets add up only within one run of the same binding and slice. Transfers of 4096, 4096
    // and 1024 bytes in one slice get offsets 0, 4096 and 8192, and the first transfer of the next
    // slice gets 0.
    if (rank != last_rank || slice != last_slice) slice_offset = 0;
    keys.push_back({rank, slice, slice_offset, i});
    slice_offset += transfers[i].bytes;
    last_rank = rank;
    last_slice = slice;
  }
  // Ranks number the names by first appearance in the before subject, so an after subject that
  // lists the same bindings in another order yields keys that need sorting.
  if (!std::ranges::is_sorted(keys, {}, &RankedKey::order)) {
    std::ranges::sort(keys, {}, &RankedKey::order);
  }
  // Appended after the sort without one of their own: their rank is the maximum and their ordinals
  // already ascend.
  keys.insert(keys.end(), unbound.begin(), unbound.end());
  return keys;
}

// Programs of a subject by (side, transfer, role), for lookups.
using ProgramSlot = std::tuple<std::size_t, std::uint64_t, HostProgramRole>;

// The entries point into the given vector, which must outlive the index and must not be resized
// while the index is in use.
std::vector<std::pair<ProgramSlot, const ProgramWords*>> program_index(
    const std::vector<ProgramWords>& programs) {
  std::vector<std::pair<ProgramSlot, const ProgramWords*>> out;
  out.reserve(programs.size());
  for (const ProgramWords& p : programs) {
    out.push_back({{side_slot(p.side), p.transfer, p.role}, &p});
  }
  // Entries of one slot keep their order: the pointers into `programs` ascend with it.
  if (!std::ranges::is_sorted(out)) std::ranges::sort(out);
  return out;
}

// The programs of one transfer: the run of entries with its side and index.
std::span<const std::pair<ProgramSlot, const ProgramWords*>> programs_of(
    const std::vector<std::pair<ProgramSlot, const ProgramWords*>>& index, std::size_t side,
    std::uint64_t transfer) {
  // The search starts at the slot's Complete role, and the run then extends while side and
  // transfer stay the same. A transfer without programs gives an empty span. The span views the
  // index, so the index has to outlive it.
  const auto low =
      std::ranges::lower_bound(index, ProgramSlot{side, transfer, HostProgramRole::Complete}, {},
                               &std::pair<ProgramSlot, const ProgramWords*>::first);
  auto high = low;
  while (high != index.end() && std::get<0>(high->first) == side &&
         std::get<1>(high->first) == transfer) {
    ++high;
  }
  return {low, high};
}

// Both word sequences must agree in length as well as in content, and the refused values must be
// equal too.
bool same_words(const ProgramWords& a, const ProgramWords& b) {
  return a.refused == b.refused && std::ranges::equal(a.instructions, b.instructions) &&
         std::ranges::equal(a.packet_words, b.packet_words);
}

// The programs of a matched pair of transfers that differ.
void diff_programs(std::span<const std::pair<ProgramSlot, const ProgramWords*>> before,
                   std::span<const std::pair<ProgramSlot, const ProgramWords*>> after,
                   HostSide side, std::uint64_t before_transfer, std::uint64_t after_transfer,
                   std::vector<ProgramDifference>& out) {
  // A merge over two runs that are each sorted by role. Roles found in one run only become Removed
  // or Added; a role in both is reported only if its words differ. With before roles {r1, r2} and
  // after roles {r2, r3}, where r1 < r2 < r3, r1 is removed, r2 compared and r3 added.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < before.size() || j < after.size()) {
    // An exhausted run must be tested before its next entry is read. When the after run is used
    // up, the loop condition guarantees that a before entry is left.
    const bool take_before =
        j == after.size() ||
        (i < before.size() && std::get<2>(before[i].first) < std::get<2>(after[j].first));
    const bool take_after =
        i == before.size() ||
        (j < after.size() && std::get<2>(after[j].first) < std::get<2>(before[i].first));
    if (take_before) {
      out.push_back({ChangeKind::Removed, side, before_transfer, std::nullopt,
                     std::get<2>(before[i++].first)});
    } else if (take_after) {
      out.push_back(
          {ChangeKind::Added, side, std::nullopt, after_transfer, std::get<2>(after[j++].first)});
    } else {
      if (!same_words(*before[i].second, *after[j].second)) {
        out.push_back({ChangeKind::Changed, side, before_transfer, after_transfer,
                       std::get<2>(before[i].first)});
      }
      // Both runs advance together, so entries that repeat a role are paired one to one in their
      // order.
      ++i;
      ++j;
    }
  }
}

// Only a count of exactly 1 takes the singular, so 0 reads as plural.
std::string count_text(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added:
      return "added";
    case ChangeKind::Removed:
      return "removed";
    case ChangeKind::Changed:
      return "changed";
  }
  // Reached only by a value outside the enumerators; it keeps the function from running off its
  // end.
  return "changed";
}

// Link statistics are not considered, so layouts that differ in efficiency alone count as the
// same. Bindings or programs that were not compared leave their lists empty and do not count as
// differences either.
bool layouts_same(const LayoutDiff& diff) {
  return diff.bindings.empty() && diff.pages.empty() && diff.transfers.empty() &&
         !diff.protocol_changed && diff.programs.empty();
}

std::expected<LayoutDiff, RuntimeError> diff_layouts(const DiffSubject& before,
                                                     const DiffSubject& after) {
  LayoutDiff out;
  auto before_link = link_statistics(before.layout);
  if (!before_link) return std::unexpected(before_link.error());
  auto after_link = link_statistics(after.layout);
  if (!after_link) return std::unexpected(after_link.error());
  // Moved out only once both calls have succeeded, since an error from either one ends the
  // comparison with no partial diff.
  out.before = std::move(*before_link);
  out.after = std::move(*after_link);

  // A subject with transfers but no bindings cannot say what its transfers carry.
  const auto described = [](const DiffSubject& subject) {
    return !subject.bindings.empty() ||
           (subject.layout.inputs.empty() && subject.layout.outputs.empty());
  };
  // One subject that cannot describe its transfers turns binding comparison off for both.
  // Otherwise every binding of the other subject would show up as added or removed, and no bound
  // key could find a partner.
  out.bindings_compared = described(before) && described(after);
  const std::span<const LayoutBinding> before_bindings =
      out.bindings_compared ? before.bindings : std::span<const LayoutBinding>{};
  const std::span<const LayoutBinding> after_bindings =
      out.bindings_compared ? after.bindings : std::span<const LayoutBinding>{};
  const auto before_sides = bindings_by_side(before_bindings);
  const auto after_sides = bindings_by_side(after_bindings);

  // Bindings, matched by side and name (the first of equal names). Ranks follow the names, so
  // both subjects' keys sort the same way.
  std::array<std::vector<std::uint32_t>, 2> before_ranks;
  std::array<std::vector<std::uint32_t>, 2> after_ranks;
  // Programs, looked up by side, transfer and role.
  const bool compare_programs = before.programs != nullptr && after.programs != nullptr;
  const auto before_programs = compare_programs
                                   ? program_index(*before.programs)
                                   : std::vector<std::pair<ProgramSlot, const ProgramWords*>>{};
  const auto after_programs = compare_programs
                                  ? program_index(*after.programs)
                                  : std::vector<std::pair<ProgramSlot, const ProgramWords*>>{};
  // Ranks and name lookups are built anew for each side, so an input and an output of the same
  // name are separate bindings.
  for (const std::size_t side : {std::size_t{0}, std::size_t{1}}) {
    const HostSide host_side = side == 0 ? HostSide::Input : HostSide::Output;
    std::unordered_map<std::string_view, std::uint32_t> rank_of;
    std::vector<std::string_view> names;
    const auto rank = [&](std::string_view name) {
      // A new name takes the current length of the name list as its rank and is then appended, so
      // names[rank] gives the name back. Before names a, b and after names b, c give ranks 0, 1
      // and 1, 2.
      const auto [at, added] = rank_of.try_emplace(name, static_cast<std::uint32_t>(names.size()));
      if (added) names.push_back(name);
      return at->second;
    };
    std::unordered_map<std::string_view, std::size_t> after_by_name;
    for (const std::size_t i : after_sides[side]) {
      // try_emplace leaves an existing entry alone, which is what makes the first of equal names
      // the one that counts.
      after_by_name.try_emplace(after_bindings[i].name, i);
    }
    std::unordered_map<std::string_view, std::size_t> before_by_name;
    for (const std::size_t i : before_sides[side]) {
      // A rank is pushed for every binding, repeated names included, because transfer origins
      // index this list by position.
      before_ranks[side].push_back(rank(before_bindings[i].name));
      before_by_name.try_emplace(before_bindings[i].name, i);
    }
    for (const std::size_t i : after_sides[side]) {
      after_ranks[side].push_back(rank(after_bindings[i].name));
    }

    std::vector<BindingDifference> side_differences;
    for (const std::size_t i : before_sides[side]) {
      const LayoutBinding& b = before_bindings[i];
      if (before_by_name.at(b.name) != i) continue;  // a repeated name: the first one counts
      const BindingPlace old_place{b.base, b.size};
      const auto found = after_by_name.find(b.name);
      if (found == after_by_name.end()) {
        side_differences.push_back(
            {ChangeKind::Removed, host_side, b.name, old_place, std::nullopt, false, false});
        continue;
      }
      const LayoutBinding& a = after_bindings[found->second];
      if (a.base != b.base || a.size != b.size) {
        side_differences.push_back({ChangeKind::Changed, host_side, b.name, old_place,
                                    BindingPlace{a.base, a.size}, a.base != b.base,
                                    a.size != b.size});
      }
    }
    for (const std::size_t i : after_sides[side]) {
      const LayoutBinding& a = after_bindings[i];
      // Skips repeats within the after subject and names the before subject has, which the loop
      // above has already handled.
      if (after_by_name.at(a.name) != i || before_by_name.contains(a.name)) continue;
      side_differences.push_back({ChangeKind::Added, host_side, a.name, std::nullopt,
                                  BindingPlace{a.base, a.size}, false, false});
    }
    // Each name appears at most once per side here, so the name alone fixes the order. Inputs come
    // before outputs because the sides are appended in turn.
    std::ranges::sort(side_differences, {}, &BindingDifference::name);
    std::ranges::move(side_differences, std::back_inserter(out.bindings));

    // Transfers of this side, matched by key.
    const std::vector<HostTransfer>& before_transfers =
        side == 0 ? before.layout.inputs : before.layout.outputs;
    const std::vector<HostTransfer>& after_transfers =
        side == 0 ? after.layout.inputs : after.layout.outputs;
    const auto before_keys =
        ranked_keys(before_transfers, side == 0 ? before.origins.inputs : before.origins.outputs,
                    before_ranks[side]);
    const auto after_keys =
        ranked_keys(after_transfers, side == 0 ? after.origins.inputs : after.origins.outputs,
                    after_ranks[side]);
    const auto key_of = [&](const RankedKey& key) {
      TransferKey made{host_side, std::nullopt, std::nullopt, key.offset};
      // An unbound key carries neither binding nor slice, only its ordinal as the offset.
      if (key.rank != NO_BINDING) {
        made.binding = std::string(names[key.rank]);
        made.slice = key.slice;
      }
      return made;
    };
    std::size_t i = 0;
    std::size_t j = 0;
    // Merges the two sorted key lists, using up at least one key per step. If a slice sent as one
    // 4096-byte transfer becomes two of 2048, the keys at offset 0 match and the one at 2048 is
    // reported as added.
    while (i < before_keys.size() || j < after_keys.size()) {
      const bool matched =
          i < before_keys.size() && j < after_keys.size() && before_keys[i].same_key(after_keys[j]);
      if (matched) {
        const RankedKey& b = before_keys[i++];
        const RankedKey& a = after_keys[j++];
        const HostTransfer& old_transfer = before_transfers[b.index];
        const HostTransfer& new_transfer = after_transfers[a.index];
        if (old_transfer != new_transfer) {
          out.transfers.push_back(
              {ChangeKind::Changed, key_of(b), b.index, a.index, old_transfer, new_transfer});
          ++out.transfers_changed;
        }
        // Runs for equal transfers too, since their programs may differ all the same. Each lookup
        // uses the transfer's own index in its own layout. Programs of added or removed transfers
        // are not listed, as the transfer entry already reports the change.
        if (compare_programs) {
          diff_programs(programs_of(before_programs, side, b.index),
                        programs_of(after_programs, side, a.index), host_side, b.index, a.index,
                        out.programs);
        }
        continue;
      }
      const bool take_before =
          j == after_keys.size() ||
          (i < before_keys.size() &&
           std::tie(before_keys[i].rank, before_keys[i].slice, before_keys[i].offset) <
               std::tie(after_keys[j].rank, after_keys[j].slice, after_keys[j].offset));
      if (take_before) {
        const RankedKey& b = before_keys[i++];
        out.transfers.push_back({ChangeKind::Removed, key_of(b), b.index, std::nullopt,
                                 before_transfers[b.index], std::nullopt});
        ++out.transfers_removed;
      } else {
        const RankedKey& a = after_keys[j++];
        out.transfers.push_back({ChangeKind::Added, key_of(a), std::nullopt, a.index, std::nullopt,
                                 after_transfers[a.index]});
        ++out.transfers_added;
      }
    }
  }
  out.programs_compared = compare_programs;
  // A canonical order, the same whichever layout comes first: by side, binding name (transfers of
  // no binding last), region slice and offset.
  // Equal keys (bindings of one name) go by kind and index, so the order is total.
  constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  // The merge left the entries in rank order, which depends on which subject was numbered first,
  // so names replace ranks here.
  std::ranges::sort(out.transfers, [&](const TransferDifference& x, const TransferDifference& y) {
    const auto& xb = x.key.binding;
    const auto& yb = y.key.binding;
    if (x.key.side != y.key.side) return x.key.side < y.key.side;
    if (xb.has_value() != yb.has_value()) return xb.has_value();
    if (xb && yb && *xb != *yb) return *xb < *yb;
    return std::tuple(x.key.slice.value_or(0), x.key.offset, x.kind, x.before_index.value_or(none),
                      x.after_index.value_or(none)) <
           std::tuple(y.key.slice.value_or(0), y.key.offset, y.kind, y.before_index.value_or(none),
                      y.after_index.value_or(none));
  });
  std::ranges::sort(out.programs, [](const ProgramDifference& x, const ProgramDifference& y) {
    const auto first = [](const ProgramDifference& d) {
      // Removed and changed programs sort by the transfer's index in the before layout, added ones
      // by its index in the after layout.
      return d.before_transfer.value_or(d.after_transfer.value_or(0));
    };
    return std::tuple(x.side, first(x), x.role, x.kind) <
           std::tuple(y.side, first(y), y.role, y.kind);
  });

  // Pages, by index.
  const auto& old_pages = before.layout.protocol.pages;
  const auto& new_pages = after.layout.protocol.pages;
  const auto page_indices = [](const std::vector<norra_package::HostPage>& pages) {
    std::vector<std::uint32_t> out_indices;
    out_indices.reserve(pages.size());
    for (const norra_package::HostPage& page : pages) out_indices.push_back(page.index);
    // set_difference below requires both index lists in ascending order.
    std::ranges::sort(out_indices);
    return out_indices;
  };
  const auto old_indices = page_indices(old_pages);
  const auto new_indices = page_indices(new_pages);
  std::vector<std::uint32_t> removed;
  std::vector<std::uint32_t> added;
  std::ranges::set_difference(old_indices, new_indices, std::back_inserter(removed));
  std::ranges::set_difference(new_indices, old_indices, std::back_inserter(added));
  for (const std::uint32_t index : removed) out.pages.push_back({ChangeKind::Removed, index});
  for (const std::uint32_t index : added) out.pages.push_back({ChangeKind::Added, index});
  std::ranges::sort(out.pages, {}, &PageDifference::index);

  const auto& p = before.layout.protocol;
  const auto& q = after.layout.protocol;
  // The page lists are compared in full only when no page was added or removed. Otherwise the
  // lists would differ for that reason alone, and the page entries already report it.
  out.protocol_changed = p.startup_mark != q.startup_mark || p.command_page != q.command_page ||
                         p.command_offset != q.command_offset || p.attach_order != q.attach_order ||
                         p.calls != q.calls || (out.pages.empty() && p.pages != q.pages);
  return out;
}

// The callback turns a binding name into the text to show; an empty function leaves the name as it
// is.
std::string layout_diff_summary(const LayoutDiff& diff,
                                const std::function<std::string(std::string_view)>& name) {
  if (layouts_same(diff)) return "no differences";
  std::vector<std::string> parts;
  // The bindings by name, as many as a line holds; the rest counted.
  constexpr std::size_t named = 4;
  // With six changed bindings, four are spelled out and the line goes on with "2 more bindings
  // changed".
  for (std::size_t i = 0; i < diff.bindings.size() && i < named; ++i) {
    const BindingDifference& d = diff.bindings[i];
    std::string text = name ? name(d.name) : d.name;
    if (d.kind == ChangeKind::Added) {
      text += " added at " + hex(d.after.value_or(BindingPlace{0, 0}).base);
    } else if (d.kind == ChangeKind::Removed) {
      text += " removed from " + hex(d.before.value_or(BindingPlace{0, 0}).base);
    } else {
      // diff_layouts fills in both places for a changed binding; the zero fallback keeps a diff
      // built elsewhere from reading an empty optional.
      const BindingPlace before = d.before.value_or(BindingPlace{0, 0});
      const BindingPlace after = d.after.value_or(BindingPlace{0, 0});
      if (d.moved) text += " moved " + hex(before.base) + " -> " + hex(after.base);
      // The comma appears only between the two phrases, as in "moved X -> Y, resized 4096 -> 8192
      // bytes".
      if (d.moved && d.resized) text += ",";
      if (d.resized) {
        text += " resized " + std::to_string(before.size) + " -> " + std::to_string(after.size) +
                " bytes";
      }
    }
    parts.push_back(std::move(text));
  }
  if (diff.bindings.size() > named) {
    parts.push_back(
        count_text(diff.bindings.size() - named, "more binding changed", "more bindings changed"));
  }
  std::uint64_t pages_added = 0;
  for (const PageDifference& page : diff.pages) {
    if (page.kind == ChangeKind::Added) ++pages_added;
  }
  // Relies on page entries being either added or removed, the two kinds diff_layouts produces for
  // them.
  const std::uint64_t pages_removed = diff.pages.size() - pages_added;
  if (pages_added != 0) parts.push_back(count_text(pages_added, "page added", "pages added"));
  if (pages_removed != 0) {
    parts.push_back(count_text(pages_removed, "page removed", "pages removed"));
  }
  if (diff.transfers_added != 0) {
    parts.push_back(count_text(diff.transfers_added, "transfer added", "transfers added"));
  }
  if (diff.transfers_removed != 0) {
    parts.push_back(count_text(diff.transfers_removed, "transfer removed", "transfers removed"));
  }
  if (diff.transfers_changed != 0) {
    parts.push_back(count_text(diff.transfers_changed, "transfer changed", "transfers changed"));
  }
  if (!diff.programs.empty()) {
    parts.push_back(count_text(diff.programs.size(), "program changed", "programs changed"));
  }
  // A protocol change is named only when nothing else was, so it must be tested after all the
  // counts. It also covers the last way for the list to be empty at this point.
  if (parts.empty() && diff.protocol_changed) parts.emplace_back("host protocol changed");
  const std::uint32_t old_efficiency = diff.before.total.efficiency_ppm;
  const std::uint32_t new_efficiency = diff.after.total.efficiency_ppm;
  // Efficiency is added to other differences and never stands alone, because the early return has
  // already dealt with layouts that are otherwise the same.
  if (old_efficiency != new_efficiency) {
    parts.push_back("link efficiency " + efficiency_text(old_efficiency) + " -> " +
                    efficiency_text(new_efficiency));
  }
  // The list has at least one entry: the early return rules out an empty diff, and each kind of
  // difference adds a part above.
  std::string text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) text += "; " + parts[i];
  return text;
}

}  // namespace norra_runtime
