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

Result<void, IoError> OutputFile::write_all(int fd, const std::uint8_t* data, std::size_t size,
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

Result<OutputFile, IoError> OutputFile::create_exclusive(const std::filesystem::path& path) {
  int fd = ::_wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(io_error_from_errno(errno));
  OutputFile file;
  file.fd_ = fd;
  file.buffer_.reserve(BUFFER_CAPACITY);
  return file;
}

Result<void, IoError> OutputFile::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::_commit(fd_) != 0) return fail(io_error_from_errno(errno));
  return {};
}

// Windows has no ranged write-back request; the final sync() does all the work.
void OutputFile::start_write_back(std::uint64_t, std::uint64_t) {}

void OutputFile::close() {
  if (fd_ < 0) return;
  // Nobody can act on an error here; a caller that cares calls flush() or sync() first.
  (void)flush();
  ::_close(fd_);
  fd_ = -1;
  buffer_.clear();
}

}  // namespace bf
