/*
 * Exercises diff_layouts, layouts_same and layout_diff_summary on generated and fixed graphs. The
 * property tests draw graphs from a seeded generator, edit or scramble copies of the described
 * layouts, and diff them in both directions, with reversed() giving what the backward diff must
 * equal. The fixed tests pin down matching by key, matching by place, program comparison and the
 * exact summary text. Edits to a layout must keep its transfers and its origins in step, because
 * the two lists are paired by index.
 */
#include "norra/runtime/layout_diff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "norra/testing/example_graphs.hpp"
#include "norra/testing/generated_graphs.hpp"

namespace norra_runtime {
namespace {

// Draws from the caller's generator, so each graph depends on every draw before it in the same
// test. The standard leaves the algorithm of uniform_int_distribution to the library, so one seed
// may give other graphs elsewhere; counts over these graphs are tested against thresholds, not
// exact values.
ExecutableGraph generated_graph(std::mt19937& random) {
  static constexpr std::uint32_t tiles[] = {0, 1, 2, 3, 7, 100, 2047, 2048, 4095};
  static constexpr norra_testing::CleanGraphShape shape{
      tiles, 1, 3, 1, 4, {32, 150, 0x50000, 0, 3, 40, 0x54000}, {4, 2500, 0x40000, 64, 8, 300, 0}};
  // Both bounds are inclusive.
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  return norra_testing::clean_graph(pick, shape);
}

DescribedLayout described(const ExecutableGraph& graph) {
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  auto made = describe_layout(graph);
  EXPECT_TRUE(made) << made.error().message();
  return std::move(*made);
}

// `binding` counts within one side, not within the mixed list of both sides. A refused pair is
// reported and then yields an empty origin.
TransferOrigin origin_at(std::size_t binding, std::optional<std::size_t> slice) {
  const auto origin = TransferOrigin::of(binding, slice);
  EXPECT_TRUE(origin) << origin.error().message();
  return origin.value_or(TransferOrigin{});
}

LayoutDiff diff_of(const DescribedLayout& a, const DescribedLayout& b) {
  auto diff = diff_layouts(subject(a), subject(b));
  EXPECT_TRUE(diff) << diff.error().message();
  return std::move(*diff);
}

// The diff the other way round, as diff_layouts promises it.
LayoutDiff reversed(LayoutDiff diff) {
  // Changed has no opposite and stays as it is.
  const auto swap_kind = [](ChangeKind& kind) {
    if (kind == ChangeKind::Added) {
      kind = ChangeKind::Removed;
    } else if (kind == ChangeKind::Removed) {
      kind = ChangeKind::Added;
    }
  };
  // The moved and resized flags hold in either direction, so only the kind and the two places are
  // swapped.
  for (BindingDifference& d : diff.bindings) {
    swap_kind(d.kind);
    std::swap(d.before, d.after);
  }
  for (PageDifference& d : diff.pages) swap_kind(d.kind);
  for (TransferDifference& d : diff.transfers) {
    swap_kind(d.kind);
    std::swap(d.before, d.after);
    std::swap(d.before_index, d.after_index);
  }
  for (ProgramDifference& d : diff.programs) {
    swap_kind(d.kind);
    std::swap(d.before_transfer, d.after_transfer);
  }
  // transfers_changed, protocol_changed and the compared flags read the same both ways and are
  // left alone. The order of the lists is not touched either, so diff_layouts has to order its
  // results independently of direction.
  std::swap(diff.transfers_added, diff.transfers_removed);
  std::swap(diff.before, diff.after);
  return diff;
}

// The bindings of `side` in `layout`'s order, as origins index them.
std::vector<std::size_t> side_rows(const DescribedLayout& layout, HostSide side) {
  // For bindings listed as input, output, input, the input rows are {0, 2}: an input origin naming
  // binding 1 means row 2.
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < layout.bindings.size(); ++i) {
    if (layout.bindings[i].side == side) rows.push_back(i);
  }
  return rows;
}

// Returns a reference into the layout, so that a test can edit it in place. Element i belongs to
// element i of origins_of for the same side.
std::vector<HostTransfer>& transfers_of(DescribedLayout& layout, HostSide side) {
  return side == HostSide::Input ? layout.layout.inputs : layout.layout.outputs;
}
std::vector<TransferOrigin>& origins_of(DescribedLayout& layout, HostSide side) {
  return side == HostSide::Input ? layout.origins.inputs : layout.origins.outputs;
}

TEST(LayoutDiffProperty, ALayoutAgainstItselfIsTheSame) {
  std::mt19937 random(250);
  for (int round = 0; round < 60; ++round) {
    const DescribedLayout a = described(generated_graph(random));
    const LayoutDiff diff = diff_of(a, a);
    EXPECT_TRUE(layouts_same(diff));
    EXPECT_EQ(layout_diff_summary(diff), "no differences");
    // The summary and layouts_same do not show the statistics when nothing differs, so these are
    // compared directly.
    EXPECT_EQ(diff.before, diff.after);
  }
}

TEST(LayoutDiffProperty, DiffsAreSymmetric) {
  std::mt19937 random(251);
  int differing = 0;
  for (int round = 0; round < 60; ++round) {
    const DescribedLayout a = described(generated_graph(random));
    const DescribedLayout b = described(generated_graph(random));
    const LayoutDiff forward = diff_of(a, b);
    // Compares the whole struct, so list order, flags and statistics are checked along with the
    // counts.
    EXPECT_EQ(diff_of(b, a), reversed(forward)) << "round " << round;
    if (!layouts_same(forward)) ++differing;
  }
  // Guards against an empty proof: if most pairs came out equal, the symmetry check above would
  // say little. At least 51 of the 60 pairs must differ.
  EXPECT_GT(differing, 50);
}

// Each edit of a generated layout shows up as exactly that change, and the reverse diff as its
// reverse.
TEST(LayoutDiffProperty, EachSingleEditIsExactlyThatChange) {
  std::mt19937 random(252);
  int edits = 0;
  for (int round = 0; round < 60; ++round) {
    const DescribedLayout a = described(generated_graph(random));
    // Even rounds edit an input binding, odd rounds an output binding.
    const HostSide side = round % 2 == 0 ? HostSide::Input : HostSide::Output;
    const std::vector<std::size_t> rows = side_rows(a, side);
    if (rows.empty()) continue;
    // Two numberings meet here: k is the place within the side, which origins use, and rows[k] is
    // the row in the list of both sides, which a.bindings uses.
    const std::size_t k = random() % rows.size();  // the edited binding, in its side
    const LayoutBinding& edited = a.bindings[rows[k]];
    std::vector<std::size_t> owned;  // its transfers
    const auto& a_origins = side == HostSide::Input ? a.origins.inputs : a.origins.outputs;
    for (std::size_t i = 0; i < a_origins.size(); ++i) {
      // An origin without a binding compares unequal to any k, so command reads are not taken as
      // owned.
      if (a_origins[i].binding() == k) owned.push_back(i);
    }

    // Runs both directions and requires that nothing beyond the expected change appears. The list
    // size must equal the three counts together, and each listed transfer must carry the edited
    // binding's name.
    const auto check = [&](const DescribedLayout& b, const std::vector<BindingDifference>& bindings,
                           std::uint64_t added, std::uint64_t removed, std::uint64_t changed,
                           const char* what) {
      const LayoutDiff diff = diff_of(a, b);
      EXPECT_EQ(diff.bindings, bindings) << what << " round " << round;
      EXPECT_TRUE(diff.pages.empty()) << what;
      EXPECT_EQ(diff.transfers_added, added) << what << " round " << round;
      EXPECT_EQ(diff.transfers_removed, removed) << what << " round " << round;
      EXPECT_EQ(diff.transfers_changed, changed) << what << " round " << round;
      EXPECT_EQ(diff.transfers.size(), added + removed + changed) << what;
      for (const TransferDifference& d : diff.transfers) {
        EXPECT_EQ(d.key.binding, std::optional(edited.name)) << what;
      }
      EXPECT_EQ(diff_of(b, a), reversed(diff)) << what;
      ++edits;
    };
    const BindingPlace place{edited.base, edited.size};

    {  // moved by one page: its transfers keep their keys and change their host offsets
      DescribedLayout b = a;
      // The base and the host offsets of the owned transfers move together, as they would in a
      // real layout. A shift of 4096 bytes leaves each offset at the same position within its
      // page.
      b.bindings[rows[k]].base += 4096;
      for (const std::size_t i : owned) transfers_of(b, side)[i].host_offset += 4096;
      check(b,
            {{ChangeKind::Changed, side, edited.name, place,
              BindingPlace{edited.base + 4096, edited.size}, true, false}},
            0, 0, owned.size(), "move");
    }
    {  // resized
      DescribedLayout b = a;
      // Only the size in the binding list grows. No transfer is touched, so all three transfer
      // counts stay at zero.
      b.bindings[rows[k]].size += 64;
      check(b,
            {{ChangeKind::Changed, side, edited.name, place,
              BindingPlace{edited.base, edited.size + 64}, false, true}},
            0, 0, 0, "resize");
    }
    {  // a region slice added: its transfers only
      DescribedLayout b = a;
      // The slice number has to be unused by this binding; otherwise the new transfer could share
      // its key with an existing one instead of counting as added.
      const std::size_t slice = 1000;
      transfers_of(b, side).push_back(
          {side == HostSide::Input ? HostDirection::ToTile : HostDirection::ToHost, 9, 0x50000,
           edited.base, 64});
      // Pushed right after its transfer, so both lists grow by one and the last entries still pair
      // up.
      origins_of(b, side).push_back(origin_at(k, slice));
      check(b, {}, 1, 0, 0, "add slice");
    }
    {  // removed, with its transfers; the later bindings' origins follow
      DescribedLayout b = a;
      b.bindings.erase(b.bindings.begin() + static_cast<std::ptrdiff_t>(rows[k]));
      std::vector<HostTransfer> kept;
      std::vector<TransferOrigin> kept_origins;
      for (std::size_t i = 0; i < transfers_of(b, side).size(); ++i) {
        TransferOrigin origin = origins_of(b, side)[i];
        if (origin.binding() == k) continue;
        // With bindings 0, 1 and 2 and k = 1, origins naming 2 must now name 1. An empty optional
        // compares less than any value, so an origin without a binding skips this and is not
        // dereferenced.
        if (origin.binding() > k) origin = origin_at(*origin.binding() - 1, origin.slice());
        kept.push_back(transfers_of(b, side)[i]);
        kept_origins.push_back(origin);
      }
      transfers_of(b, side) = std::move(kept);
      origins_of(b, side) = std::move(kept_origins);
      check(b, {{ChangeKind::Removed, side, edited.name, place, std::nullopt, false, false}}, 0,
            owned.size(), 0, "remove");
      // And the other way round: added.
      const LayoutDiff back = diff_of(b, a);
      // Must stop the test on failure, since the next line reads element 0.
      ASSERT_EQ(back.bindings.size(), 1U);
      EXPECT_EQ(back.bindings[0].kind, ChangeKind::Added);
      EXPECT_EQ(back.transfers_added, owned.size());
    }
  }
  // A round makes four edits unless its side has no bindings, so this needs at least 38 of the 60
  // rounds to have run.
  EXPECT_GT(edits, 150);
}

// Subjects whose origins and transfers say anything at all (a corrupt document's): diffs and
// statistics end with a value or an error, never a fault, and the counts stay symmetric.
TEST(LayoutDiffProperty, ScrambledSubjectsGiveAnswersAndStaySymmetric) {
  std::mt19937 random(253);
  const auto draw = [&](std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(0, high)(random);
  };
  int answered = 0;
  for (int round = 0; round < 80; ++round) {
    DescribedLayout a = described(generated_graph(random));
    // Both start from one layout and are then scrambled separately, so many keys still match while
    // others do not.
    DescribedLayout b = a;
    for (DescribedLayout* d : {&a, &b}) {
      for (auto* origins : {&d->origins.inputs, &d->origins.outputs}) {
        for (TransferOrigin& origin : *origins) {
          // Replaces about one origin in four. Of those, one in five becomes empty; the rest name
          // binding 0 to 5, which may lie past the side's last binding, with slice 0 to 3 or no
          // slice.
          if (draw(3) != 0) continue;
          origin = draw(4) == 0
                       ? TransferOrigin{}
                       : origin_at(draw(5), draw(1) == 0 ? std::nullopt
                                                         : std::optional<std::size_t>(draw(3)));
        }
        if (draw(5) == 0 && !origins->empty()) origins->pop_back();  // fewer origins than transfers
      }
      for (auto* transfers : {&d->layout.inputs, &d->layout.outputs}) {
        for (HostTransfer& t : *transfers) {
          // Mostly transfers that still plan, now and then one that does not.
          if (draw(15) == 0) t.physical_tile = static_cast<std::uint16_t>(draw(4095));
          // Shifts by zero to three whole pages, so the position within the page stays the same.
          if (draw(15) == 0) t.host_offset += 4096 * draw(3);
          // Every tenth round, a few transfers get an arbitrary 32-bit byte count, which is what
          // makes some diffs end in an error.
          if (round % 10 == 0 && draw(63) == 0) t.bytes = draw(0xffffffff);
        }
      }
      // Gives two bindings one name, so that matching by side and name can meet duplicates.
      if (draw(3) == 0 && !d->bindings.empty()) d->bindings.back().name = d->bindings[0].name;
    }
    const auto forward = diff_layouts(subject(a), subject(b));
    const auto backward = diff_layouts(subject(b), subject(a));
    // A refusal must not depend on which subject comes first.
    ASSERT_EQ(forward.has_value(), backward.has_value());
    ProgramPlacement placement;
    const auto statistics = layout_statistics(a, placement);
    // Checked before the refused rounds are skipped, so the statistics are also run on layouts the
    // diff refused.
    EXPECT_TRUE(statistics.has_value() || !statistics.error().message().empty());
    if (!forward) continue;
    ++answered;
    // Only the counts are compared here, not the whole reversed diff as in the tests above.
    EXPECT_EQ(forward->transfers_added, backward->transfers_removed);
    EXPECT_EQ(forward->transfers_changed, backward->transfers_changed);
    EXPECT_EQ(forward->bindings.size(), backward->bindings.size());
    EXPECT_FALSE(layout_diff_summary(*forward).empty());
  }
  EXPECT_GT(answered, 5);
}

// One binding inserted before another changes only what it moves: the inputs' transfers are
// matched as they were, not shifted by one row.
TEST(LayoutDiff, AnInsertedBindingDoesNotMakeLaterRowsDiffer) {
  const ExecutableGraph graph = norra_testing::example_graph();
  ExecutableGraph inserted = graph;
  // z is the only output: an output of 4096 - 64 bytes before it moves it to page 1.
  inserted.host_outputs.insert(inserted.host_outputs.begin(),
                               norra_package::Binding{"w", "u8", {}, {{7, 0x43000, 0, 4096 - 64}}});
  // w takes 4032 bytes from 0x40, and 0x40 + 4032 = 0x1000, which is where z then starts.
  const DescribedLayout a = described(graph);
  const DescribedLayout b = described(inserted);
  const LayoutDiff diff = diff_of(a, b);
  ASSERT_EQ(diff.bindings.size(), 2U);
  EXPECT_EQ(diff.bindings[0].name, "w");
  EXPECT_EQ(diff.bindings[0].kind, ChangeKind::Added);
  EXPECT_EQ(diff.bindings[1].name, "z");
  EXPECT_TRUE(diff.bindings[1].moved);
  // z's one transfer changed, w's added; x's and y's transfers are matched as they were.
  EXPECT_EQ(diff.transfers_changed, 1U);
  EXPECT_EQ(diff.transfers_added, 1U);
  EXPECT_EQ(diff.transfers_removed, 0U);
  EXPECT_TRUE(diff.protocol_changed);
  // The protocol change asserted above does not appear in the text: the summary names bindings,
  // transfers and efficiency only.
  EXPECT_EQ(layout_diff_summary(diff),
            "w added at 0x40; z moved 0x40 -> 0x1000; 1 transfer added; 1 transfer changed; link "
            "efficiency 97.9% -> 97.5%");
}

// A layout that does not say where its transfers come from is matched by place.
TEST(LayoutDiff, APlainLayoutIsMatchedByPlace) {
  const DescribedLayout a = described(norra_testing::example_graph());
  // A named object, because DiffSubject holds references: the origins and the layout must outlive
  // the subject built from them.
  const LayoutOrigins no_origins;
  DescribedLayout moved = a;
  moved.layout.outputs[1].host_offset += 64;
  const DiffSubject plain{moved.layout, {}, no_origins};
  const auto diff = diff_layouts(subject(a), plain);
  ASSERT_TRUE(diff);
  EXPECT_FALSE(diff->bindings_compared);
  EXPECT_TRUE(diff->bindings.empty());
  ASSERT_EQ(diff->transfers.size(), 1U);
  EXPECT_EQ(diff->transfers[0].kind, ChangeKind::Changed);
  // Without origins the key has neither binding nor slice, and its offset is the transfer's index
  // in its side, here 1 for the edited outputs[1].
  EXPECT_EQ(diff->transfers[0].key, (TransferKey{HostSide::Output, std::nullopt, std::nullopt, 1}));
  const auto same = diff_layouts(plain, plain);
  ASSERT_TRUE(same);
  EXPECT_TRUE(layouts_same(*same));
}

// Uses one layout on both sides, so that every difference found comes from the programs.
// ProgramWords holds spans, so the word vectors must outlive the comparison.
TEST(LayoutDiff, ProgramsWhoseWordsChanged) {
  const DescribedLayout a = described(norra_testing::example_graph());
  const std::vector<std::uint32_t> words{1, 2, 3};
  const std::vector<std::uint32_t> other{1, 2, 4};
  const std::vector<ProgramWords> before{
      {HostSide::Input, 0, HostProgramRole::Complete, words, words},
      {HostSide::Output, 0, HostProgramRole::Complete, words, words}};
  // The input program keeps its instructions and changes one packet word, which is enough for
  // Changed. The output programs of transfer 0 differ in role, so Complete is removed while
  // Coordinator and Source are added; roles are not matched with each other.
  const std::vector<ProgramWords> after{
      {HostSide::Input, 0, HostProgramRole::Complete, words, other},
      {HostSide::Output, 0, HostProgramRole::Coordinator, words, words},
      {HostSide::Output, 0, HostProgramRole::Source, words, words}};
  const auto diff = diff_layouts(subject(a, &before), subject(a, &after));
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->programs_compared);
  EXPECT_EQ(
      diff->programs,
      (std::vector<ProgramDifference>{
          {ChangeKind::Changed, HostSide::Input, 0, 0, HostProgramRole::Complete},
          {ChangeKind::Removed, HostSide::Output, 0, std::nullopt, HostProgramRole::Complete},
          {ChangeKind::Added, HostSide::Output, std::nullopt, 0, HostProgramRole::Coordinator},
          {ChangeKind::Added, HostSide::Output, std::nullopt, 0, HostProgramRole::Source}}));
  EXPECT_FALSE(layouts_same(*diff));
  // The summary counts one changed, one removed and two added programs together as 4.
  EXPECT_EQ(layout_diff_summary(*diff), "4 programs changed");
  // Without programs on both sides, none are compared.
  const auto without = diff_layouts(subject(a, &before), subject(a));
  // A subject without programs is no difference in itself: the layouts still count as the same.
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->programs_compared);
  EXPECT_TRUE(layouts_same(*without));
}

}  // namespace
}  // namespace norra_runtime
