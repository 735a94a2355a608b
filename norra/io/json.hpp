// The JSON forms of norra: an executable graph (what `norra-host layout` reads), a host layout,
// a tile program, and the layout document `norra-host layout --json` writes. docs/graph-format.md
// describes them; norra/io/fields.hpp holds the one table of keys per record that the reader and
// the writer share.
//
// Reading never throws and never trusts its input: a file larger than MAX_INPUT_BYTES (checked
// before it is read), nesting deeper than MAX_JSON_DEPTH, a syntax error (with line and column),
// a missing, unknown or duplicate key, a value of the wrong type or range, or too little memory
// each becomes an InputError whose text names the JSON pointer of the value:
//   graph.json: /host_inputs/0/slices/2/tile_address: expected an unsigned 32-bit integer, got -4
// Integers are read exactly, never through a floating-point value.
//
// Writing streams: records go to the output as they are visited, so a layout document with its
// programs never exists in memory as a whole. Integers are written as JSON numbers. Besides the
// records, a verify report, a layout's statistics and the differences of two layouts have JSON
// forms, for tools whose output is read by programs; norra/io/json_line.hpp makes a caller's own
// one-line records with the same escaping.
//
//   auto graph = norra_io::read_graph_file("graph.json");
//   if (!graph) std::cerr << graph.error().message() << "\n";
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norra/exchange/decode.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/layout_diff.hpp"
#include "norra/runtime/layout_statistics.hpp"

namespace norra_io {

// Bigger inputs are refused before they are read: a graph of this size already holds millions of
// region slices.
inline constexpr std::size_t MAX_INPUT_BYTES = std::size_t{256} << 20;
// The deepest document the formats need is 9 levels; anything much deeper is not a graph.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The complete text of an input error, location first ("graph.json:3:7: ...",
// "graph.json: /schedule: missing key \"tile_count\"").
// Both are made as aggregates ({text, ...}) and read, as every error type of the library, by
// message().
struct InputError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
  // A well-formed layout document (as write_layout_document writes it) read where a graph is
  // expected: "graph.json: /layout: this is a layout document, not a graph". A caller can say
  // where such a document goes instead.
  bool layout_document = false;
};

// A failed write: the stream went bad (a full disk, a closed pipe).
struct WriteError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

// The bytes of a file or of standard input ("-"), or the path and the system's reason it could
// not be read. A regular file's size is checked against MAX_INPUT_BYTES before anything is read;
// other files are read in blocks up to the limit.
[[nodiscard]] std::expected<std::string, InputError> read_input_file(const std::string& path);

// Readers of JSON text; `source` names the text in messages.
[[nodiscard]] std::expected<norra_runtime::ExecutableGraph, InputError> parse_graph(
    std::string_view text, std::string_view source);
[[nodiscard]] std::expected<norra_runtime::HostLayout, InputError> parse_host_layout(
    std::string_view text, std::string_view source);
[[nodiscard]] std::expected<norra_exchange::TileToHostProgram, InputError> parse_program(
    std::string_view text, std::string_view source);
// A layout document as write_layout_document writes it: its layout, after every program entry
// has been checked. What the document says beside its transfers must agree with them: a
// transfer's pages and packet count, an origin exactly for the transfers of region slices, each
// bindings row ending at its base plus its size, each transfer that names a binding lying
// inside a row of that name on its side, and the call's host slices going through each side's
// rows in order (norra_runtime::host_slice_order_error). The region slice a transfer names is not
// checked: that needs the graph (verify_layout checks the transfers against it).
[[nodiscard]] std::expected<norra_runtime::HostLayout, InputError> parse_layout_document(
    std::string_view text, std::string_view source);

// A layout document with the programs it stores (nullopt: it has no "programs" key) and what it
// says of its bindings (its bindings table and each transfer's binding and region slice), for a
// reader that checks them against the runtime's (norra_model::VerifyOptions::stored_programs and
// stored_placement). The layout is read and checked as parse_layout_document does; the program
// entries must each name their transfer and role and, unless refused, their packet address.
// `readable` is as for a graph: with the parser's padding past the text (read_input_file leaves
// it), the text is parsed where it lies rather than copied.
struct LayoutDocument {
  norra_runtime::HostLayout layout;
  std::optional<std::vector<norra_model::StoredProgram>> programs;
  norra_model::StoredPlacement placement;
};
[[nodiscard]] std::expected<LayoutDocument, InputError> read_layout_document(
    std::string_view text, std::string_view source, std::size_t readable = 0);

// A document's layout with what it says of its bindings, as layout_statistics and diff_layouts
// take them (moved out of `document`): each side's rows of the bindings table in order, and each
// transfer's binding as the place of its row among its side's. A document without a bindings
// table has no bindings, and transfers that name none have no origin.
[[nodiscard]] norra_runtime::DescribedLayout described_layout(LayoutDocument&& document);

// The stored programs of a layout document as the words diff_layouts compares: views into
// `programs`, each with the side and role its names say ("input"/"output", the names
// host_program_role_name gives; an unknown role reads as complete).
[[nodiscard]] std::vector<norra_runtime::ProgramWords> stored_program_words(
    const std::vector<norra_model::StoredProgram>& programs);

// A document already held as a tree of values rather than as text (a Python dict, for one), read
// by the same field tables and with the same refusals as the text, without a text in between. A
// node is the tree's own handle, valid while the tree lives; the reader walks the tree once, as
// deep as the records go (so a tree that holds itself is no trouble), and never changes it.
class DocumentTree {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Other };
  using Node = const void*;
  using ItemVisit = std::function<void(Node)>;
  using MemberVisit = std::function<void(std::string_view key, Node)>;

  DocumentTree() = default;
  DocumentTree(const DocumentTree&) = delete;
  DocumentTree& operator=(const DocumentTree&) = delete;
  DocumentTree(DocumentTree&&) = delete;
  DocumentTree& operator=(DocumentTree&&) = delete;
  virtual ~DocumentTree() = default;

  [[nodiscard]] virtual Node root() const = 0;
  [[nodiscard]] virtual Kind kind(Node node) const = 0;
  [[nodiscard]] virtual bool boolean(Node node) const = 0;
  // A Number that is an integer from 0 to 2^64 - 1, else none.
  [[nodiscard]] virtual std::optional<std::uint64_t> unsigned_integer(Node node) const = 0;
  // A Number as it would be written in JSON ("-4", "2.5", "18446744073709551616"), for messages.
  [[nodiscard]] virtual std::string number_text(Node node) const = 0;
  // A String's UTF-8 text, valid while the visit of the node's parent lasts.
  [[nodiscard]] virtual std::string_view string(Node node) const = 0;
  // What an Other is, for "expected ..., got X" ("a value of type set").
  [[nodiscard]] virtual std::string other_text(Node node) const = 0;
  // The items of an Array, or the members of an Object, in order.
  virtual void for_each_item(Node node, const ItemVisit& visit) const = 0;
  virtual void for_each_member(Node node, const MemberVisit& visit) const = 0;
};

// Readers of a tree; `source` names it in messages ("graph: /schedule: missing key ...").
[[nodiscard]] std::expected<norra_runtime::ExecutableGraph, InputError> read_graph_tree(
    const DocumentTree& tree, std::string_view source);
[[nodiscard]] std::expected<LayoutDocument, InputError> read_layout_document_tree(
    const DocumentTree& tree, std::string_view source);

// read_input_file followed by parse_graph, named by the path.
[[nodiscard]] std::expected<norra_runtime::ExecutableGraph, InputError> read_graph_file(
    const std::string& path);

// Writers: what they write, the readers above read back as the same record. `indent` 0 writes
// one line; otherwise nested values go on lines of their own, indented that many spaces per level.
[[nodiscard]] std::expected<void, WriteError> write_json(
    std::ostream& out, const norra_runtime::ExecutableGraph& graph, int indent = 2);
[[nodiscard]] std::expected<void, WriteError> write_json(std::ostream& out,
                                                         const norra_runtime::HostLayout& layout,
                                                         int indent = 2);
[[nodiscard]] std::expected<void, WriteError> write_json(
    std::ostream& out, const norra_exchange::TileToHostProgram& program, int indent = 2);

// The same as a string (no write can fail there).
[[nodiscard]] std::string to_json_text(const norra_runtime::ExecutableGraph& graph, int indent = 0);
[[nodiscard]] std::string to_json_text(const norra_runtime::HostLayout& layout, int indent = 0);
[[nodiscard]] std::string to_json_text(const norra_exchange::TileToHostProgram& program,
                                       int indent = 0);

// One program of a layout document: the transfer (side and index) and role it carries out, and
// the program's words with the tile address of its packet word 0, or the assembler's refusal
// (then `error` is not empty and the words are not written). The writer takes views; the reader
// checks entries in the owning form.
template <typename Text, typename Words>
struct BasicProgramEntry {
  Text side;  // "input" or "output"
  std::uint64_t transfer;
  Text role;  // "complete", "coordinator" or "source"
  std::uint32_t packet_address;
  std::optional<std::uint32_t> command_address;  // command reads: where the command word lands
  Words instructions;
  Words packet_words;
  Text error;
};
using ProgramEntry = BasicProgramEntry<std::string_view, std::span<const std::uint32_t>>;

// The programs of a layout document come from the caller, one at a time: write_layout_document
// calls the source once with a sink, and the source calls the sink for each program in order.
// The sink returns false once the output has failed; the source should then stop.
using ProgramSink = std::function<bool(const ProgramEntry&)>;
using ProgramSource = std::function<void(const ProgramSink&)>;

// What a layout document adds for its readers, from the library's answers about the graph the
// layout was built from: each transfer's binding and region slice (the origin walk, which the
// writer drives row by row, so that no list of origins as long as the layout is held), and each
// binding's place (place_host_bindings).
struct LayoutDetails {
  const norra_runtime::ExecutableGraph& graph;
  const norra_runtime::HostPlacement& placement;
  const norra_runtime::TransferOriginWalk& origins;  // TransferOriginWalk::of(graph)
};

// Writes {"layout": ..., "programs": [...]} to `out`, the programs only when a source is given,
// record by record. Memory stays bounded by one record however long the document is. With
// `details`, every transfer also carries "binding" and "slice" (null for command reads),
// "first_page", "last_page" and "packets", and the layout a "bindings" table (side, name, base,
// end, size); parse_layout_document reads both forms.
[[nodiscard]] std::expected<void, WriteError> write_layout_document(
    std::ostream& out, const norra_runtime::HostLayout& layout, const ProgramSource* programs,
    int indent = 2, const LayoutDetails* details = nullptr);

// Writes a verify_layout report as {"verify": {"passed": true|false, "bindings": ..., ...}}:
// whether the layout holds, the counts, the program placement the model ran with, the notes, the
// warnings, the findings (each {"where", "what"}) and how many more were not listed.
[[nodiscard]] std::expected<void, WriteError> write_verify_report(
    std::ostream& out, const norra_model::VerifyReport& report, int indent = 2);

// Writes layout_statistics as {"statistics": {...}}: the link counts and packet size histograms,
// the window, the offenders, then every binding, tile and page.
[[nodiscard]] std::expected<void, WriteError> write_layout_statistics(
    std::ostream& out, const norra_runtime::LayoutStatistics& statistics, int indent = 2);

// Writes diff_layouts as {"diff": {"same": true|false, "summary": "...", then the differences and
// the link statistics before and after}}.
[[nodiscard]] std::expected<void, WriteError> write_layout_diff(
    std::ostream& out, const norra_runtime::LayoutDiff& diff, int indent = 2);
// The documents of the tool's other commands with --json, each one object whose only key names
// the command. Keys that do not apply to what was asked are left out (docs/norra-host.md lists
// them per command).

// A header's two words, their decoding when they are a header the makers could have produced,
// and the decoding as text (or why the words are no header).
struct HeaderEntry {
  norra_exchange::HostPacketHeader words;
  std::optional<norra_exchange::DecodedHostPacketHeader> decoded;
  std::string_view text;
};

// One packet of a plan: where its bytes go (the host page they lie in), then its header.
struct PlanPacket {
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t page;
  std::uint32_t bytes;
  HeaderEntry header;
};

// The packets of a plan come one at a time, as the layout document's programs do: the source is
// called once with a sink, and calls it for each packet in order; the sink returns false once the
// output has failed.
using PlanPacketSink = std::function<bool(const PlanPacket&)>;
using PlanPacketSource = std::function<void(const PlanPacketSink&)>;

// Writes {"plan": {"transfer": {...}, "packet_count": N, "packets": [...]}}, packet by packet:
// memory stays bounded by one packet however many there are. The transfer is a layout's
// transfer record (direction "to_tile" or "to_host").
[[nodiscard]] std::expected<void, WriteError> write_plan_document(
    std::ostream& out, const norra_runtime::HostTransfer& transfer, std::uint64_t packet_count,
    const PlanPacketSource& packets, int indent = 2);

// An instruction word and its decoding.
struct InstructionEntry {
  std::uint32_t word;
  std::string_view text;
};

// A packet word of a program: its tile address, the word and its role ("lead word 0", "request
// header word0: host-to-tile ...").
struct PacketWordEntry {
  std::uint32_t address;
  std::uint32_t word;
  std::string_view role;
};

// One assembled program as `norra-host program` shows it: the kind asked for, what it carries
// out (a transfer; a command read's host offset; a coordinator's packet count), where its data
// lies, and its words with their disassembly.
struct ProgramDocument {
  std::string_view kind;  // "command-read", "to-tile", "to-host", "coordinator", "source"
  std::optional<norra_runtime::HostTransfer> transfer;
  std::optional<std::uint32_t> host_offset;   // command reads: the command word's
  std::optional<std::uint64_t> header_count;  // coordinators given --header-count
  std::uint32_t packet_address = 0;
  std::optional<std::uint32_t> command_address;    // command reads
  std::optional<std::uint32_t> zero_read_address;  // programs that end with a zero-byte read
  std::span<const InstructionEntry> instructions;
  std::span<const PacketWordEntry> packet_words;
};

// Writes {"program": {...}}.
[[nodiscard]] std::expected<void, WriteError> write_program_document(std::ostream& out,
                                                                     const ProgramDocument& program,
                                                                     int indent = 2);

// What `norra-host decode` decoded: the header given (if one was), then each instruction word.
struct DecodeDocument {
  std::optional<HeaderEntry> header;
  std::span<const InstructionEntry> instructions;
};

// Writes {"decode": {"header": {...}, "instructions": [...]}}, "header" only when given.
[[nodiscard]] std::expected<void, WriteError> write_decode_document(std::ostream& out,
                                                                    const DecodeDocument& decode,
                                                                    int indent = 2);

// One call run on the model: the files it read and wrote, their sizes, and the transfers whose
// programs ran.
struct RunDocument {
  std::string_view input;  // the path given ("-": standard input)
  std::uint64_t input_bytes = 0;
  std::string_view output;
  std::uint64_t output_bytes = 0;
  std::uint64_t input_transfers = 0;
  std::uint64_t output_transfers = 0;
};

// Writes {"run": {...}}.
[[nodiscard]] std::expected<void, WriteError> write_run_document(std::ostream& out,
                                                                 const RunDocument& run,
                                                                 int indent = 2);

// The name a layout transfer's direction has in documents and listings ("command_read", "to_tile",
// "to_host"); norra_exchange::direction_name names a planning direction in messages instead.
[[nodiscard]] std::string_view host_direction_name(norra_runtime::HostDirection direction);

}  // namespace norra_io
