// verify_layout: proof that a host layout, wherever it came from, carries every byte of every
// host binding of its graph to the right place and nothing anywhere else.
//
// The layout is checked against its graph and the protocol's own rules, never against a layout
// built again:
//   - the protocol is whole: one host call "graph" with command 0, the phase count its graph
//     gives (one for the call, one per command read and data transfer the graph needs) and
//     startup mark 23; pages 0 up to the command page, each of 4 KiB; the attach order
//     the command page, then the data pages in order; each side's host slices, each inside one
//     data page, cover that side's file exactly as the region slices do (no gap, no overlap), and
//     go through the side's bindings in order (norra_runtime::host_slice_order_error);
//   - the command reads stand where the protocol needs them (first on each side with bindings,
//     last of the inputs when the schedule has phases), each reading the command word on tile 0
//     from the command page, and nowhere else;
//   - each side's data transfers are exactly the ones its region slices need: in graph order,
//     each slice's bytes carried once from first to last (an output slice in one transfer, an
//     input slice in the packets planning cuts it into from its host offset);
//   - the program words and the command word lie clear of the graph's initial buffers and
//     region slices;
//   - run on the model with the runtime's program placement, the programs write tile memory only
//     inside the tile's region slices (and the command word at its place), write the window only
//     inside the output host slices, and every byte arrives: on each input region slice's tile,
//     and at the output host slices (once with complete programs, once with split ones).
//   - what a layout document says beside its layout (VerifyOptions): its stored programs, its
//     bindings table and each transfer's binding and region slice, held to the graph.
// The result is one list of findings, each with its place; an empty list means the layout holds.
// Findings echo binding names cut (norra_runtime::quote_text), so a report stays small.
//
// Region slices that overlap in one tile's memory are reported as warnings and checked against
// the last writer: on the input side the later transfer's bytes, on the output side the bytes the
// tile holds after every slice was filled in order.
//
//   auto layout = norra_runtime::build_host_layout(graph);
//   if (layout && verify_passed(verify_layout(graph, *layout))) std::puts("every byte lands");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norra/exchange/host_programs.hpp"
#include "norra/model/model.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"
#include "norra/runtime/program_placement.hpp"

namespace norra_model {

// The byte at `file_position` of a side's file (its bindings one after another).
[[nodiscard]] std::uint8_t file_byte(norra_runtime::HostSide side, std::uint64_t file_position);

// The word verify_layout puts on the command page for the call's command number: a marker, so
// that a delivery from the wrong place cannot pass as a zero.
[[nodiscard]] std::uint32_t verify_command_word(std::uint32_t command);

struct VerifyProgress {
  std::string_view stage;  // "inputs", "outputs (complete programs)", "outputs (split programs)"
  std::uint64_t done;      // transfers run so far in this stage
  std::uint64_t total;     // transfers of this stage
};

// One program verify_layout ran, as it ran it.
struct VerifiedProgram {
  std::string_view stage;
  norra_runtime::HostSide side;
  std::uint64_t transfer;  // index in the side's transfers
  norra_runtime::HostProgramRole role;
  std::uint32_t packet_address;
  const norra_exchange::TileToHostProgram& program;
};

// A program a layout document stores for one of its transfers, as the document says it (names
// unchecked): the transfer (side "input" or "output", index) and role ("complete", "coordinator",
// "source") it carries out, its words and the tile addresses of its packet words and, for a
// command read, of the command word; or the refusal stored in place of the words.
struct StoredProgram {
  std::string side;
  std::uint64_t transfer = 0;
  std::string role;
  std::uint32_t packet_address = 0;
  std::optional<std::uint32_t> command_address;
  std::vector<std::uint32_t> instructions;
  std::vector<std::uint32_t> packet_words;
  std::string error;
  friend bool operator==(const StoredProgram&, const StoredProgram&) = default;
};

// One row of a layout document's bindings table, as the document says it.
struct StoredBinding {
  norra_runtime::HostSide side = norra_runtime::HostSide::Input;
  std::string name;
  std::uint32_t base = 0;
  std::uint64_t end = 0;
  std::uint64_t size = 0;
  friend bool operator==(const StoredBinding&, const StoredBinding&) = default;
};

// What a transfer of a layout document says it carries: the row of the bindings table that names
// its binding, and the index of its region slice in that binding; each none where the document
// says nothing (or null, as a command read's does).
struct StoredOrigin {
  std::optional<std::size_t> row;
  std::optional<std::uint64_t> slice;
  friend bool operator==(const StoredOrigin&, const StoredOrigin&) = default;
};

// What a layout document says beside its layout about where the graph's bindings lie: its
// bindings table (none when it has none), and the origin of each transfer (one per transfer of
// the layout's side, or empty when the document's transfers name none).
struct StoredPlacement {
  std::optional<std::vector<StoredBinding>> bindings;
  std::vector<StoredOrigin> inputs;
  std::vector<StoredOrigin> outputs;
  friend bool operator==(const StoredPlacement&, const StoredPlacement&) = default;
};

struct VerifyOptions {
  std::uint64_t page_budget = DEFAULT_PAGE_BUDGET;  // per model run; each side gets a fresh one
  // Called at the start and end of each stage and every `progress_every` transfers in between.
  std::function<void(const VerifyProgress&)> progress;
  std::uint64_t progress_every = 4096;
  // Called for every program before it runs.
  std::function<void(const VerifiedProgram&)> on_program;
  // Where the programs' data should go; the runtime's placement moves it off binding bytes.
  norra_runtime::PlacementPreferences placement;
  // The programs a layout document stores beside its layout, if it has any. Each must be, word
  // for word and at the same addresses, the program verify runs for its transfer and role, so
  // what verify proves of its programs holds for the stored ones; and every transfer must have
  // its programs (its complete program, or a tile-to-host transfer its coordinator and source).
  const std::vector<StoredProgram>* stored_programs = nullptr;
  // What a layout document says about its bindings, if it says anything. The bindings table must
  // be, row for row, the placement the runtime computes for the graph (place_host_bindings:
  // inputs first, each binding's side, name, base, end and size), and each transfer must name the
  // binding and region slice whose bytes it carries.
  const StoredPlacement* stored_placement = nullptr;
};

// Something the layout gets wrong, and where: "input transfer 8 (to tile 5 at 0x50100, host
// offset 0x17c0, 128 bytes)" / "writes 32 bytes on tile 5 at 0x50160, outside every input region
// slice of the tile".
struct VerifyFinding {
  std::string where;
  std::string what;
  friend bool operator==(const VerifyFinding&, const VerifyFinding&) = default;
};

// Findings listed in a report; the rest are only counted.
inline constexpr std::size_t MAX_VERIFY_FINDINGS = 32;

struct VerifyReport {
  std::uint64_t bindings = 0;
  std::uint64_t region_slices = 0;
  std::uint64_t transfers = 0;  // transfers of the layout
  std::uint64_t programs_run = 0;
  std::uint64_t packets_executed = 0;
  std::uint64_t bytes_checked = 0;
  std::uint64_t stored_programs = 0;          // stored programs found equal to the ones run
  norra_runtime::ProgramPlacement placement;  // where the programs ran
  std::vector<std::string> warnings;
  std::vector<std::string> notes;       // route choices of the model
  std::vector<VerifyFinding> findings;  // empty: the layout holds
  std::uint64_t unlisted_findings = 0;  // beyond MAX_VERIFY_FINDINGS
  // Not empty when the model's page budget ran out before every byte was checked: the layout is
  // too large for the model, which proves nothing either way about the bytes it did not reach.
  std::string unfinished;
};

// True when the layout holds: no finding, and every byte was checked.
[[nodiscard]] bool verify_passed(const VerifyReport& report);

[[nodiscard]] VerifyReport verify_layout(const norra_runtime::ExecutableGraph& graph,
                                         const norra_runtime::HostLayout& layout,
                                         const VerifyOptions& options = {});

// A transfer as messages name it: "to tile 5 at 0x50100, host offset 0x17c0, 64 bytes".
[[nodiscard]] std::string describe_transfer(const norra_runtime::HostTransfer& transfer);

}  // namespace norra_model
