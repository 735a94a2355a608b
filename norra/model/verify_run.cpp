// The programs of a layout run on the byte model, side by side: the input file placed in the
// window and carried to the tiles, the output file placed on the tiles and carried to the window
// (with complete programs, then with split ones), each program's writes held to where its side
// may write and every byte held to where it belongs.
#include "norra/model/detail/verify_parts.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <string_view>

#include "norra/runtime/host_program.hpp"

namespace norra_model::detail {

namespace {

// Writes `size` bytes of a side's file from `file_position` at `address` of `memory`.
std::expected<void, ModelError> store_file(Model& model, Memory& memory, std::uint32_t address,
                                           HostSide side, std::uint64_t file_position,
                                           std::uint64_t size) {
  // Works in chunks of at most one model page, so the buffer stays small however large the slice
  // is. The address is cut to 32 bits below, so callers must pass a range that fits; verify_inputs
  // tests in_window first for this reason. A size of 0 stores nothing and succeeds.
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

// Looks a page up without creating it. Null means that nothing was stored on that page, which
// callers treat as a page of never written bytes.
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
    // The step ends at the nearest of the range's end and the next page boundary on either side,
    // so one page pointer per side serves the whole step. With 4096-byte pages, a_at 4000 and b_at
    // 100 give a step of at most 96. It is at least 1 while k is below count, so the loop always
    // advances.
    const std::uint64_t step = std::min({count - k, MODEL_PAGE_BYTES - a_at % MODEL_PAGE_BYTES,
                                         MODEL_PAGE_BYTES - b_at % MODEL_PAGE_BYTES});
    const MemoryPage* a_page = page_of(a, a_at);
    const MemoryPage* b_page = page_of(b, b_at);
    // When neither side has the page, no byte of the step was written on either, so the whole step
    // counts as equal.
    if (a_page != nullptr || b_page != nullptr) {
      const std::size_t a_in = a_at % MODEL_PAGE_BYTES;
      const std::size_t b_in = b_at % MODEL_PAGE_BYTES;
      for (std::size_t i = 0; i < step; ++i) {
        // A missing page reads as not loaded. The bytes are compared only when both flags are
        // equal and true, so neither page pointer can be null at that point.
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
    // Ranges are half-open: a slice at 0x100 of 32 bytes gives 0x100..0x120. Merging waits until
    // all slices are in, since those of one tile need not come in a row.
    ranges[slice.tile].push_back({slice.tile_address, slice.tile_address + slice.size});
  }
  for (auto& [tile, list] : ranges) merge_byte_ranges(list);
  return ranges;
}

}  // namespace

// Gathers what must survive on each tile, then tests every packet place, and the command word when
// one is read, against the entries of its tile. Nothing is run here; it is plain interval
// arithmetic on the placement.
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
    // The end is computed in 64 bits, so a buffer near the top of the address space does not wrap.
    // Three words at 0x1000 give 0x1000..0x100c. The side given here is only a filler, because
    // name() ignores it when the slice is null.
    kept[buffer.tile].push_back({begin,
                                 begin + std::uint64_t{buffer.words.size()} * sizeof(std::uint32_t),
                                 i, nullptr, HostSide::Input});
  }
  // The side is told by comparing the list's address with that of inputs, so the two parameters
  // must refer to separate vectors. Kept entries hold pointers into these vectors, which therefore
  // must not change while kept is in use.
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
    // An empty place overwrites nothing, and a tile without an entry keeps nothing to overwrite.
    if (size == 0 || found == kept.end()) return;
    for (const Kept& bytes : found->second) {
      // Half-open ranges overlap when each begins before the other ends. A packet at 0x100..0x140
      // only touches a slice at 0x140..0x180, but does overlap one starting at 0x120, and the
      // finding then gives 0x120 as the first shared address.
      if (begin < bytes.end && bytes.begin < begin + size) {
        findings.add("program placement", what + " on tile " + std::to_string(tile) + " at " +
                                              hex(begin) + ".." + hex(begin + size) +
                                              " overwrites " + name(bytes) + " at " +
                                              hex(std::max(begin, bytes.begin)));
        // One finding per checked place is enough. It names the first overlap in the order of
        // insertion: initial buffers, then inputs, then outputs.
        return;
      }
    }
  };
  for (const norra_runtime::TilePacketPlace& place : placement.tiles) {
    check(place.tile, place.packet_address, place.packet_bytes, "the packet words");
  }
  if (command_reads) {
    // The command word lives on tile 0, the same tile that check_writes demands for a command
    // read.
    check(0, placement.command_address, norra_runtime::COMMAND_WORD_BYTES, "the command word");
  }
}

void Runner::model_failed(const std::string& where, const ModelError& error) const {
  // Running out of the page budget says something about the model's size and not about the layout,
  // so it is kept out of the findings. It goes to report.unfinished instead, where the first
  // reason stays and later ones are dropped. Any other kind of error is a finding.
  if (error.kind != ModelErrorKind::Budget) {
    findings.add(where, "model: " + error.message());
  } else if (report.unfinished.empty()) {
    report.unfinished = "the byte model is too small for this layout (" + where + ": " +
                        error.message() +
                        "), so not every byte was checked; the layout may be "
                        "right";
  }
}

namespace {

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
  // An empty list, so that "nothing allowed" takes the same path through first_uncovered as a real
  // list. It is static, so the pointers and references taken to it below stay valid.
  static const std::vector<Range> nowhere;
  for (const ByteWrite& write : run.tile_writes) {
    // Widened before adding, so a write that ends at the top of the 32-bit space gets a true end
    // and not a wrapped one.
    const std::uint64_t end = std::uint64_t{write.address} + write.bytes;
    // A command read must write exactly the command word: tile 0, the placed address and the full
    // word size all have to match. The region rules do not apply to it, hence the continue; its
    // window writes are still tested in the second loop.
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
      // A tile missing from the map has no region slice of this side, so allowed stays empty and a
      // write there is reported.
      const auto found = rules.tile_allowed->find(write.tile);
      if (found != rules.tile_allowed->end()) allowed = &found->second;
    }
    // At most one finding per write: it describes the stretch first_uncovered returns, and its
    // byte count is that stretch's length, not the whole write's.
    if (const auto stray = first_uncovered(*allowed, write.address, end)) {
      runner.findings.add(where, "writes " + std::to_string(stray->end - stray->begin) +
                                     " bytes on tile " + std::to_string(write.tile) + " at " +
                                     hex(stray->begin) + ", outside every " + side_text(side) +
                                     " region slice of the tile");
      clean = false;
    }
  }
  // Input runs pass no window ranges, so every window write they make that has a size is held
  // against the empty list.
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
  // The callback is optional. It gets the number of finished transfers, from 0 before the first to
  // the full count after the last; a run that stops early never reports the full count.
  const auto progress = [&](std::uint64_t done) {
    if (runner.options.progress) runner.options.progress({stage, done, in.transfers.size()});
  };
  progress(0);
  for (std::size_t index = 0; index < in.transfers.size(); ++index) {
    const HostTransfer& transfer = in.transfers[index];
    const std::string where = std::string(stage) + ": transfer " + std::to_string(index) + " (" +
                              describe_transfer(transfer) + ")";
    std::vector<HostProgramRole> roles = {HostProgramRole::Complete};
    // Only a transfer to the host is split, into two programs run one after the other on the same
    // model, Coordinator before Source. Transfers of other directions use the complete program
    // even in a split run.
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
      // Called before the program is compared or run, so the receiver sees it even when the model
      // then fails on it.
      if (runner.options.on_program) {
        runner.options.on_program({stage, in.side, index, role, packet_address, *program});
      }
      if (runner.stored != nullptr) {
        // The command address is handed over only for a command read; for other transfers the
        // comparison is told that there is none.
        runner.stored->compare(in.side, index, role, *program, packet_address,
                               transfer.direction == HostDirection::CommandRead
                                   ? std::optional(runner.placement.command_address)
                                   : std::nullopt,
                               runner.report, runner.findings);
      }
      // All programs of a side share one model, so each sees the memory its predecessors left.
      // That is why the order of transfers matters, and why a failed run ends the side.
      const auto run = run_program(model, transfer.physical_tile, *program, packet_address);
      if (!run) {
        runner.model_failed(where, run.error());
        return false;
      }
      ++runner.report.programs_run;
      runner.report.packets_executed += packets_of(*run);
      for (const std::string& note : run->notes) {
        // The text is built inside the lambda, so add_listed decides whether that work is done at
        // all.
        add_listed(runner.report.notes, runner.unlisted_notes, [&] {
          std::string line = where;
          line += ": ";
          line += note;
          return line;
        });
      }
      // The result is not used: a stray write is already a finding, and the later transfers can
      // still run and show more.
      check_writes(runner, in.side, where, transfer, *run, rules);
      // The receipts must be exactly one word, equal to the side's command word. An empty list is
      // worded apart because front() needs an element.
      if (transfer.direction == HostDirection::CommandRead &&
          run->receipts != std::vector<std::uint32_t>{in.command_word}) {
        runner.findings.add(where, "the tile received " +
                                       (run->receipts.empty() ? std::string("no command word")
                                                              : hex(run->receipts.front())) +
                                       " instead of the command word " + hex(in.command_word));
      }
    }
    // The zero test comes first because it guards the remainder. The last transfer is skipped here
    // since the call after the loop reports it: with 30 transfers and a step of 10, the reports
    // are 0, 10, 20 and then 30 once.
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
  // Lowest byte first: the word 0x11223344 is stored as 44 33 22 11. Both verify functions place
  // it before any transfer runs, since a command read checks the word its tile receives.
  const std::array<std::uint8_t, 4> command = {
      static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
      static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  return store(model, model.window, in.command_offset, command);
}

std::uint64_t host_place(const HostSlice& slice) {
  // The page number is widened first, so the product is formed in 64 bits and not in the narrower
  // type.
  return std::uint64_t{slice.page} * norra_exchange::HOST_PAGE_BYTES + slice.page_offset;
}

// Whether the host slice lies inside the 32-bit window (a finding says so when it does not).
bool in_window(const HostSlice& slice) {
  // The offset and the size are bounded on their own first, so a huge value in either cannot wrap
  // the sum and pass as a small one. A slice that ends exactly at ADDRESS_SPACE_END still fits.
  return slice.page_offset <= ADDRESS_SPACE_END && slice.size <= ADDRESS_SPACE_END &&
         host_place(slice) + slice.size <= ADDRESS_SPACE_END;
}

}  // namespace

// Fills the host window from the host slices, runs the transfers with complete programs, then
// compares each region slice on its tile with a second model filled directly from the file,
// without any program. Stops at the first wrong byte or model error.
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
    // Must come before the store, which cuts the place to 32 bits and would otherwise write to a
    // wrapped address.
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
  // The null window list means that input programs may write nothing in the window, only tile
  // memory inside the input region slices.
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
  // Stands in for a tile that no program wrote and that has no entry in the model. Every wanted
  // byte then differs from "nothing", so the first byte of a slice is reported.
  static const Memory empty;
  for (const SliceRef& slice : in.slices) {
    const auto actual_tile = model.tiles.find(slice.tile);
    const Memory& actual = actual_tile == model.tiles.end() ? empty : actual_tile->second;
    // Relies on the loop above having gone through tile_memory for every slice's tile; at() throws
    // for a tile that is not there. All slices are stored before the first comparison, because a
    // later one may overwrite part of an earlier one.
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
    // Counted only once the whole slice matched, so a slice with a difference adds nothing.
    runner.report.bytes_checked += slice.size;
  }
}

// Runs the other way round: fills the tiles from the output file, works out what the file should
// read, runs the transfers, then compares each host slice in the window with that. Each call
// starts from a fresh model, so a split run sees nothing of a complete one.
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
    // Reads back the tile and not file_byte, because slices may share tile bytes. If slices at
    // file positions 0 and 64 lie on the same 64 tile bytes, the second overwrote the first, and
    // both positions must expect the bytes of position 64 onwards. This has to happen before
    // run_transfers, whose programs may change tile memory.
    const Memory& memory = tile_memory(model, slice.tile);
    for (std::uint64_t done = 0; done < slice.size;) {
      const std::uint64_t address = slice.tile_address + done;
      // Stops at the end of the page, so the one pointer taken below covers the whole copy. The
      // page exists because the loop above stored every byte of the slice.
      const std::uint64_t count =
          std::min<std::uint64_t>(slice.size - done, MODEL_PAGE_BYTES - address % MODEL_PAGE_BYTES);
      const MemoryPage* page = page_of(memory, address);  // filled just above
      const auto* first = page->bytes.data() + address % MODEL_PAGE_BYTES;
      buffer.assign(first, first + count);
      // This model's window is addressed by file position, not by host offset, so it is an image
      // of the output file itself.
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
    // A slice that does not fit gives no allowed range here. Its finding waits until after the
    // transfers, in the comparison loop.
    if (in_window(slice)) {
      window_allowed.push_back({host_place(slice), host_place(slice) + slice.size});
    }
  }
  merge_byte_ranges(window_allowed);
  // The null tile map means that output programs may write no tile memory except the command word
  // of a command read.
  if (!run_transfers(runner, model, out, stage, split, {nullptr, &window_allowed})) return;
  for (std::size_t index = 0; index < out.host_slices.size(); ++index) {
    const HostSlice& slice = out.host_slices[index];
    if (!in_window(slice)) {
      runner.findings.add(host_slice_place(out.side, index, slice),
                          "runs past the 32-bit host window");
      return;
    }
    const std::uint64_t place = host_place(slice);
    // The two sides use different addresses: the host place in the model, the file offset in the
    // expected image. For a slice at host place 0x5000 with file offset 0x200, a k of 3 means that
    // host byte 0x5003 differs from file byte 0x203.
    const auto k =
        first_difference(model.window, place, expected.window, slice.file_offset, slice.size);
    if (!k) {
      runner.report.bytes_checked += slice.size;
      continue;
    }
    const std::uint64_t position = slice.file_offset + *k;
    const auto want = peek(expected.window, position);
    // The bytes differ and nothing is expected, so the window does hold a byte here. No region
    // slice covers the position, and the owner search below would find none, so this case has to
    // return first.
    if (!want) {
      runner.findings.add(host_slice_place(out.side, index, slice),
                          "covers output file offset " + std::to_string(position) +
                              ", which no output region slice holds");
      return;
    }
    // The region slice whose bytes belong here: the last one covering the position.
    const SliceRef* owner = nullptr;
    // Goes through the whole list without stopping, so the last match wins, just as later slices
    // overwrote earlier ones in the expected image. A match exists because only region slices
    // filled that image and it holds a byte at this position.
    for (const SliceRef& candidate : out.slices) {
      if (candidate.file_position <= position &&
          position < candidate.file_position + candidate.size) {
        owner = &candidate;
      }
    }
    // The offset in the text is moved from the side's file to the owner's own count: with
    // file_position 1000 and file_offset 40, position 1010 is reported as 50.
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

}  // namespace norra_model::detail

namespace norra_model {

// Must depend on nothing but the side and the position: the memories are filled and the expected
// contents built by separate calls, which have to agree on every byte.
std::uint8_t file_byte(norra_runtime::HostSide side, std::uint64_t file_position) {
  // A 64-bit mix of the position: neighbouring bytes differ, so a byte that lands a few places
  // off is caught, and the two sides never agree by construction.
  std::uint64_t x =
      file_position +
      (side == norra_runtime::HostSide::Input ? 0x243f'6a88'85a3'08d3 : 0x1319'8a2e'0370'7344);
  // Multiplication carries differences only towards the high bits, and the result is the low byte,
  // so each shift folds the high half back down. Unsigned overflow wraps by definition, which
  // keeps the result the same on every platform.
  x ^= x >> 33;
  x *= 0xff51'afd7'ed55'8ccd;
  x ^= x >> 33;
  x *= 0xc4ce'b9fe'1a85'ec53;
  x ^= x >> 33;
  return static_cast<std::uint8_t>(x);
}

}  // namespace norra_model
