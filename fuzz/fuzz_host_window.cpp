// The staging functions on corrupted protocols and spans of random sizes: they never touch a byte
// outside the spans they are given (each span sits between guard bytes that ASan poisons, and the
// guards are compared afterwards too), a refusal leaves every span as it was, and an accepted
// call leaves exactly what copying the host slices one by one, in order, leaves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/host_window.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// ASan then reports a stray read as well as a stray write, at the instruction that makes it.
#define NORRA_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define NORRA_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#endif
#endif
#ifndef NORRA_POISON
// Without ASan the macros do nothing, so stray reads go unseen and a stray write shows up only
// when check_guards compares the guard bytes.
#define NORRA_POISON(address, size) static_cast<void>(0)
#define NORRA_UNPOISON(address, size) static_cast<void>(0)
#endif

namespace {

using norra_exchange::HOST_PAGE_BYTES;
using norra_package::HostExchange;
using norra_package::HostSlice;
using norra_runtime::HostSide;

// A multiple of ASan's 8-byte granule, so the poison of the front guard ends exactly where the
// span begins.
constexpr std::size_t GUARD_BYTES = 64;
constexpr std::byte GUARD{0xa5};
// Spans are kept small so that a run stays fast; a protocol that needs more is refused anyway.
constexpr std::uint64_t MAX_SPAN_BYTES = std::uint64_t{1} << 18;

// A span between two poisoned guards in one allocation.
struct Guarded {
  std::vector<std::byte> arena;
  // The whole arena starts as guard bytes, then the middle takes `fill`. A size of 0 is allowed:
  // the two guards then touch and span() is empty.
  explicit Guarded(std::size_t size, std::byte fill) : arena(size + 2 * GUARD_BYTES, GUARD) {
    std::fill_n(arena.begin() + GUARD_BYTES, size, fill);
    NORRA_POISON(arena.data(), GUARD_BYTES);
    NORRA_POISON(arena.data() + GUARD_BYTES + size, GUARD_BYTES);
  }
  // The poison belongs to this arena's address: copying would read the poisoned guards and leave
  // the copy's own guards unpoisoned. fuzz_side therefore holds its files through unique_ptr.
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  Guarded(Guarded&&) = delete;
  Guarded& operator=(Guarded&&) = delete;
  // Runs before the vector frees its storage, so the allocator does not get back memory that is
  // still marked.
  ~Guarded() { NORRA_UNPOISON(arena.data(), arena.size()); }

  [[nodiscard]] std::span<std::byte> span() {
    return {arena.data() + GUARD_BYTES, arena.size() - 2 * GUARD_BYTES};
  }
  void check_guards() {
    // The comparison below reads the guards itself, so the poison has to go first. It is not put
    // back, so this call belongs after the function under test has run.
    NORRA_UNPOISON(arena.data(), arena.size());
    const auto intact = [](auto first, auto last) {
      return std::all_of(first, last, [](std::byte b) { return b == GUARD; });
    };
    if (!intact(arena.begin(), arena.begin() + GUARD_BYTES) ||
        !intact(arena.end() - GUARD_BYTES, arena.end())) {
      norra_fuzz::finding("a byte outside the given span changed");
    }
  }
};

// A draw around `usual`, which must not be zero: mode bytes below 200 give a value under it, 200
// to 249 give `usual` plus 0 to 255, and the last six give a full 64-bit draw. With `usual` 10,
// mode 7 and a draw of 23 give 3; mode 220 and a draw of 5 give 15.
std::uint64_t wild(norra_fuzz::FuzzInput& input, std::uint64_t usual) {
  const auto mode = input.take<std::uint8_t>();
  if (mode < 200) return input.take<std::uint16_t>() % usual;
  if (mode < 250) return usual + input.take<std::uint8_t>();
  return input.take<std::uint64_t>();
}

HostExchange protocol_from(norra_fuzz::FuzzInput& input) {
  HostExchange protocol;
  const auto pages = static_cast<std::uint32_t>(input.take<std::uint8_t>() % 10);
  for (std::uint32_t i = 0; i < pages; ++i) {
    // Usually the page's own position; otherwise an index that may repeat another page's, skip
    // ahead or be cut down from 64 bits.
    const auto index =
        static_cast<std::uint32_t>(input.take<std::uint8_t>() < 220 ? i : wild(input, 40));
    const std::uint64_t size =
        input.take<std::uint8_t>() < 220 ? HOST_PAGE_BYTES : wild(input, 8192);
    protocol.pages.push_back({index, size});
  }
  // Drawn without regard to the pages made above, so the command word may fall on a page the
  // protocol lacks.
  protocol.command_page = static_cast<std::uint32_t>(wild(input, 10));
  protocol.command_offset = wild(input, HOST_PAGE_BYTES);
  const auto calls = static_cast<std::uint32_t>(input.take<std::uint8_t>() % 3);
  for (std::uint32_t c = 0; c < calls; ++c) {
    norra_package::HostCall call{"graph", input.take<std::uint32_t>(), 1, {}, {}};
    for (auto* side : {&call.inputs, &call.outputs}) {
      const auto slices = static_cast<std::uint32_t>(input.take<std::uint8_t>() % 12);
      std::uint64_t file = 0;
      for (std::uint32_t s = 0; s < slices; ++s) {
        // Mostly a slice that fits its page, so that whole calls get through to the copy.
        HostSlice slice{static_cast<std::uint32_t>(wild(input, 10)), wild(input, HOST_PAGE_BYTES),
                        0, 0};
        // The usual size ends at or before the page's end: at offset 4000 of a 4096-byte page,
        // `usual` is 97 and the size 0 to 96. Past the page the subtraction would wrap, and at one
        // byte past it `usual` would be 0 and the modulo in wild would divide by zero, hence the
        // second case.
        slice.size = slice.page_offset <= HOST_PAGE_BYTES
                         ? wild(input, HOST_PAGE_BYTES - slice.page_offset + 1)
                         : wild(input, HOST_PAGE_BYTES);
        // Slices usually follow one another in the file; the other draws make gaps and overlaps,
        // where the order of the copies decides the result.
        slice.file_offset = input.take<std::uint8_t>() < 200 ? file : wild(input, 1U << 15);
        file = slice.file_offset + slice.size;
        side->push_back(slice);
      }
    }
    protocol.calls.push_back(call);
  }
  return protocol;
}

// A size near `wanted`: mostly exact, sometimes off by a little, capped.
std::uint64_t size_near(norra_fuzz::FuzzInput& input, std::uint64_t wanted) {
  const auto mode = input.take<std::uint8_t>();
  std::uint64_t size = wanted;
  if (mode >= 160 && mode < 200) size = wanted + input.take<std::uint8_t>() % 8;
  // The inner min stops the subtraction at zero: 3 wanted and 5 drawn gives 0, not a wrapped huge
  // size that the cap would turn into 256 KiB.
  if (mode >= 200) size = wanted - std::min<std::uint64_t>(wanted, input.take<std::uint8_t>() % 8);
  return std::min(size, MAX_SPAN_BYTES);
}

// Widened to 64 bits before the multiplication, since a wild 32-bit page index times the page size
// would overflow 32 bits.
std::uint64_t window_position(const HostSlice& slice) {
  return std::uint64_t{slice.page} * HOST_PAGE_BYTES + slice.page_offset;
}

void fuzz_side(norra_fuzz::FuzzInput& input, const HostExchange& protocol, HostSide side) {
  const bool inputs = side == HostSide::Input;
  const std::uint64_t window_bytes =
      size_near(input, std::min(norra_runtime::host_window_bytes(protocol), MAX_SPAN_BYTES));
  const auto file_size = inputs ? norra_runtime::host_input_file_bytes(protocol)
                                : norra_runtime::host_output_file_bytes(protocol);
  // When the file size itself is refused, the staging call is still made, with a file of 0 to 7
  // bytes.
  const std::uint64_t file_bytes = size_near(input, file_size ? *file_size : 0);
  // Cut the file into up to four binding spans.
  std::vector<std::uint64_t> cuts{0, file_bytes};
  const auto extra = static_cast<std::uint32_t>(input.take<std::uint8_t>() % 4);
  for (std::uint32_t i = 0; i < extra; ++i) {
    // The + 1 lets a cut fall on the file's end and keeps the modulo valid for an empty file.
    // Equal cuts are kept and make empty spans: 0, 30, 30, 100 gives spans of 30, 0 and 70 bytes.
    cuts.push_back(input.take<std::uint32_t>() % (file_bytes + 1));
  }
  std::ranges::sort(cuts);
  // Mostly a valid thread count (an exhausted input reads as 1), sometimes none or too many.
  const auto thread_pick = input.take<std::uint8_t>();
  std::uint32_t threads = 1 + thread_pick % 4U;
  // 255 asks for one thread more than the maximum, 250 to 254 for none.
  if (thread_pick >= 250) {
    threads = thread_pick == 255 ? norra_runtime::MAX_HOST_WINDOW_THREADS + 1 : 0;
  }

  Guarded window(window_bytes, std::byte{0x11});
  std::vector<std::unique_ptr<Guarded>> files;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    files.push_back(std::make_unique<Guarded>(cuts[i + 1] - cuts[i], std::byte{0x22}));
    std::span<std::byte> bytes = files.back()->span();
    // Each byte holds the low 8 bits of its position in the whole file, across the cuts, so
    // position 300 holds 44. A slice copied from the wrong place shows unless it is off by a
    // multiple of 256.
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::byte>(cuts[i] + b);
  }
  // The reference: the whole file, and the window, copied slice by slice in order.
  std::vector<std::byte> whole_file;
  for (auto& file : files) {
    whole_file.insert(whole_file.end(), file->span().begin(), file->span().end());
  }
  const std::vector<std::byte> window_before(window.span().begin(), window.span().end());
  const std::vector<std::byte> file_before = whole_file;

  std::expected<void, norra_runtime::RuntimeError> result;
  // Several files need the overload taking a list of spans. With a single file the draw picks
  // between the two overloads, so both are held to the same reference.
  const bool per_binding = files.size() > 1 || (input.take<std::uint8_t>() & 1) != 0;
  if (inputs) {
    std::vector<std::span<const std::byte>> spans;
    spans.reserve(files.size());
    for (auto& file : files) spans.emplace_back(file->span());
    result = per_binding ? norra_runtime::stage_inputs(protocol, spans, window.span(), threads)
                         : norra_runtime::stage_inputs(protocol, spans[0], window.span(), threads);
  } else {
    std::vector<std::span<std::byte>> spans;
    spans.reserve(files.size());
    for (auto& file : files) spans.push_back(file->span());
    result = per_binding
                 ? norra_runtime::collect_outputs(protocol, window.span(), spans, threads)
                 : norra_runtime::collect_outputs(protocol, window.span(), spans[0], threads);
  }

  window.check_guards();
  for (auto& file : files) file->check_guards();
  std::vector<std::byte> window_expected = window_before;
  std::vector<std::byte> file_expected = file_before;
  if (result) {
    // The reference follows the first call's slices. Without calls it is an empty call, so an
    // accepted run must then leave both sides unchanged.
    const auto& call = protocol.calls.empty() ? norra_package::HostCall{} : protocol.calls[0];
    for (const HostSlice& slice : inputs ? call.inputs : call.outputs) {
      for (std::uint64_t i = 0; i < slice.size; ++i) {
        if (inputs) {
          // The indices are not checked here: they rely on acceptance meaning that every slice
          // lies within both spans. Where slices overlap, the later one wins.
          window_expected[window_position(slice) + i] = file_before[slice.file_offset + i];
        } else {
          file_expected[slice.file_offset + i] = window_before[window_position(slice) + i];
        }
      }
    }
  }
  std::vector<std::byte> file_after;
  for (auto& file : files) {
    file_after.insert(file_after.end(), file->span().begin(), file->span().end());
  }
  // Both sides are compared in both directions, so staging inputs must also leave the file alone,
  // and collecting outputs the window.
  if (!std::ranges::equal(window.span(), window_expected)) {
    norra_fuzz::finding(result ? "the window differs from a slice-by-slice copy"
                               : "a refused call changed the window");
  }
  if (file_after != file_expected) {
    norra_fuzz::finding(result ? "the file differs from a slice-by-slice copy"
                               : "a refused call changed the file");
  }
}

void fuzz_command(norra_fuzz::FuzzInput& input, const HostExchange& protocol) {
  const std::uint64_t window_bytes =
      size_near(input, std::min(norra_runtime::host_window_bytes(protocol), MAX_SPAN_BYTES));
  Guarded window(window_bytes, std::byte{0x33});
  // A protocol has at most two calls, so indices 2 and 3 are always out of range, and 0 and 1
  // sometimes are.
  const auto call = static_cast<std::uint32_t>(input.take<std::uint8_t>() % 4);
  const auto written = norra_runtime::write_command(protocol, call, window.span());
  window.check_guards();
  std::vector<std::byte> expected(window_bytes, std::byte{0x33});
  if (written) {
    const std::uint64_t at =
        std::uint64_t{protocol.command_page} * HOST_PAGE_BYTES + protocol.command_offset;
    const std::uint32_t command = protocol.calls[call].command;
    for (std::uint32_t i = 0; i < 4; ++i) {
      // The command word is expected lowest byte first: 0x11223344 lies in the window as 44 33 22
      // 11. After a refusal this loop is skipped and the window must still be all 0x33.
      expected[at + i] = static_cast<std::byte>(command >> (8 * i));
    }
  }
  if (!std::ranges::equal(window.span(), expected)) {
    norra_fuzz::finding("write_command changed more than the command word");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // All the draws come from this one input in sequence, so adding or removing a draw changes what
  // an existing corpus input means from there on.
  norra_fuzz::FuzzInput input{data, size};
  const HostExchange protocol = protocol_from(input);
  fuzz_side(input, protocol, HostSide::Input);
  fuzz_side(input, protocol, HostSide::Output);
  fuzz_command(input, protocol);
  return 0;
}
