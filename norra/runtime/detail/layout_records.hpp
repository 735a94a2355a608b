// How a layout's records are written by the walk over its bindings: the sink that writes them
// (LayoutRecords), and the writer it uses. Internal to the layout builder.
//
// The writer keeps its end pointer in a register rather than in the vector; a region slice of a
// shape seen before is its records moved by one add per 16 bytes rather than cut and planned again;
// a run of packets is two words and a step. Each says what it buys, measured against plain code.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "norra/exchange/detail/host_transfer.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/detail/layout_walk.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_runtime::detail {

using norra_exchange::HOST_PAGE_BYTES;
using norra_package::HostSlice;
using norra_package::RegionSlice;

// Hands emit(slice) the host slices of `size` bytes from `host_offset`, cut at every host page
// boundary; the range is one the walk has accepted, so both offsets advance past it.
template <typename Emit>
void cut_host_slices(std::uint32_t host_offset, std::uint64_t file_offset, std::uint64_t size,
                     Emit&& emit) {
  // Only the first piece can start inside its page: every later one starts the next page.
  std::uint32_t page = host_offset / HOST_PAGE_BYTES;
  std::uint32_t page_offset = host_offset % HOST_PAGE_BYTES;
  for (; size != 0; ++page, page_offset = 0) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size, HOST_PAGE_BYTES - page_offset));
    emit(HostSlice{page, page_offset, file_offset, count});
    file_offset += count;
    size -= count;
  }
}

// A record as little-endian 64-bit words: 16 bytes as two, 32 as four.
template <std::size_t N>
struct Words {
  std::array<std::uint64_t, N> word;
};
using RecordWords = Words<2>;
// Two words in one 16-byte vector register.
using WordPair [[gnu::vector_size(16)]] = std::uint64_t;

// Where a walk writes the records of one vector.
enum class Destination : std::uint8_t {
  // A buffer of 4 KiB, which stays in the L1 cache, appended to a vector with room reserved for
  // every record a buffer at a time. Written into the vector directly, the records would need it
  // resized first, which zeroes every record and so doubles the memory traffic of a large layout;
  // push_back keeps the vector's end in memory, a store and a dependent load per record.
  Staged,
  // The elements a kept vector already holds, overwritten in place; the vector grows only when
  // they run out, and is cut to the records written at the end.
  InPlace,
};

// Writes records through a pointer the caller keeps in a local (`at = records.put(at, record)`),
// so that it stays in a register; the writer is asked for more room only when the pointer reaches
// the end of the room it has. Measured against push_back: full-chip layout 99.8 -> 70.4
// instructions a transfer (build_host_layout), 95.1 -> 59.7 (_into).
template <typename T, Destination destination>
class RecordWriter {
 public:
  static constexpr std::size_t STAGE_CAPACITY = 4096 / sizeof(T);
  static constexpr std::size_t WORDS = sizeof(T) / sizeof(std::uint64_t);
  using RecordAsWords = Words<WORDS>;

  explicit RecordWriter(std::vector<T>& out) : out_(out) {
    if constexpr (destination == Destination::Staged) {
      room_end_ = stage_.data() + STAGE_CAPACITY;
    } else {
      room_end_ = out_.data() + out_.size();
    }
  }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter() = default;

  [[nodiscard]] T* begin() noexcept {
    if constexpr (destination == Destination::Staged) {
      return stage_.data();
    } else {
      return out_.data();
    }
  }

  // Writes `record` at `at` and returns where the next record goes.
  [[nodiscard, gnu::always_inline]] T* put(T* at, const T& record) {
    if (at == room_end_) [[unlikely]] {
      at = make_room(at, 1);
    }
    *at = record;
    return at + 1;
  }

  // Writes `count` records from `first`, each the one before plus `step`, both taken as two
  // 64-bit words: the fields of a run of equal packets all move by a fixed step, so each record
  // is two adds and two stores, its words kept in registers that survive the call for room
  // (measured against assigning each HostTransfer, on build_host_layout/short_packets: 24.6 ->
  // 22.1 instructions a transfer).
  [[nodiscard, gnu::always_inline]] T* put_steps(T* at, std::uint32_t count, RecordWords first,
                                                 RecordWords step) {
    static_assert(sizeof(RecordWords) == sizeof(T) && std::is_trivially_copyable_v<T>);
    for (; count != 0; --count) {
      if (at == room_end_) [[unlikely]] {
        at = make_room(at, 1);
      }
      std::memcpy(static_cast<void*>(at), &first, sizeof first);
      first.word[0] += step.word[0];
      first.word[1] += step.word[1];
      ++at;
    }
    return at;
  }

  // Writes the `count` (1 to STAGE_CAPACITY) records of `relative`, each with `origin` added
  // word by word: the records of a region slice, made once for its shape, moved to where it lies.
  // Two words at a time, as 16-byte vectors: a load, an add and a store each (measured against
  // assigning each record from its shape's fields, on the full-chip layout: the transfers 76.5 ->
  // 70.4 instructions a transfer, the host slices 75.8 -> 70.4). The origin's vectors are made
  // from its words in registers: stored as words and read back as a vector, they would wait for
  // the stores to leave the store buffer, once per slice.
  [[nodiscard, gnu::always_inline]] T* put_moved(T* at, const RecordAsWords* relative,
                                                 std::size_t count, RecordAsWords origin) {
    static_assert(sizeof(RecordAsWords) == sizeof(T) && std::is_trivially_copyable_v<T>);
    static_assert(WORDS == 2 || WORDS == 4);
    if (count > static_cast<std::size_t>(room_end_ - at)) [[unlikely]] {
      at = make_room(at, count);
    }
    const WordPair low = {origin.word[0], origin.word[1]};
    const WordPair high =
        WORDS == 4 ? WordPair{origin.word[WORDS - 2], origin.word[WORDS - 1]} : WordPair{0, 0};
    const auto* from = reinterpret_cast<const unsigned char*>(relative);
    auto* to = reinterpret_cast<unsigned char*>(at);
    // One offset into both, and no test before the first record (measured: 3 to 4 instructions a
    // transfer fewer).
    const std::size_t bytes = count * sizeof(T);
    std::size_t offset = 0;
    do {
      WordPair pair;
      std::memcpy(&pair, from + offset, sizeof pair);
      pair += low;
      std::memcpy(to + offset, &pair, sizeof pair);
      if constexpr (WORDS == 4) {
        std::memcpy(&pair, from + offset + sizeof pair, sizeof pair);
        pair += high;
        std::memcpy(to + offset + sizeof pair, &pair, sizeof pair);
      }
      offset += sizeof(T);
    } while (offset != bytes);
    return at + count;
  }

  // Leaves the vector holding every record written, up to `end`.
  void finish(T* end) {
    if constexpr (destination == Destination::Staged) {
      out_.insert(out_.end(), stage_.data(), end);
    } else {
      out_.resize(static_cast<std::size_t>(end - out_.data()));
    }
  }

 private:
  // Room for `count` more records from `at`: the stage appended and begun again, or the kept
  // vector grown (its new elements zeroed, only while it is smaller than any layout before).
  [[gnu::noinline]] T* make_room(T* at, std::size_t count) {
    if constexpr (destination == Destination::Staged) {
      out_.insert(out_.end(), stage_.data(), at);
      return stage_.data();
    } else {
      const auto written = static_cast<std::size_t>(at - out_.data());
      out_.resize(std::max({written + count, 2 * out_.size(), STAGE_CAPACITY}));
      room_end_ = out_.data() + out_.size();
      return out_.data() + written;
    }
  }

  struct NoStage {};
  std::vector<T>& out_;
  T* room_end_ = nullptr;
  // Written before it is read; never value-initialised.
  std::conditional_t<destination == Destination::Staged, std::array<T, STAGE_CAPACITY>, NoStage>
      stage_;
};

// A HostTransfer as two little-endian words: its direction, tile and tile address, then its host
// offset and bytes, each field shifted by its offset in its word.
constexpr unsigned TILE_SHIFT = offsetof(HostTransfer, physical_tile) * CHAR_BIT;
constexpr unsigned HIGH_HALF_SHIFT = offsetof(HostTransfer, tile_address) * CHAR_BIT;
static_assert(std::endian::native == std::endian::little &&
              sizeof(HostTransfer) == sizeof(RecordWords) && sizeof(HostDirection) == 1 &&
              offsetof(HostTransfer, direction) == 0 && offsetof(HostTransfer, tile_address) == 4 &&
              offsetof(HostTransfer, host_offset) == 8 && offsetof(HostTransfer, bytes) == 12);

// Out of line, the layout of short packets (build_host_layout/short_packets) takes 21.2 rather
// than 23.9 instructions a transfer; the full chip does not move.
[[gnu::noinline]] inline RecordWords transfer_words(const HostTransfer& transfer) {
  return {{static_cast<std::uint64_t>(transfer.direction) |
               std::uint64_t{transfer.physical_tile} << TILE_SHIFT |
               std::uint64_t{transfer.tile_address} << HIGH_HALF_SHIFT,
           transfer.host_offset | std::uint64_t{transfer.bytes} << HIGH_HALF_SHIFT}};
}

// A HostSlice as four words: the page (and four bytes of padding, written as zero), the offset in
// the page, the file offset and the size.
using HostSliceWords = Words<4>;
static_assert(sizeof(HostSlice) == sizeof(HostSliceWords) && offsetof(HostSlice, page) == 0 &&
              sizeof(HostSlice::page) == 4 && offsetof(HostSlice, page_offset) == 8 &&
              offsetof(HostSlice, file_offset) == 16 && offsetof(HostSlice, size) == 24);

inline HostSliceWords host_slice_words(const HostSlice& slice) {
  return {{slice.page, slice.page_offset, slice.file_offset, slice.size}};
}

// The step from one packet's transfer to the next in a run of `packet_bytes` packets: both
// addresses move on by the packet, and stay inside 32 bits where planning accepted the slice.
inline RecordWords packet_step(std::uint32_t packet_bytes) {
  return {{std::uint64_t{packet_bytes} << HIGH_HALF_SHIFT, packet_bytes}};
}

// The records of a region slice of one shape (its offset in the host page and its size) as they
// would be at tile 0, tile address 0, in page 0 and at file offset 0. A tensor cut the same way on
// every tile has the same shape in every binding, and the packets and host slices of a slice
// depend on its host offset only within the page: the records of the next slice of that shape are
// these with its tile, addresses, page and file offset added, word by word (no field carries into
// the next: each sum is the field of a record the checks accepted).
class SliceShape {
 public:
  static constexpr std::size_t MAX_TRANSFERS = 64;
  static constexpr std::size_t MAX_PIECES = 8;

  // Makes the shape of a slice of `bytes` at `page_offset` in its page the one held, unless it
  // is already. Whether its records fit the arrays below, one or more of each, says whether it
  // can be used.
  template <HostSide side>
  [[gnu::always_inline]] bool hold(std::uint32_t page_offset, std::uint32_t bytes) {
    if (page_offset != page_offset_ || bytes != bytes_) [[unlikely]] {
      make<side>(page_offset, bytes);
    }
    return fits_;
  }

  [[nodiscard]] const HostSliceWords* pieces() const { return pieces_.data(); }
  [[nodiscard]] std::size_t piece_count() const { return piece_count_; }
  [[nodiscard]] const RecordWords* transfers() const { return transfers_.data(); }
  [[nodiscard]] std::size_t transfer_count() const { return transfer_count_; }

 private:
  template <HostSide side>
  [[gnu::noinline]] void make(std::uint32_t page_offset, std::uint32_t bytes) {
    page_offset_ = page_offset;
    bytes_ = bytes;
    fits_ = bytes != 0 && host_slice_count(page_offset, bytes) <= MAX_PIECES;
    if constexpr (side == HostSide::Input) {
      fits_ = fits_ && norra_exchange::detail::planned_packet_count(
                           page_offset, bytes, norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES) <=
                           MAX_TRANSFERS;
    }
    if (!fits_) return;
    piece_count_ = 0;
    cut_host_slices(page_offset, 0, bytes, [&](const HostSlice& piece) {
      pieces_[piece_count_++] = host_slice_words(piece);
    });
    transfer_count_ = 0;
    // An output slice's one transfer is written whole.
    if constexpr (side == HostSide::Input) {
      std::uint32_t delta = 0;  // from the slice's first byte, in both address spaces
      norra_exchange::detail::for_each_packet_run(
          page_offset, bytes, norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES,
          [&](std::uint32_t packets, std::uint32_t packet_bytes) {
            for (std::uint32_t p = 0; p < packets; ++p, delta += packet_bytes) {
              transfers_[transfer_count_++] =
                  transfer_words({HostDirection::ToTile, 0, delta, delta, packet_bytes});
            }
          });
    }
  }

  std::uint32_t page_offset_ = UINT32_MAX;  // no offset in a page: no shape held yet
  std::uint32_t bytes_ = 0;
  bool fits_ = false;
  std::size_t piece_count_ = 0;
  std::size_t transfer_count_ = 0;
  std::array<HostSliceWords, MAX_PIECES> pieces_{};
  std::array<RecordWords, MAX_TRANSFERS> transfers_{};
};

// The records of one side being written: its transfers and its host slices.
template <Destination destination>
class SideRecords {
 public:
  SideRecords(std::vector<HostTransfer>& transfers, std::vector<HostSlice>& slices,
              std::size_t transfers_before)
      : transfer_writer_(transfers), slice_writer_(slices) {
    transfers_ =
        transfer_writer_.begin() + (destination == Destination::InPlace ? transfers_before : 0);
    slices_ = slice_writer_.begin();
  }

  // Writes the records of an accepted region slice: its host slices, and its transfers (one
  // ToHost transfer for an output slice, since the tiles send a whole region slice in one
  // program; one ToTile transfer per planned packet for an input slice).
  template <HostSide side>
  [[gnu::always_inline]] void put_slice(std::uint32_t tile_address, std::uint16_t tile,
                                        std::uint32_t host_offset, std::uint64_t file_offset,
                                        std::uint32_t bytes) {
    const bool held = shape_.hold<side>(host_offset % HOST_PAGE_BYTES, bytes);
    if (held) {
      slices_ = slice_writer_.put_moved(slices_, shape_.pieces(), shape_.piece_count(),
                                        {{host_offset / HOST_PAGE_BYTES, 0, file_offset, 0}});
    } else {
      cut_host_slices(host_offset, file_offset, bytes,
                      [&](const HostSlice& piece) { slices_ = slice_writer_.put(slices_, piece); });
    }
    if constexpr (side == HostSide::Output) {
      // Written whole: one record is no more than moving a shape's (measured: 2 to 3 instructions a
      // transfer fewer on the full-chip layout).
      transfers_ = transfer_writer_.put(
          transfers_, {HostDirection::ToHost, tile, tile_address, host_offset, bytes});
    } else if (held) {
      transfers_ = transfer_writer_.put_moved(
          transfers_, shape_.transfers(), shape_.transfer_count(),
          {{std::uint64_t{tile} << TILE_SHIFT | std::uint64_t{tile_address} << HIGH_HALF_SHIFT,
            host_offset}});
    } else {
      // Once planning accepts the slice, the packets' addresses and sizes follow from the
      // planning rules alone, so no plan (and no header) is made for them.
      std::uint32_t packet_address = tile_address;
      std::uint32_t packet_offset = host_offset;
      norra_exchange::detail::for_each_packet_run(
          host_offset, bytes, norra_exchange::HOST_TO_TILE_MAX_PACKET_BYTES,
          [&](std::uint32_t packets, std::uint32_t packet_bytes) {
            transfers_ = transfer_writer_.put_steps(
                transfers_, packets,
                transfer_words(
                    {HostDirection::ToTile, tile, packet_address, packet_offset, packet_bytes}),
                packet_step(packet_bytes));
            // Both stay inside 32 bits: planning accepted the slice.
            packet_address += packets * packet_bytes;
            packet_offset += packets * packet_bytes;
          });
    }
  }

  // Leaves both vectors holding what was written.
  void finish() {
    transfer_writer_.finish(transfers_);
    slice_writer_.finish(slices_);
  }

 private:
  RecordWriter<HostTransfer, destination> transfer_writer_;
  RecordWriter<HostSlice, destination> slice_writer_;
  HostTransfer* transfers_ = nullptr;
  HostSlice* slices_ = nullptr;
  SliceShape shape_;
};

// The sink of a walk that writes a layout's records: each accepted region slice's host slices and
// transfers, into the two sides' vectors.
template <Destination destination>
class LayoutRecords {
 public:
  static constexpr bool WANTS_PACKETS = false;  // the records cut the packets themselves

  LayoutRecords(std::vector<HostTransfer>& input_transfers,
                std::vector<norra_package::HostSlice>& input_slices,
                std::vector<HostTransfer>& output_transfers,
                std::vector<norra_package::HostSlice>& output_slices,
                std::size_t input_transfers_before, std::size_t output_transfers_before)
      : inputs_(input_transfers, input_slices, input_transfers_before),
        outputs_(output_transfers, output_slices, output_transfers_before) {}

  template <HostSide side>
  void binding(std::size_t /*index*/, const BindingPlacement& /*placed*/) {}

  template <HostSide side>
  [[gnu::always_inline]] void slice(const PlacedSlice& placed) {
    (side == HostSide::Input ? inputs_ : outputs_)
        .template put_slice<side>(placed.tile_address, placed.tile, placed.host_offset,
                                  placed.file_offset, placed.bytes);
  }

  // Leaves every vector holding what was written.
  void finish() {
    inputs_.finish();
    outputs_.finish();
  }

 private:
  SideRecords<destination> inputs_;
  SideRecords<destination> outputs_;
};

}  // namespace norra_runtime::detail
