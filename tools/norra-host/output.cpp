#include "tools/norra-host/output.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "norra/io/numbers.hpp"

namespace norra_host {

namespace {

const std::string STDOUT_TARGET = "the output";

// The errno of a failed stdio call; a stream can fail without setting it (a short write that
// the C library reports only through ferror), and EIO stands in then.
int last_error() {
  return errno != 0 ? errno : EIO;
}

}  // namespace

std::string write_error_text(const WriteError& error) {
  if (error.target == STDOUT_TARGET && error.error_number == EPIPE) return {};
  return fmt::format("cannot write {}: {}", error.target, std::strerror(error.error_number));
}

void ignore_broken_pipe_signal() {
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
}

void write_stdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout) != 0) {
    throw WriteError{STDOUT_TARGET, last_error()};
  }
}

void finish_stdout() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    throw WriteError{STDOUT_TARGET, last_error()};
  }
}

void write_file(const std::string& path, std::string_view text) {
  const WriteError failed{norra_io::quote_text(path), 0};
  const auto fail = [&failed] {
    WriteError error = failed;
    error.error_number = last_error();
    return error;
  };
  errno = 0;
  std::FILE* raw = std::fopen(path.c_str(), "wb");
  if (raw == nullptr) throw fail();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, &std::fclose);
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) throw fail();
  // The last buffered bytes reach the disk only at the close, so its status counts too.
  if (std::fclose(file.release()) != 0) throw fail();
}

void write_stderr(std::string_view text) noexcept {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
}

void print_diagnostic(std::string_view message) noexcept {
  try {
    write_stderr(fmt::format("norra-host: {}\n", message));
  } catch (...) {
    // Out of memory while formatting the message: there is no way left to say anything.
    write_stderr("norra-host: (message lost)\n");
  }
}

}  // namespace norra_host
