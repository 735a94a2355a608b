// Checked writing for the tool: everything it prints goes through here, so that a full disk or a
// closed pipe ends the command with a message and a non-zero status instead of a success with the
// output lost.
//
//   write_stdout(text);          // throws WriteError when stdout cannot take it
//   finish_stdout();             // at the end: flush, then throw WriteError if anything failed
//   print_diagnostic(message);   // stderr; never throws, whatever stderr is
//
// Diagnostics are best-effort: when stderr itself cannot be written there is nobody left to tell,
// so the failure is dropped and the exit status still says what happened.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace norra_host {

// Output that could not be written: stdout or a file the user named.
struct WriteError {
  std::string target;  // "the output" or the quoted file name
  int error_number;    // errno of the failed write
};

// The message for a WriteError: `cannot write map.svg: No space left on device`. Empty for a
// closed pipe on stdout: the reader went away on purpose (`norra-host plan ... | head`), so the
// tool ends quietly with a non-zero status, as other command-line tools do.
[[nodiscard]] std::string write_error_text(const WriteError& error);

// Lets a closed pipe show up as the write error EPIPE instead of killing the process.
void ignore_broken_pipe_signal();

// Writes all of `text` to stdout, or throws WriteError.
void write_stdout(std::string_view text);

template <typename... Args>
void print_stdout(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer buffer;
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  write_stdout({buffer.data(), buffer.size()});
}

// Flushes stdout and throws WriteError if it, or anything written to it before (also through
// std::cout), failed.
void finish_stdout();

// Writes `text` to a new file at `path` (replacing it), checking every step up to the close.
void write_file(const std::string& path, std::string_view text);

// `norra-host: MESSAGE` and a newline on stderr; failures are ignored.
void print_diagnostic(std::string_view message) noexcept;

// Text on stderr as it is (continuation lines such as "  why: ..."); failures are ignored.
void write_stderr(std::string_view text) noexcept;

}  // namespace norra_host
