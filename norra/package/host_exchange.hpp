// Host-visible records of an application package: bindings with the region slices that say
// where their bytes lie on the tiles, and the host exchange protocol the host layout produces.
// Plain values: each owns its strings and vectors, and a copy shares nothing with its source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norra_package {

// One piece of a binding, held by one tile.
struct RegionSlice {
  std::uint32_t tile;          // physical tile (the host layout narrows it to 16 bits)
  std::uint32_t tile_address;  // tile memory address of the piece's first byte
  std::uint64_t file_offset;   // offset of the piece's first byte within the binding
  std::uint64_t size;          // bytes

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// A named tensor the host can see. Its size is the largest end of its region slices, which need
// not be sorted, contiguous or disjoint.
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// Page n covers host offsets n * HOST_PAGE_BYTES up to the next page.
struct HostPage {
  std::uint32_t index;
  std::uint64_t size;

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

// A run of a call's input or output bytes that lies within one host page.
struct HostSlice {
  std::uint32_t page;
  std::uint64_t page_offset;  // offset of the run's first byte within the page
  std::uint64_t file_offset;  // offset of the run's first byte within the call's input or output
  std::uint64_t size;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command;
  std::uint32_t phases;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

// The host exchange protocol of an application. The default value (zeros, no pages, no calls)
// is the protocol of a graph without host bindings.
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;    // index of the page that holds the command word
  std::uint64_t command_offset = 0;  // the command word's offset within that page
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

}  // namespace norra_package
