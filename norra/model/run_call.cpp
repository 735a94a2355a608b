#include "norra/model/run_call.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "norra/exchange/hex.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/host_program.hpp"
#include "norra/runtime/host_window.hpp"
#include "norra/runtime/program_placement.hpp"

namespace norra_model {
namespace {

using norra_exchange::hex;
using norra_runtime::HostTransfer;

using norra_exchange::ADDRESS_SPACE_END;

ModelError error(std::string message, ModelErrorKind kind = ModelErrorKind::Program) {
  return ModelError{std::move(message), kind};
}

std::uint64_t pages_for(std::uint64_t bytes) {
  return bytes / MODEL_PAGE_BYTES + (bytes % MODEL_PAGE_BYTES != 0 ? 1 : 0);
}

// Counts `bytes` held outside the model's memories against its page budget.
std::expected<void, ModelError> reserve(Model& model, std::string_view what, std::uint64_t bytes) {
  const std::uint64_t pages = pages_for(bytes);
  if (model.page_budget - model.pages_used < pages) {
    return std::unexpected(error("the " + std::string(what) + " of " + std::to_string(bytes) +
                                     " bytes does not fit in the model's budget of " +
                                     std::to_string(model.page_budget) + " pages of 4 KiB",
                                 ModelErrorKind::Budget));
  }
  model.pages_used += pages;
  return {};
}

std::span<const std::uint8_t> as_model_bytes(std::span<const std::byte> bytes) {
  // The model's memories hold plain octets; std::byte and std::uint8_t share their representation.
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The graph's initial buffers, each word little-endian at its tile address, a page at a time so
// that no buffer is copied whole.
std::expected<void, ModelError> preload(Model& model,
                                        std::span<const norra_runtime::InitialBuffer> buffers) {
  std::array<std::uint8_t, MODEL_PAGE_BYTES> chunk{};
  constexpr std::size_t CHUNK_WORDS = MODEL_PAGE_BYTES / 4;
  for (std::size_t b = 0; b < buffers.size(); ++b) {
    const norra_runtime::InitialBuffer& buffer = buffers[b];
    const auto fail = [&](const std::string& why, ModelErrorKind kind = ModelErrorKind::Program) {
      return std::unexpected(error(
          "initial buffer " + std::to_string(b) + " (tile " + std::to_string(buffer.tile) + " at " +
              hex(buffer.address) + ", " + std::to_string(buffer.words.size()) + " words): " + why,
          kind));
    };
    // A vector of 32-bit words holds far fewer than 2^62 of them, so the byte count cannot wrap.
    if (buffer.address + std::uint64_t{buffer.words.size()} * 4 > ADDRESS_SPACE_END) {
      return fail("runs past the 32-bit tile address space");
    }
    Memory& memory = tile_memory(model, buffer.tile);
    std::uint64_t address = buffer.address;
    for (std::size_t first = 0; first < buffer.words.size(); first += CHUNK_WORDS) {
      const std::size_t count = std::min(CHUNK_WORDS, buffer.words.size() - first);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t word = buffer.words[first + i];
        for (std::size_t k = 0; k < 4; ++k) {
          chunk[4 * i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
      }
      // Checked above: the buffer ends inside the 32-bit address space.
      if (auto stored = store(model, memory, static_cast<std::uint32_t>(address),
                              std::span(chunk.data(), 4 * count));
          !stored) {
        return fail(stored.error().message(), stored.error().kind);
      }
      address += 4 * std::uint64_t{count};
    }
  }
  return {};
}

// Runs one side's transfers in layout order, each as its complete program at its placed address.
std::expected<void, ModelError> run_side(Model& model, std::string_view stage,
                                         std::span<const HostTransfer> transfers,
                                         const norra_runtime::ProgramPlacement& placement,
                                         const RunCallOptions& options) {
  const std::string_view side = stage == "inputs" ? "input" : "output";
  const auto progress = [&](std::uint64_t done) {
    if (options.progress) options.progress({stage, done, transfers.size()});
  };
  progress(0);
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const HostTransfer& transfer = transfers[index];
    const auto where = [&] {
      return std::string(side) + " transfer " + std::to_string(index) + " (" +
             describe_transfer(transfer) + "): ";
    };
    const std::uint32_t packet_address =
        norra_runtime::packet_address_of(placement, transfer.physical_tile);
    const auto program = norra_runtime::assemble_host_program(
        transfer, norra_runtime::HostProgramRole::Complete, packet_address,
        placement.command_address, norra_runtime::DEFAULT_ZERO_READ_ADDRESS);
    if (!program) {
      return std::unexpected(
          error(where() + "the program cannot be assembled: " + program.error().message()));
    }
    if (auto run = run_program(model, transfer.physical_tile, *program, packet_address); !run) {
      return std::unexpected(error(where() + run.error().message(), run.error().kind));
    }
    if (options.progress_every != 0 && (index + 1) % options.progress_every == 0 &&
        index + 1 != transfers.size()) {
      progress(index + 1);
    }
  }
  progress(transfers.size());
  return {};
}

// Counts the host side against the budget: the window and the output file are sized before
// anything is allocated, so a protocol that claims a huge window is refused, not attempted.
// Returns the output file's size.
std::expected<std::uint64_t, ModelError> reserve_host_side(
    Model& model, const norra_package::HostExchange& protocol) {
  const std::uint64_t window_bytes = norra_runtime::host_window_bytes(protocol);
  if (auto reserved = reserve(model, "host exchange window", window_bytes); !reserved) {
    return std::unexpected(reserved.error());
  }
  const auto output_bytes = norra_runtime::host_output_file_bytes(protocol);
  if (!output_bytes) {
    return std::unexpected(error("sizing the output file: " + output_bytes.error().message()));
  }
  if (auto reserved = reserve(model, "output file", *output_bytes); !reserved) {
    return std::unexpected(reserved.error());
  }
  return *output_bytes;
}

}  // namespace

std::expected<void, ModelError> check_call_budget(const norra_package::HostExchange& protocol,
                                                  std::uint64_t page_budget) {
  Model model;
  model.page_budget = page_budget;
  if (auto reserved = reserve_host_side(model, protocol); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  return {};
}

namespace {

// A call: the host side counted against the budget before anything is allocated, then the staged
// window that `stage(window_bytes)` makes, then the loading and steps 3 and 4, with the model's
// packets changing that window in place.
template <class Stage>
std::expected<std::vector<std::byte>, ModelError> run_staged(
    const norra_runtime::ExecutableGraph& graph, const norra_runtime::HostLayout& layout,
    const RunCallOptions& options, const Stage& stage) {
  const norra_package::HostExchange& protocol = layout.protocol;
  Model model;
  model.page_budget = options.page_budget;
  const auto output_bytes = reserve_host_side(model, protocol);
  if (!output_bytes) return std::unexpected(output_bytes.error());

  std::expected<std::vector<std::byte>, ModelError> staged =
      stage(norra_runtime::host_window_bytes(protocol));
  if (!staged) return std::unexpected(std::move(staged.error()));
  std::vector<std::byte>& window = *staged;
  if (auto stored = store(model, model.window, 0, as_model_bytes(window)); !stored) {
    return std::unexpected(
        error("loading the window: " + stored.error().message(), stored.error().kind));
  }

  if (auto loaded = preload(model, graph.initial_buffers); !loaded) {
    return std::unexpected(loaded.error());
  }
  const auto placement = norra_runtime::place_host_programs(graph, layout);
  if (!placement) {
    return std::unexpected(error("placing the programs: " + placement.error().message()));
  }
  if (auto ran = run_side(model, "inputs", layout.inputs, *placement, options); !ran) {
    return std::unexpected(ran.error());
  }
  if (auto ran = run_side(model, "outputs", layout.outputs, *placement, options); !ran) {
    return std::unexpected(ran.error());
  }

  // Back to the host: the window as the tile-to-host packets left it. Every page inside it was
  // loaded whole above; pages beyond it (a layout that sends past its own window) are not read.
  for (const auto& [index, page] : model.window.pages) {
    const std::uint64_t begin = index * MODEL_PAGE_BYTES;
    if (begin >= window.size()) break;
    const std::uint64_t count = std::min<std::uint64_t>(MODEL_PAGE_BYTES, window.size() - begin);
    std::memcpy(window.data() + begin, page.bytes.data(), count);
  }
  std::vector<std::byte> output(*output_bytes);
  if (auto collected = norra_runtime::collect_outputs(protocol, window, output); !collected) {
    return std::unexpected(error("collecting the outputs: " + collected.error().message()));
  }
  return output;
}

}  // namespace

std::expected<std::vector<std::byte>, ModelError> run_call(
    const norra_runtime::ExecutableGraph& graph, const norra_runtime::HostLayout& layout,
    std::span<const std::byte> input_file, const RunCallOptions& options) {
  const norra_package::HostExchange& protocol = layout.protocol;
  const auto stage =
      [&](std::uint64_t window_bytes) -> std::expected<std::vector<std::byte>, ModelError> {
    std::vector<std::byte> window(window_bytes);
    if (auto staged = norra_runtime::stage_inputs(protocol, input_file, window); !staged) {
      return std::unexpected(error("staging the inputs: " + staged.error().message()));
    }
    // Without host bindings a layout has no call and no command word; any transfer needs one.
    if (!protocol.calls.empty() || !layout.inputs.empty() || !layout.outputs.empty()) {
      if (auto written = norra_runtime::write_command(protocol, 0, window); !written) {
        return std::unexpected(error("writing the command word: " + written.error().message()));
      }
    }
    return window;
  };
  return run_staged(graph, layout, options, stage);
}

std::expected<std::vector<std::byte>, ModelError> run_call_from_window(
    const norra_runtime::ExecutableGraph& graph, const norra_runtime::HostLayout& layout,
    std::span<const std::byte> window, const RunCallOptions& options) {
  // The model's packets change the window; the caller's stays as it was staged.
  const auto copy =
      [&](std::uint64_t window_bytes) -> std::expected<std::vector<std::byte>, ModelError> {
    if (window.size() < window_bytes) {
      return std::unexpected(error("the staged window holds " + std::to_string(window.size()) +
                                   " bytes; the protocol's pages need " +
                                   std::to_string(window_bytes)));
    }
    return std::vector<std::byte>(window.begin(),
                                  window.begin() + static_cast<std::ptrdiff_t>(window_bytes));
  };
  return run_staged(graph, layout, options, copy);
}

}  // namespace norra_model
