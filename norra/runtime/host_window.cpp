#include "norra/runtime/host_window.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "norra/exchange/checked.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/runtime/checked.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_slice_order.hpp"

namespace norra_runtime {
namespace {

using norra_exchange::HOST_PAGE_BYTES;
using norra_package::HostExchange;
using norra_package::HostSlice;

constexpr const char* WINDOW_TOO_SMALL = "host exchange window is smaller than its pages";
constexpr const char* FILE_OFFSET_OVERFLOW = "host slice file offset overflow";
constexpr const char* BINDING_SPANS_OVERFLOW = "binding spans size overflow";
constexpr const char* COMMAND_PAST_PAGE = "command word reaches past its page";
constexpr const char* COMMAND_PAST_WINDOW = "command word reaches past the host exchange window";

RuntimeError slice_error(HostSide side, std::size_t index, std::string_view what) {
  return RuntimeError(std::string(host_side_name(side)) + " host slice " + std::to_string(index) +
                      " " + std::string(what));
}

std::span<const HostSlice> side_slices(const HostExchange& protocol, HostSide side) {
  if (protocol.calls.empty()) return {};
  const norra_package::HostCall& call = protocol.calls.front();
  return side == HostSide::Input ? std::span<const HostSlice>(call.inputs)
                                 : std::span<const HostSlice>(call.outputs);
}

// Host offset of a slice's first byte. The page index is 32 bits, so this cannot wrap.
std::uint64_t window_position(const HostSlice& slice) {
  return std::uint64_t{slice.page} * HOST_PAGE_BYTES + slice.page_offset;
}

// Slices between two checkpoints of a check: every `stride`-th slice records the copy bytes
// before it, so a thread can find where its share of the copy starts by walking at most `stride`
// slices instead of the whole list before it. Checkpoints enough that a thread's walk is a small
// part of its own share's, few enough to sit on the stack.
constexpr std::size_t SHARE_CHECKPOINTS = std::size_t{4} * MAX_HOST_WINDOW_THREADS;

struct Checkpoints {
  std::size_t stride = 1;
  std::array<std::uint64_t, SHARE_CHECKPOINTS> bytes_before{};
};

// What checking a side's slices found out, for the copy that follows.
struct CheckedSide {
  std::uint64_t file_bytes = 0;  // the largest end of a slice's file range
  std::uint64_t copy_bytes = 0;  // the sum of the slice sizes: what the copy moves
  // Every slice's destination starts at or after the previous one's end, so no two slices write
  // the same byte and the copy may be shared between threads without changing its result.
  bool disjoint_ascending = true;
};

// Every slice lies inside its page, off the command page and inside the window the protocol's
// pages cover (`window_bytes`), and its file range does not wrap. Stops at the first slice that
// fails, in list order. Fills `checkpoints`, when given, for the shares of a parallel copy.
std::expected<CheckedSide, RuntimeError> check_slices(const HostExchange& protocol, HostSide side,
                                                      std::uint64_t window_bytes,
                                                      Checkpoints* checkpoints = nullptr) {
  const std::span<const HostSlice> slices = side_slices(protocol, side);
  CheckedSide checked;
  std::uint64_t destination_end = 0;
  // A countdown to the next checkpoint rather than a division on every slice.
  std::size_t stride = slices.size();
  if (checkpoints != nullptr) {
    stride = slices.size() / SHARE_CHECKPOINTS + 1;
    checkpoints->stride = stride;
  }
  std::size_t until_checkpoint = 0;
  std::size_t checkpoint = 0;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    if (until_checkpoint == 0) {
      if (checkpoints != nullptr) checkpoints->bytes_before[checkpoint++] = checked.copy_bytes;
      until_checkpoint = stride;
    }
    --until_checkpoint;
    const HostSlice& slice = slices[i];
    if (norra_exchange::saturating_add<std::uint64_t>(slice.page_offset, slice.size) >
        HOST_PAGE_BYTES) {
      return std::unexpected(slice_error(side, i, "reaches past its page"));
    }
    if (slice.page == protocol.command_page) {
      return std::unexpected(slice_error(side, i, "lies on the command page"));
    }
    const std::uint64_t window_start = window_position(slice);
    if (window_start + slice.size > window_bytes) {
      return std::unexpected(slice_error(side, i, "reaches past the host exchange window"));
    }
    const auto file_end = checked_add(slice.file_offset, slice.size, FILE_OFFSET_OVERFLOW);
    if (!file_end) return std::unexpected(file_end.error());
    checked.file_bytes = std::max(checked.file_bytes, *file_end);
    checked.copy_bytes += slice.size;  // at most 4096 per slice: cannot wrap
    if (slice.size == 0) continue;
    const std::uint64_t destination = side == HostSide::Input ? window_start : slice.file_offset;
    if (destination < destination_end) checked.disjoint_ascending = false;
    destination_end = destination + slice.size;
  }
  return checked;
}

// Walks the binding spans of a file in order, for slices in binding order: the span that holds a
// file offset and the file offset at which that span starts.
template <typename FileByte>
struct SpanCursor {
  std::span<const std::span<FileByte>> spans;
  std::size_t index = 0;
  std::uint64_t start = 0;

  [[nodiscard]] std::uint64_t end() const { return start + spans[index].size(); }

  // Moves forward to the span that holds `file_offset`, which lies below the spans' total.
  void seek(std::uint64_t file_offset) {
    while (file_offset >= end()) {
      start = end();
      ++index;
    }
  }
};

// The spans' sizes add up to the file the slices describe, and, with more than one span, the
// slices keep the order of host_slice_order_error with the spans as the bindings.
template <typename FileByte>
std::expected<void, RuntimeError> check_spans(const HostExchange& protocol, HostSide side,
                                              std::span<const std::span<FileByte>> spans,
                                              const CheckedSide& checked) {
  std::uint64_t total = 0;
  for (const std::span<FileByte> span : spans) {
    const auto sum = checked_add<std::uint64_t>(total, span.size(), BINDING_SPANS_OVERFLOW);
    if (!sum) return std::unexpected(sum.error());
    total = *sum;
  }
  if (total != checked.file_bytes) {
    return std::unexpected(RuntimeError(std::string(host_side_name(side)) + " file of " +
                                        std::to_string(total) + " bytes differs from the " +
                                        std::to_string(checked.file_bytes) +
                                        " bytes its host slices cover"));
  }
  if (spans.size() <= 1) return {};
  const auto fault =
      host_slice_order_error(side_slices(protocol, side), spans.size(),
                             [&](std::size_t binding) { return spans[binding].size(); });
  if (!fault) return {};
  return std::unexpected(slice_error(side, fault->slice, host_slice_order_text(fault->fault)));
}

// Where one thread's share of a copy starts: a slice, bytes already done of it, and the span
// cursor at that slice.
struct ShareStart {
  std::size_t slice = 0;
  std::uint64_t skip = 0;
  std::size_t span = 0;
  std::uint64_t span_start = 0;
};

// Pieces of a copy gathered into runs: a piece that continues the run both in the window and in
// the same span joins it, anything else copies the run out first. The layout puts consecutive
// host slices of a binding next to each other on both sides, so a whole binding, often a whole
// file, is one memmove.
template <HostSide side, typename FileByte, typename WindowByte>
class RunCopier {
 public:
  RunCopier(std::span<const std::span<FileByte>> spans, std::span<WindowByte> window)
      : spans_(spans), window_(window) {}
  RunCopier(const RunCopier&) = delete;
  RunCopier& operator=(const RunCopier&) = delete;
  ~RunCopier() { flush(); }

  // `size` bytes at `window_start` in the window and `span_offset` in span `span`.
  void add(std::uint64_t window_start, std::size_t span, std::uint64_t span_offset,
           std::uint64_t size) {
    if (size_ != 0 && span == span_ && window_start == at_ + size_ &&
        span_offset == file_ + size_) {
      size_ += size;
      return;
    }
    flush();
    at_ = window_start;
    file_ = span_offset;
    size_ = size;
    span_ = span;
  }

 private:
  void flush() {
    if (size_ == 0) return;
    WindowByte* window_bytes = window_.data() + at_;
    FileByte* file_bytes = spans_[span_].data() + file_;
    if constexpr (side == HostSide::Input) {
      std::memmove(window_bytes, file_bytes, size_);
    } else {
      std::memmove(file_bytes, window_bytes, size_);
    }
  }

  std::span<const std::span<FileByte>> spans_;
  std::span<WindowByte> window_;
  std::uint64_t at_ = 0;    // the run's start in the window
  std::uint64_t file_ = 0;  // within the run's span
  std::uint64_t size_ = 0;
  std::size_t span_ = 0;
};

// Copies `bytes` bytes of the slices' copy, from `from` on, in list order.
template <HostSide side, typename FileByte, typename WindowByte>
void copy_share(std::span<const HostSlice> slices, std::span<const std::span<FileByte>> spans,
                std::span<WindowByte> window, ShareStart from, std::uint64_t bytes) {
  SpanCursor<FileByte> cursor{spans, from.span, from.span_start};
  RunCopier<side, FileByte, WindowByte> runs(spans, window);
  std::uint64_t skip = from.skip;
  for (std::size_t i = from.slice; bytes != 0 && i < slices.size(); ++i, skip = 0) {
    const HostSlice& slice = slices[i];
    if (slice.size == 0) continue;
    const std::uint64_t size = std::min(slice.size - skip, bytes);
    bytes -= size;
    const std::uint64_t file_offset = slice.file_offset + skip;
    cursor.seek(file_offset);
    runs.add(window_position(slice) + skip, cursor.index, file_offset - cursor.start, size);
  }
}

// Where the share of the copy that begins `begin` bytes into it starts (`begin` below the copy's
// bytes): from the last checkpoint at or before it, a walk of at most a stride of slices.
template <typename FileByte>
ShareStart find_share(std::span<const HostSlice> slices, std::span<const std::span<FileByte>> spans,
                      const Checkpoints& checkpoints, std::size_t checkpoint_count,
                      std::uint64_t begin) {
  const std::span<const std::uint64_t> before(checkpoints.bytes_before.data(), checkpoint_count);
  const auto after = std::ranges::upper_bound(before, begin);  // before[0] is 0: never the first
  const auto checkpoint = static_cast<std::size_t>(after - before.begin()) - 1;
  std::uint64_t done = before[checkpoint];
  for (std::size_t i = checkpoint * checkpoints.stride; i < slices.size(); ++i) {
    const HostSlice& slice = slices[i];
    if (begin < done + slice.size) {  // never true of an empty slice
      const std::uint64_t skip = begin - done;
      SpanCursor<FileByte> cursor{spans};
      cursor.seek(slice.file_offset + skip);
      return ShareStart{i, skip, cursor.index, cursor.start};
    }
    done += slice.size;
  }
  return ShareStart{slices.size()};  // not reached: `begin` lies below the copy's bytes
}

// Starts `work` on a thread of its own, or says that none could be started (out of threads or
// memory); the caller then does the work itself.
template <typename Work>
bool try_start(std::vector<std::jthread>& workers, Work&& work) noexcept {
  try {
    workers.emplace_back(std::forward<Work>(work));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs shares 0 to count - 1 of a copy, `copy(share)` each, share 0 on the calling thread and the
// others on threads of their own. Shares whose thread cannot be started run on the calling
// thread, so the result never depends on how many started.
template <typename Copy>
void run_shares(std::uint64_t count, const Copy& copy) {
  std::uint64_t started = 1;
  std::vector<std::jthread> workers;
  for (; started < count; ++started) {
    if (!try_start(workers, [&copy, share = started] { copy(share); })) break;
  }
  copy(0);
  for (std::uint64_t share = started; share < count; ++share) copy(share);
}  // joins the workers

// Where a slice writes: its window position when staging, its file offset when collecting.
template <HostSide side>
std::uint64_t destination(const HostSlice& slice) {
  return side == HostSide::Input ? window_position(slice) : slice.file_offset;
}

// A shared copy whose destinations overlap or go out of order. The destination bytes are cut
// into `count` parts of about equal copy bytes, and each part's thread copies, in list order,
// the piece of every slice that falls inside its part. Each destination byte is then written by
// one thread only, by the same slices in the same order as the serial copy writes it: where
// slices overlap, the later one wins, as there. Takes O(slices) memory and two passes: the copy
// bytes by destination in buckets of at least a page (a slice, at most a page, reaches into at
// most two buckets and so into at most two parts), then each slice listed for its parts.
// Returns false, having copied nothing, when that memory cannot be had.
template <HostSide side, typename FileByte, typename WindowByte>
bool copy_by_destination(std::span<const HostSlice> slices,
                         std::span<const std::span<FileByte>> spans, std::span<WindowByte> window,
                         const CheckedSide& checked, std::uint64_t count) noexcept {
  std::uint64_t destination_end = 0;
  std::size_t pieces = 0;  // slices with bytes
  for (const HostSlice& slice : slices) {
    if (slice.size == 0) continue;
    destination_end = std::max(destination_end, destination<side>(slice) + slice.size);
    ++pieces;
  }
  // Buckets of 2^shift bytes, no more of them than slices.
  constexpr auto PAGE_SHIFT = static_cast<unsigned>(std::countr_zero(HOST_PAGE_BYTES));
  unsigned shift = PAGE_SHIFT;
  while (shift < 63 && ((destination_end - 1) >> shift) >= pieces) ++shift;
  const std::uint64_t bucket_count = ((destination_end - 1) >> shift) + 1;
  count = std::min(count, bucket_count);
  if (count <= 1) return false;
  try {
    std::vector<std::uint64_t> bucket_bytes(bucket_count, 0);
    for (const HostSlice& slice : slices) {
      if (slice.size != 0) bucket_bytes[destination<side>(slice) >> shift] += slice.size;
    }
    // Part p covers the destination bytes from bounds[p] up to bounds[p + 1], each bound at the
    // start of the bucket where the copy bytes before it first reach p / count of the whole.
    // A bucket that holds more than a share makes fewer, larger parts: no part is empty.
    std::array<std::uint64_t, MAX_HOST_WINDOW_THREADS + 1> bounds{};
    std::uint64_t parts = 1;
    std::uint64_t share = 1;
    std::uint64_t before = 0;
    for (std::uint64_t b = 0; b < bucket_count && share < count; ++b) {
      // No overflow: at most a page a slice and count at most 256 keep the products far below
      // 2^64 for any slice list that fits in memory.
      for (; share < count && before * count >= share * checked.copy_bytes; ++share) {
        if (b > bounds[parts - 1]) bounds[parts++] = b;
      }
      before += bucket_bytes[b];
    }
    count = parts;
    if (count <= 1) return false;
    for (std::uint64_t p = 1; p < count; ++p) bounds[p] <<= shift;
    bounds[count] = destination_end;
    const std::span<const std::uint64_t> cuts(bounds.data() + 1, count - 1);
    const auto part_of = [&cuts](std::uint64_t byte) {
      return static_cast<std::size_t>(std::ranges::upper_bound(cuts, byte) - cuts.begin());
    };
    // Each part's slices, in list order: counted, then listed.
    std::array<std::size_t, MAX_HOST_WINDOW_THREADS + 1> starts{};
    const auto each_part = [&](const HostSlice& slice, auto&& visit) {
      const std::uint64_t first = destination<side>(slice);
      const std::size_t low = part_of(first);
      const std::size_t high = part_of(first + slice.size - 1);
      visit(low);
      if (high != low) visit(high);
    };
    for (const HostSlice& slice : slices) {
      if (slice.size != 0) each_part(slice, [&](std::size_t p) { ++starts[p + 1]; });
    }
    for (std::uint64_t p = 1; p <= count; ++p) starts[p] += starts[p - 1];
    std::vector<std::size_t> listed(starts[count]);
    std::array<std::size_t, MAX_HOST_WINDOW_THREADS> next{};
    std::copy_n(starts.begin(), count, next.begin());
    for (std::size_t i = 0; i < slices.size(); ++i) {
      if (slices[i].size != 0) each_part(slices[i], [&](std::size_t p) { listed[next[p]++] = i; });
    }
    run_shares(count, [&](std::uint64_t p) {
      const std::uint64_t low = bounds[p];
      const std::uint64_t high = bounds[p + 1];
      SpanCursor<FileByte> cursor{spans};
      RunCopier<side, FileByte, WindowByte> runs(spans, window);
      for (std::size_t k = starts[p]; k < starts[p + 1]; ++k) {
        const HostSlice& slice = slices[listed[k]];
        const std::uint64_t first = destination<side>(slice);
        const std::uint64_t skip = first < low ? low - first : 0;
        const std::uint64_t size = std::min(first + slice.size, high) - first - skip;
        const std::uint64_t file_offset = slice.file_offset + skip;
        cursor.seek(file_offset);
        runs.add(window_position(slice) + skip, cursor.index, file_offset - cursor.start, size);
      }
    });
  } catch (const std::exception&) {
    return false;  // only the vectors above can throw, and they come before any byte is copied
  }
  return true;
}

// Runs the copy on up to `threads` threads. When no two destinations overlap and they come in
// order, the threads take equal shares of the copy's bytes in list order, each finding its own
// start from the checkpoints; otherwise each takes a part of the destination
// (copy_by_destination).
template <HostSide side, typename FileByte, typename WindowByte>
void copy_side(std::span<const HostSlice> slices, std::span<const std::span<FileByte>> spans,
               std::span<WindowByte> window, const CheckedSide& checked,
               const Checkpoints& checkpoints, std::uint32_t threads) {
  std::uint64_t count = threads;
  count = std::min(count, checked.copy_bytes / MIN_HOST_WINDOW_BYTES_PER_THREAD);
  if (count > 1 && !checked.disjoint_ascending &&
      copy_by_destination<side>(slices, spans, window, checked, count)) {
    return;
  }
  if (count <= 1 || !checked.disjoint_ascending) {
    copy_share<side>(slices, spans, window, ShareStart{}, checked.copy_bytes);
    return;
  }
  const std::size_t checkpoint_count = (slices.size() - 1) / checkpoints.stride + 1;
  const auto share_begin = [&](std::uint64_t share) {
    return share * (checked.copy_bytes / count) + std::min(share, checked.copy_bytes % count);
  };
  run_shares(count, [&](std::uint64_t share) {
    const std::uint64_t begin = share_begin(share);
    const ShareStart start = find_share(slices, spans, checkpoints, checkpoint_count, begin);
    copy_share<side>(slices, spans, window, start, share_begin(share + 1) - begin);
  });
}

// Whether a caller's file is one span or one span per binding: what a refusal calls a span.
enum class Spans : std::uint8_t { File, Bindings };

// No span of the file may share a byte with the window the protocol covers: staging would read
// bytes it has already written, collecting would write the window it reads, and with threads the
// result would depend on which share ran first.
template <typename FileByte, typename WindowByte>
std::expected<void, RuntimeError> check_apart(HostSide side, Spans kind,
                                              std::span<const std::span<FileByte>> spans,
                                              std::span<WindowByte> window,
                                              std::uint64_t window_bytes) {
  // The window is at least window_bytes long here, and a span's end pointer is its own.
  const std::byte* window_begin = window.data();
  const std::byte* window_end = window_begin + window_bytes;
  const std::less<> before;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].empty()) continue;
    const std::byte* begin = spans[i].data();
    const std::byte* end = begin + spans[i].size();
    if (before(begin, window_end) && before(window_begin, end)) {
      return std::unexpected(
          RuntimeError(std::string(host_side_name(side)) +
                       (kind == Spans::File ? " file" : " binding " + std::to_string(i)) +
                       " overlaps the host exchange window"));
    }
  }
  return {};
}

std::expected<void, RuntimeError> check_threads(std::uint32_t threads) {
  if (threads == 0 || threads > MAX_HOST_WINDOW_THREADS) {
    return std::unexpected(RuntimeError("host window thread count " + std::to_string(threads) +
                                        " is outside 1.." +
                                        std::to_string(MAX_HOST_WINDOW_THREADS)));
  }
  return {};
}

// Checks the whole request, then copies: threads, the window's size, every slice, the spans, and
// that the spans lie apart from the window.
template <HostSide side, typename FileByte, typename WindowByte>
std::expected<void, RuntimeError> move_side(const HostExchange& protocol, Spans kind,
                                            std::span<const std::span<FileByte>> spans,
                                            std::span<WindowByte> window, std::uint32_t threads) {
  if (auto valid = check_threads(threads); !valid) return valid;
  // One pass over the pages for the whole call: a large window has as many pages as slices.
  const std::uint64_t window_bytes = host_window_bytes(protocol);
  if (window.size() < window_bytes) return std::unexpected(RuntimeError(WINDOW_TOO_SMALL));
  Checkpoints checkpoints;
  const auto checked =
      check_slices(protocol, side, window_bytes, threads > 1 ? &checkpoints : nullptr);
  if (!checked) return std::unexpected(checked.error());
  if (auto valid = check_spans(protocol, side, spans, *checked); !valid) return valid;
  if (auto apart = check_apart(side, kind, spans, window, window_bytes); !apart) return apart;
  copy_side<side>(side_slices(protocol, side), spans, window, *checked, checkpoints, threads);
  return {};
}

std::expected<std::uint64_t, RuntimeError> file_bytes(const HostExchange& protocol, HostSide side) {
  const auto checked = check_slices(protocol, side, host_window_bytes(protocol));
  if (!checked) return std::unexpected(checked.error());
  return checked->file_bytes;
}

}  // namespace

std::uint64_t host_window_bytes(const HostExchange& protocol) {
  std::uint64_t bytes = 0;
  for (const norra_package::HostPage& page : protocol.pages) {
    const std::uint64_t start = std::uint64_t{page.index} * HOST_PAGE_BYTES;
    bytes = std::max(bytes, norra_exchange::saturating_add<std::uint64_t>(start, page.size));
  }
  return bytes;
}

std::expected<std::uint64_t, RuntimeError> host_input_file_bytes(const HostExchange& protocol) {
  return file_bytes(protocol, HostSide::Input);
}

std::expected<std::uint64_t, RuntimeError> host_output_file_bytes(const HostExchange& protocol) {
  return file_bytes(protocol, HostSide::Output);
}

std::expected<void, RuntimeError> stage_inputs(const HostExchange& protocol,
                                               std::span<const std::byte> input_file,
                                               std::span<std::byte> window, std::uint32_t threads) {
  const std::span<const std::byte> file[] = {input_file};
  return move_side<HostSide::Input>(
      protocol, Spans::File, std::span<const std::span<const std::byte>>(file), window, threads);
}

std::expected<void, RuntimeError> stage_inputs(
    const HostExchange& protocol, std::span<const std::span<const std::byte>> input_bindings,
    std::span<std::byte> window, std::uint32_t threads) {
  return move_side<HostSide::Input>(protocol, Spans::Bindings, input_bindings, window, threads);
}

std::expected<void, RuntimeError> collect_outputs(const HostExchange& protocol,
                                                  std::span<const std::byte> window,
                                                  std::span<std::byte> output_file,
                                                  std::uint32_t threads) {
  const std::span<std::byte> file[] = {output_file};
  return move_side<HostSide::Output>(protocol, Spans::File,
                                     std::span<const std::span<std::byte>>(file), window, threads);
}

std::expected<void, RuntimeError> collect_outputs(
    const HostExchange& protocol, std::span<const std::byte> window,
    std::span<const std::span<std::byte>> output_bindings, std::uint32_t threads) {
  return move_side<HostSide::Output>(protocol, Spans::Bindings, output_bindings, window, threads);
}

std::expected<void, RuntimeError> write_command(const HostExchange& protocol, std::uint32_t call,
                                                std::span<std::byte> window) {
  const std::uint64_t window_bytes = host_window_bytes(protocol);
  if (window.size() < window_bytes) return std::unexpected(RuntimeError(WINDOW_TOO_SMALL));
  if (call >= protocol.calls.size()) {
    return std::unexpected(RuntimeError("host call " + std::to_string(call) +
                                        " is not in the protocol, which has " +
                                        std::to_string(protocol.calls.size())));
  }
  if (norra_exchange::saturating_add<std::uint64_t>(protocol.command_offset, COMMAND_WORD_BYTES) >
      HOST_PAGE_BYTES) {
    return std::unexpected(RuntimeError(COMMAND_PAST_PAGE));
  }
  const std::uint64_t position =
      std::uint64_t{protocol.command_page} * HOST_PAGE_BYTES + protocol.command_offset;
  if (position + COMMAND_WORD_BYTES > window_bytes) {
    return std::unexpected(RuntimeError(COMMAND_PAST_WINDOW));
  }
  // The tiles read the command word as a little-endian 32-bit word.
  const std::uint32_t command = protocol.calls[call].command;
  for (std::uint32_t i = 0; i < COMMAND_WORD_BYTES; ++i) {
    window[position + i] = static_cast<std::byte>(command >> (8 * i));
  }
  return {};
}

}  // namespace norra_runtime
