// What a layout costs and what changed between two: layout_statistics and diff_layouts, whose
// results are the library's records, with to_dict() giving what `norra-host stats --json` and
// `norra-host diff --json` write (read back by Python's json).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "norra/io/json.hpp"
#include "norra/runtime/layout_diff.hpp"
#include "norra/runtime/layout_statistics.hpp"
#include "norra/runtime/program_placement.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/parts.hpp"
#include "python/record.hpp"

namespace norra_python {

namespace {

using namespace py::literals;
namespace nr = norra_runtime;

// Python's own json module builds the result, so callers get plain dicts, lists, strings and
// numbers. An exception it raises passes through to the caller.
py::object from_json(const std::string& text) {
  return py::module_::import("json").attr("loads")(text);
}

// Turns a dict argument into text, so that it goes through the library's JSON readers and meets
// the same checks as any text they read. A value json cannot write raises Python's own exception
// here, before a reader sees anything.
std::string to_json(const py::dict& document) {
  return py::module_::import("json").attr("dumps")(document).cast<std::string>();
}

// Accepts both forms of a graph. A dict is written out as JSON and parsed, and a document the
// parser refuses becomes a ValueError with its message; anything else must be a bound
// ExecutableGraph, or pybind11's cast fails. The result is a separate graph, so the caller's
// object is not changed through it.
nr::ExecutableGraph graph_of(const py::object& graph) {
  if (py::isinstance<py::dict>(graph)) {
    auto read = norra_io::parse_graph(to_json(graph.cast<py::dict>()), "graph");
    if (!read) raise(PyExc_ValueError, read.error().message());
    return std::move(*read);
  }
  return graph.cast<nr::ExecutableGraph>();
}

// One side of a comparison, owning what the subject views.
struct Compared {
  // Filled whatever the value was. From a bare HostLayout only its layout member is set and the
  // rest keeps its defaults.
  nr::DescribedLayout described;
  // Set only from a layout document that carries programs. A graph or a HostLayout leaves it
  // without a value, which is how compared() knows that there is nothing to compare.
  std::optional<std::vector<norra_model::StoredProgram>> stored;
  // The word form of `stored`, made only when programs are to be compared. diff_layouts hands out
  // a pointer to it, so this object must live until the comparison is done.
  std::vector<nr::ProgramWords> programs;
};

// A graph (object or dict), a layout document (a dict with a "layout" key) or a HostLayout (which
// does not say where its transfers come from).
std::unique_ptr<Compared> compared(const py::object& value, bool programs, const char* which) {
  // Held by pointer, so the members keep their addresses when the result is handed to the caller.
  auto out = std::make_unique<Compared>();
  // The order of these tests decides how a value is read. A dict with a "layout" key is a layout
  // document even if it also has the keys of a graph; a dict without one goes to graph_of and is
  // laid out.
  if (py::isinstance<nr::HostLayout>(value)) {
    out->described.layout = value.cast<nr::HostLayout>();
  } else if (py::isinstance<py::dict>(value) && value.cast<py::dict>().contains("layout")) {
    auto read = norra_io::read_layout_document(to_json(value.cast<py::dict>()), "layout");
    if (!read) raise(PyExc_ValueError, read.error().message());
    // The programs are taken out first, because the next line gives the rest of the document away.
    out->stored = std::move(read->programs);
    out->described = norra_io::described_layout(std::move(*read));
  } else {
    out->described = unwrap(nr::describe_layout(graph_of(value)));
  }
  if (!programs) return out;
  const std::optional<std::vector<norra_model::StoredProgram>>& stored = out->stored;
  // With programs=True a graph or a HostLayout always ends here, since neither sets `stored`.
  // `which` names the argument at fault in the message.
  if (!stored) {
    raise(PyExc_ValueError,
          std::string(which) +
              " holds no programs: programs=True compares the programs of layout documents "
              "written with them");
    return out;
  }
  out->programs = norra_io::stored_program_words(*stored);
  return out;
}

// Adds to_dict() to a bound record class. The record is written with the library's own JSON
// writer, parsed back by Python, and the object under `key` is returned without the document
// around it, so the dict and the tool's JSON cannot drift apart.
template <typename T, typename Write>
void add_to_dict(py::class_<T>& cls, Write write, const char* key, const char* doc) {
  // The lambda keeps `key` as a bare pointer for as long as the class exists, so it must point to
  // a string that lives as long, such as a literal.
  cls.def(
      "to_dict",
      [write, key](const T& record) {
        std::ostringstream out;
        if (!write(out, record, 0)) raise(PyExc_RuntimeError, "the document could not be written");
        const py::object document = from_json(out.str());
        // Indexing gives an accessor that refers to `document` without owning it. Converting it to
        // an object fetches the item now, while `document` is still alive.
        return py::object(document[key]);
      },
      doc);
}

}  // namespace

// The types are bound before the functions at the end that return them, because pybind11 writes a
// function's signature when it is defined and can name only the types it already knows.
void register_analysis(py::module_& m) {
  py::enum_<nr::OffenderKind>(m, "OffenderKind", "A binding or a tile among the worst.")
      .value("Binding", nr::OffenderKind::Binding)
      .value("Tile", nr::OffenderKind::Tile);
  py::enum_<nr::ChangeKind>(m, "ChangeKind", "What happened to a part of a layout.")
      .value("Added", nr::ChangeKind::Added)
      .value("Removed", nr::ChangeKind::Removed)
      .value("Changed", nr::ChangeKind::Changed);

  using LC = nr::LinkCounts;
  // For example, 64 payload bytes with 8 header bytes give 64 / 72, an efficiency_ppm of 888888.
  Record<LC>(m, "LinkCounts", "The link cost of a set of transfers.", true)
      .field("transfers", &LC::transfers, "transfers")
      .field("packets", &LC::packets, "host packets")
      .field("short_packets", &LC::short_packets, "Short packets")
      .field("long_packets", &LC::long_packets, "Long packets")
      .field("payload_bytes", &LC::payload_bytes, "bytes carried")
      .field("header_bytes", &LC::header_bytes, "two header words per packet")
      .field("efficiency_ppm", &LC::efficiency_ppm,
             "payload / (payload + header), parts per million, rounded down");
  using PS = nr::PacketSizeCount;
  Record<PS>(m, "PacketSizeCount", "Packets of one payload size.", true)
      .field("bytes", &PS::bytes, "payload bytes of each")
      .field("size_class", &PS::size_class, "HostPacketSize")
      .field("packets", &PS::packets, "how many");
  using LS = nr::LinkStatistics;
  Record<LS>(m, "LinkStatistics", "Link counts per direction and packet size histograms.", true)
      .field("to_tile", &LS::to_tile, "host-to-tile packets, command reads among them")
      .field("to_host", &LS::to_host, "tile-to-host packets")
      .field("total", &LS::total, "both directions")
      .field("to_tile_sizes", &LS::to_tile_sizes, "PacketSizeCount list, ascending")
      .field("to_host_sizes", &LS::to_host_sizes, "PacketSizeCount list, ascending");
  using BS = nr::BindingStatistics;
  // An index counts within its side, so input 0 and output 0 are different bindings and `side` is
  // needed to tell them apart. In the list of LayoutStatistics, with two inputs, output 0 stands
  // at position 2.
  Record<BS>(m, "BindingStatistics", "The cost of one binding.", true)
      .field("side", &BS::side, "HostSide")
      .field("binding", &BS::binding, "index in its side")
      .field("name", &BS::name, "name")
      .field("base", &BS::base, "host offset", Show::Hex)
      .field("size", &BS::size, "bytes")
      .field("link", &BS::link, "LinkCounts of its transfers");
  using TS = nr::TileStatistics;
  Record<TS>(m, "TileStatistics", "The cost of one tile and the memory its programs take.", true)
      .field("tile", &TS::tile, "physical tile")
      .field("link", &TS::link, "LinkCounts of its transfers")
      .field("programs", &TS::programs, "complete programs, one per transfer")
      .field("packet_address", &TS::packet_address, "where its packet words lie", Show::Hex)
      .field("packet_bytes", &TS::packet_bytes, "packet words of its largest program")
      .field("command_bytes", &TS::command_bytes, "the command word, on the tile that reads it")
      .field("complete_instructions", &TS::complete_instructions, "all programs complete")
      .field("split_instructions", &TS::split_instructions, "tile-to-host programs split");
  using PG = nr::PageStatistics;
  // used_bytes need not be the sum of the two counts before it: a byte that both sides use counts
  // once.
  Record<PG>(m, "PageStatistics", "How much of one data page the host slices use.", true)
      .field("index", &PG::index, "page")
      .field("input_bytes", &PG::input_bytes, "bytes of input host slices")
      .field("output_bytes", &PG::output_bytes, "bytes of output host slices")
      .field("used_bytes", &PG::used_bytes, "bytes used by either");
  using LO = nr::LayoutOffender;
  // One record serves both kinds, so read `kind` first: it decides whether `index` is a binding's
  // place in its side or a tile number, and `side` has a meaning only for a binding.
  Record<LO>(m, "LayoutOffender", "A binding or tile among those with the lowest efficiency.", true)
      .field("kind", &LO::kind, "OffenderKind")
      .field("side", &LO::side, "a binding's HostSide")
      .field("index", &LO::index, "the binding's index in its side, or the tile")
      .field("name", &LO::name, "the binding's name or 'tile N'")
      .field("link", &LO::link, "LinkCounts")
      .field("packets_per_kib", &LO::packets_per_kib, "packets per 1024 payload bytes")
      .field("reason", &LO::reason, "what makes its packets small");
  using ST = nr::LayoutStatistics;
  // Kept in a variable, unlike the records before it, because to_dict() is added to its class
  // after the fields.
  Record<ST> statistics(m, "LayoutStatistics", "What a host layout costs.", true);
  statistics.field("link", &ST::link, "LinkStatistics")
      .field("bindings", &ST::bindings, "BindingStatistics, inputs then outputs")
      .field("tiles", &ST::tiles, "TileStatistics, ascending by tile")
      .field("pages", &ST::pages, "PageStatistics of the data pages")
      .field("data_pages", &ST::data_pages, "data pages")
      .field("window_bytes", &ST::window_bytes, "bytes of the data pages")
      .field("window_unused_bytes", &ST::window_unused_bytes, "of them, used by no binding")
      .field("command_bytes", &ST::command_bytes, "the command word")
      .field("program_bytes", &ST::program_bytes, "tile memory of the programs' data")
      .field("binding_offenders", &ST::binding_offenders, "the worst bindings, worst first")
      .field("tile_offenders", &ST::tile_offenders, "the worst tiles, worst first");
  add_to_dict(statistics.cls(), &norra_io::write_layout_statistics, "statistics",
              "The statistics as `norra-host stats --json` writes them (the \"statistics\" "
              "object).");

  using BP = nr::BindingPlace;
  Record<BP>(m, "BindingPlace", "Where a binding lies.", true)
      .field("base", &BP::base, "host offset", Show::Hex)
      .field("size", &BP::size, "bytes");
  using BD = nr::BindingDifference;
  // There is no index here: a binding is known by its side and name. `moved` and `resized` are
  // separate flags, so one entry can report both.
  Record<BD>(m, "BindingDifference", "A binding added, removed, moved or resized.", true)
      .field("kind", &BD::kind, "ChangeKind")
      .field("side", &BD::side, "HostSide")
      .field("name", &BD::name, "name")
      .field("before", &BD::before, "BindingPlace, or None when added")
      .field("after", &BD::after, "BindingPlace, or None when removed")
      .field("moved", &BD::moved, "another base")
      .field("resized", &BD::resized, "another size");
  using PD = nr::PageDifference;
  Record<PD>(m, "PageDifference", "A page of one layout and not the other.", true)
      .field("kind", &PD::kind, "ChangeKind.Added or Removed")
      .field("index", &PD::index, "page");
  using TK = nr::TransferKey;
  Record<TK>(m, "TransferKey", "What a transfer carries: binding, region slice, offset.", true)
      .field("side", &TK::side, "HostSide")
      .field("binding", &TK::binding, "binding name, None for command reads")
      .field("slice", &TK::slice, "region slice")
      .field("offset", &TK::offset, "bytes into the region slice (or place among the unbound)");
  using TD = nr::TransferDifference;
  // `key` says which transfer is meant, while the two indexes only say where it stands in each
  // layout; they can differ when transfers before it were added or removed.
  Record<TD>(m, "TransferDifference", "A transfer added, removed or changed.", true)
      .field("kind", &TD::kind, "ChangeKind")
      .field("key", &TD::key, "TransferKey")
      .field("before_index", &TD::before_index, "index before, or None")
      .field("after_index", &TD::after_index, "index after, or None")
      .field("before", &TD::before, "HostTransfer before, or None")
      .field("after", &TD::after, "HostTransfer after, or None");
  using GD = nr::ProgramDifference;
  Record<GD>(m, "ProgramDifference", "A program whose words changed.", true)
      .field("kind", &GD::kind, "ChangeKind")
      .field("side", &GD::side, "HostSide")
      .field("before_transfer", &GD::before_transfer, "transfer index before, or None")
      .field("after_transfer", &GD::after_transfer, "transfer index after, or None")
      .field("role", &GD::role, "HostProgramRole");
  using LD = nr::LayoutDiff;
  Record<LD> diff(m, "LayoutDiff", "What changed from one layout to another.", true);
  // An empty list alone does not show that nothing differs. Read `bindings` together with
  // bindings_compared and `programs` together with programs_compared, which say whether that
  // comparison could be made.
  diff.field("bindings", &LD::bindings, "BindingDifference list")
      .field("pages", &LD::pages, "PageDifference list")
      .field("transfers", &LD::transfers, "TransferDifference list")
      .field("transfers_added", &LD::transfers_added, "count")
      .field("transfers_removed", &LD::transfers_removed, "count")
      .field("transfers_changed", &LD::transfers_changed, "count")
      .field("protocol_changed", &LD::protocol_changed, "the protocols differ beyond pages")
      .field("bindings_compared", &LD::bindings_compared, "both say where transfers come from")
      .field("programs_compared", &LD::programs_compared, "both carried programs")
      .field("programs", &LD::programs, "ProgramDifference list")
      .field("before", &LD::before, "LinkStatistics before")
      .field("after", &LD::after, "LinkStatistics after");
  // Both properties are worked out from the record at each access and are not stored in it.
  diff.cls()
      .def_property_readonly(
          "same", [](const LD& d) { return nr::layouts_same(d); }, "nothing differs")
      .def_property_readonly(
          "summary", [](const LD& d) { return nr::layout_diff_summary(d); },
          "the one-line summary `norra-host diff` prints first");
  add_to_dict(diff.cls(), &norra_io::write_layout_diff, "diff",
              "The differences as `norra-host diff --json` writes them (the \"diff\" object).");

  // Takes the efficiency_ppm of a LinkCounts: 888888 becomes 88.8 percent, not 88.9.
  m.def("efficiency_text", &nr::efficiency_text, "efficiency_ppm"_a,
        "Parts per million as the tool shows them: a percentage with one decimal, rounded down.");
  m.def(
      "layout_statistics",
      [](const py::object& graph_value, const std::optional<nr::HostLayout>& given) {
        // Needed even when a layout is given, since placing the programs and counting the costs
        // both take the graph. A given layout must therefore be one of this same graph.
        const nr::ExecutableGraph graph = graph_of(graph_value);
        std::optional<nr::HostLayout> built;
        if (!given) built = unwrap(nr::build_host_layout(graph));
        // Refers to whichever of the two holds a value, without copying the layout. `built` is
        // declared outside the condition so that it lives as long as this reference.
        const nr::HostLayout& layout = given ? *given : *built;
        const nr::ProgramPlacement placement = unwrap(nr::place_host_programs(graph, layout));
        return unwrap(nr::layout_statistics(graph, layout, placement));
      },
      "graph"_a, "layout"_a = py::none(),
      "What the graph's layout costs (LayoutStatistics): link counts per direction, packet size\n"
      "histograms, every binding, tile and page, and the worst bindings and tiles with their\n"
      "reasons. The graph is an ExecutableGraph or a dict in its JSON form; the layout is built\n"
      "when not given, and its programs placed as the runtime places them.");
  m.def(
      "diff_layouts",
      [](const py::object& before, const py::object& after, bool programs) {
        // The arguments are read in order, so when neither holds programs the error names
        // "before".
        const auto a = compared(before, programs, "before");
        const auto b = compared(after, programs, "after");
        // The subjects only view what `a` and `b` own, so both stay in scope until the differences
        // are made. Without programs=True they get a null pointer, not an empty list, which would
        // look like a layout with no programs.
        return unwrap(
            nr::diff_layouts(nr::subject(a->described, programs ? &a->programs : nullptr),
                             nr::subject(b->described, programs ? &b->programs : nullptr)));
      },
      "before"_a, "after"_a, "programs"_a = false,
      "What changed from one layout to the other (LayoutDiff). Each is an ExecutableGraph or a\n"
      "dict in its JSON form (laid out), a layout document dict (what `norra-host layout --json`\n"
      "writes), or a HostLayout (matched by place: it does not say where its transfers come\n"
      "from). programs=True compares the programs of layout documents written with them.");
}

}  // namespace norra_python
