#include "tools/norra-host/run_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "norra/io/json.hpp"
#include "norra/io/numbers.hpp"
#include "norra/model/run_call.hpp"
#include "norra/runtime/host_window.hpp"
#include "tools/norra-host/cli_checks.hpp"
#include "tools/norra-host/diagnostics.hpp"
#include "tools/norra-host/output.hpp"

namespace norra_host {
namespace {

using norra_io::STANDARD_STREAM;

std::string file_name(const std::string& path) {
  return norra_io::input_name(path);
}

std::string too_long(const std::string& path, std::uint64_t expected) {
  return fmt::format("{} holds more than the {} bytes the graph's host inputs take",
                     file_name(path), expected);
}

std::string too_short(const std::string& path, std::uint64_t size, std::uint64_t expected) {
  return fmt::format("{} holds {} bytes, but the graph's host inputs take {} bytes",
                     file_name(path), size, expected);
}

// The input file, which must hold exactly `expected` bytes. A regular file of another size is
// refused from its size, before any byte is read; anything else (a pipe, a device) is read only
// up to one byte past `expected`, so an input of any size (an endless pipe too) costs no more
// memory than the call needs.
std::expected<std::vector<std::byte>, std::string> read_input(const std::string& path,
                                                              std::uint64_t expected) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> opened(nullptr, &std::fclose);
  std::FILE* file = stdin;
  if (path != STANDARD_STREAM) {
    opened.reset(std::fopen(path.c_str(), "rb"));
    if (!opened) {
      return std::unexpected(
          fmt::format("cannot read {}: {}", file_name(path), std::strerror(errno)));
    }
    file = opened.get();
  }
  std::vector<std::byte> bytes;
  struct stat info{};
  if (fstat(fileno(file), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return std::unexpected(
          fmt::format("cannot read {}: {}", file_name(path), std::strerror(EISDIR)));
    }
    if (S_ISREG(info.st_mode)) {
      // A file read from its current position (standard input may be one already read from)
      // holds what lies past that position.
      const off_t at = ftello(file);
      const auto size = static_cast<std::uint64_t>(info.st_size - (at > 0 ? at : 0));
      if (size > expected) return std::unexpected(too_long(path, expected));
      if (size < expected) return std::unexpected(too_short(path, size, expected));
      bytes.reserve(static_cast<std::size_t>(expected));
    }
  }
  std::array<std::byte, 65536> block{};
  while (bytes.size() <= expected) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), file);
    if (got == 0) break;
    const std::size_t kept =
        static_cast<std::size_t>(std::min<std::uint64_t>(got, expected + 1 - bytes.size()));
    bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  if (std::ferror(file) != 0) {
    return std::unexpected(
        fmt::format("cannot read {}: {}", file_name(path), std::strerror(errno)));
  }
  if (bytes.size() > expected) return std::unexpected(too_long(path, expected));
  if (bytes.size() < expected) return std::unexpected(too_short(path, bytes.size(), expected));
  return bytes;
}

// Says why the call cannot be run. A model too small for the call says nothing against the graph:
// the call is too large for the tool, an input error, not a refusal.
RunOutcome call_failed(const norra_model::ModelError& error) {
  const bool budget = error.kind == norra_model::ModelErrorKind::Budget;
  norra_host::report_error(budget ? ErrorKind::Input : ErrorKind::Refused,
                           fmt::format("the call cannot be run: {}", error.message()));
  return budget ? RunOutcome::BadInput : RunOutcome::Refused;
}

}  // namespace

CLI::App* add_run_command(CLI::App& app, RunCommandOptions& options) {
  CLI::App* command = app.add_subcommand(
      "run",
      "Run one call of a graph on a byte-level model of the host exchange: stage the input file "
      "(the host input bindings one after another) into the window, run every input and output "
      "program, and write the output file (the host output bindings one after another)");
  command->add_option("GRAPH", options.graph_path, "graph file, - for standard input")
      ->required()
      ->type_name("FILE")
      ->check(path_given());
  command->add_option("--input", options.input_path, "input file, - for standard input")
      ->required()
      ->type_name("FILE")
      ->check(path_given());
  command
      ->add_option("--output", options.output_path,
                   "output file, replaced only once the call ran and all of it is written; - for "
                   "standard output")
      ->required()
      ->type_name("FILE")
      ->check(path_given());
  command->add_flag("--progress", options.progress,
                    "report progress on stderr (by default only for long runs on a terminal)");
  command->add_flag("--json", options.json,
                    "once the output file is written, print what the call read and wrote as "
                    "JSON; with it, messages on stderr are JSON lines");
  return command;
}

RunOutcome run_call_command(const norra_runtime::ExecutableGraph& graph,
                            const norra_runtime::HostLayout& layout,
                            const RunCommandOptions& options) {
  // The output file is made first, so that a path that cannot be written is said before the
  // call runs; it replaces the old file only once the call ran to its end and all of it is written.
  std::optional<OutputFile> output_file;
  if (options.output_path != STANDARD_STREAM) output_file.emplace(options.output_path);
  const auto input_bytes = norra_runtime::host_input_file_bytes(layout.protocol);
  if (!input_bytes) {
    report_error(ErrorKind::Refused,
                 fmt::format("the call cannot be run: {}", input_bytes.error().message()));
    return RunOutcome::Refused;
  }
  // A call too large for the model is refused before its input file is read.
  if (auto fits = norra_model::check_call_budget(layout.protocol); !fits) {
    return call_failed(fits.error());
  }
  const auto input = read_input(options.input_path, *input_bytes);
  if (!input) {
    report_error(ErrorKind::Input, input.error());
    return RunOutcome::BadInput;
  }

  norra_model::RunCallOptions run_options;
  // Layouts with more transfers than one progress step are long runs.
  const bool long_run = layout.inputs.size() + layout.outputs.size() > run_options.progress_every;
  if (options.progress || (long_run && isatty(STDERR_FILENO) == 1)) {
    run_options.progress = [json = options.json](const norra_model::RunCallProgress& progress) {
      if (json) {
        report_progress({progress.stage, progress.done, progress.total});
        return;
      }
      print_diagnostic(
          fmt::format("run: {} {}/{} programs", progress.stage, progress.done, progress.total));
    };
  }
  const auto output = norra_model::run_call(graph, layout, *input, run_options);
  if (!output) return call_failed(output.error());
  const std::string_view bytes(reinterpret_cast<const char*>(output->data()), output->size());
  if (output_file) {
    output_file->write(bytes);
    output_file->commit();
  } else {
    write_stdout(bytes);
  }
  if (options.json) {
    const norra_io::RunDocument document{options.input_path,   *input_bytes,
                                         options.output_path,  output->size(),
                                         layout.inputs.size(), layout.outputs.size()};
    if (!norra_io::write_run_document(std::cout, document)) throw WriteError{"the output", errno};
  }
  return RunOutcome::Done;
}

}  // namespace norra_host
