#include "norra/model/verify.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <span>
#include <utility>

#include "norra/exchange/limits.hpp"
#include "norra/runtime/host_program.hpp"

namespace norra_model {
namespace {

using norra_package::Binding;
using norra_package::HostSlice;
using norra_runtime::HostDirection;
using norra_runtime::HostProgramRole;
using norra_runtime::HostTransfer;

constexpr std::uint64_t ADDRESS_SPACE_END = std::uint64_t{1} << 32;
constexpr std::uint64_t SEND_REACH = 0x10'0000;  // sends address tile memory below 1 MiB
constexpr std::uint64_t PACKET_WORD_ALIGNMENT = 8;
constexpr std::uint64_t SMALL_PROGRAM_PACKET_BYTES = 24;  // host-to-tile and command read
constexpr std::size_t MAX_LISTED = 16;  // warnings and notes listed before "and N more"

std::string hex(std::uint64_t value) {
  std::array<char, 20> digits{};
  auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
  return "0x" + std::string(digits.data(), end);
}

std::string side_name(BindingSide side) {
  return side == BindingSide::Input ? "input" : "output";
}

std::string describe(const HostTransfer& transfer) {
  switch (transfer.direction) {
    case HostDirection::CommandRead:
      return "command read at host offset " + hex(transfer.host_offset);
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

void add_listed(std::vector<std::string>& list, std::size_t& unlisted, std::string line) {
  if (list.size() < MAX_LISTED) {
    list.push_back(std::move(line));
  } else {
    ++unlisted;
  }
}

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

std::expected<std::vector<SliceRef>, std::string> collect_side(std::span<const Binding> bindings,
                                                               BindingSide side) {
  std::vector<SliceRef> slices;
  std::uint64_t file_start = 0;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    const Binding& binding = bindings[b];
    std::uint64_t size = 0;
    for (std::size_t s = 0; s < binding.slices.size(); ++s) {
      const auto& slice = binding.slices[s];
      const std::string name =
          side_name(side) + " binding \"" + binding.name + "\" region slice " + std::to_string(s);
      if (slice.size > ADDRESS_SPACE_END || slice.file_offset > ADDRESS_SPACE_END - slice.size) {
        return std::unexpected(name + " ends beyond the 32-bit host window");
      }
      if (slice.tile > 0xffff) {
        return std::unexpected(name + " names tile " + std::to_string(slice.tile) +
                               ", which no transfer can reach");
      }
      if (std::uint64_t{slice.tile_address} + slice.size > ADDRESS_SPACE_END) {
        return std::unexpected(name + " runs past the 32-bit tile address space");
      }
      size = std::max(size, slice.file_offset + slice.size);
      slices.push_back({b, &binding, s, static_cast<std::uint16_t>(slice.tile), slice.tile_address,
                        file_start + slice.file_offset, slice.size, slice.file_offset});
    }
    file_start += size;
    if (file_start > ADDRESS_SPACE_END) {
      return std::unexpected("the " + side_name(side) + " file is larger than the host window");
    }
  }
  return slices;
}

struct Interval {
  std::uint64_t begin;
  std::uint64_t end;
};

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The first place in [low, high) of `size` bytes, aligned, that meets none of `taken` (sorted by
// begin): `preferred` when it is free.
std::optional<std::uint32_t> free_place(const std::vector<Interval>& taken, std::uint64_t size,
                                        std::uint64_t preferred, std::uint64_t low,
                                        std::uint64_t high, std::uint64_t alignment) {
  const auto meets = [&](std::uint64_t begin) {
    return std::ranges::any_of(taken, [&](const Interval& interval) {
      return interval.begin < begin + size && begin < interval.end;
    });
  };
  if (preferred + size <= high && !meets(preferred)) return static_cast<std::uint32_t>(preferred);
  std::uint64_t candidate = align_up(low, alignment);
  for (const Interval& interval : taken) {
    if (candidate + size <= interval.begin) break;
    candidate = std::max(candidate, align_up(interval.end, alignment));
  }
  if (candidate + size > high) return std::nullopt;
  return static_cast<std::uint32_t>(candidate);
}

// Where one side's programs put their packet words, per tile, and the command word's tile address.
struct Scratch {
  std::map<std::uint16_t, std::uint32_t> packet_address;
  std::uint32_t command_address = norra_runtime::DEFAULT_COMMAND_ADDRESS;
};

std::expected<Scratch, std::string> choose_scratch(const std::vector<SliceRef>& slices,
                                                   std::span<const HostTransfer> transfers,
                                                   BindingSide side, VerifyReport& report,
                                                   std::size_t& unlisted_notes) {
  std::map<std::uint16_t, std::vector<Interval>> taken;
  for (const SliceRef& slice : slices) {
    taken[slice.tile].push_back({slice.tile_address, slice.tile_address + slice.size});
  }
  std::map<std::uint16_t, std::uint64_t> packet_bytes;
  bool command_reads = false;
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const HostTransfer& transfer = transfers[index];
    std::uint64_t bytes = SMALL_PROGRAM_PACKET_BYTES;
    if (transfer.direction == HostDirection::ToHost) {
      const auto size = norra_runtime::host_packet_size(transfer);
      if (!size) {
        return std::unexpected(side_name(side) + "s: transfer " + std::to_string(index) + " (" +
                               describe(transfer) + "): " + size.error().message());
      }
      bytes = *size;
    }
    command_reads = command_reads || transfer.direction == HostDirection::CommandRead;
    auto& needed = packet_bytes[transfer.physical_tile];
    needed = std::max(needed, bytes);
  }
  Scratch scratch;
  for (auto& [tile, intervals] : taken) {
    std::ranges::sort(intervals, {}, &Interval::begin);
  }
  for (const auto& [tile, bytes] : packet_bytes) {
    const auto& intervals = taken[tile];
    const auto place = free_place(intervals, bytes, norra_runtime::DEFAULT_PACKET_ADDRESS, 0,
                                  SEND_REACH, PACKET_WORD_ALIGNMENT);
    if (!place) {
      return std::unexpected("no free tile memory below " + hex(SEND_REACH) + " on tile " +
                             std::to_string(tile) + " for " + std::to_string(bytes) +
                             " bytes of packet words");
    }
    scratch.packet_address[tile] = *place;
    if (*place != norra_runtime::DEFAULT_PACKET_ADDRESS) {
      add_listed(report.notes, unlisted_notes,
                 side_name(side) + " programs of tile " + std::to_string(tile) +
                     " keep their packet words at " + hex(*place) + ": " + side_name(side) +
                     " bytes lie at " + hex(norra_runtime::DEFAULT_PACKET_ADDRESS));
    }
  }
  if (command_reads) {
    // The request of a command read always names tile 0.
    std::vector<Interval> intervals = taken[0];
    if (const auto packets = scratch.packet_address.find(0);
        packets != scratch.packet_address.end()) {
      intervals.push_back({packets->second, packets->second + packet_bytes[0]});
      std::ranges::sort(intervals, {}, &Interval::begin);
    }
    const auto place =
        free_place(intervals, 4, norra_runtime::DEFAULT_COMMAND_ADDRESS,
                   norra_exchange::TILE_EXCHANGE_WINDOW_BASE,
                   norra_exchange::TILE_EXCHANGE_WINDOW_END, norra_exchange::HOST_PACKET_ALIGNMENT);
    if (!place) {
      return std::unexpected(
          "no free 32-byte unit in tile 0's exchange window for the command word");
    }
    scratch.command_address = *place;
    if (*place != norra_runtime::DEFAULT_COMMAND_ADDRESS) {
      add_listed(report.notes, unlisted_notes,
                 "the " + side_name(side) + " command reads receive the command word at " +
                     hex(*place) + " on tile 0: " + side_name(side) + " bytes lie at " +
                     hex(norra_runtime::DEFAULT_COMMAND_ADDRESS));
    }
  }
  return scratch;
}

// Warns about region slices of one side that share bytes of one tile's memory.
void warn_overlaps(const std::vector<SliceRef>& slices, BindingSide side, VerifyReport& report,
                   std::size_t& unlisted) {
  std::map<std::uint16_t, std::vector<const SliceRef*>> by_tile;
  for (const SliceRef& slice : slices) {
    if (slice.size != 0) by_tile[slice.tile].push_back(&slice);
  }
  const auto name = [](const SliceRef& slice) {
    return "region slice " + std::to_string(slice.slice_index) + " of \"" + slice.binding->name +
           "\"";
  };
  for (auto& [tile, list] : by_tile) {
    std::ranges::sort(list, {}, [](const SliceRef* slice) { return slice->tile_address; });
    const SliceRef* reach = nullptr;  // the slice that reaches furthest so far
    for (const SliceRef* slice : list) {
      if (reach != nullptr && slice->tile_address < reach->tile_address + reach->size) {
        const std::uint64_t end =
            std::min(reach->tile_address + reach->size, slice->tile_address + slice->size);
        add_listed(report.warnings, unlisted,
                   side_name(side) + " " + name(*reach) + " and " + name(*slice) +
                       " overlap on tile " + std::to_string(tile) + " at " +
                       hex(slice->tile_address) + ".." + hex(end) +
                       "; checked against the last writer");
      }
      if (reach == nullptr ||
          slice->tile_address + slice->size > reach->tile_address + reach->size) {
        reach = slice;
      }
    }
  }
}

std::expected<void, std::string> store_or_fail(Model& model, Memory& memory, std::uint32_t address,
                                               std::span<const std::uint8_t> bytes) {
  auto stored = store(model, memory, address, bytes);
  if (!stored) return std::unexpected("model: " + stored.error().message);
  return {};
}

// Writes `size` bytes of a side's file from `file_position` at `address` of `memory`.
std::expected<void, std::string> store_file(Model& model, Memory& memory, std::uint32_t address,
                                            BindingSide side, std::uint64_t file_position,
                                            std::uint64_t size) {
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t count = std::min<std::uint64_t>(size - done, MODEL_PAGE_BYTES);
    buffer.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) buffer[i] = file_byte(side, file_position + done + i);
    if (auto stored =
            store_or_fail(model, memory, static_cast<std::uint32_t>(address + done), buffer);
        !stored) {
      return stored;
    }
    done += count;
  }
  return {};
}

std::expected<std::uint32_t, std::string> host_place(const HostSlice& slice,
                                                     std::string_view what) {
  const std::uint64_t begin = std::uint64_t{slice.page} * norra_exchange::HOST_PAGE_BYTES;
  if (slice.page_offset > ADDRESS_SPACE_END || slice.size > ADDRESS_SPACE_END ||
      begin + slice.page_offset + slice.size > ADDRESS_SPACE_END) {
    return std::unexpected(std::string(what) + " host slice on page " + std::to_string(slice.page) +
                           " runs past the 32-bit host window");
  }
  return static_cast<std::uint32_t>(begin + slice.page_offset);
}

std::expected<std::uint32_t, std::string> command_host_offset(
    const norra_package::HostExchange& protocol) {
  const std::uint64_t offset =
      std::uint64_t{protocol.command_page} * norra_exchange::HOST_PAGE_BYTES +
      protocol.command_offset;
  if (protocol.command_offset > ADDRESS_SPACE_END || offset + 4 > ADDRESS_SPACE_END) {
    return std::unexpected(std::string("the command word lies beyond the 32-bit host window"));
  }
  return static_cast<std::uint32_t>(offset);
}

std::expected<void, std::string> check_volume(std::span<const HostSlice> host_slices,
                                              const std::vector<SliceRef>& slices,
                                              BindingSide side) {
  std::uint64_t host_bytes = 0;
  std::uint64_t region_bytes = 0;
  for (const HostSlice& slice : host_slices) {
    if (slice.size > ADDRESS_SPACE_END || host_bytes + slice.size < host_bytes) {
      return std::unexpected("the " + side_name(side) + " host slices carry more than 2^64 bytes");
    }
    host_bytes += slice.size;
  }
  for (const SliceRef& slice : slices) region_bytes += slice.size;  // each below 2^32 + 1
  if (host_bytes != region_bytes) {
    return std::unexpected("the call's " + side_name(side) + " host slices carry " +
                           std::to_string(host_bytes) + " bytes but the " + side_name(side) +
                           " region slices hold " + std::to_string(region_bytes));
  }
  return {};
}

struct Runner {
  const VerifyOptions& options;
  VerifyReport& report;
  std::size_t& unlisted_notes;
};

// Runs one side's transfers in order; the failure text, if any.
std::optional<std::string> run_transfers(Runner& runner, Model& model,
                                         std::span<const HostTransfer> transfers,
                                         const Scratch& scratch, std::string_view stage, bool split,
                                         std::uint32_t command_word) {
  const auto progress = [&](std::uint64_t done) {
    if (runner.options.progress) runner.options.progress({stage, done, transfers.size()});
  };
  progress(0);
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const HostTransfer& transfer = transfers[index];
    const std::string what = std::string(stage) + ": transfer " + std::to_string(index) + " (" +
                             describe(transfer) + ")";
    std::vector<HostProgramRole> roles = {HostProgramRole::Complete};
    if (split && transfer.direction == HostDirection::ToHost) {
      roles = {HostProgramRole::Coordinator, HostProgramRole::Source};
    }
    const std::uint32_t packet_address = scratch.packet_address.at(transfer.physical_tile);
    for (const HostProgramRole role : roles) {
      const auto program = norra_runtime::assemble_host_program(
          transfer, role, packet_address, scratch.command_address,
          norra_runtime::DEFAULT_ZERO_READ_ADDRESS);
      if (!program) return what + ": " + program.error().message();
      const auto run = run_program(model, transfer.physical_tile, *program, packet_address);
      if (!run) return what + ": model: " + run.error().message;
      ++runner.report.programs_run;
      runner.report.packets_executed += packets_of(*run);
      for (const std::string& note : run->notes) {
        std::string line = what;
        line += ": ";
        line += note;
        add_listed(runner.report.notes, runner.unlisted_notes, std::move(line));
      }
      if (transfer.direction == HostDirection::CommandRead &&
          run->receipts != std::vector<std::uint32_t>{command_word}) {
        return what + ": the tile received " +
               (run->receipts.empty() ? std::string("no command word")
                                      : hex(run->receipts.front())) +
               " instead of the command word " + hex(command_word);
      }
    }
    if (runner.options.progress_every != 0 && (index + 1) % runner.options.progress_every == 0 &&
        index + 1 != transfers.size()) {
      progress(index + 1);
    }
  }
  progress(transfers.size());
  return std::nullopt;
}

VerifyReport fail(VerifyReport report, std::string failure) {
  report.failure = std::move(failure);
  return report;
}

struct SideInput {
  BindingSide side;
  std::vector<SliceRef> slices;
  std::span<const HostSlice> host_slices;
  std::span<const HostTransfer> transfers;
  Scratch scratch;
  std::uint32_t command_offset;
  std::uint32_t command_word;
};

// The input side: the window holds the input file, the programs run, the tiles must hold it.
std::optional<std::string> verify_inputs(Runner& runner, const SideInput& in) {
  Model model;
  model.page_budget = runner.options.page_budget;
  const std::uint32_t word = in.command_word;
  const std::array<std::uint8_t, 4> command = {
      static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
      static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  if (auto stored = store_or_fail(model, model.window, in.command_offset, command); !stored) {
    return stored.error();
  }
  for (const HostSlice& slice : in.host_slices) {
    const auto place = host_place(slice, "an input");
    if (!place) return place.error();
    if (auto stored = store_file(model, model.window, *place, BindingSide::Input, slice.file_offset,
                                 slice.size);
        !stored) {
      return stored.error();
    }
  }
  if (auto failure =
          run_transfers(runner, model, in.transfers, in.scratch, "inputs", false, word)) {
    return failure;
  }
  // What each tile must hold: every region slice's bytes in transfer order, the last writer last.
  Model expected;
  expected.page_budget = runner.options.page_budget;
  for (const SliceRef& slice : in.slices) {
    if (auto stored = store_file(expected, tile_memory(expected, slice.tile), slice.tile_address,
                                 BindingSide::Input, slice.file_position, slice.size);
        !stored) {
      return stored.error();
    }
  }
  for (const SliceRef& slice : in.slices) {
    const Memory& actual = tile_memory(model, slice.tile);
    const Memory& wanted = tile_memory(expected, slice.tile);
    for (std::uint64_t k = 0; k < slice.size; ++k) {
      const std::uint64_t address = slice.tile_address + k;
      const std::uint8_t want = peek(wanted, address).value_or(0);
      const auto found = peek(actual, address);
      if (found != want) {
        runner.report.mismatch =
            VerifyMismatch{BindingSide::Input,
                           slice.binding->name,
                           slice.binding_index,
                           slice.slice_index,
                           slice.file_offset + k,
                           "tile " + std::to_string(slice.tile) + " at " + hex(address),
                           "inputs",
                           want,
                           found};
        return std::nullopt;
      }
    }
    runner.report.bytes_checked += slice.size;
  }
  return std::nullopt;
}

// The output side: the tiles hold the output file, the programs run, the window must hold it.
std::optional<std::string> verify_outputs(Runner& runner, const SideInput& out, bool split) {
  const std::string stage = split ? "outputs (split programs)" : "outputs (complete programs)";
  Model model;
  model.page_budget = runner.options.page_budget;
  const std::uint32_t word = out.command_word;
  const std::array<std::uint8_t, 4> command = {
      static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
      static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  if (auto stored = store_or_fail(model, model.window, out.command_offset, command); !stored) {
    return stored.error();
  }
  for (const SliceRef& slice : out.slices) {
    if (auto stored = store_file(model, tile_memory(model, slice.tile), slice.tile_address,
                                 BindingSide::Output, slice.file_position, slice.size);
        !stored) {
      return stored.error();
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
      const std::uint64_t count = std::min<std::uint64_t>(slice.size - done, MODEL_PAGE_BYTES);
      buffer.resize(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        buffer[i] = peek(memory, slice.tile_address + done + i).value_or(0);
      }
      if (auto stored =
              store_or_fail(expected, expected.window,
                            static_cast<std::uint32_t>(slice.file_position + done), buffer);
          !stored) {
        return stored.error();
      }
      done += count;
    }
  }
  if (auto failure = run_transfers(runner, model, out.transfers, out.scratch, stage, split, word)) {
    return failure;
  }
  for (std::size_t index = 0; index < out.host_slices.size(); ++index) {
    const HostSlice& slice = out.host_slices[index];
    const auto place = host_place(slice, "an output");
    if (!place) return place.error();
    for (std::uint64_t k = 0; k < slice.size; ++k) {
      const std::uint64_t position = slice.file_offset + k;
      const auto want = peek(expected.window, position);
      if (!want) {
        return "output host slice " + std::to_string(index) + " covers output file offset " +
               std::to_string(position) + ", which no output region slice holds";
      }
      const auto found = peek(model.window, *place + k);
      if (found != *want) {
        // The region slice whose bytes belong here: the last one covering the position.
        const SliceRef* owner = nullptr;
        for (const SliceRef& candidate : out.slices) {
          if (candidate.file_position <= position &&
              position < candidate.file_position + candidate.size) {
            owner = &candidate;
          }
        }
        runner.report.mismatch =
            VerifyMismatch{BindingSide::Output,
                           owner->binding->name,
                           owner->binding_index,
                           owner->slice_index,
                           owner->file_offset + (position - owner->file_position),
                           "host offset " + hex(*place + k),
                           stage,
                           *want,
                           found};
        return std::nullopt;
      }
    }
    runner.report.bytes_checked += slice.size;
  }
  return std::nullopt;
}

}  // namespace

std::uint8_t file_byte(BindingSide side, std::uint64_t file_position) {
  // A 64-bit mix of the position: neighbouring bytes differ, so a byte that lands a few places
  // off is caught, and the two sides never agree by construction.
  std::uint64_t x =
      file_position + (side == BindingSide::Input ? 0x243f'6a88'85a3'08d3 : 0x1319'8a2e'0370'7344);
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
  return !report.mismatch && !report.failure;
}

VerifyReport verify_layout(const norra_runtime::ExecutableGraph& graph,
                           const norra_runtime::HostLayout& layout, const VerifyOptions& options) {
  VerifyReport report;
  report.bindings = graph.host_inputs.size() + graph.host_outputs.size();
  report.transfers = layout.inputs.size() + layout.outputs.size();
  auto inputs = collect_side(graph.host_inputs, BindingSide::Input);
  if (!inputs) return fail(std::move(report), inputs.error());
  auto outputs = collect_side(graph.host_outputs, BindingSide::Output);
  if (!outputs) return fail(std::move(report), outputs.error());
  report.region_slices = inputs->size() + outputs->size();
  if (layout.protocol.calls.empty()) {
    if (report.transfers == 0 && report.region_slices == 0) return report;
    return fail(std::move(report), "the layout has no host call for its bindings");
  }
  const norra_package::HostCall& call = layout.protocol.calls.front();
  const auto command_offset = command_host_offset(layout.protocol);
  if (!command_offset) return fail(std::move(report), command_offset.error());
  const std::uint32_t command_word = verify_command_word(call.command);

  std::size_t unlisted_warnings = 0;
  std::size_t unlisted_notes = 0;
  warn_overlaps(*inputs, BindingSide::Input, report, unlisted_warnings);
  warn_overlaps(*outputs, BindingSide::Output, report, unlisted_warnings);
  Runner runner{options, report, unlisted_notes};
  const auto finish = [&](std::optional<std::string> failure) {
    if (unlisted_warnings != 0) {
      report.warnings.push_back("and " + std::to_string(unlisted_warnings) + " more overlaps");
    }
    if (unlisted_notes != 0) {
      report.notes.push_back("and " + std::to_string(unlisted_notes) + " more notes");
    }
    if (failure) report.failure = std::move(failure);
    return std::move(report);
  };

  if (auto volume = check_volume(call.inputs, *inputs, BindingSide::Input); !volume) {
    return finish(volume.error());
  }
  if (auto volume = check_volume(call.outputs, *outputs, BindingSide::Output); !volume) {
    return finish(volume.error());
  }
  auto input_scratch =
      choose_scratch(*inputs, layout.inputs, BindingSide::Input, report, unlisted_notes);
  if (!input_scratch) return finish(input_scratch.error());
  auto output_scratch =
      choose_scratch(*outputs, layout.outputs, BindingSide::Output, report, unlisted_notes);
  if (!output_scratch) return finish(output_scratch.error());

  const SideInput in{BindingSide::Input,        std::move(*inputs), call.inputs, layout.inputs,
                     std::move(*input_scratch), *command_offset,    command_word};
  if (auto failure = verify_inputs(runner, in); failure || report.mismatch) return finish(failure);
  const SideInput out{BindingSide::Output,        std::move(*outputs), call.outputs, layout.outputs,
                      std::move(*output_scratch), *command_offset,     command_word};
  for (const bool split : {false, true}) {
    if (auto failure = verify_outputs(runner, out, split); failure || report.mismatch) {
      return finish(failure);
    }
  }
  return finish(std::nullopt);
}

std::string format_verify_report(const VerifyReport& report) {
  std::string text = "verify: " + std::to_string(report.bindings) + " bindings, " +
                     std::to_string(report.region_slices) + " region slices, " +
                     std::to_string(report.transfers) + " transfers\n";
  text += "verify: " + std::to_string(report.programs_run) + " programs run, " +
          std::to_string(report.packets_executed) + " packets executed, " +
          std::to_string(report.bytes_checked) + " bytes checked\n";
  for (const std::string& note : report.notes) text += "note: " + note + "\n";
  for (const std::string& warning : report.warnings) text += "warning: " + warning + "\n";
  if (report.failure) {
    text += "verify: FAILED: " + *report.failure + "\n";
  } else if (report.mismatch) {
    const VerifyMismatch& m = *report.mismatch;
    text += "verify: MISMATCH in " + side_name(m.side) + " binding \"" + m.binding +
            "\" (binding " + std::to_string(m.binding_index) + ") region slice " +
            std::to_string(m.region_slice) + ", file offset " + std::to_string(m.file_offset) +
            ", at " + m.place + " (" + m.stage + "): expected " + hex(m.expected) + ", found " +
            (m.found ? hex(*m.found) : std::string("nothing")) + "\n";
  } else {
    text += "verify: every byte landed\n";
  }
  return text;
}

}  // namespace norra_model
