// The host layout builder: places every host input and host output binding in a window of
// 4 KiB host pages, reserves the page after the data pages for the host's command word, records
// the host slices of the one host call "graph", and lists the host transfers that move the bytes.
//
//   auto layout = build_host_layout(graph);
//   if (!layout) std::puts(layout.error().message().c_str());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/executable_graph.hpp"

namespace norra_runtime {

struct HostLayout {
  std::vector<HostTransfer> inputs;
  std::vector<HostTransfer> outputs;
  norra_package::HostExchange protocol;
  friend bool operator==(const HostLayout&, const HostLayout&) = default;
};

// Each side's first binding may start at this host offset; every binding's base is aligned to it.
inline constexpr std::uint32_t HOST_BINDING_ALIGNMENT = 64;
inline constexpr std::uint32_t HOST_STARTUP_MARK = 23;
using norra_exchange::COMMAND_WORD_BYTES;  // the one word the command read brings
inline constexpr const char* HOST_CALL_NAME = "graph";
inline constexpr std::uint32_t HOST_CALL_COMMAND = 0;

// The most host slices one side of a layout may hold. Region slices may overlap, so a small
// graph can describe far more bytes than the 4 GiB window; 4 Mi slices is four times what a
// window filled once without overlap needs, and bounds the memory a layout takes.
inline constexpr std::uint64_t MAX_HOST_SLICES = std::uint64_t{1} << 22;

// Lays out the graph. A refusal carries its LayoutLocation: the side, binding and region slice
// being laid out when the first check failed (see place_host_bindings for the executability
// checks this adds).
[[nodiscard]] std::expected<HostLayout, RuntimeError> build_host_layout(
    const ExecutableGraph& graph);

// Why a located layout refusal was refused, in words: the location's detail, or for a region slice
// the planner refused, the rule it broke ("tile 5000 is above the highest physical tile 4095");
// none for an error without a location, or one whose reason no rule names.
[[nodiscard]] std::optional<std::string> layout_refusal_why(const RuntimeError& error);

// build_host_layout into a layout the caller keeps, for a caller that lays out graph after graph:
// `layout`'s vectors are overwritten and keep their storage, growing only for a graph that needs
// more than any before it, so past the first graph of a size nothing is allocated; and the graph
// is walked once, checked as it is laid out, rather than counted first. The result is the one
// build_host_layout returns. On a refusal the error is build_host_layout's and `layout` is left
// equal to an empty HostLayout (its transfer vectors' storage kept).
//
//   HostLayout layout;
//   for (const ExecutableGraph& graph : graphs) {
//     if (auto built = build_host_layout_into(layout, graph); !built) report(built.error());
//   }
[[nodiscard]] std::expected<void, RuntimeError> build_host_layout_into(
    HostLayout& layout, const ExecutableGraph& graph);

// The highest host offset a binding may end at. The command page follows the data pages, and its
// command word is read with one Short packet, which reaches only host offsets below
// SHORT_PACKET_HOST_OFFSET_END; a binding ending above this would push the command page there.
inline constexpr std::uint32_t MAX_HOST_BINDING_END =
    norra_exchange::SHORT_PACKET_HOST_OFFSET_END - norra_exchange::HOST_PAGE_BYTES;

// Where one binding lies in the window: host offsets base up to base + size.
struct BindingPlacement {
  std::uint32_t base;
  std::uint64_t size;
  friend bool operator==(const BindingPlacement&, const BindingPlacement&) = default;
};

// One side of the window as the layout will hold it.
struct SidePlacement {
  std::vector<BindingPlacement> bindings;  // one per binding, in binding order
  std::uint64_t host_slices = 0;           // host slices of the call on this side
  // Transfers of the region slices, command reads not counted: one ToTile per planned packet on
  // the input side, one ToHost per region slice on the output side.
  std::uint64_t transfers = 0;
  std::uint64_t packets = 0;  // host packets the region slices plan into
  friend bool operator==(const SidePlacement&, const SidePlacement&) = default;
};

struct HostPlacement {
  SidePlacement inputs;
  SidePlacement outputs;
  std::uint32_t data_page_count = 0;  // the command page is the page after them
  std::uint32_t command_host_offset = 0;
  friend bool operator==(const HostPlacement&, const HostPlacement&) = default;
};

// Places every host binding as build_host_layout does and runs every check it runs, in the same
// order, without building the layout: the builder accepts exactly the graphs this accepts, and
// refuses the others with this walk's refusal. A graph without host bindings places nothing (all
// zero). Beyond the window arithmetic and planning, a layout must be executable, so a graph
// that every one of those rules accepts is still refused, in this order, for
//   - a binding ending above MAX_HOST_BINDING_END (no command read could reach the command page);
//   - a host output region slice with bytes at or above SEND_TILE_ADDRESS_END (no send reaches
//     them; the first such slice is named).
// A graph those rules refuse keeps their refusal. Every refusal carries its LayoutLocation.
[[nodiscard]] std::expected<HostPlacement, RuntimeError> place_host_bindings(
    const ExecutableGraph& graph);

// The binding and region slice a transfer of a layout moves bytes of; none for command reads.
// A layout lists one origin per transfer, so each index is held in 32 bits (8 bytes a transfer,
// a quarter of two optional sizes); `of` refuses an index past MAX_INDEX rather than cut it.
//
//   auto origin = TransferOrigin::of(binding, slice);  // or a RuntimeError
//   if (origin->binding()) name = bindings[*origin->binding()].name;
class TransferOrigin {
 public:
  // The highest index an origin holds: the one above it stands for none.
  static constexpr std::size_t MAX_INDEX =
      std::size_t{std::numeric_limits<std::uint32_t>::max()} - 1;

  constexpr TransferOrigin() = default;  // none: a command read

  // The origin in `binding` (index in its side's bindings) and, when known, region slice `slice`
  // (index in the binding's region slices); an error when an index is past MAX_INDEX.
  [[nodiscard]] static std::expected<TransferOrigin, RuntimeError> of(
      std::size_t binding, std::optional<std::size_t> slice);

  [[nodiscard]] constexpr std::optional<std::size_t> binding() const noexcept {
    return index(binding_);
  }
  [[nodiscard]] constexpr std::optional<std::size_t> slice() const noexcept {
    return index(slice_);
  }

  friend bool operator==(const TransferOrigin&, const TransferOrigin&) = default;

 private:
  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  [[nodiscard]] static constexpr std::optional<std::size_t> index(std::uint32_t held) noexcept {
    if (held == NONE) return std::nullopt;
    return held;
  }
  std::uint32_t binding_ = NONE;
  std::uint32_t slice_ = NONE;
};
static_assert(sizeof(TransferOrigin) == 8);

struct LayoutOrigins {
  std::vector<TransferOrigin> inputs;  // one per transfer of HostLayout::inputs, in its order
  std::vector<TransferOrigin> outputs;
  friend bool operator==(const LayoutOrigins&, const LayoutOrigins&) = default;
};

// Where each transfer build_host_layout lists comes from, handed over run by run rather than
// held: a caller that writes each transfer beside its origin (the layout document) holds no list
// as long as the layout. `of` walks the graph once and refuses it as host_transfer_origins does;
// `for_each` walks it again, calling `visit(side, origin, count)` for each run of `count`
// transfers of one origin in the layout's order: the inputs' runs, then the outputs', command
// reads (no origin) included. The walk refers to the graph, which must outlive it unchanged; a
// graph changed since `of` returns its refusal, the runs before it handed over.
//
//   auto origins = TransferOriginWalk::of(graph);  // or the builder's refusal
//   origins->for_each([&](HostSide side, TransferOrigin origin, std::uint64_t count) { ... });
class TransferOriginWalk {
 public:
  using Visit = std::function<void(HostSide side, TransferOrigin origin, std::uint64_t count)>;

  [[nodiscard]] static std::expected<TransferOriginWalk, RuntimeError> of(
      const ExecutableGraph& graph);
  [[nodiscard]] std::expected<void, RuntimeError> for_each(const Visit& visit) const;
  // The transfers of a side for_each hands over: the layout's count.
  [[nodiscard]] std::uint64_t transfers(HostSide side) const noexcept {
    return side == HostSide::Input ? input_transfers_ : output_transfers_;
  }

 private:
  explicit TransferOriginWalk(const ExecutableGraph& graph) : graph_(&graph) {}
  const ExecutableGraph* graph_;
  std::uint64_t input_transfers_ = 0;
  std::uint64_t output_transfers_ = 0;
};

// Where each transfer build_host_layout lists comes from, or the builder's refusal; a graph with
// a binding or region slice index past TransferOrigin::MAX_INDEX is refused.
[[nodiscard]] std::expected<LayoutOrigins, RuntimeError> host_transfer_origins(
    const ExecutableGraph& graph);

// The host pages a transfer touches: first..last, both included (one page for an empty one).
struct PageSpan {
  std::uint32_t first;
  std::uint32_t last;
  friend bool operator==(const PageSpan&, const PageSpan&) = default;
};
[[nodiscard]] PageSpan transfer_pages(const HostTransfer& transfer);

// The host packets a transfer moves: one for a command read or a host-to-tile transfer (the
// layout cuts those at packet bounds), the planner's count for a tile-to-host transfer.
[[nodiscard]] std::expected<std::uint64_t, RuntimeError> transfer_packet_count(
    const HostTransfer& transfer);

// The largest end (file_offset + size) of a binding's region slices; 0 without slices.
[[nodiscard]] std::expected<std::uint64_t, RuntimeError> binding_size(
    const norra_package::Binding& binding);

// The read of the command word at `host_offset` into tile 0 at 0x50000.
[[nodiscard]] std::expected<HostTransfer, RuntimeError> command_read_transfer(
    std::uint32_t host_offset);

}  // namespace norra_runtime
