// The compiled schedule of a graph, as the graph compiler hands it to the runtime. The host
// layout carries it along and asks only whether it has any phase.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace norra_compiler {

// Wrapping the number in its own type keeps a tensor id from being passed where an OpId is wanted,
// although both hold 64 bits. Equality is the only operator defined, so using it as a std::map key
// would need a comparator.
struct TensorId {
  std::uint64_t value;
  friend bool operator==(const TensorId&, const TensorId&) = default;
};

struct OpId {
  std::uint64_t value;
  friend bool operator==(const OpId&, const OpId&) = default;
};

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

// Equality compares tiles position by position: {1, 2} and {2, 1} name the same tiles but make
// unequal layouts.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding;
  std::uint32_t alignment;
  friend bool operator==(const Layout&, const Layout&) = default;
};

struct Transfer {
  std::uint16_t source_tile;
  std::uint16_t destination_tile;
  TensorId tensor;
  std::uint32_t bytes;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct SpecializationKey {
  std::string operation;
  std::vector<std::uint64_t> shape;
  std::uint8_t worker_count;
  std::string role;
  std::uint32_t alignment;
  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

struct KernelCommand {
  std::uint16_t tile;
  TensorId output;
  std::vector<TensorId> inputs;
  SpecializationKey specialization;
  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

// Holds exactly one of the two alternatives, told apart by the variant itself. Phases of different
// alternatives compare unequal, and a value-initialised Phase is an Exchange with no transfers.
struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    friend bool operator==(const Compute&, const Compute&) = default;
  };
  std::variant<Exchange, Compute> value;
  friend bool operator==(const Phase&, const Phase&) = default;
};

// Two Home values are equal since they carry nothing to compare; two ExchangeStaging values are
// equal only if their phase matches.
struct AllocationKind {
  struct Home {
    friend bool operator==(const Home&, const Home&) = default;
  };
  struct ExchangeStaging {
    std::uint64_t phase;
    friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
  };
  std::variant<Home, ExchangeStaging> value;
  friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

struct Allocation {
  TensorId tensor;
  std::uint16_t tile;
  std::uint32_t address;
  std::uint32_t size;
  std::uint64_t live_from;
  std::uint64_t live_until;
  AllocationKind kind;
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// Equality covers all members, and the order of layouts, phases and allocations counts. The
// integers have no default initialisers, so write Schedule{} rather than a bare declaration to
// start them at zero.
struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count;
  // Being an ordered map, it iterates by ascending tile, and the order of insertion doesn't affect
  // equality.
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // peak tile memory use, by tile
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace norra_compiler
