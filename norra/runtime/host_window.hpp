// Bytes through the host exchange window: what the host does on every call of a graph. It writes
// the input tensors into the window's pages where the call's input host slices say, writes the
// command word on the command page, and after the call reads the output tensors back from the
// output host slices.
//
// Pure functions over caller-owned memory; the serial forms allocate nothing. Every call checks
// the whole request first and only then copies, so a refused call leaves every span it was given
// as it was, and no request, however corrupt its protocol, writes outside the spans it was given.
//
//   std::vector<std::byte> window(host_window_bytes(layout.protocol));
//   if (auto staged = stage_inputs(layout.protocol, input_file, window); !staged) ...;
//   if (auto written = write_command(layout.protocol, 0, window); !written) ...;
//   // ... the call runs ...
//   if (auto read = collect_outputs(layout.protocol, window, output_file); !read) ...;
//
// The input file is the host input bindings one after another in binding order, each taking
// exactly its size; the output file likewise for the host outputs. Staging and collecting use the
// host slices of the protocol's first call, the one call a host layout makes; a protocol without
// calls has no slices, and only an empty file goes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "norra/package/host_exchange.hpp"
#include "norra/runtime/error.hpp"

namespace norra_runtime {

// The parallel forms start at most this many threads, the calling thread included.
inline constexpr std::uint32_t MAX_HOST_WINDOW_THREADS = 256;

// Each thread of a parallel copy gets at least this many bytes; smaller copies use fewer threads,
// since starting a thread costs more than copying a few hundred KiB.
inline constexpr std::uint64_t MIN_HOST_WINDOW_BYTES_PER_THREAD = std::uint64_t{1} << 20;

// Bytes of the window the protocol's pages cover: the largest end of a page (its index times
// HOST_PAGE_BYTES plus its size), 0 without pages. A page that reaches past 2^64 makes it 2^64 - 1,
// which no window can match.
[[nodiscard]] std::uint64_t host_window_bytes(const norra_package::HostExchange& protocol);

// Size of the input (output) file the first call's input (output) host slices describe: the
// largest end of their file ranges, 0 without slices.
[[nodiscard]] std::expected<std::uint64_t, RuntimeError> host_input_file_bytes(
    const norra_package::HostExchange& protocol);
[[nodiscard]] std::expected<std::uint64_t, RuntimeError> host_output_file_bytes(
    const norra_package::HostExchange& protocol);

// Copies the input file to the call's input host slices in `window`. `threads` (1 up to
// MAX_HOST_WINDOW_THREADS) is how many threads may share the copy; each runs for this call only.
// The result is the serial copy's whatever the thread count: where slices overlap, the later one
// in the list wins (with threads, each thread then copies its own part of the destination, and
// takes memory in proportion to the slices to find it).
[[nodiscard]] std::expected<void, RuntimeError> stage_inputs(
    const norra_package::HostExchange& protocol, std::span<const std::byte> input_file,
    std::span<std::byte> window, std::uint32_t threads = 1);

// The same with one span per host input binding, in binding order, so tensors need not be
// concatenated first. The protocol does not record where one binding ends: the spans' sizes say
// it. A host slice that straddles two spans, or goes back to an earlier binding, is refused.
[[nodiscard]] std::expected<void, RuntimeError> stage_inputs(
    const norra_package::HostExchange& protocol,
    std::span<const std::span<const std::byte>> input_bindings, std::span<std::byte> window,
    std::uint32_t threads = 1);

// Copies the call's output host slices from `window` into the output file. Bytes of the file that
// no host slice covers (gaps between region slices) are left as they were.
[[nodiscard]] std::expected<void, RuntimeError> collect_outputs(
    const norra_package::HostExchange& protocol, std::span<const std::byte> window,
    std::span<std::byte> output_file, std::uint32_t threads = 1);

// The same into one span per host output binding, in binding order.
[[nodiscard]] std::expected<void, RuntimeError> collect_outputs(
    const norra_package::HostExchange& protocol, std::span<const std::byte> window,
    std::span<const std::span<std::byte>> output_bindings, std::uint32_t threads = 1);

// Writes the command number of `protocol.calls[call]`, little-endian, at the command page and
// offset of `window`.
[[nodiscard]] std::expected<void, RuntimeError> write_command(
    const norra_package::HostExchange& protocol, std::uint32_t call, std::span<std::byte> window);

}  // namespace norra_runtime
