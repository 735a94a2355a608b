// The checks of what a layout says, held against its graph and the protocol's own rules: the
// region slices a side carries, the protocol, the command reads, the data transfers, the host
// slices and a layout document's bindings table.
#include "norra/model/detail/verify_parts.hpp"

#include <algorithm>
#include <tuple>

#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/runtime/host_slice_order.hpp"

namespace norra_model::detail {

// Flattens a side's bindings into one list, in graph order, and gives each slice its position in
// the side's file. A binding's size is the furthest end of its slices: slices at 0..64 and
// 128..192 give 192, and the next binding starts 192 bytes later. A refused slice does not stop
// the loop, so the others are still examined, but the result is then empty. A file that outgrows
// the host window ends the work at once, leaving binding_sizes covering only the bindings seen so
// far.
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
      // A lambda, so that the text is put together only for a slice that gets a finding.
      const auto where = [&] {
        return binding_text(side, binding) + " region slice " + std::to_string(s);
      };
      // The size is tested first so that the subtraction cannot go below zero; adding offset and
      // size instead could wrap and let a huge offset through.
      if (slice.size > ADDRESS_SPACE_END || slice.file_offset > ADDRESS_SPACE_END - slice.size) {
        findings.add(where(), "ends beyond the 32-bit host window");
        carried = false;
        continue;
      }
      // The tile is narrowed to 16 bits when the slice is stored. Without this test tile 0x10005
      // would quietly become tile 5.
      if (slice.tile > 0xffff) {
        findings.add(where(),
                     "names tile " + std::to_string(slice.tile) + ", which no transfer can reach");
        carried = false;
        continue;
      }
      // Summed in 64 bits so the end cannot wrap. A slice may end exactly at the limit.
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
    // Testing after each binding keeps the running sum small: every size is already bounded, so
    // file_start can pass the limit by one binding at most before the loop ends.
    if (file_start > ADDRESS_SPACE_END) {
      findings.add(side_text(side) + " bindings",
                   "the " + side_text(side) + " file is larger than the host window");
      return std::nullopt;
    }
  }
  if (!carried) return std::nullopt;
  return slices;
}

// Sorts each tile's slices by address and compares every slice with the one that reaches furthest
// so far, not just with its neighbour. For slices at 0..256, 16..32 and 64..80 the third is clear
// of the second but still found to overlap the first. Each slice is compared with a single other
// one, so a pile of overlapping slices is not listed pair by pair.
void warn_overlaps(const std::vector<SliceRef>& slices, HostSide side, VerifyReport& report,
                   std::size_t& unlisted) {
  std::map<std::uint16_t, std::vector<const SliceRef*>> by_tile;
  for (const SliceRef& slice : slices) {
    // An empty slice holds no bytes, yet one lying inside another slice would pass the address
    // test below and give a false warning.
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
      // The comparison is strict, so slices that merely touch, such as 0x100..0x120 and
      // 0x120..0x140, do not overlap.
      if (reach != nullptr && slice->tile_address < reach->tile_address + reach->size) {
        // The shared range ends where the shorter reach ends: 0x100..0x200 and 0x180..0x280 share
        // 0x180..0x200. It starts at the current slice because the list is sorted by address.
        const std::uint64_t end =
            std::min(reach->tile_address + reach->size, slice->tile_address + slice->size);
        add_listed(report.warnings, unlisted, [&] {
          return side_text(side) + " " + name(*reach) + " and " + name(*slice) +
                 " overlap on tile " + std::to_string(tile) + " at " + hex(slice->tile_address) +
                 ".." + hex(end) + "; checked against the last writer";
        });
      }
      // On equal ends the earlier slice stays, as both reach equally far for the slices still to
      // come.
      if (reach == nullptr ||
          slice->tile_address + slice->size > reach->tile_address + reach->size) {
        reach = slice;
      }
    }
  }
}

// Returns the command word's offset in the host window. Wrong marks, names, counts, pages or
// attach order only add findings; the result is empty only when the offset itself is unusable, so
// the caller can go on checking transfers after the other faults.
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
  // Kept apart from the count test, so that with several calls the first one is still examined,
  // and with none nothing is read.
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
  // page_count is formed in 64 bits, so the highest possible page number does not wrap to a count
  // of zero. Entries are compared only if the count fits.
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
        // One missing or doubled page shifts all that follow, so the first mismatch stands for the
        // rest.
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
      // With command page 3 the wanted order is 3, 0, 1, 2: entry 0 is the command page and entry
      // i is data page i - 1.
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

  // Computed in 64 bits so that a large page number cannot wrap before it is tested. With pages of
  // 4096 bytes, page 2 and offset 8 give 8200.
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
  // The return narrows the offset to 32 bits, so a page too far out has to be refused here. With
  // 4096-byte pages, page 1048575 is the last that fits.
  if (command + norra_runtime::COMMAND_WORD_BYTES > ADDRESS_SPACE_END) {
    findings.add("protocol command page", "page " + std::to_string(protocol.command_page) +
                                              " lies beyond the 32-bit host window");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(command);
}

// `leading` asks for a command read in first place and `trailing` for one in last place; every
// other transfer must move data in the side's own direction. A transfer gets at most one finding,
// and the loop goes on to the next, so several misplaced transfers are all reported.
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
  // Stays empty when there is no command offset or no transfer could be made from it. Places and
  // directions are then still checked, but not what a command read reads.
  std::optional<HostTransfer> expected;
  if (command_offset) {
    const auto made = norra_runtime::command_read_transfer(*command_offset);
    if (made) expected = *made;
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const HostTransfer& transfer = transfers[i];
    // With both reads needed and 5 transfers, the command places are 0 and 4. If there is just one
    // transfer it counts as the leading read, and the shortage has been reported above.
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
    // The whole transfer is compared, so a wrong tile, address, host offset or size each shows up
    // here.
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
  // Hands out the next data transfer and steps past it. Command reads are skipped because
  // check_command_reads judges them. The index counts in the full list, command reads included,
  // since `origins` and the messages use that numbering.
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
  // Called only after the transfer itself matched, so a finding here means the bytes are the
  // expected ones but the document labels them wrongly. The slice index is looked at only if the
  // binding raised no finding, because it counts within a binding and says little when that one is
  // wrong.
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
    // This holds for inputs only: an empty output slice still takes up one transfer, of 0 bytes.
    if (input && slice.size == 0) continue;  // no packet carries nothing
    const auto first = next_data();
    if (!first) {
      findings.add(side_text(side) + " transfers",
                   "end before " + slice_name(slice) + " is carried");
      return std::nullopt;
    }
    const std::uint32_t host_offset = transfers[*first].host_offset;
    // Builds the transfer that should stand at `index`, `done` bytes into the slice, and compares
    // it whole. For a slice at 0x50000 whose first transfer has host offset 0x1000, the packet
    // after 64 bytes must go to 0x50040 from 0x1040. A mismatch makes the caller give up, since
    // every later transfer would be matched against the wrong slice.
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
    // An output slice is never cut, so `done` is 0 and its single transfer must carry the full
    // size.
    if (!input) {
      if (!expect(*first, 0, slice.size)) return std::nullopt;
      ++needed;
      continue;
    }
    // Has to come before the packets are worked out, because the host offsets of the later ones
    // are formed by adding to this one and are narrowed to 32 bits.
    if (std::uint64_t{host_offset} + slice.size > ADDRESS_SPACE_END) {
      findings.add(transfer_place(side, *first, transfers[*first]),
                   slice_name(slice) + " would run past the 32-bit host window from here");
      return std::nullopt;
    }
    // The runs are stored first and walked afterwards because a return inside the callback would
    // leave only the callback, not this function. The vector is shared by all slices to reuse its
    // memory, so it must be cleared for each.
    runs.clear();
    norra_exchange::detail::for_each_packet_run(
        host_offset, static_cast<std::uint32_t>(slice.size),
        norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES,
        [&](std::uint32_t packets, std::uint32_t bytes) { runs.emplace_back(packets, bytes); });
    std::uint64_t done = 0;
    bool first_packet = true;
    // The slice's first transfer was already taken from the list to learn its host offset, so the
    // first packet uses that index and only the later ones ask for a new one. Runs of (1, 16) and
    // (2, 64) expect packets at 0, 16 and 80 bytes into the slice and add 3 to `needed`.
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
  // With every slice carried, any data transfer left over belongs to none of them. Command reads
  // at the end do not count, as next_data skips them.
  if (const auto extra = next_data()) {
    findings.add(transfer_place(side, *extra, transfers[*extra]),
                 "carries bytes after every " + side_text(side) + " region slice is carried");
    return std::nullopt;
  }
  return needed;
}

// Checks each host slice alone, then compares the coverage of the file by sweeping over the start
// and end of every slice of both kinds. Between two neighbouring boundaries the number of open
// host slices must equal the number of open region slices, so gaps, bytes covered too often and
// bytes no region slice holds all show as a difference.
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
    // The tests form one chain, so a slice gets at most one finding from it. The page offset is
    // tested before it is subtracted, which keeps the remaining room in the page from wrapping
    // below zero.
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
    // Both values are bounded before they are added for the end event. A slice refused here takes
    // no part in the sweep, which may then also report the gap it leaves.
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
  // Events at the same offset may come in any order, because the sweep applies all of them before
  // it compares.
  std::ranges::sort(events, {}, &Event::position);
  std::int64_t host = 0;
  std::int64_t region = 0;
  for (std::size_t i = 0; i < events.size();) {
    const std::uint64_t position = events[i].position;
    // Host slices 0..64 and 64..128 against one region slice 0..128 must pass: at 64 one host
    // slice ends and the next begins, so the count is 1 again once both events are applied.
    for (; i < events.size() && events[i].position == position; ++i) {
      host += events[i].host;
      region += events[i].region;
    }
    // After the last event both counts are back at zero, as each start has its end, and there is
    // no next boundary to print. With host bytes 0..64 and a region slice 0..128, the counts at 64
    // are 0 and 1, so 64..128 is reported as covered "not at all" but held "once".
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
  // Worked out from the graph alone, so the layout being checked cannot influence what the table
  // is compared with.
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
  // Rows present on both sides are still compared when the count is wrong, which helps to show
  // where a row is missing or extra.
  for (std::size_t k = 0; k < std::min(rows.size(), count); ++k) {
    const bool input = k < inputs;
    const HostSide side = input ? HostSide::Input : HostSide::Output;
    // Output rows follow the input rows, so with 3 inputs row 4 is output binding 1.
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
    // Added in 64 bits, so a binding that ends right at the top of the 32-bit window keeps its
    // true end instead of wrapping to 0.
    const std::uint64_t end = std::uint64_t{placed.base} + placed.size;
    // The bases are widened so that all three tuples have one type, which the braced list needs.
    // Each value is compared by itself, so a wrong base and a wrong size in one row give separate
    // findings.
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

}  // namespace norra_model::detail
