/*
 * Hands the buffered block to the stream and words a failed write, with the system's reason when
 * errno holds one.
 */
#include "norra/io/detail/text_writer.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace norra_io::detail {

void TextWriter::spill() {
  if (!failed_ && at_ != block_.get()) {
    out_.write(block_.get(), static_cast<std::streamsize>(at_ - block_.get()));
    if (!out_) failed_ = true;
  }
  // Rewinds after a failure too: what the block held is then dropped.
  at_ = block_.get();
}

std::expected<void, WriteError> write_failed() {
  // Read first, since formatting the message may change errno.
  const int error = errno;
  return std::unexpected(
      WriteError{error != 0 ? fmt::format("cannot write the output: {}", std::strerror(error))
                            : std::string("cannot write the output")});
}

}  // namespace norra_io::detail
