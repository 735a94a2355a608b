#include "tools/norra-host/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "norra/io/numbers.hpp"

namespace norra_host {

namespace {

const std::string STDOUT_TARGET = "the output";

// The errno of a failed stdio call; a stream can fail without setting it (a short write that
// the C library reports only through ferror), and EIO stands in then.
int last_error() {
  return errno != 0 ? errno : EIO;
}

// The temporary files being written, for the signal handler: a fixed table of pointers it can
// read without allocating or locking. A command writes one or two files at a time.
constexpr std::size_t MAX_TEMPORARY_FILES = 8;
std::array<std::atomic<const char*>, MAX_TEMPORARY_FILES> temporary_files{};
static_assert(std::atomic<const char*>::is_always_lock_free);

// The signals that end a command from outside: each removes the temporary files, then ends the
// process as the signal would have.
constexpr std::array<int, 3> ENDING_SIGNALS{SIGTERM, SIGINT, SIGHUP};

extern "C" void remove_temporary_files(int signal_number) {
  // Only async-signal-safe calls here: unlink, signal and raise.
  for (const std::atomic<const char*>& slot : temporary_files) {
    if (const char* path = slot.load(std::memory_order_acquire); path != nullptr) {
      static_cast<void>(::unlink(path));
    }
  }
  static_cast<void>(std::signal(signal_number, SIG_DFL));
  // Delivered once the handler returns, with the default action: the process ends by the signal.
  static_cast<void>(std::raise(signal_number));
}

// Installs the handler once, for each signal that is not ignored (nohup keeps SIGHUP ignored).
void handle_ending_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal_number : ENDING_SIGNALS) {
    struct sigaction old{};
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = &remove_temporary_files;
    sigemptyset(&action.sa_mask);
    // Every ending signal waits while one is handled, so the files are removed once.
    for (const int other : ENDING_SIGNALS) sigaddset(&action.sa_mask, other);
    static_cast<void>(sigaction(signal_number, &action, nullptr));
  }
}

// A slot of temporary_files for `path` (a string that outlives the registration), or -1 when all
// are taken: the file is then still written all or nothing, only a signal may leave it behind.
int register_temporary(const std::string& path) {
  handle_ending_signals();
  for (std::size_t i = 0; i < temporary_files.size(); ++i) {
    const char* expected = nullptr;
    if (temporary_files[i].compare_exchange_strong(expected, path.c_str(),
                                                   std::memory_order_acq_rel)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void unregister_temporary(int slot) {
  if (slot >= 0) temporary_files[static_cast<std::size_t>(slot)].store(nullptr);
}

// The folder part of `path` with its slash ("out/" for "out/m.svg", "" for "m.svg") and the name.
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The name of the n-th temporary file tried for `destination`: hidden, beside it, naming the
// process so that two commands never try the same name. The file's own name is cut so the
// temporary name stays within the 255 bytes a folder entry may have.
std::string temporary_name(std::string_view destination, unsigned attempt) {
  constexpr std::size_t MAX_KEPT_NAME = 200;
  const auto [folder, name] = split_path(destination);
  return fmt::format("{}.{}.{}-{}.tmp", folder, name.substr(0, MAX_KEPT_NAME), ::getpid(), attempt);
}

// Whether `info` is the file a standard stream is open on, as when the path is /dev/stdout with
// stdout sent to a file: that file is written in place, since replacing it would leave the stream
// on the old file, unlinked.
bool is_standard_stream(const struct stat& info) {
  for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream{};
    if (::fstat(descriptor, &stream) == 0 && stream.st_dev == info.st_dev &&
        stream.st_ino == info.st_ino) {
      return true;
    }
  }
  return false;
}

// Writes all of `text` to the descriptor; false with errno set when a write fails.
bool write_all(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that takes nothing would never end; it counts as failed.
      if (written == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string write_error_text(const WriteError& error) {
  if (error.target == STDOUT_TARGET && error.error_number == EPIPE) return {};
  return fmt::format("cannot write {}: {}", error.target, std::strerror(error.error_number));
}

void ignore_write_signals() {
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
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

OutputFile::OutputFile(const std::string& path)
    : target_(norra_io::quote_text(path)), destination_(path) {
  constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask, as for any file the tool creates
  struct stat info{};
  bool replaces = false;  // an existing regular file
  bool direct = false;    // something that cannot be replaced
  if (::stat(path.c_str(), &info) == 0) {
    replaces = S_ISREG(info.st_mode) && !is_standard_stream(info);
    direct = !replaces;
  } else {
    const int error = errno;
    if (error != ENOENT) fail(error);
    // A symbolic link to nowhere is written through: opening it creates the file it names.
    struct stat link{};
    direct = ::lstat(path.c_str(), &link) == 0;
  }
  if (direct) {
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NEW_FILE_MODE);
    if (descriptor_ < 0) fail(last_error());
    return;
  }
  if (replaces) {
    // A link to a regular file stays a link: the file it names is replaced.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (!real) fail(last_error());
    destination_ = real.get();
  }
  constexpr unsigned MAX_ATTEMPTS = 100;
  for (unsigned attempt = 0; descriptor_ < 0; ++attempt) {
    temporary_ = temporary_name(destination_, attempt);
    // Registered before the file exists, so that no signal can come between the two.
    slot_ = register_temporary(temporary_);
    descriptor_ =
        ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NEW_FILE_MODE);
    if (descriptor_ >= 0) break;
    const int error = last_error();
    unregister_temporary(slot_);
    slot_ = -1;
    // A name left by an earlier process of the same number: the next one is tried.
    if (error != EEXIST || attempt + 1 == MAX_ATTEMPTS) {
      temporary_.clear();
      fail(error);
    }
  }
  // The file replaced keeps its permissions, as it would had it been written in place.
  if (replaces && ::fchmod(descriptor_, info.st_mode & 07777) != 0) {
    fail(last_error());
  }
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() noexcept {
  if (descriptor_ >= 0) static_cast<void>(::close(descriptor_));
  descriptor_ = -1;
  if (!temporary_.empty()) static_cast<void>(::unlink(temporary_.c_str()));
  unregister_temporary(slot_);
  slot_ = -1;
  temporary_.clear();
}

void OutputFile::fail(int error_number) {
  discard();
  throw WriteError{target_, error_number};
}

void OutputFile::write(std::string_view text) {
  if (descriptor_ < 0) fail(EBADF);
  errno = 0;
  if (!write_all(descriptor_, text)) fail(last_error());
}

void OutputFile::commit() {
  if (descriptor_ < 0) fail(EBADF);
  errno = 0;
  // The bytes reach the disk before the name moves, so a crash cannot leave an empty file there.
  if (!temporary_.empty() && ::fsync(descriptor_) != 0) fail(last_error());
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (::close(descriptor) != 0) fail(last_error());
  if (temporary_.empty()) return;
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) fail(last_error());
  // Only now: a signal before the rename still removes the file.
  unregister_temporary(slot_);
  slot_ = -1;
  temporary_.clear();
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
