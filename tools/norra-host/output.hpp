// Checked writing for the tool: everything it prints goes through here, so that a full disk or a
// closed pipe ends the command with a message and a non-zero status instead of a success with the
// output lost.
//
//   write_stdout(text);          // throws WriteError when stdout cannot take it
//   finish_stdout();             // at the end: flush, then throw WriteError if anything failed
//   print_diagnostic(message);   // stderr; never throws, whatever stderr is
//
//   OutputFile map(path);        // a file the user named, created before stdout is written
//   map.write(text);             // throws WriteError
//   map.commit();                // the file is replaced only now, whole; else it stays as it was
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

// Lets a closed pipe and a file past the size limit (`ulimit -f`) show up as the write errors
// EPIPE and EFBIG instead of killing the process: the tool then says so, and removes the
// temporary file of an output it could not finish.
void ignore_write_signals();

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

// A file written all or nothing. Its bytes go to a new temporary file in the same folder (a
// hidden name of its own, created exclusively, with the mode a newly created file gets, or the
// mode of the file it replaces), which commit() renames onto the path once every write, the flush
// to disk and the close have succeeded. Until then the old file stays as it was and no reader ever
// sees a partial file; two commands writing the same path leave one of the two files, whole. The
// temporary file is removed when anything fails, when the OutputFile is destroyed uncommitted,
// and when SIGTERM, SIGINT or SIGHUP ends the process.
//
// A path that names something other than a regular file (a device such as /dev/null, a pipe),
// or the file a standard stream is open on (/dev/stdout with stdout sent to a file), is written
// directly, as it cannot be replaced; a symbolic link to a regular file keeps its link, and the
// file it names is replaced.
class OutputFile {
 public:
  // Creates the temporary file, or opens the path directly; throws WriteError naming `path`.
  explicit OutputFile(const std::string& path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&&) = delete;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // Writes all of `text`, or throws WriteError (the temporary file is removed then).
  void write(std::string_view text);
  // Flushes, closes and renames the temporary file onto the path, or throws WriteError.
  void commit();

 private:
  [[noreturn]] void fail(int error_number);
  void discard() noexcept;

  std::string target_;       // the quoted path, for messages
  std::string destination_;  // where commit() renames to: the path, or the file its link names
  std::string temporary_;    // empty when the path is written directly
  int descriptor_ = -1;
  int slot_ = -1;  // where the signal handler finds temporary_
};

// `norra-host: MESSAGE` and a newline on stderr; failures are ignored.
void print_diagnostic(std::string_view message) noexcept;

// Text on stderr as it is (continuation lines such as "  why: ..."); failures are ignored.
void write_stderr(std::string_view text) noexcept;

}  // namespace norra_host
