// The JSON form of every record, written once: one table per record lists its keys in the order
// they are written, each with the member it holds. The reader takes its allowed keys, its
// duplicate and missing-key checks and its field readers from the table; the writer walks the
// same table. A member's JSON kind follows from its C++ type (an unsigned integer of that width,
// a string, a list, a nested record, a name of an enumeration).
//
// Records with alternatives (Phase, AllocationKind) are written through a flat form below that
// holds a "type" tag and the members of every alternative; each alternative names its keys.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "norra/compiler/schedule.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/io/detail/type_traits.hpp"
#include "norra/io/json.hpp"
#include "norra/model/verify.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/layout_diff.hpp"
#include "norra/runtime/layout_statistics.hpp"
#include "norra/runtime/program_placement.hpp"

namespace norra_io::fields {

// Ties one JSON key to one member of Record. The member's type is part of the Field's own type, so
// two fields of one record usually differ in type; that is why a table is a tuple and not an
// array, and why code that walks it must be generic.
template <typename Record, typename Member>
struct Field {
  // A view, so the text must outlive the table. The tables below use string literals, which last
  // for the whole program.
  std::string_view key;
  // Names a place in the record type, not in one object: `record.*field.member` reaches the value
  // in whichever record is at hand, for reading and for writing alike.
  Member Record::* member;
};

// The table of a record: `Table<R>::fields` is a tuple of Field. Only records with a table are
// read and written as JSON objects.
template <typename Record>
struct Table;

// The primary Table is declared but not defined, so for a type without a specialization the
// expression is invalid and the concept is false, not a compile error. A specialization must be
// visible before the first test of its type, because the answer for a type must not change later
// in the program.
template <typename T>
concept HasTable = requires { Table<T>::fields; };

// Enumerations are written by name; the table maps each enumerator to its name.
template <typename Enum>
struct Names;

// Works as HasTable does, for enumerations. It guards enum_name, so passing an enumeration without
// names is refused at the call and not somewhere inside the loop.
template <typename T>
concept HasNames = requires { Names<T>::names; };

// One row of a Names table. Rows are searched by value to write a name and can be searched by name
// to read one, so both columns must stay free of duplicates.
template <typename Enum>
struct Name {
  Enum value;
  std::string_view name;
};

// The array size is written out in each Names table. One row too many does not compile, but one
// row too few does: the last slot would then hold the enumerator of value 0 with an empty name.
// Change the count together with the rows.
template <>
struct Names<norra_compiler::Sharding> {
  using S = norra_compiler::Sharding;
  // The outer braces belong to std::array, the next pair to the array inside it, and the inner
  // ones to each Name.
  static constexpr std::array<Name<S>, 4> names{{{S::Replicated, "replicated"},
                                                 {S::Rows, "rows"},
                                                 {S::Columns, "columns"},
                                                 {S::Heads, "heads"}}};
};

// These names differ from those of HostPacketKind below: a direction is "to_tile" where a packet
// kind is "host_to_tile". The two are separate vocabularies in a document and cannot be swapped.
template <>
struct Names<norra_runtime::HostDirection> {
  using D = norra_runtime::HostDirection;
  static constexpr std::array<Name<D>, 3> names{
      {{D::CommandRead, "command_read"}, {D::ToTile, "to_tile"}, {D::ToHost, "to_host"}}};
};

// The table is constexpr, so host_side_name must stay usable at compile time, and its text must
// have static storage. A changed name there changes the JSON as well.
template <>
struct Names<norra_runtime::HostSide> {
  using S = norra_runtime::HostSide;
  // The runtime names the sides; documents use its names.
  static constexpr std::array<Name<S>, 2> names{
      {{S::Input, norra_runtime::host_side_name(S::Input)},
       {S::Output, norra_runtime::host_side_name(S::Output)}}};
};

template <>
struct Names<norra_exchange::HostPacketKind> {
  using K = norra_exchange::HostPacketKind;
  static constexpr std::array<Name<K>, 3> names{{{K::HostToTile, "host_to_tile"},
                                                 {K::TileToHost, "tile_to_host"},
                                                 {K::ZeroByteRead, "zero_byte_read"}}};
};

template <>
struct Names<norra_exchange::HostPacketSize> {
  using S = norra_exchange::HostPacketSize;
  static constexpr std::array<Name<S>, 2> names{{{S::Short, "short"}, {S::Long, "long"}}};
};

template <>
struct Names<norra_runtime::OffenderKind> {
  using K = norra_runtime::OffenderKind;
  static constexpr std::array<Name<K>, 2> names{{{K::Binding, "binding"}, {K::Tile, "tile"}}};
};

template <>
struct Names<norra_runtime::ChangeKind> {
  using K = norra_runtime::ChangeKind;
  static constexpr std::array<Name<K>, 3> names{
      {{K::Added, "added"}, {K::Removed, "removed"}, {K::Changed, "changed"}}};
};

// As with HostSide, the text comes from a runtime function that must stay constexpr, and rewording
// a role there changes what documents contain.
template <>
struct Names<norra_runtime::HostProgramRole> {
  using R = norra_runtime::HostProgramRole;
  // The runtime names the roles; documents use its names.
  static constexpr std::array<Name<R>, 3> names{
      {{R::Complete, norra_runtime::host_program_role_name(R::Complete)},
       {R::Coordinator, norra_runtime::host_program_role_name(R::Coordinator)},
       {R::Source, norra_runtime::host_program_role_name(R::Source)}}};
};

// Searches the table from front to back and returns the first match. The result is a view of the
// table's text, so the caller may keep it without copying.
template <HasNames Enum>
[[nodiscard]] constexpr std::string_view enum_name(Enum value) {
  for (const auto& [enumerator, name] : Names<Enum>::names) {
    if (enumerator == value) return name;
  }
  // Reached by a value that has no row, such as an integer cast to the enumeration or an
  // enumerator added without a name. For HostDirection, "unknown" is not one of its three names,
  // so a document that holds it cannot be mapped back to an enumerator.
  return "unknown";
}

// peak_sram is a map in the schedule and a list of these entries in JSON.
struct PeakSram {
  // Neither member has a default, so `PeakSram entry;` leaves both indeterminate. Use braces, or
  // set both before the entry is read.
  std::uint16_t tile;
  std::uint32_t bytes;
};

// The flat forms of the records with alternatives. `alternatives` gives each tag and the keys
// its objects may hold; members of other alternatives stay at their defaults.
struct PhaseForm {
  // The tag decides which of the other members mean anything. It must match a tag in
  // Alternatives<PhaseForm>, "exchange" or "compute".
  std::string type;
  std::vector<norra_compiler::Transfer> transfers;
  // Value-initialized, so an exchange phase carries a defined op even though its object has no
  // such key. Look at the tag first; the op alone does not tell the two kinds apart.
  norra_compiler::OpId op{};
  std::vector<norra_compiler::KernelCommand> commands;
};

// The phase counts only under the tag "exchange_staging". A "home" form also holds phase 0, so
// that value alone does not say whether a staging phase 0 was meant.
struct AllocationKindForm {
  std::string type;
  std::uint64_t phase = 0;
};

// One tag with the keys that may appear beside it. The tag's own key, "type", must be in the list
// too, or allows would refuse it.
struct Alternative {
  std::string_view tag;
  // Room for four keys. Shorter lists are padded with empty views: "exchange" uses two slots and
  // leaves two empty, "compute" uses three. A fifth key does not compile until the size is raised.
  std::array<std::string_view, 4> keys;  // the unused ones are empty

  // Exact comparison against the slots in use. Without the emptiness test, a JSON object with the
  // key "" would match a padding slot and be accepted. For the tag "home", allows("type") is true
  // and allows("phase") is false.
  [[nodiscard]] constexpr bool allows(std::string_view key) const {
    return std::ranges::any_of(keys, [key](std::string_view k) { return !k.empty() && k == key; });
  }
};

// Declared only, so that a flat form without alternatives has no list to fall back on and its use
// fails to compile.
template <typename Form>
struct Alternatives;

template <>
struct Alternatives<PhaseForm> {
  // These strings are not tied to the members by the compiler. Renaming `commands` in PhaseForm
  // changes its table key through the macro but not the text here, and the key would then no
  // longer be allowed for "compute". Change both together.
  static constexpr std::array<Alternative, 2> alternatives{
      {{"exchange", {"type", "transfers"}}, {"compute", {"type", "op", "commands"}}}};
};

template <>
struct Alternatives<AllocationKindForm> {
  // A home allocation has no data beyond its tag, so its object is just {"type": "home"}; a
  // "phase" key beside that tag is not allowed.
  static constexpr std::array<Alternative, 2> alternatives{
      {{"home", {"type"}}, {"exchange_staging", {"type", "phase"}}}};
};

// An entry of a layout document's programs list as the reader checks it.
using ProgramEntryForm = BasicProgramEntry<std::string, std::vector<std::uint32_t>>;

// The programs of a layout document are checked entry by entry when it is read, but not kept:
// reading a layout back needs only the layout, and the list can be far larger.
struct CheckedProgramList {};

// A value that may be JSON null.
template <typename T>
struct Nullable {
  // An empty optional stands for null. Inside a std::optional<Nullable<T>> this gives three
  // states: outer empty for a key left out, outer set with inner empty for null, and both set for
  // a value. Nullable is not itself a std::optional, so IsOptional is false for it and, used
  // alone, its key is not one that may be left out.
  std::optional<T> value;
};

// A transfer of a layout document: the transfer's keys, then what a reader would otherwise
// recompute. The extra keys may be left out (a plain layout's transfers read as well). The reader
// owns its names; the writer takes views of the graph's.
template <typename Text>
struct BasicDocumentTransfer {
  // This member and the four after it are not optional, so their keys are required. They are the
  // keys of a plain HostTransfer.
  norra_runtime::HostDirection direction{};
  std::uint16_t physical_tile = 0;
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  // Test both levels before using the text: `binding.has_value()` says the key was there,
  // `binding->value.has_value()` says it was not null.
  std::optional<Nullable<Text>> binding;
  std::optional<Nullable<std::uint64_t>> slice;
  // Without Nullable there are just two states, a number or no key. Unlike binding and slice, this
  // member has no way to represent null.
  std::optional<std::uint32_t> first_page;
  std::optional<std::uint32_t> last_page;
  std::optional<std::uint64_t> packets;
};
using DocumentTransfer = BasicDocumentTransfer<std::string>;

// One row of a layout document's bindings table: where a binding lies in the window.
template <typename Text>
struct BasicBindingRow {
  norra_runtime::HostSide side{};
  // With std::string the row owns its name. With a view, the text it refers to must outlive the
  // row, so such rows should not be kept longer than their source.
  Text name;
  std::uint32_t base = 0;
  // Wider than base, because a position past a 32-bit base can exceed 32 bits: a base of
  // 4294963200 plus 8192 bytes gives 4294971392, above the 32-bit maximum of 4294967295. Do not
  // narrow it when comparing it with base.
  std::uint64_t end = 0;
  std::uint64_t size = 0;
};
using BindingRow = BasicBindingRow<std::string>;

// The layout of a layout document.
struct DocumentLayout {
  // DocumentTransfer accepts a superset of the plain transfer's keys and the extra ones are
  // optional, so lists with or without them fit this member.
  std::vector<DocumentTransfer> inputs;
  std::vector<DocumentTransfer> outputs;
  // The same record type that has its own table below, so a key added to HostExchange shows up in
  // layout documents too.
  norra_package::HostExchange protocol;
  std::optional<std::vector<BindingRow>> bindings;  // none: a layout without the table
};

// The whole document `norra-host layout --json` writes.
struct LayoutDocumentForm {
  DocumentLayout layout;
  // An empty type with neither a table nor a match in IsOptional or IsVector, so generic code
  // needs a case of its own for it. Nothing about the entries can be asked of this form
  // afterwards; use LayoutDocumentProgramsForm for that.
  CheckedProgramList programs;
};

// The same document with its programs kept, for a reader that checks them (verify --layout).
struct LayoutDocumentProgramsForm {
  DocumentLayout layout;
  // Empty when the document has no programs key, which is not the same as a list with no entries.
  // The entries own their strings and words, so they do not depend on the parsed text.
  std::optional<std::vector<ProgramEntryForm>> programs;
};

// The document `norra-host verify --json` writes: {"verify": {"passed": ..., then the report's
// keys in the order of its table}}.
inline constexpr std::string_view VERIFY_DOCUMENT_KEY = "verify";
// Not a key of the VerifyReport table, so walking that table does not produce it; it has to be
// written separately, before the walk, to come first.
inline constexpr std::string_view VERIFY_PASSED_KEY = "passed";

// The plan document: {"plan": PlanForm}, its packets written one by one from a source.
struct PlanForm {
  norra_runtime::HostTransfer transfer;
  // Comes before packets in the table, so the count must be known before the first packet is
  // produced from the source.
  std::uint64_t packet_count = 0;
  // Gives the key its list type and its element type. Since packets are written one by one, a
  // writer need not fill this vector.
  std::vector<PlanPacket> packets;
};
// The member's name is the outer key of the document, so this form becomes {"plan": {...}}. The
// three wrappers after it work the same way; renaming such a member changes the document.
struct PlanDocumentForm {
  PlanForm plan;
};
struct ProgramDocumentForm {
  ProgramDocument program;
};
struct DecodeDocumentForm {
  DecodeDocument decode;
};
struct RunDocumentForm {
  RunDocument run;
};

// Makes the key from the member's own name, so NORRA_IO_FIELD(R, tile) gives the key "tile" and a
// pointer to R::tile. Renaming a member therefore changes the JSON. The declared type is kept, so
// an optional or a vector is still seen as one. The tables alias their record as R because a comma
// in a name such as BasicProgramEntry<Text, Words> would split the macro's arguments.
#define NORRA_IO_FIELD(Record, member)      \
  Field<Record, decltype(Record::member)> { \
    #member, &Record::member                \
  }

// The tuple's type is deduced from its fields. Their order is the order of the keys in the output,
// so moving a line changes the text written even though the record stays the same.
template <>
struct Table<norra_compiler::Layout> {
  using R = norra_compiler::Layout;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tensor), NORRA_IO_FIELD(R, tiles),
                                     NORRA_IO_FIELD(R, sharding), NORRA_IO_FIELD(R, alignment)};
};

template <>
struct Table<norra_compiler::Transfer> {
  using R = norra_compiler::Transfer;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, source_tile),
                                     NORRA_IO_FIELD(R, destination_tile), NORRA_IO_FIELD(R, tensor),
                                     NORRA_IO_FIELD(R, bytes)};
};

template <>
struct Table<norra_compiler::SpecializationKey> {
  using R = norra_compiler::SpecializationKey;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, operation), NORRA_IO_FIELD(R, shape),
                                     NORRA_IO_FIELD(R, worker_count), NORRA_IO_FIELD(R, role),
                                     NORRA_IO_FIELD(R, alignment)};
};

template <>
struct Table<norra_compiler::KernelCommand> {
  using R = norra_compiler::KernelCommand;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tile), NORRA_IO_FIELD(R, output),
                                     NORRA_IO_FIELD(R, inputs), NORRA_IO_FIELD(R, specialization)};
};

// Lists the keys of both alternatives, with the tag first. A plain walk would visit them all, so
// it has to be filtered with Alternative::allows: for "exchange" that keeps type and transfers and
// drops op and commands.
template <>
struct Table<PhaseForm> {
  using R = PhaseForm;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, type), NORRA_IO_FIELD(R, transfers),
                                     NORRA_IO_FIELD(R, op), NORRA_IO_FIELD(R, commands)};
};

// Filtered in the same way: phase is in the table but not allowed under "home".
template <>
struct Table<AllocationKindForm> {
  using R = AllocationKindForm;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, type), NORRA_IO_FIELD(R, phase)};
};

// The field for kind has the type of the allocation's member, not AllocationKindForm, so it has to
// pass through the flat form on its way to and from JSON.
template <>
struct Table<norra_compiler::Allocation> {
  using R = norra_compiler::Allocation;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tensor),    NORRA_IO_FIELD(R, tile),
                                     NORRA_IO_FIELD(R, address),   NORRA_IO_FIELD(R, size),
                                     NORRA_IO_FIELD(R, live_from), NORRA_IO_FIELD(R, live_until),
                                     NORRA_IO_FIELD(R, kind)};
};

template <>
struct Table<PeakSram> {
  using R = PeakSram;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tile), NORRA_IO_FIELD(R, bytes)};
};

// Two members do not map directly: the phases go through PhaseForm, and peak_sram is a map here
// but a list of PeakSram objects in JSON. A change to either type needs its form changed as well.
template <>
struct Table<norra_compiler::Schedule> {
  using R = norra_compiler::Schedule;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, layouts), NORRA_IO_FIELD(R, phases),
                                     NORRA_IO_FIELD(R, allocations), NORRA_IO_FIELD(R, tile_count),
                                     NORRA_IO_FIELD(R, peak_sram)};
};

template <>
struct Table<norra_runtime::InitialBuffer> {
  using R = norra_runtime::InitialBuffer;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tile), NORRA_IO_FIELD(R, address),
                                     NORRA_IO_FIELD(R, words)};
};

template <>
struct Table<norra_package::RegionSlice> {
  using R = norra_package::RegionSlice;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tile), NORRA_IO_FIELD(R, tile_address),
                                     NORRA_IO_FIELD(R, file_offset), NORRA_IO_FIELD(R, size)};
};

template <>
struct Table<norra_package::Binding> {
  using R = norra_package::Binding;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, name), NORRA_IO_FIELD(R, dtype),
                                     NORRA_IO_FIELD(R, shape), NORRA_IO_FIELD(R, slices)};
};

template <>
struct Table<norra_runtime::ExecutableGraph> {
  using R = norra_runtime::ExecutableGraph;
  static constexpr std::tuple fields{
      NORRA_IO_FIELD(R, schedule), NORRA_IO_FIELD(R, initial_buffers), NORRA_IO_FIELD(R, outputs),
      NORRA_IO_FIELD(R, host_inputs), NORRA_IO_FIELD(R, host_outputs)};
};

// BasicDocumentTransfer starts with these same five keys in the same order. A key added here must
// be added there too if layout documents are to carry it.
template <>
struct Table<norra_runtime::HostTransfer> {
  using R = norra_runtime::HostTransfer;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, direction), NORRA_IO_FIELD(R, physical_tile),
                                     NORRA_IO_FIELD(R, tile_address),
                                     NORRA_IO_FIELD(R, host_offset), NORRA_IO_FIELD(R, bytes)};
};

// Close to RegionSlice, but placed by page and page_offset where that one uses tile and
// tile_address, so an object of one kind does not fit the table of the other.
template <>
struct Table<norra_package::HostSlice> {
  using R = norra_package::HostSlice;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, page), NORRA_IO_FIELD(R, page_offset),
                                     NORRA_IO_FIELD(R, file_offset), NORRA_IO_FIELD(R, size)};
};

template <>
struct Table<norra_package::HostCall> {
  using R = norra_package::HostCall;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, name), NORRA_IO_FIELD(R, command),
                                     NORRA_IO_FIELD(R, phases), NORRA_IO_FIELD(R, inputs),
                                     NORRA_IO_FIELD(R, outputs)};
};

template <>
struct Table<norra_package::HostPage> {
  using R = norra_package::HostPage;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, index), NORRA_IO_FIELD(R, size)};
};

template <>
struct Table<norra_package::HostExchange> {
  using R = norra_package::HostExchange;
  static constexpr std::tuple fields{
      NORRA_IO_FIELD(R, startup_mark),   NORRA_IO_FIELD(R, command_page),
      NORRA_IO_FIELD(R, command_offset), NORRA_IO_FIELD(R, pages),
      NORRA_IO_FIELD(R, attach_order),   NORRA_IO_FIELD(R, calls)};
};

// DocumentLayout repeats these three keys and adds an optional bindings, which is why a plain
// layout also fits the document's form.
template <>
struct Table<norra_runtime::HostLayout> {
  using R = norra_runtime::HostLayout;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, inputs), NORRA_IO_FIELD(R, outputs),
                                     NORRA_IO_FIELD(R, protocol)};
};

template <>
struct Table<norra_exchange::TileToHostProgram> {
  using R = norra_exchange::TileToHostProgram;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, instructions),
                                     NORRA_IO_FIELD(R, packet_words)};
};

// Every key of an entry is optional when it is read back: a refused entry has no words. The
// writer leaves out the words of a refused entry and the error of an assembled one.
template <typename Text, typename Words>
struct Table<BasicProgramEntry<Text, Words>> {
  using R = BasicProgramEntry<Text, Words>;
  // Says which keys of this entry are written, and has to be asked for each field while the table
  // is walked. A refused entry gets side, transfer, role and error. An assembled one without a
  // command address gets side, transfer, role, packet_address, instructions and packet_words.
  [[nodiscard]] static constexpr bool written(const R& entry, std::string_view key) {
    // The error text is the only mark of refusal: an entry refused with an empty message would be
    // written as an assembled one.
    const bool refused = !entry.error.empty();
    if (key == "error") return refused;
    // An assembled entry may lack a command address; its key is then left out and not written as
    // null.
    if (key == "command_address") return !refused && entry.command_address.has_value();
    // These names are compared as text with the keys the macro makes. If one of the members is
    // renamed, change it here too, or refused entries silently lose that key.
    return !refused || key == "side" || key == "transfer" || key == "role";
  }
  // With the filter above, error and the word lists do not appear in the same object, though the
  // table holds both.
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, side),
                                     NORRA_IO_FIELD(R, transfer),
                                     NORRA_IO_FIELD(R, role),
                                     NORRA_IO_FIELD(R, packet_address),
                                     NORRA_IO_FIELD(R, command_address),
                                     NORRA_IO_FIELD(R, instructions),
                                     NORRA_IO_FIELD(R, packet_words),
                                     NORRA_IO_FIELD(R, error)};
};

template <typename Text>
struct Table<BasicDocumentTransfer<Text>> {
  using R = BasicDocumentTransfer<Text>;
  // The last five members are std::optional and the first five are not, so the reader's required
  // keys end at bytes. One table serves the owning and the viewing version, which keeps their keys
  // equal.
  static constexpr std::tuple fields{
      NORRA_IO_FIELD(R, direction),    NORRA_IO_FIELD(R, physical_tile),
      NORRA_IO_FIELD(R, tile_address), NORRA_IO_FIELD(R, host_offset),
      NORRA_IO_FIELD(R, bytes),        NORRA_IO_FIELD(R, binding),
      NORRA_IO_FIELD(R, slice),        NORRA_IO_FIELD(R, first_page),
      NORRA_IO_FIELD(R, last_page),    NORRA_IO_FIELD(R, packets)};
};

template <typename Text>
struct Table<BasicBindingRow<Text>> {
  using R = BasicBindingRow<Text>;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, side), NORRA_IO_FIELD(R, name),
                                     NORRA_IO_FIELD(R, base), NORRA_IO_FIELD(R, end),
                                     NORRA_IO_FIELD(R, size)};
};

template <>
struct Table<DocumentLayout> {
  using R = DocumentLayout;
  // The first three keys match the HostLayout table. Bindings is the optional one, so its absence
  // does not make a layout invalid.
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, inputs), NORRA_IO_FIELD(R, outputs),
                                     NORRA_IO_FIELD(R, protocol), NORRA_IO_FIELD(R, bindings)};
};

template <>
struct Table<LayoutDocumentForm> {
  using R = LayoutDocumentForm;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, layout), NORRA_IO_FIELD(R, programs)};
};

// Same two keys as LayoutDocumentForm; the forms differ in the type behind programs, and so in
// whether the entries are kept and whether the key may be missing.
template <>
struct Table<LayoutDocumentProgramsForm> {
  using R = LayoutDocumentProgramsForm;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, layout), NORRA_IO_FIELD(R, programs)};
};

template <>
struct Table<norra_runtime::PlacementPreferences> {
  using R = norra_runtime::PlacementPreferences;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, packet_address),
                                     NORRA_IO_FIELD(R, command_address),
                                     NORRA_IO_FIELD(R, zero_read_address)};
};

template <>
struct Table<norra_runtime::TilePacketPlace> {
  using R = norra_runtime::TilePacketPlace;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tile), NORRA_IO_FIELD(R, packet_address),
                                     NORRA_IO_FIELD(R, packet_bytes)};
};

template <>
struct Table<norra_runtime::ProgramPlacement> {
  using R = norra_runtime::ProgramPlacement;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tiles), NORRA_IO_FIELD(R, command_address),
                                     NORRA_IO_FIELD(R, preferred)};
};

template <>
struct Table<norra_model::VerifyFinding> {
  using R = norra_model::VerifyFinding;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, where), NORRA_IO_FIELD(R, what)};
};

// Has no "passed" key, because the verify document writes that one ahead of these. A member of
// that name added here would put the key into the object twice.
template <>
struct Table<norra_model::VerifyReport> {
  using R = norra_model::VerifyReport;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, bindings),
                                     NORRA_IO_FIELD(R, region_slices),
                                     NORRA_IO_FIELD(R, transfers),
                                     NORRA_IO_FIELD(R, programs_run),
                                     NORRA_IO_FIELD(R, packets_executed),
                                     NORRA_IO_FIELD(R, bytes_checked),
                                     NORRA_IO_FIELD(R, stored_programs),
                                     NORRA_IO_FIELD(R, placement),
                                     NORRA_IO_FIELD(R, notes),
                                     NORRA_IO_FIELD(R, warnings),
                                     NORRA_IO_FIELD(R, findings),
                                     NORRA_IO_FIELD(R, unlisted_findings),
                                     NORRA_IO_FIELD(R, unfinished)};
};

template <>
struct Table<norra_exchange::HostPacketHeader> {
  using R = norra_exchange::HostPacketHeader;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, word0), NORRA_IO_FIELD(R, word1)};
};

template <>
struct Table<norra_exchange::DecodedHostPacketHeader> {
  using R = norra_exchange::DecodedHostPacketHeader;
  static constexpr std::tuple fields{
      NORRA_IO_FIELD(R, kind),          NORRA_IO_FIELD(R, size),
      NORRA_IO_FIELD(R, physical_tile), NORRA_IO_FIELD(R, tile_address),
      NORRA_IO_FIELD(R, host_offset),   NORRA_IO_FIELD(R, bytes)};
};

template <>
struct Table<HeaderEntry> {
  using R = HeaderEntry;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, words), NORRA_IO_FIELD(R, decoded),
                                     NORRA_IO_FIELD(R, text)};
};

template <>
struct Table<PlanPacket> {
  using R = PlanPacket;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tile_address),
                                     NORRA_IO_FIELD(R, host_offset), NORRA_IO_FIELD(R, page),
                                     NORRA_IO_FIELD(R, bytes), NORRA_IO_FIELD(R, header)};
};

// Keep packet_count ahead of packets: the packets are streamed, and anyone reading the text in
// order learns the count first.
template <>
struct Table<PlanForm> {
  using R = PlanForm;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, transfer), NORRA_IO_FIELD(R, packet_count),
                                     NORRA_IO_FIELD(R, packets)};
};

// A tuple with a single field. The wrapper adds one level of nesting and no data of its own, as do
// the tables of the other document forms below.
template <>
struct Table<PlanDocumentForm> {
  using R = PlanDocumentForm;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, plan)};
};

template <>
struct Table<InstructionEntry> {
  using R = InstructionEntry;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, word), NORRA_IO_FIELD(R, text)};
};

template <>
struct Table<PacketWordEntry> {
  using R = PacketWordEntry;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, address), NORRA_IO_FIELD(R, word),
                                     NORRA_IO_FIELD(R, role)};
};

template <>
struct Table<ProgramDocument> {
  using R = ProgramDocument;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, kind),
                                     NORRA_IO_FIELD(R, transfer),
                                     NORRA_IO_FIELD(R, host_offset),
                                     NORRA_IO_FIELD(R, header_count),
                                     NORRA_IO_FIELD(R, packet_address),
                                     NORRA_IO_FIELD(R, command_address),
                                     NORRA_IO_FIELD(R, zero_read_address),
                                     NORRA_IO_FIELD(R, instructions),
                                     NORRA_IO_FIELD(R, packet_words)};
};

template <>
struct Table<ProgramDocumentForm> {
  using R = ProgramDocumentForm;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, program)};
};

template <>
struct Table<DecodeDocument> {
  using R = DecodeDocument;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, header), NORRA_IO_FIELD(R, instructions)};
};

template <>
struct Table<DecodeDocumentForm> {
  using R = DecodeDocumentForm;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, decode)};
};

template <>
struct Table<RunDocument> {
  using R = RunDocument;
  static constexpr std::tuple fields{
      NORRA_IO_FIELD(R, input),           NORRA_IO_FIELD(R, input_bytes),
      NORRA_IO_FIELD(R, output),          NORRA_IO_FIELD(R, output_bytes),
      NORRA_IO_FIELD(R, input_transfers), NORRA_IO_FIELD(R, output_transfers)};
};

template <>
struct Table<RunDocumentForm> {
  using R = RunDocumentForm;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, run)};
};

// The documents `norra-host stats --json` and `norra-host diff --json` write:
// {"statistics": {...}} and {"diff": {"same": ..., "summary": ..., then the diff's keys}}.
inline constexpr std::string_view STATISTICS_DOCUMENT_KEY = "statistics";
inline constexpr std::string_view DIFF_DOCUMENT_KEY = "diff";
// This key and the summary key are not in the LayoutDiff table. Like "passed" in a verify
// document, they are written by hand before the table is walked, so neither may become a member
// key there.
inline constexpr std::string_view DIFF_SAME_KEY = "same";
inline constexpr std::string_view DIFF_SUMMARY_KEY = "summary";

template <>
struct Table<norra_runtime::LinkCounts> {
  using R = norra_runtime::LinkCounts;
  static constexpr std::tuple fields{
      NORRA_IO_FIELD(R, transfers),     NORRA_IO_FIELD(R, packets),
      NORRA_IO_FIELD(R, short_packets), NORRA_IO_FIELD(R, long_packets),
      NORRA_IO_FIELD(R, payload_bytes), NORRA_IO_FIELD(R, header_bytes),
      NORRA_IO_FIELD(R, efficiency_ppm)};
};

template <>
struct Table<norra_runtime::PacketSizeCount> {
  using R = norra_runtime::PacketSizeCount;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, bytes), NORRA_IO_FIELD(R, size_class),
                                     NORRA_IO_FIELD(R, packets)};
};

template <>
struct Table<norra_runtime::LinkStatistics> {
  using R = norra_runtime::LinkStatistics;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, to_tile), NORRA_IO_FIELD(R, to_host),
                                     NORRA_IO_FIELD(R, total), NORRA_IO_FIELD(R, to_tile_sizes),
                                     NORRA_IO_FIELD(R, to_host_sizes)};
};

template <>
struct Table<norra_runtime::BindingStatistics> {
  using R = norra_runtime::BindingStatistics;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, side), NORRA_IO_FIELD(R, binding),
                                     NORRA_IO_FIELD(R, name), NORRA_IO_FIELD(R, base),
                                     NORRA_IO_FIELD(R, size), NORRA_IO_FIELD(R, link)};
};

template <>
struct Table<norra_runtime::TileStatistics> {
  using R = norra_runtime::TileStatistics;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, tile),
                                     NORRA_IO_FIELD(R, link),
                                     NORRA_IO_FIELD(R, programs),
                                     NORRA_IO_FIELD(R, packet_address),
                                     NORRA_IO_FIELD(R, packet_bytes),
                                     NORRA_IO_FIELD(R, command_bytes),
                                     NORRA_IO_FIELD(R, complete_instructions),
                                     NORRA_IO_FIELD(R, split_instructions)};
};

template <>
struct Table<norra_runtime::PageStatistics> {
  using R = norra_runtime::PageStatistics;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, index), NORRA_IO_FIELD(R, input_bytes),
                                     NORRA_IO_FIELD(R, output_bytes),
                                     NORRA_IO_FIELD(R, used_bytes)};
};

template <>
struct Table<norra_runtime::LayoutOffender> {
  using R = norra_runtime::LayoutOffender;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, kind),  NORRA_IO_FIELD(R, side),
                                     NORRA_IO_FIELD(R, index), NORRA_IO_FIELD(R, name),
                                     NORRA_IO_FIELD(R, link),  NORRA_IO_FIELD(R, packets_per_kib),
                                     NORRA_IO_FIELD(R, reason)};
};

// The totals and the offender lists come before the lists of bindings, tiles and pages, so the
// written document shows the summary figures ahead of the detail.
template <>
struct Table<norra_runtime::LayoutStatistics> {
  using R = norra_runtime::LayoutStatistics;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, link),
                                     NORRA_IO_FIELD(R, data_pages),
                                     NORRA_IO_FIELD(R, window_bytes),
                                     NORRA_IO_FIELD(R, window_unused_bytes),
                                     NORRA_IO_FIELD(R, command_bytes),
                                     NORRA_IO_FIELD(R, program_bytes),
                                     NORRA_IO_FIELD(R, binding_offenders),
                                     NORRA_IO_FIELD(R, tile_offenders),
                                     NORRA_IO_FIELD(R, bindings),
                                     NORRA_IO_FIELD(R, tiles),
                                     NORRA_IO_FIELD(R, pages)};
};

template <>
struct Table<norra_runtime::BindingPlace> {
  using R = norra_runtime::BindingPlace;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, base), NORRA_IO_FIELD(R, size)};
};

template <>
struct Table<norra_runtime::BindingDifference> {
  using R = norra_runtime::BindingDifference;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, kind),   NORRA_IO_FIELD(R, side),
                                     NORRA_IO_FIELD(R, name),   NORRA_IO_FIELD(R, before),
                                     NORRA_IO_FIELD(R, after),  NORRA_IO_FIELD(R, moved),
                                     NORRA_IO_FIELD(R, resized)};
};

template <>
struct Table<norra_runtime::PageDifference> {
  using R = norra_runtime::PageDifference;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, kind), NORRA_IO_FIELD(R, index)};
};

template <>
struct Table<norra_runtime::TransferKey> {
  using R = norra_runtime::TransferKey;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, side), NORRA_IO_FIELD(R, binding),
                                     NORRA_IO_FIELD(R, slice), NORRA_IO_FIELD(R, offset)};
};

template <>
struct Table<norra_runtime::TransferDifference> {
  using R = norra_runtime::TransferDifference;
  static constexpr std::tuple fields{
      NORRA_IO_FIELD(R, kind),        NORRA_IO_FIELD(R, key),    NORRA_IO_FIELD(R, before_index),
      NORRA_IO_FIELD(R, after_index), NORRA_IO_FIELD(R, before), NORRA_IO_FIELD(R, after)};
};

template <>
struct Table<norra_runtime::ProgramDifference> {
  using R = norra_runtime::ProgramDifference;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, kind), NORRA_IO_FIELD(R, side),
                                     NORRA_IO_FIELD(R, before_transfer),
                                     NORRA_IO_FIELD(R, after_transfer), NORRA_IO_FIELD(R, role)};
};

// Written after the "same" and "summary" keys in the same object. The keys share one level, so a
// new member here must not reuse either name.
template <>
struct Table<norra_runtime::LayoutDiff> {
  using R = norra_runtime::LayoutDiff;
  static constexpr std::tuple fields{NORRA_IO_FIELD(R, bindings),
                                     NORRA_IO_FIELD(R, pages),
                                     NORRA_IO_FIELD(R, transfers_added),
                                     NORRA_IO_FIELD(R, transfers_removed),
                                     NORRA_IO_FIELD(R, transfers_changed),
                                     NORRA_IO_FIELD(R, protocol_changed),
                                     NORRA_IO_FIELD(R, bindings_compared),
                                     NORRA_IO_FIELD(R, programs_compared),
                                     NORRA_IO_FIELD(R, programs),
                                     NORRA_IO_FIELD(R, transfers),
                                     NORRA_IO_FIELD(R, before),
                                     NORRA_IO_FIELD(R, after)};
};

#undef NORRA_IO_FIELD

// Calls `visit(field)` for each field of R's table, in order.
template <typename R, typename Visit>
constexpr void for_each_field(Visit&& visit) {
  // std::apply unpacks the tuple, and the fold over the comma operator runs from left to right,
  // which is what guarantees table order. Each field may have a different type, so visit must be
  // generic. Its result is dropped, so it cannot stop the walk early. It is called once per field,
  // hence as an lvalue and not forwarded.
  std::apply([&](const auto&... field) { (visit(field), ...); }, Table<R>::fields);
}

// Known at compile time, so it can size an array or a bit set with one slot per key. For PeakSram
// it is 2.
template <typename R>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(Table<R>::fields)>;

// The keys of R's table, in order.
template <typename R>
[[nodiscard]] constexpr auto keys() {
  // Sized by field_count, so the walk below fills it exactly: one visit per field, no slot left
  // empty and none passed.
  std::array<std::string_view, field_count<R>> out{};
  std::size_t i = 0;
  // The lambda takes any field type and counts through a reference to i, so a key's index is its
  // position in the table. keys<PeakSram>() gives {"tile", "bytes"}, with "bytes" at index 1. A
  // caller may use that index to track which keys it has seen.
  for_each_field<R>([&](const auto& field) { out[i++] = field.key; });
  return out;
}

}  // namespace norra_io::fields
