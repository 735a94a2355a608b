/*
 * Turns a host layout and its placement into a stream of assembled programs, one callback per
 * program. The walk asks for each transfer's roles, assembles one program per role and passes it
 * on with its addresses; a listed program can later be traced back to its transfer by side and
 * index.
 */
#include "tools/norra-host/listing.hpp"

namespace norra_host {

namespace nr = norra_runtime;

std::vector<nr::HostProgramRole> listed_roles(const nr::HostTransfer& transfer, bool split) {
  // A transfer splits where its direction has a coordinator program (tile to host).
  if (split && nr::host_program_inputs(transfer.direction, nr::HostProgramRole::Coordinator) !=
                   nr::HostProgramInputs{}) {
    return {nr::HostProgramRole::Coordinator, nr::HostProgramRole::Source};
  }
  // Also reached with `split` set when the direction has no coordinator inputs, so a split listing
  // can still hold complete programs.
  return {nr::HostProgramRole::Complete};
}

std::string_view role_name(nr::HostProgramRole role) {
  return nr::host_program_role_name(role);
}

// `listed` must come from this same `layout`, since its index means nothing in another.
const nr::HostTransfer& listed_transfer(const nr::HostLayout& layout, const ListedProgram& listed) {
  return nr::on_side(layout, listed.side)[listed.transfer];
}

void for_each_listed_program(const nr::HostLayout& layout, const nr::ProgramPlacement& placement,
                             bool split, const std::function<void(const ListedProgram&)>& each) {
  for (const nr::HostSide side : {nr::HostSide::Input, nr::HostSide::Output}) {
    const auto& transfers = nr::on_side(layout, side);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const nr::HostTransfer& t = transfers[i];
      const std::uint32_t packet_address = nr::packet_address_of(placement, t.physical_tile);
      for (const nr::HostProgramRole role : listed_roles(t, split)) {
        const std::uint32_t zero_read = placement.preferred.zero_read_address;
        // A failed assembly is passed on inside `program`, so `each` must check it before use.
        // With two unsplit inputs and one output that splits, `each` runs four times.
        each({side, i, role, packet_address, placement.command_address, zero_read,
              nr::assemble_host_program(t, role, packet_address, placement.command_address,
                                        zero_read)});
      }
    }
  }
}

}  // namespace norra_host
