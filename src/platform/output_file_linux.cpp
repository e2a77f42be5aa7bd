#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bf {

Result<void, IoError> OutputFile::write_all(int fd, const std::uint8_t* data, std::size_t size,
                                            std::size_t& done) {
  done = 0;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno));
    }
    // A regular file only returns 0 for a zero-length request; guard the loop anyway.
    if (n == 0) return fail(io_error_from_errno(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<OutputFile, IoError> OutputFile::create_exclusive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return fail(io_error_from_errno(errno));
  OutputFile file;
  file.fd_ = fd;
  file.buffer_.reserve(BUFFER_CAPACITY);
  return file;
}

Result<void, IoError> OutputFile::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fsync(fd_) != 0) return fail(io_error_from_errno(errno));
  return {};
}

Result<void, IoError> OutputFile::set_modified_time_ms(std::int64_t ms) {
  if (auto flushed = flush(); !flushed) return flushed;
  // The access time is left as it is.
  const timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1000000}};
  if (::futimens(fd_, times) != 0) return fail(io_error_from_errno(errno));
  return {};
}

void OutputFile::start_write_back(std::uint64_t offset, std::uint64_t length) {
  if (fd_ < 0) return;
  ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

void OutputFile::close() {
  if (fd_ < 0) return;
  // Nobody can act on an error here; a caller that cares calls flush() or sync() first.
  (void)flush();
  ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

}  // namespace bf
