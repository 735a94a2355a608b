#include "norra/runtime/host_program.hpp"

#include <utility>

#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/limits.hpp"

namespace norra_runtime {

namespace {

namespace nx = norra_exchange;
using nx::ExchangeError;
using nx::TileToHostProgram;

constexpr const char* ROLE_MISMATCH = "host program role does not match transfer direction";

// The choice of assembler, by direction first and role second, written once. `steps` says what
// each choice gives: the program (Assemble) or the reason it is refused (Explain).
template <class Steps>
[[nodiscard, gnu::always_inline]] inline typename Steps::Result choose(
    const HostTransfer& transfer, HostProgramRole role, std::uint32_t packet_address,
    std::uint32_t command_address, std::uint32_t zero_read_address, const Steps& steps) {
  switch (transfer.direction) {
    case HostDirection::CommandRead:
      if (role != HostProgramRole::Complete) return steps.role_mismatch();
      // A command read needs only where the command word lies; the tile and length are fixed.
      return steps.command_read(packet_address, command_address, transfer.host_offset);
    case HostDirection::ToTile:
      if (role != HostProgramRole::Complete) return steps.role_mismatch();
      return steps.to_tile(transfer, packet_address);
    case HostDirection::ToHost:
      switch (role) {
        case HostProgramRole::Complete:
          return steps.tile_to_host(transfer, packet_address, zero_read_address);
        case HostProgramRole::Coordinator: {
          // The coordinator sends only the xreq words, which lie after the packet headers; it
          // needs the number of packets the transfer plans into, not the packets themselves.
          const auto header_count = nx::tile_to_host_packet_count(
              transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes);
          if (!header_count) return steps.plan_refused(transfer, header_count.error());
          return steps.coordinator(packet_address, *header_count);
        }
        case HostProgramRole::Source:
          return steps.source(transfer, packet_address, zero_read_address);
      }
      break;
  }
  // Only values outside the enumerations, which no caller can make without a cast, get here.
  return steps.role_mismatch();
}

// Assembles into the caller's program.
struct AssembleInto {
  using Result = std::expected<void, RuntimeError>;

  TileToHostProgram& program;

  // A refusal's text is made out of line, so that the path every accepted program takes stays
  // short.
  [[gnu::noinline]] static Result refused(const ExchangeError& error) {
    return std::unexpected(RuntimeError(error));
  }
  // By reference: a copy of the result would read it back whole, stalling on the callee's stores.
  static Result lift(const std::expected<void, ExchangeError>& done) {
    if (!done) return refused(done.error());
    return {};
  }
  [[nodiscard]] Result role_mismatch() const {
    program.instructions.clear();
    program.packet_words.clear();
    return std::unexpected(RuntimeError(ROLE_MISMATCH));
  }
  [[nodiscard]] Result command_read(std::uint32_t packet_address, std::uint32_t command_address,
                                    std::uint32_t host_offset) const {
    return lift(nx::assemble_host_command_read_program_into(program, packet_address,
                                                            command_address, host_offset));
  }
  [[nodiscard]] Result to_tile(const HostTransfer& t, std::uint32_t packet_address) const {
    return lift(nx::assemble_host_to_tile_program_into(program, t.physical_tile, t.tile_address,
                                                       t.host_offset, t.bytes, packet_address));
  }
  [[nodiscard]] Result tile_to_host(const HostTransfer& t, std::uint32_t packet_address,
                                    std::uint32_t zero_read_address) const {
    return lift(nx::assemble_tile_to_host_program_into(program, t.physical_tile, t.tile_address,
                                                       t.host_offset, t.bytes, packet_address,
                                                       zero_read_address));
  }
  [[nodiscard]] Result plan_refused(const HostTransfer& /*transfer*/,
                                    const ExchangeError& error) const {
    program.instructions.clear();
    program.packet_words.clear();
    return refused(error);
  }
  [[nodiscard]] Result coordinator(std::uint32_t packet_address, std::uint64_t header_count) const {
    return lift(
        nx::assemble_tile_to_host_coordinator_program_into(program, packet_address, header_count));
  }
  [[nodiscard]] Result source(const HostTransfer& t, std::uint32_t packet_address,
                              std::uint32_t zero_read_address) const {
    return lift(nx::assemble_tile_to_host_source_program_into(
        program, t.physical_tile, t.tile_address, t.host_offset, t.bytes, packet_address,
        zero_read_address));
  }
};

struct Explain {
  using Result = std::optional<HostProgramRefusal>;

  static Result lift(std::optional<nx::Refusal> reason) {
    if (!reason) return std::nullopt;
    std::string text = reason->text;
    return HostProgramRefusal{std::move(reason), std::move(text)};
  }
  [[nodiscard]] Result role_mismatch() const {
    return HostProgramRefusal{std::nullopt, ROLE_MISMATCH};
  }
  [[nodiscard]] Result command_read(std::uint32_t packet_address, std::uint32_t command_address,
                                    std::uint32_t host_offset) const {
    return lift(
        nx::host_command_read_program_refusal(packet_address, command_address, host_offset));
  }
  [[nodiscard]] Result to_tile(const HostTransfer& t, std::uint32_t packet_address) const {
    return lift(nx::host_to_tile_program_refusal(t.physical_tile, t.tile_address, t.host_offset,
                                                 t.bytes, packet_address));
  }
  [[nodiscard]] Result tile_to_host(const HostTransfer& t, std::uint32_t packet_address,
                                    std::uint32_t zero_read_address) const {
    return lift(nx::tile_to_host_program_refusal(t.physical_tile, t.tile_address, t.host_offset,
                                                 t.bytes, packet_address, zero_read_address));
  }
  // The count refuses exactly the transfers planning refuses, so the plan's reason is the one.
  // Should the two ever part, the refusal still stands, with the error's text and no rule.
  [[nodiscard]] Result plan_refused(const HostTransfer& t, const ExchangeError& error) const {
    if (Result why = lift(nx::plan_tile_to_host_refusal(t.physical_tile, t.tile_address,
                                                        t.host_offset, t.bytes))) {
      return why;
    }
    return HostProgramRefusal{std::nullopt, nx::to_string(error)};
  }
  [[nodiscard]] Result coordinator(std::uint32_t packet_address, std::uint64_t header_count) const {
    return lift(nx::tile_to_host_coordinator_program_refusal(packet_address, header_count));
  }
  [[nodiscard]] Result source(const HostTransfer& t, std::uint32_t packet_address,
                              std::uint32_t zero_read_address) const {
    return lift(nx::tile_to_host_source_program_refusal(t.physical_tile, t.tile_address,
                                                        t.host_offset, t.bytes, packet_address,
                                                        zero_read_address));
  }
};

// What each choice is made from, by the arguments each step takes.
struct Inputs {
  using Result = HostProgramInputs;
  static constexpr HostProgramInputs TRANSFER{true, true, false, false};
  static constexpr HostProgramInputs TRANSFER_AND_ZERO_READ{true, true, false, true};

  [[nodiscard]] static Result role_mismatch() { return {}; }
  [[nodiscard]] static Result command_read(std::uint32_t /*packet_address*/,
                                           std::uint32_t /*command_address*/,
                                           std::uint32_t /*host_offset*/) {
    return {false, true, true, false};
  }
  [[nodiscard]] static Result to_tile(const HostTransfer& /*t*/, std::uint32_t /*packet_address*/) {
    return TRANSFER;
  }
  [[nodiscard]] static Result tile_to_host(const HostTransfer& /*t*/,
                                           std::uint32_t /*packet_address*/,
                                           std::uint32_t /*zero_read_address*/) {
    return TRANSFER_AND_ZERO_READ;
  }
  // The coordinator's two outcomes both come from counting the transfer's packets.
  [[nodiscard]] static Result plan_refused(const HostTransfer& /*t*/,
                                           const ExchangeError& /*error*/) {
    return TRANSFER;
  }
  [[nodiscard]] static Result coordinator(std::uint32_t /*packet_address*/,
                                          std::uint64_t /*header_count*/) {
    return TRANSFER;
  }
  [[nodiscard]] static Result source(const HostTransfer& /*t*/, std::uint32_t /*packet_address*/,
                                     std::uint32_t /*zero_read_address*/) {
    return TRANSFER_AND_ZERO_READ;
  }
};

// Inlined into both public forms, so that the value form makes no call of its own.
[[gnu::always_inline]] inline std::expected<void, RuntimeError> assemble_into(
    TileToHostProgram& program, const HostTransfer& transfer, HostProgramRole role,
    std::uint32_t packet_address, std::uint32_t command_address, std::uint32_t zero_read_address) {
  return choose(transfer, role, packet_address, command_address, zero_read_address,
                AssembleInto{program});
}

}  // namespace

std::expected<TileToHostProgram, RuntimeError> assemble_host_program(
    HostTransfer transfer, HostProgramRole role, std::uint32_t packet_address,
    std::uint32_t command_address, std::uint32_t zero_read_address) {
  // Assembled into the result it is returned in: moving it there from the exchange's result
  // would read that back whole right after the stores that wrote it in parts, and stall on them.
  std::expected<TileToHostProgram, RuntimeError> result(std::in_place, TileToHostProgram{});
  if (auto done = assemble_into(*result, transfer, role, packet_address, command_address,
                                zero_read_address);
      !done) {
    result = std::unexpected(std::move(done.error()));
  }
  return result;
}

std::expected<void, RuntimeError> assemble_host_program_into(
    TileToHostProgram& program, const HostTransfer& transfer, HostProgramRole role,
    std::uint32_t packet_address, std::uint32_t command_address, std::uint32_t zero_read_address) {
  return assemble_into(program, transfer, role, packet_address, command_address, zero_read_address);
}

std::optional<HostProgramRefusal> host_program_refusal(const HostTransfer& transfer,
                                                       HostProgramRole role,
                                                       std::uint32_t packet_address,
                                                       std::uint32_t command_address,
                                                       std::uint32_t zero_read_address) {
  return choose(transfer, role, packet_address, command_address, zero_read_address, Explain{});
}

HostProgramInputs host_program_inputs(HostDirection direction, HostProgramRole role) {
  // Which step the choice takes, and so what it takes, depends on the transfer's direction
  // alone; its values are never looked at here.
  const HostTransfer transfer{direction, 0, 0x50000, 0, 4};
  return choose(transfer, role, DEFAULT_PACKET_ADDRESS, DEFAULT_COMMAND_ADDRESS,
                DEFAULT_ZERO_READ_ADDRESS, Inputs{});
}

std::expected<std::uint64_t, RuntimeError> host_packet_size(const HostTransfer& transfer) {
  const auto program =
      assemble_host_program(transfer, HostProgramRole::Complete, DEFAULT_PACKET_ADDRESS,
                            DEFAULT_COMMAND_ADDRESS, DEFAULT_ZERO_READ_ADDRESS);
  if (!program) return std::unexpected(program.error());
  return std::uint64_t{4} * program->packet_words.size();
}

}  // namespace norra_runtime
