// What changed between two host layouts: bindings added, removed, moved or resized; data pages
// added or removed; transfers added, removed or changed; programs whose words changed; and the
// link statistics before and after.
//
// Transfers are matched by what they carry, not by their index: the binding's name, the region
// slice and the transfer's byte offset inside the region slice (command reads and transfers of no
// binding by their order among those). One binding inserted before others so changes only what
// it moves, not every later row. A layout that does not say where its transfers come from (a
// plain layout document) has nothing to match by: against it, bindings are not compared and
// transfers are matched by their place in their side.
//
//   auto before = describe_layout(old_graph);
//   auto after = describe_layout(new_graph);
//   auto diff = diff_layouts(subject(*before), subject(*after));
//   std::puts(layout_diff_summary(*diff).c_str());  // "x moved 0x40 -> 0x1040; ..."
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"
#include "norra/runtime/layout_statistics.hpp"

namespace norra_runtime {

// The words of one program a layout carries (a layout document's programs), as views.
struct ProgramWords {
  HostSide side;
  std::uint64_t transfer;  // index in its side's transfers
  HostProgramRole role;
  std::span<const std::uint32_t> instructions;
  std::span<const std::uint32_t> packet_words;
  bool refused = false;  // the assembler refused it: no words
};

// One side of a comparison: a layout, its bindings and transfer origins (see DescribedLayout) and,
// when known, its programs.
struct DiffSubject {
  const HostLayout& layout;
  std::span<const LayoutBinding> bindings;
  const LayoutOrigins& origins;
  const std::vector<ProgramWords>* programs = nullptr;
};

[[nodiscard]] inline DiffSubject subject(const DescribedLayout& described,
                                         const std::vector<ProgramWords>* programs = nullptr) {
  return {described.layout, described.bindings, described.origins, programs};
}

enum class ChangeKind : std::uint8_t { Added = 0, Removed = 1, Changed = 2 };

struct BindingPlace {
  std::uint32_t base;
  std::uint64_t size;
  friend bool operator==(const BindingPlace&, const BindingPlace&) = default;
};

// A binding of one layout and not the other (matched by side and name), or one whose place
// changed: moved (another base), resized (another size) or both.
struct BindingDifference {
  ChangeKind kind;
  HostSide side;
  std::string name;
  std::optional<BindingPlace> before;
  std::optional<BindingPlace> after;
  bool moved = false;
  bool resized = false;
  friend bool operator==(const BindingDifference&, const BindingDifference&) = default;
};

// A page of one protocol and not the other.
struct PageDifference {
  ChangeKind kind;  // Added or Removed
  std::uint32_t index;
  friend bool operator==(const PageDifference&, const PageDifference&) = default;
};

// What a transfer carries: its binding (none for command reads), region slice, and byte offset
// inside the region slice (for a transfer of no binding, its place among those of its side).
struct TransferKey {
  HostSide side;
  std::optional<std::string> binding;
  std::optional<std::uint64_t> slice;
  std::uint64_t offset;
  friend bool operator==(const TransferKey&, const TransferKey&) = default;
};

struct TransferDifference {
  ChangeKind kind;
  TransferKey key;
  std::optional<std::uint64_t> before_index;  // in its side's transfers
  std::optional<std::uint64_t> after_index;
  std::optional<HostTransfer> before;
  std::optional<HostTransfer> after;
  friend bool operator==(const TransferDifference&, const TransferDifference&) = default;
};

// A program of two matched transfers whose words differ, or that only one layout carries.
struct ProgramDifference {
  ChangeKind kind;
  HostSide side;
  std::optional<std::uint64_t> before_transfer;
  std::optional<std::uint64_t> after_transfer;
  HostProgramRole role;
  friend bool operator==(const ProgramDifference&, const ProgramDifference&) = default;
};

struct LayoutDiff {
  std::vector<BindingDifference> bindings;    // by side, then name
  std::vector<PageDifference> pages;          // ascending by index
  std::vector<TransferDifference> transfers;  // by side, binding name, region slice, offset
  std::uint64_t transfers_added = 0;
  std::uint64_t transfers_removed = 0;
  std::uint64_t transfers_changed = 0;
  // Whether the protocols differ in anything but their pages (the command word's place, the host
  // slices, the call); a change of the bindings shows here too.
  bool protocol_changed = false;
  bool bindings_compared = false;  // both subjects say where their transfers come from
  bool programs_compared = false;  // both subjects carry programs
  std::vector<ProgramDifference> programs;
  LinkStatistics before;
  LinkStatistics after;
  friend bool operator==(const LayoutDiff&, const LayoutDiff&) = default;
};

// Whether the diff found nothing: then the two layouts (and their programs, when compared) are
// the same.
[[nodiscard]] bool layouts_same(const LayoutDiff& diff);

// The differences from `before` to `after`. diff_layouts(b, a) is diff_layouts(a, b) with every
// Added and Removed swapped and every before and after swapped. Refused only where the link
// statistics are (a transfer the planners refuse).
[[nodiscard]] std::expected<LayoutDiff, RuntimeError> diff_layouts(const DiffSubject& before,
                                                                   const DiffSubject& after);

// One line: "x moved 0x40 -> 0x1040; 2 pages added; 14 transfers changed; link efficiency 91.2%
// -> 88.7%", or "no differences". `name`, when given, writes each binding name (a tool escapes
// what a terminal should not see).
[[nodiscard]] std::string layout_diff_summary(
    const LayoutDiff& diff, const std::function<std::string(std::string_view)>& name = {});

// The name of a change in listings and documents: "added", "removed", "changed".
[[nodiscard]] std::string_view change_kind_name(ChangeKind kind);

}  // namespace norra_runtime
