// Writing a run of equal chunks into memory: the store pattern of the planners' output. Only the
// planning code (and its test) includes this; it is apart from the planning rules because it knows
// nothing of them: a run's first chunk and its step in, the run's chunks out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/host_transfer.hpp"

namespace norra_exchange::detail {

// Inside a run of equal packets every word of a chunk (tile address, host offset, bytes, both
// header words) moves by a fixed step from one chunk to the next, so the chunks are written from
// 16-byte vectors of words stepped by vector adds rather than field by field.
using WordVector = std::uint32_t __attribute__((vector_size(16)));
static_assert(std::is_trivially_copyable_v<HostTransferChunk>);
static_assert(offsetof(HostTransferChunk, tile_address) == 0 &&
              offsetof(HostTransferChunk, host_offset) == 4 &&
              offsetof(HostTransferChunk, bytes) == 8 &&
              offsetof(HostTransferChunk, header) + offsetof(HostPacketHeader, word0) == 12 &&
              offsetof(HostTransferChunk, header) + offsetof(HostPacketHeader, word1) == 16 &&
              sizeof(HostTransferChunk) == 20);

// Short runs: a chunk is its first four words as one vector and word1 beside it, two stores and
// two adds a chunk, four chunks a turn.
inline HostTransferChunk* write_short_run(HostTransferChunk* out, std::uint32_t packets,
                                          WordVector lead, WordVector lead_step,
                                          std::uint32_t word1, std::uint32_t word1_step) {
  const auto write_one = [&] {
    std::memcpy(out, &lead, sizeof lead);
    out->header.word1 = word1;
    ++out;
    lead += lead_step;  // past the run's last chunk these are never stored
    word1 += word1_step;
  };
  for (std::uint32_t quads = packets / 4; quads != 0; --quads) {
    write_one();
    write_one();
    write_one();
    write_one();
  }
  for (std::uint32_t rest = packets % 4; rest != 0; --rest) write_one();
  return out;
}

// Long runs: four chunks are 80 bytes, five vectors, and each of those moves by a fixed step from
// one group of four chunks to the next, so a group is five adds and five stores. Setting the ten
// vectors up costs what about 24 chunks of a short run save; kept out of line, so that the short
// runs of most plans keep their cursors in registers.
constexpr std::uint32_t LONG_RUN_PACKETS = 48;
constexpr std::size_t CHUNK_WORDS = sizeof(HostTransferChunk) / sizeof(std::uint32_t);
constexpr std::uint32_t GROUP_CHUNKS = 4;
constexpr std::size_t VECTOR_WORDS = sizeof(WordVector) / sizeof(std::uint32_t);

// The first group of four chunks of a long run as its five vectors, and their steps from one
// group to the next.
struct GroupVectors {
  WordVector v0, v1, v2, v3, v4;
  WordVector s0, s1, s2, s3, s4;
};

// The run's words arrive in registers: its first chunk's first four words and their steps as
// vectors, word1 and its step beside them.
[[gnu::always_inline]] inline GroupVectors group_vectors(WordVector lead, WordVector lead_step,
                                                         std::uint32_t word1,
                                                         std::uint32_t word1_step) {
  // The first four words of chunks 0 to 3, and their word1 side by side: the group's 20 words are
  // those of the chunks one after the other, shuffled into five vectors of four.
  const WordVector c0 = lead;
  const WordVector c1 = c0 + lead_step;
  const WordVector c2 = c1 + lead_step;
  const WordVector c3 = c2 + lead_step;
  const WordVector e{word1, word1 + word1_step, word1 + 2 * word1_step, word1 + 3 * word1_step};
  // From group to group, every chunk's words move by four chunk steps.
  const WordVector s = lead_step + lead_step + lead_step + lead_step;
  const std::uint32_t s1 = 4 * word1_step;
  const WordVector es{s1, s1, s1, s1};
  const auto v1 = [](WordVector e_, WordVector c1_) {  // e0, c1 words 0 to 2
    return __builtin_shufflevector(e_, c1_, 0, 4, 5, 6);
  };
  const auto v2 = [](WordVector c1_, WordVector e_, WordVector c2_) {  // c1 word 3, e1, c2 0 to 1
    return __builtin_shufflevector(__builtin_shufflevector(c1_, e_, 3, 5, 3, 5), c2_, 0, 1, 4, 5);
  };
  const auto v3 = [](WordVector c2_, WordVector e_, WordVector c3_) {  // c2 2 to 3, e2, c3 0
    return __builtin_shufflevector(__builtin_shufflevector(c2_, e_, 2, 3, 6, 6), c3_, 0, 1, 2, 4);
  };
  const auto v4 = [](WordVector c3_, WordVector e_) {  // c3 words 1 to 3, e3
    return __builtin_shufflevector(c3_, e_, 1, 2, 3, 7);
  };
  static_assert(GROUP_CHUNKS * CHUNK_WORDS == 5 * VECTOR_WORDS);
  return {c0, v1(e, c1), v2(c1, e, c2), v3(c2, e, c3), v4(c3, e),
          s,  v1(es, s), v2(s, es, s),  v3(s, es, s),  v4(s, es)};
}

// Writes `groups` groups of five vectors from `first0` to `first4`, each stepped by its `s` after
// every group; returns the end of what it wrote.
template <typename Vector>
[[gnu::always_inline]] inline HostTransferChunk* write_groups(
    HostTransferChunk* out, std::uint32_t groups, const Vector& first0, const Vector& first1,
    const Vector& first2, const Vector& first3, const Vector& first4, const Vector& s0,
    const Vector& s1, const Vector& s2, const Vector& s3, const Vector& s4) {
  Vector v0 = first0;
  Vector v1 = first1;
  Vector v2 = first2;
  Vector v3 = first3;
  Vector v4 = first4;
  auto* bytes_out = reinterpret_cast<std::byte*>(out);
  for (std::uint32_t g = 0; g != groups; ++g) {
    std::memcpy(bytes_out, &v0, sizeof v0);
    std::memcpy(bytes_out + sizeof v0, &v1, sizeof v1);
    std::memcpy(bytes_out + 2 * sizeof v0, &v2, sizeof v2);
    std::memcpy(bytes_out + 3 * sizeof v0, &v3, sizeof v3);
    std::memcpy(bytes_out + 4 * sizeof v0, &v4, sizeof v4);
    bytes_out += 5 * sizeof v0;
    v0 += s0;  // past the run's last group these are never stored
    v1 += s1;
    v2 += s2;
    v3 += s3;
    v4 += s4;
  }
  return reinterpret_cast<HostTransferChunk*>(bytes_out);
}

// The last chunks of a long run from chunk `done` on, fewer than a group, as a short run from the
// run's words: read back from a group stored whole on the stack, they would wait for those stores
// to land.
[[gnu::always_inline]] inline HostTransferChunk* write_run_rest(
    HostTransferChunk* out, std::uint32_t done, std::uint32_t packets, WordVector lead,
    WordVector lead_step, std::uint32_t word1, std::uint32_t word1_step) {
  return write_short_run(out + done, packets - done, lead + lead_step * done, lead_step,
                         word1 + word1_step * done, word1_step);
}

// A long run's vector stores start on a 32-byte boundary, so that none of them crosses a cache
// line, which costs a store two (measured with 32-byte stores: 126 chunks in 13 ns from a
// boundary, 17 ns from elsewhere; 256 chunks 23 ns against 37 ns). A chunk is 20 bytes, and
// 20 * k for k from 0 to 7 is every multiple of 4 modulo 32, so at most seven chunks are written
// one by one first; the run's words move on past them.
[[gnu::always_inline]] inline void write_to_boundary(HostTransferChunk*& out,
                                                     std::uint32_t& packets, WordVector& lead,
                                                     WordVector lead_step, std::uint32_t& word1,
                                                     std::uint32_t word1_step) {
  const auto short_of_boundary =
      static_cast<std::uint32_t>((32 - reinterpret_cast<std::uintptr_t>(out) % 32) % 32);
  const std::uint32_t chunks = std::min(short_of_boundary / 4 * 5 % 8, packets);  // 20 * 5 = 4
  out = write_short_run(out, chunks, lead, lead_step, word1, word1_step);
  packets -= chunks;
  lead += lead_step * chunks;
  word1 += word1_step * chunks;
}

[[gnu::noinline]] inline HostTransferChunk* write_long_run(HostTransferChunk* out,
                                                           std::uint32_t packets, WordVector lead,
                                                           WordVector lead_step,
                                                           std::uint32_t word1,
                                                           std::uint32_t word1_step) {
  write_to_boundary(out, packets, lead, lead_step, word1, word1_step);
  const GroupVectors g = group_vectors(lead, lead_step, word1, word1_step);
  const std::uint32_t groups = packets / GROUP_CHUNKS;
  write_groups(out, groups, g.v0, g.v1, g.v2, g.v3, g.v4, g.s0, g.s1, g.s2, g.s3, g.s4);
  return write_run_rest(out, groups * GROUP_CHUNKS, packets, lead, lead_step, word1, word1_step);
}

#if defined(__x86_64__)
// With 32-byte vectors, where the processor has them: a group of eight chunks is five of those,
// each two of the 16-byte ones of two groups of four side by side, so a long run takes half the
// stores (and adds).
using WideWordVector = std::uint32_t __attribute__((vector_size(32)));

[[gnu::target("avx2"), gnu::always_inline]] inline WideWordVector join(WordVector low,
                                                                       WordVector high) {
  return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}

[[gnu::target("avx2"), gnu::noinline]] inline HostTransferChunk* write_long_run_avx2(
    HostTransferChunk* out, std::uint32_t packets, WordVector lead, WordVector lead_step,
    std::uint32_t word1, std::uint32_t word1_step) {
  write_to_boundary(out, packets, lead, lead_step, word1, word1_step);
  const GroupVectors g = group_vectors(lead, lead_step, word1, word1_step);
  // Words 20 to 39 of the eight chunks are those of the second group of four.
  const WordVector t0 = g.v0 + g.s0;
  const WordVector t1 = g.v1 + g.s1;
  const WordVector t2 = g.v2 + g.s2;
  const WordVector t3 = g.v3 + g.s3;
  const WordVector t4 = g.v4 + g.s4;
  const WideWordVector s0 = join(g.s0 + g.s0, g.s1 + g.s1);
  const WideWordVector s1 = join(g.s2 + g.s2, g.s3 + g.s3);
  const WideWordVector s2 = join(g.s4 + g.s4, g.s0 + g.s0);
  const WideWordVector s3 = join(g.s1 + g.s1, g.s2 + g.s2);
  const WideWordVector s4 = join(g.s3 + g.s3, g.s4 + g.s4);
  const std::uint32_t groups = packets / (2 * GROUP_CHUNKS);
  write_groups(out, groups, join(g.v0, g.v1), join(g.v2, g.v3), join(g.v4, t0), join(t1, t2),
               join(t3, t4), s0, s1, s2, s3, s4);
  return write_run_rest(out, groups * 2 * GROUP_CHUNKS, packets, lead, lead_step, word1,
                        word1_step);
}
#endif

// A long run with the widest vectors the processor has.
inline HostTransferChunk* write_any_long_run(HostTransferChunk* out, std::uint32_t packets,
                                             WordVector lead, WordVector lead_step,
                                             std::uint32_t word1, std::uint32_t word1_step) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    return write_long_run_avx2(out, packets, lead, lead_step, word1, word1_step);
  }
#endif
  return write_long_run(out, packets, lead, lead_step, word1, word1_step);
}

// Writes the chunks of one run into `out`; returns the end of what it wrote. The walks below
// inline it where the run is made, so that its words reach the writer in registers.
inline HostTransferChunk* write_run(HostTransferChunk* out, const HostTransferRun& run) {
  const HostTransferChunk& first = run.first;
  const WordVector lead{first.tile_address, first.host_offset, first.bytes, first.header.word0};
  const WordVector lead_step{first.bytes, first.bytes, 0, run.step.word0};
  return run.packets >= LONG_RUN_PACKETS ? write_any_long_run(out, run.packets, lead, lead_step,
                                                              first.header.word1, run.step.word1)
                                         : write_short_run(out, run.packets, lead, lead_step,
                                                           first.header.word1, run.step.word1);
}

// The chunks of a plan's runs in plan order, for a vector to be constructed from: the vector
// takes its size once from the distance of two of these and constructs each chunk in its own
// storage, so nothing is zeroed first, staged or grown. A chunk is made from its run's words
// stepped in registers, as write_short_run makes it. Tagged random-access for that distance (from
// an input iterator the vector would grow chunk by chunk), with only what a vector's range
// construction uses: ++, *, which gives the chunk as a value, and the distance.
class PlanChunks {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = HostTransferChunk;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = HostTransferChunk;

  // The first chunk of a plan whose runs are the `count` from `runs` (at least one, each of at
  // least one chunk), and the end of that plan of `packets` chunks: only the end's distance from
  // the first is ever taken.
  static PlanChunks begin(const HostTransferRun* runs, std::size_t count) {
    PlanChunks chunks(runs, runs + count, 0);
    chunks.enter_run();
    return chunks;
  }
  static PlanChunks end(const HostTransferRun* runs, std::size_t count, std::uint64_t packets) {
    return {runs + count, runs + count, packets};
  }

  HostTransferChunk operator*() const {
    HostTransferChunk chunk;  // every byte written below
    std::memcpy(&chunk, &lead_, sizeof lead_);
    chunk.header.word1 = word1_;
    return chunk;
  }
  PlanChunks& operator++() {
    ++position_;
    lead_ += lead_step_;  // past a run's last chunk these are never read
    word1_ += word1_step_;
    if (--left_ == 0 && ++run_ != last_run_) enter_run();
    return *this;
  }
  PlanChunks operator++(int) {
    PlanChunks before = *this;
    ++*this;
    return before;
  }
  friend difference_type operator-(const PlanChunks& to, const PlanChunks& from) {
    return static_cast<difference_type>(to.position_ - from.position_);
  }
  friend bool operator==(const PlanChunks& a, const PlanChunks& b) {
    return a.position_ == b.position_;
  }

 private:
  PlanChunks(const HostTransferRun* run, const HostTransferRun* last_run, std::uint64_t position)
      : run_(run), last_run_(last_run), position_(position) {}

  void enter_run() {
    const HostTransferChunk& first = run_->first;
    lead_ = WordVector{first.tile_address, first.host_offset, first.bytes, first.header.word0};
    lead_step_ = WordVector{first.bytes, first.bytes, 0, run_->step.word0};
    word1_ = first.header.word1;
    word1_step_ = run_->step.word1;
    left_ = run_->packets;
  }

  const HostTransferRun* run_;
  const HostTransferRun* last_run_;
  std::uint64_t position_;
  WordVector lead_{};
  WordVector lead_step_{};
  std::uint32_t word1_ = 0;
  std::uint32_t word1_step_ = 0;
  std::uint32_t left_ = 0;
};

}  // namespace norra_exchange::detail
