#include "tools/norra-host/listing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "norra/model/verify.hpp"
#include "norra/testing/generated_graphs.hpp"
#include "tools/norra-host/example.hpp"

namespace norra_host {
namespace {

namespace nr = norra_runtime;

// A program as the listing shows it and verify runs it.
using Shown = std::tuple<nr::HostSide, std::size_t, nr::HostProgramRole, std::uint32_t,
                         std::vector<std::uint32_t>, std::vector<std::uint32_t>>;

std::vector<Shown> listed(const nr::ExecutableGraph& graph, const nr::HostLayout& layout,
                          bool split) {
  const auto placement = nr::place_host_programs(graph, layout);
  EXPECT_TRUE(placement.has_value());
  std::vector<Shown> shown;
  for_each_listed_program(layout, *placement, split, [&](const ListedProgram& p) {
    EXPECT_TRUE(p.program.has_value()) << p.program.error().message();
    shown.emplace_back(p.side, p.transfer, p.role, p.packet_address, p.program->instructions,
                       p.program->packet_words);
  });
  return shown;
}

// What verify ran, stage by stage: the inputs with the complete outputs, and the inputs with
// the split outputs, each as a listing would show it.
std::pair<std::vector<Shown>, std::vector<Shown>> verified(const nr::ExecutableGraph& graph,
                                                           const nr::HostLayout& layout) {
  std::vector<Shown> inputs;
  std::vector<Shown> complete;
  std::vector<Shown> split;
  norra_model::VerifyOptions options;
  options.on_program = [&](const norra_model::VerifiedProgram& p) {
    Shown shown{p.side,
                p.transfer,
                p.role,
                p.packet_address,
                p.program.instructions,
                p.program.packet_words};
    if (p.stage == "inputs") inputs.push_back(shown);
    (p.stage == "outputs (split programs)" ? split : complete).push_back(std::move(shown));
  };
  const auto report = norra_model::verify_layout(graph, layout, options);
  EXPECT_TRUE(norra_model::verify_passed(report));
  std::vector<Shown> with_split = inputs;
  with_split.insert(with_split.end(), split.begin(), split.end());
  return {complete, with_split};
}

// Graphs of a few bindings on a few tiles, often over the default packet address, so that
// placement moves the packet words.
nr::ExecutableGraph generated_graph(norra_testing::SeededPick& pick) {
  static constexpr std::uint32_t tiles[] = {0, 1, 2, 3, 4};
  constexpr norra_testing::CleanSideShape SIDE{.unit = 32,
                                               .max_units = 64,
                                               .first_address = 0x50000,
                                               .max_first_shift = 0x20,
                                               .max_gap = 0x40,
                                               .max_file_gap = 0,
                                               .address_end = 0x54000};
  return norra_testing::clean_graph(pick, {.tiles = tiles,
                                           .min_bindings = 1,
                                           .max_bindings = 3,
                                           .min_slices = 1,
                                           .max_slices = 3,
                                           .input = SIDE,
                                           .output = SIDE});
}

// Every program the listing shows is a program verify runs, at the same place, and the other
// way round.
TEST(Listing, ShowsExactlyTheProgramsVerifyRuns) {
  std::vector<nr::ExecutableGraph> graphs = {example_graph()};
  norra_testing::SeededPick pick(11);
  for (int i = 0; i < 40; ++i) graphs.push_back(generated_graph(pick));
  int moved = 0;
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    SCOPED_TRACE("graph " + std::to_string(i));
    const auto layout = nr::build_host_layout(graphs[i]);
    if (!layout) continue;  // overlapping input slices can cross a page; not this test's matter
    const auto [complete, split] = verified(graphs[i], *layout);
    EXPECT_EQ(listed(graphs[i], *layout, false), complete);
    EXPECT_EQ(listed(graphs[i], *layout, true), split);
    for (const Shown& shown : complete) {
      moved += std::get<3>(shown) != nr::DEFAULT_PACKET_ADDRESS ? 1 : 0;
    }
  }
  EXPECT_GT(moved, 10);  // the generated graphs do crowd the default packet address
}

// The listing as a layout document stores it: its programs, complete or split, verify as the ones
// it runs; one changed word, a program left out or another packet address is a finding.
std::vector<norra_model::StoredProgram> stored(const nr::ExecutableGraph& graph,
                                               const nr::HostLayout& layout, bool split) {
  const auto placement = nr::place_host_programs(graph, layout);
  std::vector<norra_model::StoredProgram> programs;
  for_each_listed_program(layout, *placement, split, [&](const ListedProgram& p) {
    const bool command_read =
        listed_transfer(layout, p).direction == nr::HostDirection::CommandRead;
    programs.push_back({nr::host_side_name(p.side),
                        p.transfer,
                        std::string(role_name(p.role)),
                        p.packet_address,
                        command_read ? std::optional(p.command_address) : std::nullopt,
                        p.program->instructions,
                        p.program->packet_words,
                        {}});
  });
  return programs;
}

TEST(Listing, StoredListingsVerifyAndChangesToThemAreFound) {
  std::vector<nr::ExecutableGraph> graphs = {example_graph()};
  norra_testing::SeededPick pick(12);
  for (int i = 0; i < 20; ++i) graphs.push_back(generated_graph(pick));
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    SCOPED_TRACE("graph " + std::to_string(i));
    const auto layout = nr::build_host_layout(graphs[i]);
    if (!layout || layout->inputs.empty()) continue;
    for (const bool split : {false, true}) {
      std::vector<norra_model::StoredProgram> programs = stored(graphs[i], *layout, split);
      norra_model::VerifyOptions options;
      options.stored_programs = &programs;
      const auto report = norra_model::verify_layout(graphs[i], *layout, options);
      EXPECT_TRUE(norra_model::verify_passed(report));
      EXPECT_EQ(report.stored_programs, programs.size());

      const std::size_t last = programs.size() - 1;
      std::vector<norra_model::StoredProgram> changed = programs;
      changed[last].instructions.back() ^= 1;
      std::vector<norra_model::StoredProgram> moved = programs;
      moved[0].packet_address += 64;
      std::vector<norra_model::StoredProgram> missing = programs;
      missing.erase(missing.begin());
      for (const auto* bad : {&changed, &moved, &missing}) {
        options.stored_programs = bad;
        const auto found = norra_model::verify_layout(graphs[i], *layout, options);
        ASSERT_EQ(found.findings.size(), 1U);
        EXPECT_EQ(found.findings[0].where.starts_with("stored program"), bad != &missing)
            << found.findings[0].where;
      }
    }
  }
}

}  // namespace
}  // namespace norra_host
