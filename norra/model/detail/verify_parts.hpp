// The parts verify_layout is made of, shared by the files that hold them: how findings name
// places, where they go, the region slices of a side, and the steps (verify_checks.cpp: what the
// layout says, checked against the graph; verify_stored.cpp: a layout document's stored programs;
// verify_run.cpp: the programs run on the model). Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/byte_ranges.hpp"
#include "norra/runtime/echo.hpp"

namespace norra_model::detail {

using norra_package::Binding;
using norra_package::HostSlice;
using norra_runtime::HostDirection;
using norra_runtime::HostProgramRole;
using norra_runtime::HostSide;
using norra_runtime::HostTransfer;

using norra_exchange::ADDRESS_SPACE_END;
constexpr std::size_t MAX_LISTED = 16;  // warnings and notes listed before "and N more"

using norra_exchange::hex;
using norra_runtime::quote_text;

inline std::string side_text(HostSide side) {
  return {norra_runtime::host_side_name(side)};
}

// "input binding \"x\"": the name echoed, so that a finding about a binding with a long name
// stays short.
inline std::string binding_text(HostSide side, const Binding& binding) {
  return side_text(side) + " binding " + quote_text(binding.name);
}

inline std::string transfer_place(HostSide side, std::size_t index, const HostTransfer& transfer) {
  return side_text(side) + " transfer " + std::to_string(index) + " (" +
         describe_transfer(transfer) + ")";
}

inline std::string host_slice_place(HostSide side, std::size_t index, const HostSlice& slice) {
  return side_text(side) + " host slice " + std::to_string(index) + " (page " +
         std::to_string(slice.page) + ", page offset " + std::to_string(slice.page_offset) +
         ", file offset " + std::to_string(slice.file_offset) + ", " + std::to_string(slice.size) +
         " bytes)";
}

// Lists the line `make` gives, or only counts it once MAX_LISTED are listed (then it is never
// made: a graph with thousands of overlaps spends nothing on the texts of those not shown).
template <typename Make>
void add_listed(std::vector<std::string>& list, std::size_t& unlisted, Make&& make) {
  if (list.size() < MAX_LISTED) {
    list.push_back(make());
  } else {
    ++unlisted;
  }
}

// Where findings go: the first MAX_VERIFY_FINDINGS are kept, the rest counted.
struct Findings {
  VerifyReport& report;
  void add(std::string where, std::string what) const {
    if (report.findings.size() < MAX_VERIFY_FINDINGS) {
      report.findings.push_back({std::move(where), std::move(what)});
    } else {
      ++report.unlisted_findings;
    }
  }
};

using norra_runtime::first_uncovered;
using norra_runtime::merge_byte_ranges;
using Range = norra_runtime::ByteRange;

// One region slice, placed in its side's file.
struct SliceRef {
  std::uint64_t binding_index;
  const Binding* binding;
  std::uint64_t slice_index;
  std::uint16_t tile;
  std::uint32_t tile_address;
  std::uint64_t file_position;  // of its first byte in the side's file
  std::uint64_t size;
  std::uint64_t file_offset;  // of its first byte in the binding
};

// ----- what the layout says, checked against the graph (verify_checks.cpp) --------------------

// The side's region slices, or nothing when the graph holds one that no layout could carry; and
// the size of each binding in the side's file.
std::optional<std::vector<SliceRef>> collect_side(std::span<const Binding> bindings, HostSide side,
                                                  const Findings& findings,
                                                  std::vector<std::uint64_t>& binding_sizes);

// Warns about region slices of one side that share bytes of one tile's memory.
void warn_overlaps(const std::vector<SliceRef>& slices, HostSide side, VerifyReport& report,
                   std::size_t& unlisted);

// The host offset of the command word, or nothing (with a finding) when it has none.
std::optional<std::uint32_t> check_protocol(const norra_runtime::HostLayout& layout,
                                            const Findings& findings);

// The command reads of one side: leading it when it has bindings, ending it when `trailing`,
// each reading the command word into tile 0; no other transfer a command read, no transfer of
// the other side's direction.
void check_command_reads(HostSide side, std::span<const HostTransfer> transfers, bool leading,
                         bool trailing, std::optional<std::uint32_t> command_offset,
                         const Findings& findings);

// One side's data transfers must be exactly the ones its region slices need. Returns the number
// of data transfers the graph needs, or nothing (with a finding) when the layout's list is not
// that one. `origins` (one per transfer, or empty) and `rows` are what a layout document says of
// each transfer's binding and region slice.
std::optional<std::uint64_t> check_data_transfers(HostSide side,
                                                  std::span<const HostTransfer> transfers,
                                                  const std::vector<SliceRef>& slices,
                                                  std::span<const StoredOrigin> origins,
                                                  const std::vector<StoredBinding>* rows,
                                                  const Findings& findings);

// One side's host slices: each non-empty, inside one data page; together covering the side's
// file exactly as often as its region slices do.
void check_host_slices(HostSide side, std::span<const HostSlice> host_slices,
                       const std::vector<SliceRef>& slices,
                       std::span<const std::uint64_t> binding_sizes, std::uint32_t command_page,
                       const Findings& findings);

// A layout document's bindings table must be the placement the runtime computes for the graph.
void check_bindings_table(const norra_runtime::ExecutableGraph& graph,
                          const std::vector<StoredBinding>& rows, const Findings& findings);

// ----- stored programs (verify_stored.cpp) -----------------------------------------------------

// The programs of a layout document, by the transfer and role each carries out.
class StoredPrograms {
 public:
  // Indexes `stored`, with a finding for each entry that names no transfer of the layout, a role
  // its transfer has no program for, or a transfer and role an earlier entry took; then one for
  // each transfer left without its programs.
  StoredPrograms(const std::vector<StoredProgram>& stored, const norra_runtime::HostLayout& layout,
                 const Findings& findings);

  // Compares the program verify runs for a transfer and role with the stored one, once.
  void compare(HostSide side, std::size_t transfer, HostProgramRole role,
               const norra_exchange::TileToHostProgram& program, std::uint32_t packet_address,
               std::optional<std::uint32_t> command_address, VerifyReport& report,
               const Findings& findings);

 private:
  // "output transfer 1, source", from an entry already found to name them.
  [[nodiscard]] std::string place(std::size_t k) const;

  const std::vector<StoredProgram>& stored_;
  std::array<std::vector<std::size_t>, 2> slots_;  // per side, transfer and role: entry + 1, or 0
  std::vector<bool> compared_;
};

// ----- running the programs (verify_run.cpp) ---------------------------------------------------

// The program words and the command word are written into tile memory before and while the
// programs run, so each must lie clear of the bytes the graph keeps there: the words it preloads
// and the bytes of its region slices.
void check_placement(const norra_runtime::ExecutableGraph& graph,
                     const norra_runtime::ProgramPlacement& placement,
                     const std::vector<SliceRef>& inputs, const std::vector<SliceRef>& outputs,
                     bool command_reads, const Findings& findings);

struct SideInput {
  HostSide side;
  std::vector<SliceRef> slices;
  std::span<const HostSlice> host_slices;
  std::span<const HostTransfer> transfers;
  std::uint32_t command_offset;
  std::uint32_t command_word;
};

struct Runner {
  const VerifyOptions& options;
  VerifyReport& report;
  const Findings& findings;
  std::size_t& unlisted_notes;
  const norra_runtime::ProgramPlacement& placement;
  StoredPrograms* stored;  // null: the layout came without programs

  // A model run that failed at `where`: a finding when the program is at fault; when the model's
  // page budget ran out, nothing is known about the layout, and the report says it is unfinished.
  void model_failed(const std::string& where, const ModelError& error) const;
};

// The input side: the window holds the input file, the programs run, the tiles must hold it.
void verify_inputs(Runner& runner, const SideInput& in);

// The output side: the tiles hold the output file, the programs run, the window must hold it.
void verify_outputs(Runner& runner, const SideInput& out, bool split);

}  // namespace norra_model::detail
