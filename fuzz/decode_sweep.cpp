// The exhaustive sweep of the instruction decoder: every one of the 2^32 words decodes to an
// answer, and every word it recognises re-encodes to exactly itself. Split across the machine's
// threads; prints what it found per instruction kind and exits 1 on the first disagreement.
//
//   decode_sweep            all words
//   decode_sweep 0 0xffff   the words 0..0xffff (for a quick look)
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "norra/exchange/decode.hpp"

namespace {

using norra_exchange::DecodedInstruction;

// Splits a range of instruction words evenly over threads, and each worker runs sweep on its share
// and fills its own Tally. main joins the workers before adding the tallies up in word order. A
// disagreement does not stop the run: it is counted, and the exit code is chosen after the whole
// range is done: 0 for none, 1 for some, 2 for bad arguments.
constexpr std::size_t KINDS = std::variant_size_v<DecodedInstruction>;
// Indexed by the variant's index(), so the order must follow the alternatives of
// DecodedInstruction.
constexpr const char* KIND_NAMES[KINDS] = {
    "sans", "setzi_m", "put_special_from_m8", "delay", "send", "fixed", "unknown"};
// Relies on the unknown alternative being the variant's last.
constexpr std::size_t UNKNOWN = KINDS - 1;

struct Tally {
  std::array<std::uint64_t, KINDS> kinds{};
  std::uint64_t failures = 0;
  // Means something only when failures is not 0, since 0 is itself a valid word.
  std::uint64_t first_failure = 0;
};

// Words first..last inclusive.
Tally sweep(std::uint64_t first, std::uint64_t last) {
  Tally tally;
  // The counter is 64 bits wide because a 32-bit one would wrap after 0xffffffff and loop forever.
  for (std::uint64_t w = first; w <= last; ++w) {
    const auto word = static_cast<std::uint32_t>(w);
    const DecodedInstruction decoded = norra_exchange::decode_instruction(word);
    const std::size_t kind = decoded.index();
    ++tally.kinds[kind];
    if (kind == UNKNOWN) continue;
    const auto encoded = norra_exchange::encode_instruction(decoded);
    if (!encoded || *encoded != word) {
      if (tally.failures++ == 0) tally.first_failure = word;
    }
  }
  return tally;
}

// The whole text must be one number of at most 32 bits: "12z", "0x" and "0X10" fail. A failed
// parse may still have changed value.
bool parse(const char* text, std::uint64_t& value) {
  std::string_view view(text);
  int base = 10;
  if (view.starts_with("0x")) {
    view.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value, base);
  return error == std::errc{} && end == view.data() + view.size() && value <= 0xffff'ffff;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t first = 0;
  std::uint64_t last = 0xffff'ffff;
  if (argc == 3 && (!parse(argv[1], first) || !parse(argv[2], last) || first > last)) {
    fmt::print(stderr, "usage: decode_sweep [FIRST LAST]  (words, decimal or 0x hex)\n");
    return 2;
  }
  if (argc != 1 && argc != 3) {
    fmt::print(stderr, "usage: decode_sweep [FIRST LAST]\n");
    return 2;
  }
  // hardware_concurrency may return 0 when the count is not known.
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t count = last - first + 1;
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // Neighbouring shares meet exactly: 10 words on 4 threads split at 0, 2, 5, 7 and 10.
    const std::uint64_t begin = first + count * t / threads;
    const std::uint64_t end = first + count * (t + 1) / threads;  // exclusive
    // With fewer words than threads some shares are empty; for begin 0, end - 1 would wrap to the
    // largest 64-bit value.
    if (begin == end) continue;
    workers.emplace_back([&tallies, t, begin, end] { tallies[t] = sweep(begin, end - 1); });
  }
  for (std::thread& worker : workers) worker.join();
  Tally total;
  for (const Tally& tally : tallies) {
    for (std::size_t k = 0; k < KINDS; ++k) total.kinds[k] += tally.kinds[k];
    // Tallies are in ascending word order, so the first one with failures holds the lowest failing
    // word.
    if (tally.failures != 0 && total.failures == 0) total.first_failure = tally.first_failure;
    total.failures += tally.failures;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("decode_sweep: {} words on {} threads in {:.1f} s\n", count, threads, seconds);
  for (std::size_t k = 0; k < KINDS; ++k) {
    fmt::print("  {:<20} {}\n", KIND_NAMES[k], total.kinds[k]);
  }
  if (total.failures != 0) {
    fmt::print(
        "decode_sweep: {} recognised words do not re-encode to themselves, the first "
        "{:#010x}\n",
        total.failures, total.first_failure);
    return 1;
  }
  fmt::print("decode_sweep: every recognised word re-encodes to itself\n");
  return 0;
}
