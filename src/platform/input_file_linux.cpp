/*
 * Descriptor calls behind InputFile on Linux. Once open has succeeded, size, modified_time_ms and
 * read all use the same descriptor, so they keep describing one file even if its path is renamed
 * or replaced. Each read moves the descriptor's offset, so successive calls stream the file from
 * start to end.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bf {

Result<InputFile, IoError> InputFile::open(const std::filesystem::path& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat info {};
      // A folder opens for reading on Linux but has no content to send.
      if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        // fstat succeeded, so errno says nothing here and the code is given by hand.
        return fail(io_error_from_errno(EISDIR));
      }
      return InputFile(fd);
    }
    if (errno == EINTR) continue;
    return fail(io_error_from_errno(errno));
  }
}

std::optional<std::uint64_t> InputFile::size() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::int64_t> InputFile::modified_time_ms() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0 || info.st_mtim.tv_sec < 0) return std::nullopt;
  // For example, 5 s and 250,000,000 ns give 5,250 ms.
  return std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1000000;
}

Result<std::size_t, IoError> InputFile::read(std::uint8_t* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(io_error_from_errno(errno));
  }
}

void InputFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // With -1 stored, a second close(), such as the destructor's, does nothing.
    fd_ = -1;
  }
}

}  // namespace bf
