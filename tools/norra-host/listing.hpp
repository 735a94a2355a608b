// The programs `norra-host layout --programs` lists: every transfer's program, assembled at the
// runtime's placement, in the order verify runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "norra/exchange/host_programs.hpp"
#include "norra/runtime/error.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"
#include "norra/runtime/program_placement.hpp"

namespace norra_host {

struct ListedProgram {
  norra_runtime::HostSide side;
  std::size_t transfer;  // index in that side's transfers
  norra_runtime::HostProgramRole role;
  std::uint32_t packet_address;
  std::uint32_t command_address;
  std::uint32_t zero_read_address;
  std::expected<norra_exchange::TileToHostProgram, norra_runtime::RuntimeError> program;
};

// The programs of one transfer: the complete program, or with `split` the coordinator and
// source programs of a tile-to-host transfer.
[[nodiscard]] std::vector<norra_runtime::HostProgramRole> listed_roles(
    const norra_runtime::HostTransfer& transfer, bool split);

[[nodiscard]] std::string_view role_name(norra_runtime::HostProgramRole role);

// The transfer a listed program belongs to.
[[nodiscard]] const norra_runtime::HostTransfer& listed_transfer(
    const norra_runtime::HostLayout& layout, const ListedProgram& listed);

// Calls `each` for every program, inputs then outputs, transfer by transfer.
void for_each_listed_program(const norra_runtime::HostLayout& layout,
                             const norra_runtime::ProgramPlacement& placement, bool split,
                             const std::function<void(const ListedProgram&)>& each);

}  // namespace norra_host
