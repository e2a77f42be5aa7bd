#include "platform/output_file.h"

#include <cerrno>

// The buffering is the same on every system; each system's form supplies creating, writing
// out, syncing and closing the descriptor.
namespace bf {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
  other.buffer_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
    other.buffer_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() {
  close();
}

Result<void, IoError> OutputFile::write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return fail(io_error_from_errno(EBADF));
  if (data.size() > BUFFER_CAPACITY - buffer_.size()) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (data.size() >= BUFFER_CAPACITY) {
    std::size_t done = 0;
    if (auto written = write_all(fd_, data.data(), data.size(), done); !written) return written;
  } else {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  }
  return flush();
}

Result<void, IoError> OutputFile::flush() {
  if (fd_ < 0) return fail(io_error_from_errno(EBADF));
  if (buffer_.empty()) return {};
  std::size_t done = 0;
  auto written = write_all(fd_, buffer_.data(), buffer_.size(), done);
  // Keep only what has not reached the file, so a retry neither repeats nor loses bytes.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  return written;
}

}  // namespace bf
