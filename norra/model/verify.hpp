// verify_layout: proof, byte by byte, that a host layout moves every byte of every host binding
// to the right place when its programs run on the model.
//
// Input side: the window holds the host input file (a deterministic byte pattern) at the places
// the call's input host slices name, and the command word on the command page; every input
// transfer's program runs on its tile; then every input region slice's bytes must sit at its
// tile address on its tile. Output side, twice (every ToHost transfer as one complete program,
// then as its coordinator and source programs): each output region slice's tile memory holds the
// output file's bytes, every output transfer's program runs, and the call's output host slices
// must hold exactly the output file's bytes.
//
// Region slices that overlap in one tile's memory are reported as warnings and checked against
// the last writer: on the input side the later transfer's bytes, on the output side the bytes the
// tile holds after every slice was filled in order.
//
// The programs' packet words go to the runtime's default packet address unless binding bytes of
// that side lie there on that tile; then the model picks the first free place below the reach of
// a send, and says so in a note. The command word lands likewise at the default command address
// or the first free 32-byte unit of tile 0's exchange window.
//
//   auto layout = norra_runtime::build_host_layout(graph);
//   if (layout) std::fputs(format_verify_report(verify_layout(graph, *layout)).c_str(), stdout);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norra/model/model.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_model {

enum class BindingSide : std::uint8_t { Input, Output };

// The byte at `file_position` of a side's file (its bindings one after another).
[[nodiscard]] std::uint8_t file_byte(BindingSide side, std::uint64_t file_position);

// The word verify_layout puts on the command page for the call's command number: a marker, so
// that a delivery from the wrong place cannot pass as a zero.
[[nodiscard]] std::uint32_t verify_command_word(std::uint32_t command);

struct VerifyProgress {
  std::string_view stage;  // "inputs", "outputs (complete programs)", "outputs (split programs)"
  std::uint64_t done;      // transfers run so far in this stage
  std::uint64_t total;     // transfers of this stage
};

struct VerifyOptions {
  std::uint64_t page_budget = DEFAULT_PAGE_BUDGET;  // per model run; each side gets a fresh one
  // Called at the start and end of each stage and every `progress_every` transfers in between.
  std::function<void(const VerifyProgress&)> progress;
  std::uint64_t progress_every = 4096;
};

// The first byte that did not land.
struct VerifyMismatch {
  BindingSide side;
  std::string binding;
  std::uint64_t binding_index;
  std::uint64_t region_slice;  // index in the binding's slices
  std::uint64_t file_offset;   // within the binding
  std::string place;  // where the byte was looked for: "tile 5 at 0x50010", "host offset 0x40"
  std::string stage;  // the verify stage that found it
  std::uint8_t expected;
  std::optional<std::uint8_t> found;  // nothing: no byte ever arrived there
  friend bool operator==(const VerifyMismatch&, const VerifyMismatch&) = default;
};

struct VerifyReport {
  std::uint64_t bindings = 0;
  std::uint64_t region_slices = 0;
  std::uint64_t transfers = 0;  // transfers of the layout
  std::uint64_t programs_run = 0;
  std::uint64_t packets_executed = 0;
  std::uint64_t bytes_checked = 0;
  std::optional<VerifyMismatch> mismatch;
  std::optional<std::string> failure;  // a program that would not assemble or run, or a bad layout
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

// True when every byte landed: no mismatch and no failure.
[[nodiscard]] bool verify_passed(const VerifyReport& report);

[[nodiscard]] VerifyReport verify_layout(const norra_runtime::ExecutableGraph& graph,
                                         const norra_runtime::HostLayout& layout,
                                         const VerifyOptions& options = {});

// The report as lines for a terminal, ending in "verify: every byte landed" or the failure.
[[nodiscard]] std::string format_verify_report(const VerifyReport& report);

}  // namespace norra_model
