#include "platform/input_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace bf {

// The C runtime's descriptors over the wide (UTF-16) names: every name opens, Chinese
// included, and errors come as errno values as on Linux.

Result<InputFile, IoError> InputFile::open(const std::filesystem::path& path) {
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return fail(io_error_from_errno(errno));
  struct _stat64 info {};
  if (::_fstat64(fd, &info) == 0 && (info.st_mode & _S_IFDIR)) {
    ::_close(fd);
    return fail(io_error_from_errno(EISDIR));
  }
  return InputFile(fd);
}

std::optional<std::uint64_t> InputFile::size() const {
  struct _stat64 info {};
  if (fd_ < 0 || ::_fstat64(fd_, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::size_t, IoError> InputFile::read(std::uint8_t* data, std::size_t size) {
  auto want = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
  int n = ::_read(fd_, data, want);
  if (n >= 0) return static_cast<std::size_t>(n);
  return fail(io_error_from_errno(errno));
}

void InputFile::close() {
  if (fd_ >= 0) {
    ::_close(fd_);
    fd_ = -1;
  }
}

}  // namespace bf
