#include "platform/output_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bf {

// The C runtime's descriptors over the wide (UTF-16) names: every name opens, Chinese
// included, and errors come as errno values as on Linux.

namespace {

constexpr std::size_t BUFFER_CAPACITY = 8192;

// `done` counts the bytes that reached the file, also when a later write fails.
Result<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t size,
                                std::size_t& done) {
  done = 0;
  while (size > 0) {
    int n = ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
    if (n < 0) return fail(io_error_from_errno(errno));
    // A regular file only returns 0 for a zero-length request; guard the loop anyway.
    if (n == 0) return fail(io_error_from_errno(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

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

Result<OutputFile, IoError> OutputFile::create_exclusive(const std::filesystem::path& path) {
  int fd = ::_wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(io_error_from_errno(errno));
  OutputFile file;
  file.fd_ = fd;
  file.buffer_.reserve(BUFFER_CAPACITY);
  return file;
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

Result<void, IoError> OutputFile::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::_commit(fd_) != 0) return fail(io_error_from_errno(errno));
  return {};
}

void OutputFile::close() {
  if (fd_ < 0) return;
  // Nobody can act on an error here; a caller that cares calls flush() or sync() first.
  (void)flush();
  ::_close(fd_);
  fd_ = -1;
  buffer_.clear();
}

}  // namespace bf
