// A layout document's stored programs: indexed by the transfer and role each carries out, and
// compared word for word with the programs verify runs.
#include "norra/model/detail/verify_parts.hpp"

#include <algorithm>
#include <array>

namespace norra_model::detail {

namespace {

// Each transfer owns this many neighbouring entries in slots_, picked by the role's enum value, so
// those values must lie in 0..2. The constructor sizes the tables with a literal 3 that has to
// stay equal to this constant.
constexpr std::size_t ROLE_COUNT = 3;

// Compares against the runtime's own role names, so a stored role counts only when it is spelled
// as the runtime spells it; an unknown name gives no value.
std::optional<HostProgramRole> role_named(std::string_view name) {
  for (const HostProgramRole role :
       {HostProgramRole::Complete, HostProgramRole::Coordinator, HostProgramRole::Source}) {
    if (norra_runtime::host_program_role_name(role) == name) return role;
  }
  return std::nullopt;
}

// An empty result means the two lists are equal. Lengths are compared only after the shared part
// matches: stored {1, 2} against built {1, 2, 3}, with "instruction" as what, gives "has 2
// instructions, the runtime assembles 3".
std::string words_difference(std::string_view what, std::span<const std::uint32_t> stored,
                             std::span<const std::uint32_t> built) {
  for (std::size_t i = 0; i < std::min(stored.size(), built.size()); ++i) {
    if (stored[i] != built[i]) {
      return std::string(what) + " " + std::to_string(i) + " is " +
             norra_exchange::hex_word(stored[i]) + ", the runtime assembles " +
             norra_exchange::hex_word(built[i]);
    }
  }
  if (stored.size() != built.size()) {
    return "has " + std::to_string(stored.size()) + " " + std::string(what) + "s, the runtime " +
           "assembles " + std::to_string(built.size());
  }
  return {};
}

}  // namespace

// Fills slots_ first and looks for gaps second. An entry that is reported in the first loop takes
// no slot, so compare never reaches it, and its transfer may be reported again for lacking a
// program.
StoredPrograms::StoredPrograms(const std::vector<StoredProgram>& stored,
                               const norra_runtime::HostLayout& layout, const Findings& findings)
    : stored_(stored), compared_(stored.size(), false) {
  const std::array<std::span<const HostTransfer>, 2> sides = {layout.inputs, layout.outputs};
  for (std::size_t side = 0; side < 2; ++side) slots_[side].assign(sides[side].size() * 3, 0);
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const StoredProgram& entry = stored[k];
    const std::string where = "stored program " + std::to_string(k);
    std::optional<std::size_t> side;
    if (entry.side == norra_runtime::host_side_name(HostSide::Input)) side = 0;
    if (entry.side == norra_runtime::host_side_name(HostSide::Output)) side = 1;
    if (!side) {
      findings.add(where, "names the side " + quote_text(entry.side) + ", not input or output");
      continue;
    }
    // Has to come before the indexing below, since the number is taken from the document.
    if (entry.transfer >= sides[*side].size()) {
      findings.add(where, "names " + entry.side + " transfer " + std::to_string(entry.transfer) +
                              ", but the layout has " + std::to_string(sides[*side].size()));
      continue;
    }
    const HostTransfer& transfer = sides[*side][entry.transfer];
    const auto role = role_named(entry.role);
    // Coordinator and source programs exist only for a transfer to the host; a transfer to a tile
    // or a command read has just the complete program.
    if (!role ||
        (*role != HostProgramRole::Complete && transfer.direction != HostDirection::ToHost)) {
      findings.add(
          where + " (" + place(k) + ")",
          "names a role its transfer (" + describe_transfer(transfer) + ") has no program of");
      continue;
    }
    std::size_t& slot =
        slots_[*side][entry.transfer * ROLE_COUNT + static_cast<std::size_t>(*role)];
    // The first entry for a transfer and role keeps the slot, and later ones are only reported.
    if (slot != 0) {
      findings.add(where + " (" + place(k) + ")",
                   "the same program as stored program " + std::to_string(slot - 1));
      continue;
    }
    // One more than the index, so that zero can mean no entry: stored program 0 is kept as 1.
    slot = k + 1;
  }
  for (std::size_t side = 0; side < 2; ++side) {
    for (std::size_t i = 0; i < sides[side].size(); ++i) {
      const auto has = [&](HostProgramRole role) {
        return slots_[side][i * ROLE_COUNT + static_cast<std::size_t>(role)] != 0;
      };
      // A complete program is enough by itself, and so is the pair of split programs; half a pair
      // is not.
      if (has(HostProgramRole::Complete) ||
          (has(HostProgramRole::Coordinator) && has(HostProgramRole::Source))) {
        continue;
      }
      const HostSide binding_side = side == 0 ? HostSide::Input : HostSide::Output;
      findings.add(transfer_place(binding_side, i, sides[side][i]),
                   has(HostProgramRole::Coordinator) || has(HostProgramRole::Source)
                       ? "has only one of its coordinator and source programs stored"
                       : "has no stored program, though the document stores programs");
    }
  }
}

// An empty slot is passed over in silence, because the constructor has already settled which
// transfers lack programs. compared_ makes each stored program count or be reported once, however
// often its transfer and role come up.
void StoredPrograms::compare(HostSide side, std::size_t transfer, HostProgramRole role,
                             const norra_exchange::TileToHostProgram& program,
                             std::uint32_t packet_address,
                             std::optional<std::uint32_t> command_address, VerifyReport& report,
                             const Findings& findings) {
  const std::size_t s = side == HostSide::Input ? 0 : 1;
  const std::size_t slot = slots_[s][transfer * ROLE_COUNT + static_cast<std::size_t>(role)];
  if (slot == 0 || compared_[slot - 1]) return;
  compared_[slot - 1] = true;
  const StoredProgram& entry = stored_[slot - 1];
  const std::string where =
      "stored program " + std::to_string(slot - 1) + " (" + place(slot - 1) + ")";
  std::string what;
  // Only the first difference is reported, in the order refusal, packet address, command address,
  // instructions, packet words. A stored refusal is a difference by itself, since the caller hands
  // over a program the runtime did assemble.
  if (!entry.error.empty()) {
    what =
        "stores the refusal " + quote_text(entry.error) + ", but the runtime assembles the program";
  } else if (entry.packet_address != packet_address) {
    what = "keeps its packet words at " + hex(entry.packet_address) +
           ", where the runtime places them at " + hex(packet_address) +
           " (was the layout written with other address options?)";
  } else if (entry.command_address != command_address) {
    // Two optionals are compared, so a mismatch with no address on the runtime's side means that
    // the entry names one.
    what = command_address ? "has the command word land at " +
                                 (entry.command_address ? hex(*entry.command_address)
                                                        : std::string("no address")) +
                                 ", where the runtime places it at " + hex(*command_address)
                           : std::string("names a command address, which only a command read has");
  } else if (what = words_difference("instruction", entry.instructions, program.instructions);
             what.empty()) {
    what = words_difference("packet word", entry.packet_words, program.packet_words);
  }
  if (what.empty()) {
    ++report.stored_programs;
  } else {
    findings.add(where, what);
  }
}

// The callers here have already found the entry's side to be input or output, so it is printed as
// it stands. The role may still be an unknown text and goes through echo_text.
std::string StoredPrograms::place(std::size_t k) const {
  const StoredProgram& entry = stored_[k];
  return entry.side + " transfer " + std::to_string(entry.transfer) + ", " +
         norra_runtime::echo_text(entry.role);
}

}  // namespace norra_model::detail
