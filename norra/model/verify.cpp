#include "norra/model/verify.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/byte_ranges.hpp"
#include "norra/runtime/echo.hpp"
#include "norra/runtime/host_slice_order.hpp"

namespace norra_model {
namespace {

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

std::string side_text(HostSide side) {
  return std::string(norra_runtime::host_side_name(side));
}

// "input binding \"x\"": the name echoed, so that a finding about a binding with a long name
// stays short.
std::string binding_text(HostSide side, const Binding& binding) {
  return side_text(side) + " binding " + quote_text(binding.name);
}

}  // namespace

std::string describe_transfer(const HostTransfer& transfer) {
  switch (transfer.direction) {
    case HostDirection::CommandRead:
      return "command read of tile " + std::to_string(transfer.physical_tile) + " at " +
             hex(transfer.tile_address) + ", host offset " + hex(transfer.host_offset) + ", " +
             std::to_string(transfer.bytes) + " bytes";
    case HostDirection::ToTile:
    case HostDirection::ToHost:
      break;
  }
  return std::string(transfer.direction == HostDirection::ToTile ? "to tile "
                                                                 : "to host from tile ") +
         std::to_string(transfer.physical_tile) + " at " + hex(transfer.tile_address) +
         ", host offset " + hex(transfer.host_offset) + ", " + std::to_string(transfer.bytes) +
         " bytes";
}

namespace {

std::string transfer_place(HostSide side, std::size_t index, const HostTransfer& transfer) {
  return side_text(side) + " transfer " + std::to_string(index) + " (" +
         describe_transfer(transfer) + ")";
}

std::string host_slice_place(HostSide side, std::size_t index, const HostSlice& slice) {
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

// The side's region slices, or nothing when the graph holds one that no layout could carry; and
// the size of each binding in the side's file.
std::optional<std::vector<SliceRef>> collect_side(std::span<const Binding> bindings, HostSide side,
                                                  const Findings& findings,
                                                  std::vector<std::uint64_t>& binding_sizes) {
  std::vector<SliceRef> slices;
  binding_sizes.clear();
  binding_sizes.reserve(bindings.size());
  std::uint64_t file_start = 0;
  bool carried = true;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    const Binding& binding = bindings[b];
    std::uint64_t size = 0;
    for (std::size_t s = 0; s < binding.slices.size(); ++s) {
      const auto& slice = binding.slices[s];
      const auto where = [&] {
        return binding_text(side, binding) + " region slice " + std::to_string(s);
      };
      if (slice.size > ADDRESS_SPACE_END || slice.file_offset > ADDRESS_SPACE_END - slice.size) {
        findings.add(where(), "ends beyond the 32-bit host window");
        carried = false;
        continue;
      }
      if (slice.tile > 0xffff) {
        findings.add(where(),
                     "names tile " + std::to_string(slice.tile) + ", which no transfer can reach");
        carried = false;
        continue;
      }
      if (std::uint64_t{slice.tile_address} + slice.size > ADDRESS_SPACE_END) {
        findings.add(where(), "runs past the 32-bit tile address space");
        carried = false;
        continue;
      }
      size = std::max(size, slice.file_offset + slice.size);
      slices.push_back({b, &binding, s, static_cast<std::uint16_t>(slice.tile), slice.tile_address,
                        file_start + slice.file_offset, slice.size, slice.file_offset});
    }
    file_start += size;
    binding_sizes.push_back(size);
    if (file_start > ADDRESS_SPACE_END) {
      findings.add(side_text(side) + " bindings",
                   "the " + side_text(side) + " file is larger than the host window");
      return std::nullopt;
    }
  }
  if (!carried) return std::nullopt;
  return slices;
}

// Warns about region slices of one side that share bytes of one tile's memory.
void warn_overlaps(const std::vector<SliceRef>& slices, HostSide side, VerifyReport& report,
                   std::size_t& unlisted) {
  std::map<std::uint16_t, std::vector<const SliceRef*>> by_tile;
  for (const SliceRef& slice : slices) {
    if (slice.size != 0) by_tile[slice.tile].push_back(&slice);
  }
  const auto name = [](const SliceRef& slice) {
    return "region slice " + std::to_string(slice.slice_index) + " of " +
           quote_text(slice.binding->name);
  };
  for (auto& [tile, list] : by_tile) {
    std::ranges::sort(list, {}, [](const SliceRef* slice) { return slice->tile_address; });
    const SliceRef* reach = nullptr;  // the slice that reaches furthest so far
    for (const SliceRef* slice : list) {
      if (reach != nullptr && slice->tile_address < reach->tile_address + reach->size) {
        const std::uint64_t end =
            std::min(reach->tile_address + reach->size, slice->tile_address + slice->size);
        add_listed(report.warnings, unlisted, [&] {
          return side_text(side) + " " + name(*reach) + " and " + name(*slice) +
                 " overlap on tile " + std::to_string(tile) + " at " + hex(slice->tile_address) +
                 ".." + hex(end) + "; checked against the last writer";
        });
      }
      if (reach == nullptr ||
          slice->tile_address + slice->size > reach->tile_address + reach->size) {
        reach = slice;
      }
    }
  }
}

// ----- the protocol -----------------------------------------------------------------------------

// The host offset of the command word, or nothing (with a finding) when it has none.
std::optional<std::uint32_t> check_protocol(const norra_runtime::HostLayout& layout,
                                            const Findings& findings) {
  const norra_package::HostExchange& protocol = layout.protocol;
  if (protocol.startup_mark != norra_runtime::HOST_STARTUP_MARK) {
    findings.add("protocol startup mark", std::to_string(protocol.startup_mark) + ", expected " +
                                              std::to_string(norra_runtime::HOST_STARTUP_MARK));
  }
  if (protocol.calls.size() != 1) {
    findings.add("protocol calls",
                 std::to_string(protocol.calls.size()) + " host calls, expected exactly one");
  }
  if (!protocol.calls.empty()) {
    const norra_package::HostCall& call = protocol.calls.front();
    if (call.name != norra_runtime::HOST_CALL_NAME) {
      findings.add("host call 0 name",
                   quote_text(call.name) + ", expected \"" + norra_runtime::HOST_CALL_NAME + "\"");
    }
    if (call.command != norra_runtime::HOST_CALL_COMMAND) {
      findings.add("host call 0 command", std::to_string(call.command) + ", expected " +
                                              std::to_string(norra_runtime::HOST_CALL_COMMAND));
    }
  }

  // Pages 0 up to the command page, in order, each of one host page.
  const std::uint64_t page_count = std::uint64_t{protocol.command_page} + 1;
  if (protocol.pages.size() != page_count) {
    findings.add("protocol pages", std::to_string(protocol.pages.size()) + " pages, expected " +
                                       std::to_string(page_count) +
                                       " (data pages and command page " +
                                       std::to_string(protocol.command_page) + ")");
  } else {
    for (std::size_t i = 0; i < protocol.pages.size(); ++i) {
      const norra_package::HostPage& page = protocol.pages[i];
      if (page.index != i || page.size != norra_exchange::HOST_PAGE_BYTES) {
        findings.add("protocol page " + std::to_string(i),
                     "index " + std::to_string(page.index) + ", size " + std::to_string(page.size) +
                         "; expected index " + std::to_string(i) + ", size " +
                         std::to_string(norra_exchange::HOST_PAGE_BYTES));
        break;
      }
    }
  }
  // The command page is attached first, then the data pages in order.
  if (protocol.attach_order.size() != page_count) {
    findings.add("protocol attach order", std::to_string(protocol.attach_order.size()) +
                                              " entries, expected " + std::to_string(page_count) +
                                              ": the command page, then every data page");
  } else {
    for (std::size_t i = 0; i < protocol.attach_order.size(); ++i) {
      const std::uint64_t wanted = i == 0 ? protocol.command_page : i - 1;
      if (protocol.attach_order[i] != wanted) {
        findings.add("protocol attach order entry " + std::to_string(i),
                     "page " + std::to_string(protocol.attach_order[i]) + ", expected page " +
                         std::to_string(wanted) +
                         ": the command page, then the data pages in order");
        break;
      }
    }
  }

  const std::uint64_t command =
      std::uint64_t{protocol.command_page} * norra_exchange::HOST_PAGE_BYTES +
      protocol.command_offset;
  if (protocol.command_offset % norra_runtime::COMMAND_WORD_BYTES != 0 ||
      protocol.command_offset + norra_runtime::COMMAND_WORD_BYTES >
          norra_exchange::HOST_PAGE_BYTES) {
    findings.add("protocol command offset",
                 std::to_string(protocol.command_offset) +
                     ": the command word lies whole in the command page, on a word boundary");
    return std::nullopt;
  }
  if (command + norra_runtime::COMMAND_WORD_BYTES > ADDRESS_SPACE_END) {
    findings.add("protocol command page", "page " + std::to_string(protocol.command_page) +
                                              " lies beyond the 32-bit host window");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(command);
}

// The command reads of one side: leading it when it has bindings, ending it when `trailing`,
// each reading the command word into tile 0; no other transfer a command read, no transfer of
// the other side's direction.
void check_command_reads(HostSide side, std::span<const HostTransfer> transfers, bool leading,
                         bool trailing, std::optional<std::uint32_t> command_offset,
                         const Findings& findings) {
  const HostDirection data =
      side == HostSide::Input ? HostDirection::ToTile : HostDirection::ToHost;
  const std::size_t needed = (leading ? 1U : 0U) + (trailing ? 1U : 0U);
  if (transfers.size() < needed) {
    findings.add(side_text(side) + "s", std::to_string(transfers.size()) +
                                            " transfers, fewer than the " + std::to_string(needed) +
                                            " command reads they need");
  }
  std::optional<HostTransfer> expected;
  if (command_offset) {
    const auto made = norra_runtime::command_read_transfer(*command_offset);
    if (made) expected = *made;
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const HostTransfer& transfer = transfers[i];
    const bool command_place =
        (leading && i == 0) || (trailing && i + 1 == transfers.size() && i + 1 >= needed);
    const bool command = transfer.direction == HostDirection::CommandRead;
    if (command_place && !command) {
      findings.add(transfer_place(side, i, transfer),
                   std::string("stands where the command read ") +
                       (leading && i == 0 ? "that leads the " : "that ends the ") +
                       side_text(side) + "s belongs");
      continue;
    }
    if (!command_place && command) {
      findings.add(transfer_place(side, i, transfer),
                   "a command read where no command read belongs");
      continue;
    }
    if (!command && transfer.direction != data) {
      findings.add(transfer_place(side, i, transfer),
                   "moves bytes the wrong way for the " + side_text(side) + "s");
      continue;
    }
    if (command && expected && transfer != *expected) {
      findings.add(transfer_place(side, i, transfer),
                   "does not read the command word: expected the " + describe_transfer(*expected));
    }
  }
}

// One side's data transfers must be exactly the ones its region slices need: in graph order,
// each region slice's bytes carried once, from its first byte to its last. An output region slice
// is one transfer (the tile sends it in one program); an input region slice is one transfer per
// packet the planning rules cut it into from its host offset. Only the host offset of a slice's
// first transfer is the layout's to choose; the byte checks that run the programs prove it right.
// Returns the number of data transfers the graph needs, or nothing (with a finding) when the
// layout's list is not that one.
// Where the layout document names each transfer's binding and region slice (`origins`, one per
// transfer, or empty), those must be the ones whose bytes the transfer carries.
std::optional<std::uint64_t> check_data_transfers(HostSide side,
                                                  std::span<const HostTransfer> transfers,
                                                  const std::vector<SliceRef>& slices,
                                                  std::span<const StoredOrigin> origins,
                                                  const std::vector<StoredBinding>* rows,
                                                  const Findings& findings) {
  const bool input = side == HostSide::Input;
  std::size_t next = 0;  // index in `transfers`
  const auto next_data = [&]() -> std::optional<std::size_t> {
    while (next < transfers.size() && transfers[next].direction == HostDirection::CommandRead) {
      ++next;
    }
    if (next == transfers.size()) return std::nullopt;
    return next++;
  };
  const auto slice_name = [&](const SliceRef& slice) {
    return binding_text(side, *slice.binding) + " region slice " +
           std::to_string(slice.slice_index);
  };
  const auto check_origin = [&](std::size_t index, const SliceRef& slice) {
    if (index >= origins.size()) return;
    const StoredOrigin& origin = origins[index];
    if (origin.row && rows != nullptr && *origin.row < rows->size() &&
        (*rows)[*origin.row].name != slice.binding->name) {
      findings.add(transfer_place(side, index, transfers[index]),
                   "the document names binding " + quote_text((*rows)[*origin.row].name) +
                       ", but it carries bytes of " + slice_name(slice));
    } else if (origin.slice && *origin.slice != slice.slice_index) {
      findings.add(transfer_place(side, index, transfers[index]),
                   "the document names region slice " + std::to_string(*origin.slice) +
                       ", but it carries bytes of " + slice_name(slice));
    }
  };
  std::uint64_t needed = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // (packets, bytes each)
  for (const SliceRef& slice : slices) {
    if (input && slice.size == 0) continue;  // no packet carries nothing
    const auto first = next_data();
    if (!first) {
      findings.add(side_text(side) + " transfers",
                   "end before " + slice_name(slice) + " is carried");
      return std::nullopt;
    }
    const std::uint32_t host_offset = transfers[*first].host_offset;
    const auto expect = [&](std::size_t index, std::uint64_t done, std::uint64_t bytes) {
      const HostTransfer wanted{input ? HostDirection::ToTile : HostDirection::ToHost, slice.tile,
                                static_cast<std::uint32_t>(slice.tile_address + done),
                                static_cast<std::uint32_t>(host_offset + done),
                                static_cast<std::uint32_t>(bytes)};
      if (transfers[index] == wanted) {
        check_origin(index, slice);
        return true;
      }
      findings.add(transfer_place(side, index, transfers[index]),
                   "expected the " + std::string(done == 0 ? "first" : "next") + " bytes of " +
                       slice_name(slice) + ": " + describe_transfer(wanted));
      return false;
    };
    if (!input) {
      if (!expect(*first, 0, slice.size)) return std::nullopt;
      ++needed;
      continue;
    }
    if (std::uint64_t{host_offset} + slice.size > ADDRESS_SPACE_END) {
      findings.add(transfer_place(side, *first, transfers[*first]),
                   slice_name(slice) + " would run past the 32-bit host window from here");
      return std::nullopt;
    }
    runs.clear();
    norra_exchange::for_each_packet_run(
        host_offset, static_cast<std::uint32_t>(slice.size),
        norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES,
        [&](std::uint32_t packets, std::uint32_t bytes) { runs.emplace_back(packets, bytes); });
    std::uint64_t done = 0;
    bool first_packet = true;
    for (const auto& [packets, bytes] : runs) {
      for (std::uint32_t k = 0; k < packets; ++k) {
        const auto index = first_packet ? first : next_data();
        first_packet = false;
        if (!index) {
          findings.add(side_text(side) + " transfers", "end after " + std::to_string(done) +
                                                           " of the " + std::to_string(slice.size) +
                                                           " bytes of " + slice_name(slice));
          return std::nullopt;
        }
        if (!expect(*index, done, bytes)) return std::nullopt;
        done += bytes;
        ++needed;
      }
    }
  }
  if (const auto extra = next_data()) {
    findings.add(transfer_place(side, *extra, transfers[*extra]),
                 "carries bytes after every " + side_text(side) + " region slice is carried");
    return std::nullopt;
  }
  return needed;
}

// One side's host slices: each non-empty, inside one data page; together covering the side's
// file exactly as often as its region slices do.
void check_host_slices(HostSide side, std::span<const HostSlice> host_slices,
                       const std::vector<SliceRef>& slices,
                       std::span<const std::uint64_t> binding_sizes, std::uint32_t command_page,
                       const Findings& findings) {
  // The order a host that hands its bindings over one by one needs.
  if (const auto fault = norra_runtime::host_slice_order_error(
          host_slices, binding_sizes.size(), [&](std::size_t b) { return binding_sizes[b]; })) {
    findings.add(host_slice_place(side, fault->slice, host_slices[fault->slice]),
                 std::string(norra_runtime::host_slice_order_text(fault->fault)));
  }
  struct Event {
    std::uint64_t position;
    std::int64_t host;    // +1 or -1: a host slice starts or ends here
    std::int64_t region;  // +1 or -1: a region slice starts or ends here
  };
  std::vector<Event> events;
  events.reserve(2 * (host_slices.size() + slices.size()));
  for (std::size_t i = 0; i < host_slices.size(); ++i) {
    const HostSlice& slice = host_slices[i];
    const std::string where = host_slice_place(side, i, slice);
    if (slice.size == 0) {
      findings.add(where, "is empty");
    } else if (slice.page_offset > norra_exchange::HOST_PAGE_BYTES ||
               slice.size > norra_exchange::HOST_PAGE_BYTES - slice.page_offset) {
      findings.add(where, "runs past the end of its page");
    } else if (slice.page == command_page) {
      findings.add(where, "lies on the command page");
    } else if (slice.page > command_page) {
      findings.add(where, "lies beyond the command page " + std::to_string(command_page) +
                              ", on no data page");
    }
    if (slice.file_offset > ADDRESS_SPACE_END || slice.size > ADDRESS_SPACE_END) {
      findings.add(where, "lies beyond the " + side_text(side) + " file");
      continue;
    }
    events.push_back({slice.file_offset, 1, 0});
    events.push_back({slice.file_offset + slice.size, -1, 0});
  }
  for (const SliceRef& slice : slices) {
    events.push_back({slice.file_position, 0, 1});
    events.push_back({slice.file_position + slice.size, 0, -1});
  }
  std::ranges::sort(events, {}, &Event::position);
  std::int64_t host = 0;
  std::int64_t region = 0;
  for (std::size_t i = 0; i < events.size();) {
    const std::uint64_t position = events[i].position;
    for (; i < events.size() && events[i].position == position; ++i) {
      host += events[i].host;
      region += events[i].region;
    }
    if (host != region && i < events.size()) {
      const auto times = [](std::int64_t n) {
        if (n == 0) return std::string("not at all");
        if (n == 1) return std::string("once");
        return std::to_string(n) + " times";
      };
      findings.add(side_text(side) + " host slices",
                   "cover " + side_text(side) + " file offsets " + std::to_string(position) + ".." +
                       std::to_string(events[i].position) + " " + times(host) +
                       "; the region slices hold them " + times(region));
      return;  // the first difference says enough
    }
  }
}

// A layout document's bindings table must be the placement the runtime computes for the graph:
// one row per binding, inputs first, each with its binding's side, name, base, end and size.
void check_bindings_table(const norra_runtime::ExecutableGraph& graph,
                          const std::vector<StoredBinding>& rows, const Findings& findings) {
  const auto placement = norra_runtime::place_host_bindings(graph);
  if (!placement) {
    findings.add("bindings table",
                 "the runtime places no binding of this graph: " + placement.error().message());
    return;
  }
  const std::size_t inputs = graph.host_inputs.size();
  const std::size_t count = inputs + graph.host_outputs.size();
  if (rows.size() != count) {
    findings.add("bindings table", std::to_string(rows.size()) + " rows, expected " +
                                       std::to_string(count) + ": one per binding, inputs first");
  }
  for (std::size_t k = 0; k < std::min(rows.size(), count); ++k) {
    const bool input = k < inputs;
    const HostSide side = input ? HostSide::Input : HostSide::Output;
    const std::size_t index = input ? k : k - inputs;
    const Binding& binding = input ? graph.host_inputs[index] : graph.host_outputs[index];
    const norra_runtime::BindingPlacement& placed =
        (input ? placement->inputs : placement->outputs).bindings[index];
    const StoredBinding& row = rows[k];
    const std::string where = "bindings table row " + std::to_string(k);
    const std::string whose = " (" + side_text(side) + " binding " + std::to_string(index) + ")";
    if (row.side != side) {
      findings.add(where, "side " + side_text(row.side) + ", expected " + side_text(side) + whose);
    }
    if (row.name != binding.name) {
      findings.add(
          where, "name " + quote_text(row.name) + ", expected " + quote_text(binding.name) + whose);
    }
    const std::uint64_t end = std::uint64_t{placed.base} + placed.size;
    for (const auto& [key, stored, expected] :
         {std::tuple{"base", std::uint64_t{row.base}, std::uint64_t{placed.base}},
          std::tuple{"end", row.end, end}, std::tuple{"size", row.size, placed.size}}) {
      if (stored != expected) {
        findings.add(where, std::string(key) + " " + std::to_string(stored) + ", expected " +
                                std::to_string(expected) + whose);
      }
    }
  }
}

// ----- running the programs ---------------------------------------------------------------------

// Writes `size` bytes of a side's file from `file_position` at `address` of `memory`.
std::expected<void, ModelError> store_file(Model& model, Memory& memory, std::uint32_t address,
                                           HostSide side, std::uint64_t file_position,
                                           std::uint64_t size) {
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t count = std::min<std::uint64_t>(size - done, MODEL_PAGE_BYTES);
    buffer.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) buffer[i] = file_byte(side, file_position + done + i);
    if (auto stored = store(model, memory, static_cast<std::uint32_t>(address + done), buffer);
        !stored) {
      return stored;
    }
    done += count;
  }
  return {};
}

const MemoryPage* page_of(const Memory& memory, std::uint64_t address) {
  const auto found = memory.pages.find(address / MODEL_PAGE_BYTES);
  return found == memory.pages.end() ? nullptr : &found->second;
}

// The first k below `count` at which `a` from `a_begin` and `b` from `b_begin` differ, in value
// or in whether a byte was ever written; a page at a time.
std::optional<std::uint64_t> first_difference(const Memory& a, std::uint64_t a_begin,
                                              const Memory& b, std::uint64_t b_begin,
                                              std::uint64_t count) {
  for (std::uint64_t k = 0; k < count;) {
    const std::uint64_t a_at = a_begin + k;
    const std::uint64_t b_at = b_begin + k;
    const std::uint64_t step = std::min({count - k, MODEL_PAGE_BYTES - a_at % MODEL_PAGE_BYTES,
                                         MODEL_PAGE_BYTES - b_at % MODEL_PAGE_BYTES});
    const MemoryPage* a_page = page_of(a, a_at);
    const MemoryPage* b_page = page_of(b, b_at);
    if (a_page != nullptr || b_page != nullptr) {
      const std::size_t a_in = a_at % MODEL_PAGE_BYTES;
      const std::size_t b_in = b_at % MODEL_PAGE_BYTES;
      for (std::size_t i = 0; i < step; ++i) {
        const bool a_loaded = a_page != nullptr && a_page->loaded[a_in + i];
        const bool b_loaded = b_page != nullptr && b_page->loaded[b_in + i];
        if (a_loaded != b_loaded ||
            (a_loaded && a_page->bytes[a_in + i] != b_page->bytes[b_in + i])) {
          return k + i;
        }
      }
    }
    k += step;
  }
  return std::nullopt;
}

std::string byte_text(std::optional<std::uint8_t> byte) {
  return byte ? hex(*byte) : std::string("nothing");
}

// Merged ranges per tile: where one side's region slices lie.
std::map<std::uint16_t, std::vector<Range>> tile_ranges(const std::vector<SliceRef>& slices) {
  std::map<std::uint16_t, std::vector<Range>> ranges;
  for (const SliceRef& slice : slices) {
    ranges[slice.tile].push_back({slice.tile_address, slice.tile_address + slice.size});
  }
  for (auto& [tile, list] : ranges) merge_byte_ranges(list);
  return ranges;
}

// The program words and the command word are written into tile memory before and while the
// programs run, so each must lie clear of the bytes the graph keeps there: the words it preloads
// and the bytes of its region slices.
void check_placement(const norra_runtime::ExecutableGraph& graph,
                     const norra_runtime::ProgramPlacement& placement,
                     const std::vector<SliceRef>& inputs, const std::vector<SliceRef>& outputs,
                     bool command_reads, const Findings& findings) {
  // Bytes kept on a tile: an initial buffer's words, or a region slice's bytes (named only when
  // a finding needs it, so a long binding name is never copied per slice).
  struct Kept {
    std::uint64_t begin;
    std::uint64_t end;
    std::size_t buffer;     // index of the initial buffer, when `slice` is null
    const SliceRef* slice;  // the region slice
    HostSide side;
  };
  std::map<std::uint16_t, std::vector<Kept>> kept;
  for (std::size_t i = 0; i < graph.initial_buffers.size(); ++i) {
    const norra_runtime::InitialBuffer& buffer = graph.initial_buffers[i];
    const std::uint64_t begin = buffer.address;
    kept[buffer.tile].push_back({begin,
                                 begin + std::uint64_t{buffer.words.size()} * sizeof(std::uint32_t),
                                 i, nullptr, HostSide::Input});
  }
  for (const auto* side : {&inputs, &outputs}) {
    for (const SliceRef& slice : *side) {
      kept[slice.tile].push_back({slice.tile_address, slice.tile_address + slice.size, 0, &slice,
                                  side == &inputs ? HostSide::Input : HostSide::Output});
    }
  }
  const auto name = [](const Kept& bytes) {
    if (bytes.slice == nullptr) return "initial buffer " + std::to_string(bytes.buffer);
    return binding_text(bytes.side, *bytes.slice->binding) + " region slice " +
           std::to_string(bytes.slice->slice_index);
  };
  const auto check = [&](std::uint16_t tile, std::uint64_t begin, std::uint64_t size,
                         const std::string& what) {
    const auto found = kept.find(tile);
    if (size == 0 || found == kept.end()) return;
    for (const Kept& bytes : found->second) {
      if (begin < bytes.end && bytes.begin < begin + size) {
        findings.add("program placement", what + " on tile " + std::to_string(tile) + " at " +
                                              hex(begin) + ".." + hex(begin + size) +
                                              " overwrites " + name(bytes) + " at " +
                                              hex(std::max(begin, bytes.begin)));
        return;
      }
    }
  };
  for (const norra_runtime::TilePacketPlace& place : placement.tiles) {
    check(place.tile, place.packet_address, place.packet_bytes, "the packet words");
  }
  if (command_reads) {
    check(0, placement.command_address, norra_runtime::COMMAND_WORD_BYTES, "the command word");
  }
}

bool is_command_read(const HostTransfer& transfer) {
  return transfer.direction == HostDirection::CommandRead;
}

struct SideInput {
  HostSide side;
  std::vector<SliceRef> slices;
  std::span<const HostSlice> host_slices;
  std::span<const HostTransfer> transfers;
  std::uint32_t command_offset;
  std::uint32_t command_word;
};

// ----- stored programs --------------------------------------------------------------------------

constexpr std::size_t ROLE_COUNT = 3;

std::optional<HostProgramRole> role_named(std::string_view name) {
  for (const HostProgramRole role :
       {HostProgramRole::Complete, HostProgramRole::Coordinator, HostProgramRole::Source}) {
    if (norra_runtime::host_program_role_name(role) == name) return role;
  }
  return std::nullopt;
}

std::string words_difference(std::string_view what, std::span<const std::uint32_t> stored,
                             std::span<const std::uint32_t> built) {
  for (std::size_t i = 0; i < std::min(stored.size(), built.size()); ++i) {
    if (stored[i] != built[i]) {
      return std::string(what) + " " + std::to_string(i) + " is " +
             norra_exchange::hex_word(stored[i]) + ", the runtime assembles " +
             norra_exchange::hex_word(built[i]);
    }
  }
  if (stored.size() != built.size()) {
    return "has " + std::to_string(stored.size()) + " " + std::string(what) + "s, the runtime " +
           "assembles " + std::to_string(built.size());
  }
  return {};
}

// The programs of a layout document, by the transfer and role each carries out.
class StoredPrograms {
 public:
  // Indexes `stored`, with a finding for each entry that names no transfer of the layout, a role
  // its transfer has no program for, or a transfer and role an earlier entry took; then one for
  // each transfer left without its programs.
  StoredPrograms(const std::vector<StoredProgram>& stored, const norra_runtime::HostLayout& layout,
                 const Findings& findings)
      : stored_(stored), compared_(stored.size(), false) {
    const std::array<std::span<const HostTransfer>, 2> sides = {layout.inputs, layout.outputs};
    for (std::size_t side = 0; side < 2; ++side) slots_[side].assign(sides[side].size() * 3, 0);
    for (std::size_t k = 0; k < stored.size(); ++k) {
      const StoredProgram& entry = stored[k];
      const std::string where = "stored program " + std::to_string(k);
      std::optional<std::size_t> side;
      if (entry.side == norra_runtime::host_side_name(HostSide::Input)) side = 0;
      if (entry.side == norra_runtime::host_side_name(HostSide::Output)) side = 1;
      if (!side) {
        findings.add(where, "names the side " + quote_text(entry.side) + ", not input or output");
        continue;
      }
      if (entry.transfer >= sides[*side].size()) {
        findings.add(where, "names " + entry.side + " transfer " + std::to_string(entry.transfer) +
                                ", but the layout has " + std::to_string(sides[*side].size()));
        continue;
      }
      const HostTransfer& transfer = sides[*side][entry.transfer];
      const auto role = role_named(entry.role);
      if (!role ||
          (*role != HostProgramRole::Complete && transfer.direction != HostDirection::ToHost)) {
        findings.add(
            where + " (" + place(k) + ")",
            "names a role its transfer (" + describe_transfer(transfer) + ") has no program of");
        continue;
      }
      std::size_t& slot =
          slots_[*side][entry.transfer * ROLE_COUNT + static_cast<std::size_t>(*role)];
      if (slot != 0) {
        findings.add(where + " (" + place(k) + ")",
                     "the same program as stored program " + std::to_string(slot - 1));
        continue;
      }
      slot = k + 1;
    }
    for (std::size_t side = 0; side < 2; ++side) {
      for (std::size_t i = 0; i < sides[side].size(); ++i) {
        const auto has = [&](HostProgramRole role) {
          return slots_[side][i * ROLE_COUNT + static_cast<std::size_t>(role)] != 0;
        };
        if (has(HostProgramRole::Complete) ||
            (has(HostProgramRole::Coordinator) && has(HostProgramRole::Source))) {
          continue;
        }
        const HostSide binding_side = side == 0 ? HostSide::Input : HostSide::Output;
        findings.add(transfer_place(binding_side, i, sides[side][i]),
                     has(HostProgramRole::Coordinator) || has(HostProgramRole::Source)
                         ? "has only one of its coordinator and source programs stored"
                         : "has no stored program, though the document stores programs");
      }
    }
  }

  // Compares the program verify runs for a transfer and role with the stored one, once.
  void compare(HostSide side, std::size_t transfer, HostProgramRole role,
               const norra_exchange::TileToHostProgram& program, std::uint32_t packet_address,
               std::optional<std::uint32_t> command_address, VerifyReport& report,
               const Findings& findings) {
    const std::size_t s = side == HostSide::Input ? 0 : 1;
    const std::size_t slot = slots_[s][transfer * ROLE_COUNT + static_cast<std::size_t>(role)];
    if (slot == 0 || compared_[slot - 1]) return;
    compared_[slot - 1] = true;
    const StoredProgram& entry = stored_[slot - 1];
    const std::string where =
        "stored program " + std::to_string(slot - 1) + " (" + place(slot - 1) + ")";
    std::string what;
    if (!entry.error.empty()) {
      what = "stores the refusal " + quote_text(entry.error) +
             ", but the runtime assembles the program";
    } else if (entry.packet_address != packet_address) {
      what = "keeps its packet words at " + hex(entry.packet_address) +
             ", where the runtime places them at " + hex(packet_address) +
             " (was the layout written with other address options?)";
    } else if (entry.command_address != command_address) {
      what = command_address
                 ? "has the command word land at " +
                       (entry.command_address ? hex(*entry.command_address)
                                              : std::string("no address")) +
                       ", where the runtime places it at " + hex(*command_address)
                 : std::string("names a command address, which only a command read has");
    } else if (what = words_difference("instruction", entry.instructions, program.instructions);
               what.empty()) {
      what = words_difference("packet word", entry.packet_words, program.packet_words);
    }
    if (what.empty()) {
      ++report.stored_programs;
    } else {
      findings.add(where, what);
    }
  }

 private:
  // "output transfer 1, source", from an entry already found to name them.
  [[nodiscard]] std::string place(std::size_t k) const {
    const StoredProgram& entry = stored_[k];
    return entry.side + " transfer " + std::to_string(entry.transfer) + ", " +
           norra_runtime::echo_text(entry.role);
  }

  const std::vector<StoredProgram>& stored_;
  std::array<std::vector<std::size_t>, 2> slots_;  // per side, transfer and role: entry + 1, or 0
  std::vector<bool> compared_;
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
  void model_failed(const std::string& where, const ModelError& error) const {
    if (error.kind != ModelErrorKind::Budget) {
      findings.add(where, "model: " + error.message());
    } else if (report.unfinished.empty()) {
      report.unfinished = "the byte model is too small for this layout (" + where + ": " +
                          error.message() +
                          "), so not every byte was checked; the layout may be "
                          "right";
    }
  }
};

// Where one side's programs may write: tile memory inside `tile_allowed` (none: only the command
// word), the window inside `window_allowed` (none: nowhere).
struct WriteRules {
  const std::map<std::uint16_t, std::vector<Range>>* tile_allowed;
  const std::vector<Range>* window_allowed;
};

// Checks what one program wrote; false when it wrote somewhere it must not.
bool check_writes(const Runner& runner, HostSide side, const std::string& where,
                  const HostTransfer& transfer, const ProgramRun& run, const WriteRules& rules) {
  bool clean = true;
  static const std::vector<Range> nowhere;
  for (const ByteWrite& write : run.tile_writes) {
    const std::uint64_t end = std::uint64_t{write.address} + write.bytes;
    if (transfer.direction == HostDirection::CommandRead) {
      if (write.tile != 0 || write.address != runner.placement.command_address ||
          write.bytes != norra_runtime::COMMAND_WORD_BYTES) {
        runner.findings.add(where, "writes " + std::to_string(write.bytes) + " bytes on tile " +
                                       std::to_string(write.tile) + " at " + hex(write.address) +
                                       ", not the command word at " +
                                       hex(runner.placement.command_address) + " on tile 0");
        clean = false;
      }
      continue;
    }
    const std::vector<Range>* allowed = &nowhere;
    if (rules.tile_allowed != nullptr) {
      const auto found = rules.tile_allowed->find(write.tile);
      if (found != rules.tile_allowed->end()) allowed = &found->second;
    }
    if (const auto stray = first_uncovered(*allowed, write.address, end)) {
      runner.findings.add(where, "writes " + std::to_string(stray->end - stray->begin) +
                                     " bytes on tile " + std::to_string(write.tile) + " at " +
                                     hex(stray->begin) + ", outside every " + side_text(side) +
                                     " region slice of the tile");
      clean = false;
    }
  }
  for (const ByteWrite& write : run.window_writes) {
    const std::vector<Range>& allowed =
        rules.window_allowed != nullptr ? *rules.window_allowed : nowhere;
    if (const auto stray =
            first_uncovered(allowed, write.address, std::uint64_t{write.address} + write.bytes)) {
      runner.findings.add(where, "writes " + std::to_string(stray->end - stray->begin) +
                                     " bytes at host offset " + hex(stray->begin) +
                                     ", outside every " + side_text(side) + " host slice");
      clean = false;
    }
  }
  return clean;
}

// Runs one side's transfers in order; false when a program would not assemble or run, after
// which the side's memories say nothing more.
bool run_transfers(Runner& runner, Model& model, const SideInput& in, std::string_view stage,
                   bool split, const WriteRules& rules) {
  const auto progress = [&](std::uint64_t done) {
    if (runner.options.progress) runner.options.progress({stage, done, in.transfers.size()});
  };
  progress(0);
  for (std::size_t index = 0; index < in.transfers.size(); ++index) {
    const HostTransfer& transfer = in.transfers[index];
    const std::string where = std::string(stage) + ": transfer " + std::to_string(index) + " (" +
                              describe_transfer(transfer) + ")";
    std::vector<HostProgramRole> roles = {HostProgramRole::Complete};
    if (split && transfer.direction == HostDirection::ToHost) {
      roles = {HostProgramRole::Coordinator, HostProgramRole::Source};
    }
    const std::uint32_t packet_address =
        norra_runtime::packet_address_of(runner.placement, transfer.physical_tile);
    for (const HostProgramRole role : roles) {
      const auto program = norra_runtime::assemble_host_program(
          transfer, role, packet_address, runner.placement.command_address,
          runner.placement.preferred.zero_read_address);
      if (!program) {
        runner.findings.add(where, program.error().message());
        return false;
      }
      if (runner.options.on_program) {
        runner.options.on_program({stage, in.side, index, role, packet_address, *program});
      }
      if (runner.stored != nullptr) {
        runner.stored->compare(in.side, index, role, *program, packet_address,
                               transfer.direction == HostDirection::CommandRead
                                   ? std::optional(runner.placement.command_address)
                                   : std::nullopt,
                               runner.report, runner.findings);
      }
      const auto run = run_program(model, transfer.physical_tile, *program, packet_address);
      if (!run) {
        runner.model_failed(where, run.error());
        return false;
      }
      ++runner.report.programs_run;
      runner.report.packets_executed += packets_of(*run);
      for (const std::string& note : run->notes) {
        add_listed(runner.report.notes, runner.unlisted_notes, [&] {
          std::string line = where;
          line += ": ";
          line += note;
          return line;
        });
      }
      check_writes(runner, in.side, where, transfer, *run, rules);
      if (transfer.direction == HostDirection::CommandRead &&
          run->receipts != std::vector<std::uint32_t>{in.command_word}) {
        runner.findings.add(where, "the tile received " +
                                       (run->receipts.empty() ? std::string("no command word")
                                                              : hex(run->receipts.front())) +
                                       " instead of the command word " + hex(in.command_word));
      }
    }
    if (runner.options.progress_every != 0 && (index + 1) % runner.options.progress_every == 0 &&
        index + 1 != in.transfers.size()) {
      progress(index + 1);
    }
  }
  progress(in.transfers.size());
  return true;
}

std::expected<void, ModelError> store_command_word(Model& model, const SideInput& in) {
  const std::uint32_t word = in.command_word;
  const std::array<std::uint8_t, 4> command = {
      static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
      static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  return store(model, model.window, in.command_offset, command);
}

std::uint64_t host_place(const HostSlice& slice) {
  return std::uint64_t{slice.page} * norra_exchange::HOST_PAGE_BYTES + slice.page_offset;
}

// Whether the host slice lies inside the 32-bit window (a finding says so when it does not).
bool in_window(const HostSlice& slice) {
  return slice.page_offset <= ADDRESS_SPACE_END && slice.size <= ADDRESS_SPACE_END &&
         host_place(slice) + slice.size <= ADDRESS_SPACE_END;
}

// The input side: the window holds the input file, the programs run, the tiles must hold it.
void verify_inputs(Runner& runner, const SideInput& in) {
  const std::string_view stage = "inputs";
  Model model;
  model.page_budget = runner.options.page_budget;
  if (auto stored = store_command_word(model, in); !stored) {
    runner.model_failed(std::string(stage), stored.error());
    return;
  }
  for (std::size_t i = 0; i < in.host_slices.size(); ++i) {
    const HostSlice& slice = in.host_slices[i];
    if (!in_window(slice)) {
      runner.findings.add(host_slice_place(in.side, i, slice), "runs past the 32-bit host window");
      return;
    }
    if (auto stored = store_file(model, model.window, static_cast<std::uint32_t>(host_place(slice)),
                                 HostSide::Input, slice.file_offset, slice.size);
        !stored) {
      runner.model_failed(std::string(stage), stored.error());
      return;
    }
  }
  const auto allowed = tile_ranges(in.slices);
  if (!run_transfers(runner, model, in, stage, false, {&allowed, nullptr})) return;
  // What each tile must hold: every region slice's bytes in transfer order, the last writer last.
  Model expected;
  expected.page_budget = runner.options.page_budget;
  for (const SliceRef& slice : in.slices) {
    if (auto stored = store_file(expected, tile_memory(expected, slice.tile), slice.tile_address,
                                 HostSide::Input, slice.file_position, slice.size);
        !stored) {
      runner.model_failed(std::string(stage), stored.error());
      return;
    }
  }
  static const Memory empty;
  for (const SliceRef& slice : in.slices) {
    const auto actual_tile = model.tiles.find(slice.tile);
    const Memory& actual = actual_tile == model.tiles.end() ? empty : actual_tile->second;
    const Memory& wanted = expected.tiles.at(slice.tile);
    if (const auto k =
            first_difference(actual, slice.tile_address, wanted, slice.tile_address, slice.size)) {
      const std::uint64_t address = slice.tile_address + *k;
      runner.findings.add(binding_text(in.side, *slice.binding) + " (binding " +
                              std::to_string(slice.binding_index) + ") region slice " +
                              std::to_string(slice.slice_index) + ", file offset " +
                              std::to_string(slice.file_offset + *k) + ", at tile " +
                              std::to_string(slice.tile) + " at " + hex(address) + " (" +
                              std::string(stage) + ")",
                          "expected " + byte_text(peek(wanted, address)) + ", found " +
                              byte_text(peek(actual, address)));
      return;
    }
    runner.report.bytes_checked += slice.size;
  }
}

// The output side: the tiles hold the output file, the programs run, the window must hold it.
void verify_outputs(Runner& runner, const SideInput& out, bool split) {
  const std::string stage = split ? "outputs (split programs)" : "outputs (complete programs)";
  Model model;
  model.page_budget = runner.options.page_budget;
  if (auto stored = store_command_word(model, out); !stored) {
    runner.model_failed(stage, stored.error());
    return;
  }
  for (const SliceRef& slice : out.slices) {
    if (auto stored = store_file(model, tile_memory(model, slice.tile), slice.tile_address,
                                 HostSide::Output, slice.file_position, slice.size);
        !stored) {
      runner.model_failed(stage, stored.error());
      return;
    }
  }
  // What the output file must read after the transfers: each region slice's bytes as its tile
  // holds them now, the later region slice winning where two cover one file position.
  Model expected;
  expected.page_budget = runner.options.page_budget;
  std::vector<std::uint8_t> buffer;
  for (const SliceRef& slice : out.slices) {
    const Memory& memory = tile_memory(model, slice.tile);
    for (std::uint64_t done = 0; done < slice.size;) {
      const std::uint64_t address = slice.tile_address + done;
      const std::uint64_t count =
          std::min<std::uint64_t>(slice.size - done, MODEL_PAGE_BYTES - address % MODEL_PAGE_BYTES);
      const MemoryPage* page = page_of(memory, address);  // filled just above
      const auto* first = page->bytes.data() + address % MODEL_PAGE_BYTES;
      buffer.assign(first, first + count);
      if (auto stored = store(expected, expected.window,
                              static_cast<std::uint32_t>(slice.file_position + done), buffer);
          !stored) {
        runner.model_failed(stage, stored.error());
        return;
      }
      done += count;
    }
  }
  std::vector<Range> window_allowed;
  window_allowed.reserve(out.host_slices.size());
  for (const HostSlice& slice : out.host_slices) {
    if (in_window(slice)) {
      window_allowed.push_back({host_place(slice), host_place(slice) + slice.size});
    }
  }
  merge_byte_ranges(window_allowed);
  if (!run_transfers(runner, model, out, stage, split, {nullptr, &window_allowed})) return;
  for (std::size_t index = 0; index < out.host_slices.size(); ++index) {
    const HostSlice& slice = out.host_slices[index];
    if (!in_window(slice)) {
      runner.findings.add(host_slice_place(out.side, index, slice),
                          "runs past the 32-bit host window");
      return;
    }
    const std::uint64_t place = host_place(slice);
    const auto k =
        first_difference(model.window, place, expected.window, slice.file_offset, slice.size);
    if (!k) {
      runner.report.bytes_checked += slice.size;
      continue;
    }
    const std::uint64_t position = slice.file_offset + *k;
    const auto want = peek(expected.window, position);
    if (!want) {
      runner.findings.add(host_slice_place(out.side, index, slice),
                          "covers output file offset " + std::to_string(position) +
                              ", which no output region slice holds");
      return;
    }
    // The region slice whose bytes belong here: the last one covering the position.
    const SliceRef* owner = nullptr;
    for (const SliceRef& candidate : out.slices) {
      if (candidate.file_position <= position &&
          position < candidate.file_position + candidate.size) {
        owner = &candidate;
      }
    }
    runner.findings.add(
        binding_text(out.side, *owner->binding) + " (binding " +
            std::to_string(owner->binding_index) + ") region slice " +
            std::to_string(owner->slice_index) + ", file offset " +
            std::to_string(owner->file_offset + (position - owner->file_position)) +
            ", at host offset " + hex(place + *k) + " (" + stage + ")",
        "expected " + byte_text(want) + ", found " + byte_text(peek(model.window, place + *k)));
    return;
  }
}

}  // namespace

std::uint8_t file_byte(HostSide side, std::uint64_t file_position) {
  // A 64-bit mix of the position: neighbouring bytes differ, so a byte that lands a few places
  // off is caught, and the two sides never agree by construction.
  std::uint64_t x =
      file_position + (side == HostSide::Input ? 0x243f'6a88'85a3'08d3 : 0x1319'8a2e'0370'7344);
  x ^= x >> 33;
  x *= 0xff51'afd7'ed55'8ccd;
  x ^= x >> 33;
  x *= 0xc4ce'b9fe'1a85'ec53;
  x ^= x >> 33;
  return static_cast<std::uint8_t>(x);
}

std::uint32_t verify_command_word(std::uint32_t command) {
  return 0xc0de'0000U ^ command;
}

bool verify_passed(const VerifyReport& report) {
  return report.findings.empty() && report.unfinished.empty();
}

VerifyReport verify_layout(const norra_runtime::ExecutableGraph& graph,
                           const norra_runtime::HostLayout& layout, const VerifyOptions& options) {
  VerifyReport report;
  const Findings findings{report};
  report.bindings = graph.host_inputs.size() + graph.host_outputs.size();
  report.transfers = layout.inputs.size() + layout.outputs.size();
  // Every stored program entry is checked against the layout's transfers, whatever else the
  // layout gets wrong: index_stored runs before each return that comes before the programs run.
  std::optional<StoredPrograms> stored;
  const auto index_stored = [&] {
    if (options.stored_programs != nullptr && !stored) {
      stored.emplace(*options.stored_programs, layout, findings);
    }
  };
  const StoredPlacement* claimed = options.stored_placement;
  if (claimed != nullptr && claimed->bindings) {
    check_bindings_table(graph, *claimed->bindings, findings);
  }
  std::vector<std::uint64_t> input_sizes;
  std::vector<std::uint64_t> output_sizes;
  auto inputs = collect_side(graph.host_inputs, HostSide::Input, findings, input_sizes);
  auto outputs = collect_side(graph.host_outputs, HostSide::Output, findings, output_sizes);
  if (!inputs || !outputs) {
    index_stored();
    return report;
  }
  report.region_slices = inputs->size() + outputs->size();

  // A graph without host bindings has no host exchange at all.
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) {
    if (layout != norra_runtime::HostLayout{}) {
      findings.add("layout",
                   "a graph without host bindings has no host transfers and the empty "
                   "host exchange");
    }
    index_stored();
    return report;
  }

  const auto command_offset = check_protocol(layout, findings);
  check_command_reads(HostSide::Input, layout.inputs, !graph.host_inputs.empty(),
                      !graph.schedule.phases.empty(), command_offset, findings);
  check_command_reads(HostSide::Output, layout.outputs, !graph.host_outputs.empty(), false,
                      command_offset, findings);
  const std::vector<StoredBinding>* rows =
      claimed != nullptr && claimed->bindings ? &*claimed->bindings : nullptr;
  const auto origins = [&](HostSide side) -> std::span<const StoredOrigin> {
    if (claimed == nullptr) return {};
    return side == HostSide::Input ? claimed->inputs : claimed->outputs;
  };
  const auto input_data = check_data_transfers(HostSide::Input, layout.inputs, *inputs,
                                               origins(HostSide::Input), rows, findings);
  const auto output_data = check_data_transfers(HostSide::Output, layout.outputs, *outputs,
                                                origins(HostSide::Output), rows, findings);
  if (!layout.protocol.calls.empty()) {
    const norra_package::HostCall& call = layout.protocol.calls.front();
    // The host runs one phase for the call and one per transfer: the command reads its graph
    // needs and the data transfers of its region slices.
    const std::uint64_t command_reads = (graph.host_inputs.empty() ? 0U : 1U) +
                                        (graph.schedule.phases.empty() ? 0U : 1U) +
                                        (graph.host_outputs.empty() ? 0U : 1U);
    if (input_data && output_data &&
        call.phases != 1 + command_reads + *input_data + *output_data) {
      findings.add("host call 0 phases",
                   std::to_string(call.phases) + ", expected " +
                       std::to_string(1 + command_reads + *input_data + *output_data) +
                       " (1 for the call + " + std::to_string(command_reads) + " command reads + " +
                       std::to_string(*input_data) + " input packets + " +
                       std::to_string(*output_data) + " output region slices)");
    }
    check_host_slices(HostSide::Input, call.inputs, *inputs, input_sizes,
                      layout.protocol.command_page, findings);
    check_host_slices(HostSide::Output, call.outputs, *outputs, output_sizes,
                      layout.protocol.command_page, findings);
  }

  std::size_t unlisted_warnings = 0;
  std::size_t unlisted_notes = 0;
  warn_overlaps(*inputs, HostSide::Input, report, unlisted_warnings);
  warn_overlaps(*outputs, HostSide::Output, report, unlisted_warnings);
  const auto finish = [&] {
    index_stored();
    if (unlisted_warnings != 0) {
      report.warnings.push_back("and " + std::to_string(unlisted_warnings) + " more " +
                                (unlisted_warnings == 1 ? "overlap" : "overlaps"));
    }
    if (unlisted_notes != 0) {
      report.notes.push_back("and " + std::to_string(unlisted_notes) + " more " +
                             (unlisted_notes == 1 ? "note" : "notes"));
    }
    return std::move(report);
  };
  if (!command_offset || layout.protocol.calls.empty()) return finish();

  auto placement = norra_runtime::place_host_programs(graph, layout, options.placement);
  if (!placement) {
    findings.add("program placement", placement.error().message());
    return finish();
  }
  report.placement = std::move(*placement);
  const bool command_reads = std::ranges::any_of(layout.inputs, is_command_read) ||
                             std::ranges::any_of(layout.outputs, is_command_read);
  check_placement(graph, report.placement, *inputs, *outputs, command_reads, findings);
  index_stored();
  Runner runner{options,        report,           findings,
                unlisted_notes, report.placement, stored ? &*stored : nullptr};
  const norra_package::HostCall& call = layout.protocol.calls.front();
  const std::uint32_t command_word = verify_command_word(call.command);
  const SideInput in{HostSide::Input, std::move(*inputs), call.inputs,
                     layout.inputs,   *command_offset,    command_word};
  verify_inputs(runner, in);
  const SideInput out{HostSide::Output, std::move(*outputs), call.outputs,
                      layout.outputs,   *command_offset,     command_word};
  for (const bool split : {false, true}) verify_outputs(runner, out, split);
  return finish();
}

}  // namespace norra_model
