// Why the library refused: the rule behind a refused header, plan or program (the *_refusal
// functions), where program data goes (program placement), and what a graph probably got wrong
// (graph warnings). Each function is the library's own under the same name.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/refusal.hpp"
#include "norra/runtime/graph_warnings.hpp"
#include "norra/runtime/host_program.hpp"
#include "norra/runtime/program_placement.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/graphs.hpp"
#include "python/parts.hpp"
#include "python/record.hpp"

namespace norra_python {

namespace {

using namespace py::literals;
namespace nx = norra_exchange;
namespace nr = norra_runtime;

// Registers the types the later groups lean on, so register_reasons calls this first. Both enums
// keep their values scoped (RefusalRule.X, TransferDirection.HostToTile): without export_values()
// no value name lands in the module itself.
void add_refusal_rules(py::module_& m) {
  // Every rule the exchange library names, under its own name; rules are numbered from 0 and the
  // library names no number past the last one.
  py::enum_<nx::RefusalRule> rules(m, "RefusalRule",
                                   "The rule a refused header, plan or program broke (stable "
                                   "numbers; str names are the library's rule names).");
  // The loop has no condition and relies on the break. Number 0xff always matches its own name, so
  // the loop ends there at the latest and the 8-bit counter never wraps back to 0 to register a
  // rule twice.
  for (std::uint8_t number = 0;; ++number) {
    const auto rule = static_cast<nx::RefusalRule>(number);
    // An owned string, because value() wants a null-terminated name, which c_str() guarantees.
    const std::string name(nx::rule_name(rule));
    // The name the library gives 0xff marks the end: the first number sharing it is past the last
    // rule. If rules 0 to 4 had names of their own and 5 shared that of 0xff, exactly five values
    // would be registered. A gap in the numbering that shared it would hide every rule after it.
    if (name == nx::rule_name(static_cast<nx::RefusalRule>(0xff))) break;
    rules.value(name.c_str(), rule);
  }
  define(m, "rule_name", &nx::rule_name, "rule"_a, "The rule's name as reports write it.");
  // Must follow the enum: field() casts the member of a default-constructed Refusal to Python at
  // once, and pybind11 cannot cast a RefusalRule it has not been told of, so the import would
  // fail. The final `true` freezes the record: Python gets no field constructor and no setters.
  Record<nx::Refusal>(m, "Refusal",
                      "Why a request was refused: the rule, the refused value, a text.", true)
      .field("rule", &nx::Refusal::rule, "the RefusalRule broken")
      .field("value", &nx::Refusal::value, "the refused field's value", Show::Hex)
      .field("text", &nx::Refusal::text, "the field, its value and the limit, in words");
  py::enum_<nx::TransferDirection>(m, "TransferDirection", "Which way a planned transfer goes.")
      .value("HostToTile", nx::TransferDirection::HostToTile)
      .value("TileToHost", nx::TransferDirection::TileToHost);
}

// The *_refusal functions: None exactly when the operation of the same name and arguments
// succeeds, else the Refusal behind its error.
void add_refusals(py::module_& m) {
  const char* const doc =
      "None when the operation of the same arguments succeeds, else its Refusal.";
  // The names attach to the C++ parameters by position, here and below. Two integers named in the
  // wrong order would still compile and would send keyword arguments to the wrong parameter.
  define(m, "host_to_tile_packet_refusal", &nx::host_to_tile_packet_refusal, "physical_tile"_a,
         "tile_address"_a, "host_offset"_a, "bytes"_a, doc);
  define(m, "tile_to_host_packet_refusal", &nx::tile_to_host_packet_refusal, "physical_tile"_a,
         "host_offset"_a, "bytes"_a, doc);
  define(m, "zero_byte_read_packet_refusal", &nx::zero_byte_read_packet_refusal, "physical_tile"_a,
         "dummy_tile_address"_a, doc);
  define(m, "plan_host_to_tile_refusal", &nx::plan_host_to_tile_refusal, "physical_tile"_a,
         "tile_address"_a, "host_offset"_a, "bytes"_a, doc);
  define(m, "plan_tile_to_host_refusal", &nx::plan_tile_to_host_refusal, "physical_tile"_a,
         "tile_address"_a, "host_offset"_a, "bytes"_a, doc);
  // Takes the direction first, then the same four arguments as either planner, and has its own
  // text because it answers for two operations rather than one.
  define(m, "plan_refusal", &nx::plan_refusal, "direction"_a, "physical_tile"_a, "tile_address"_a,
         "host_offset"_a, "bytes"_a, "plan_host_to_tile_refusal or plan_tile_to_host_refusal.");
  define(m, "host_to_tile_program_refusal", &nx::host_to_tile_program_refusal, "physical_tile"_a,
         "tile_address"_a, "host_offset"_a, "bytes"_a, "packet_address"_a, doc);
  define(m, "tile_to_host_program_refusal", &nx::tile_to_host_program_refusal, "physical_tile"_a,
         "tile_address"_a, "host_offset"_a, "bytes"_a, "packet_address"_a, "dummy_tile_address"_a,
         doc);
  define(m, "tile_to_host_coordinator_program_refusal",
         &nx::tile_to_host_coordinator_program_refusal, "packet_address"_a, "header_count"_a, doc);
  // The argument names and their order match tile_to_host_program_refusal, so a call to the wrong
  // one of the two raises no argument error.
  define(m, "tile_to_host_source_program_refusal", &nx::tile_to_host_source_program_refusal,
         "physical_tile"_a, "tile_address"_a, "host_offset"_a, "bytes"_a, "packet_address"_a,
         "dummy_tile_address"_a, doc);
  define(m, "host_command_read_program_refusal", &nx::host_command_read_program_refusal,
         "packet_address"_a, "destination_address"_a, "host_offset"_a, doc);

  Record<nr::HostProgramRefusal>(m, "HostProgramRefusal",
                                 "Why assemble_host_program refuses: the exchange Refusal, if "
                                 "one, and the text.",
                                 true)
      .field("reason", &nr::HostProgramRefusal::reason, "the Refusal, or None for a wrong role")
      .field("text", &nr::HostProgramRefusal::text, "what is wrong");
  // Only the transfer and role must be given. The three address defaults are converted to Python
  // once, at registration; they have to equal those of assemble_host_program, or the two would
  // answer for different programs when addresses are left out.
  define(m, "host_program_refusal", &nr::host_program_refusal, "transfer"_a, "role"_a,
         "packet_address"_a = nr::DEFAULT_PACKET_ADDRESS,
         "command_address"_a = nr::DEFAULT_COMMAND_ADDRESS,
         "zero_read_address"_a = nr::DEFAULT_ZERO_READ_ADDRESS,
         "None exactly when assemble_host_program with the same arguments gives a program.");
}

// PlacementPreferences has to be registered before place_host_programs, whose default argument is
// an instance of it that pybind11 converts as the function is defined.
void add_placement(py::module_& m) {
  Record<nr::TilePacketPlace>(m, "TilePacketPlace",
                              "Where one tile keeps its programs' packet words.", true)
      .field("tile", &nr::TilePacketPlace::tile, "the tile")
      .field("packet_address", &nr::TilePacketPlace::packet_address, "packet word 0", Show::Hex)
      .field("packet_bytes", &nr::TilePacketPlace::packet_bytes, "of its largest program");
  // Unlike its neighbours this record is input, so it is not frozen. Given::Optional lifts the
  // rule that leading scalars must be given: PlacementPreferences(command_address=0x100) sets that
  // one field and leaves the other two at their C++ defaults.
  Record<nr::PlacementPreferences>(m, "PlacementPreferences",
                                   "Where the caller would like the programs' data.", false,
                                   Given::Optional)
      .field("packet_address", &nr::PlacementPreferences::packet_address, "packet words", Show::Hex)
      .field("command_address", &nr::PlacementPreferences::command_address, "command word",
             Show::Hex)
      .field("zero_read_address", &nr::PlacementPreferences::zero_read_address,
             "named by close headers", Show::Hex);
  Record<nr::ProgramPlacement>(m, "ProgramPlacement", "Where a layout's programs keep their data.",
                               true)
      .field("tiles", &nr::ProgramPlacement::tiles, "TilePacketPlace by ascending tile")
      .field("command_address", &nr::ProgramPlacement::command_address, "command word", Show::Hex)
      .field("preferred", &nr::ProgramPlacement::preferred, "what the placement started from");
  // Wrapped in a lambda, not bound directly, so that GraphIn can take the graph in the forms
  // Python passes and a failed placement becomes an exception.
  define(
      m, "place_host_programs",
      [](const GraphIn& graph, const nr::HostLayout& layout,
         const nr::PlacementPreferences& preferred) {
        return unwrap(nr::place_host_programs(graph.get(), layout, preferred));
      },
      "graph"_a, "layout"_a, "preferred"_a = nr::PlacementPreferences{},
      "The places of the layout's programs, clear of every binding byte on their tiles: the\n"
      "preferred addresses where free, else the lowest free ones; raises norra.RuntimeError\n"
      "naming a tile without room.");
  // An address returned here does not show that the tile is listed in the placement; look in
  // `tiles` for that.
  define(m, "packet_address_of", &nr::packet_address_of, "placement"_a, "tile"_a,
         "The packet address of a tile's programs (the preferred one for an unlisted tile).");
}

// The kind enum comes before the record for the same reason as RefusalRule. The record's `side` is
// cast at registration too, so HostSide, which is not registered here, must already be known to
// the module when this runs.
void add_graph_warnings(py::module_& m) {
  // Listed by hand, unlike the refusal rules: a kind added to the library needs a line here, or
  // Python shows its values without a proper name.
  py::enum_<nr::GraphWarningKind>(m, "GraphWarningKind", "What a graph warning is about.")
      .value("PastExchangeWindow", nr::GraphWarningKind::PastExchangeWindow)
      .value("OverlappingSlices", nr::GraphWarningKind::OverlappingSlices)
      .value("BindingGaps", nr::GraphWarningKind::BindingGaps)
      .value("SizeMismatch", nr::GraphWarningKind::SizeMismatch)
      .value("UnknownDtype", nr::GraphWarningKind::UnknownDtype);
  define(m, "graph_warning_name", &nr::graph_warning_name, "kind"_a,
         "The kind's short name (\"overlapping-slices\").");
  Record<nr::GraphWarning>(m, "GraphWarning", "What a layout accepts but is probably a mistake.",
                           true)
      .field("kind", &nr::GraphWarning::kind, "the GraphWarningKind")
      .field("side", &nr::GraphWarning::side, "HostSide.Input or HostSide.Output")
      .field("binding", &nr::GraphWarning::binding, "index in its side's bindings")
      .field("binding_name", &nr::GraphWarning::binding_name, "the binding's name")
      .field("region_slice", &nr::GraphWarning::region_slice, "the region slice, or None")
      .field("text", &nr::GraphWarning::text, "one sentence, location first");
  define(
      m, "graph_warnings",
      [](const GraphIn& graph) {
        std::vector<nr::GraphWarning> warnings;
        // The library hands over warnings one at a time through a callback. Capturing the vector
        // by reference is enough, since it outlives the visit.
        nr::for_each_graph_warning(graph.get(), [&](const nr::GraphWarning& warning) {
          warnings.push_back(warning);
          // Asks for the next warning; the list is meant to hold them all, so the visit is never
          // cut short.
          return true;
        });
        return warnings;
      },
      "graph"_a,
      "Every warning about the graph's host bindings (inputs before outputs), as a list of\n"
      "GraphWarning; none of them stops build_host_layout.");
  // check_bindings in staging.cpp uses the same function: for "f32" it gets 4, and 4 * 8 matches
  // the 32 in the name. For an unknown dtype it skips the element type check and compares only the
  // buffer's size.
  define(m, "dtype_bytes", &nr::dtype_bytes, "dtype"_a,
         "Bytes per element of a dtype (\"f32\": 4), or None for one this system does not know.");
}

}  // namespace

// Call once per module, after HostSide is registered; pybind11 refuses to register a type a second
// time. The rules go first because the later refusal records convert to the Refusal class.
void register_reasons(py::module_& m) {
  add_refusal_rules(m);
  add_refusals(m);
  add_placement(m);
  add_graph_warnings(m);
}

}  // namespace norra_python
