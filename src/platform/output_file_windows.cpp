#include "platform/output_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/windows_support.h"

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
  // Shared for deletion, so that the file can take its final name, or be removed, while it is
  // still open, as on Linux; _wopen would lock its name until it is closed.
  SECURITY_ATTRIBUTES no_inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                &no_inherit, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return fail(io_error_from_errno(EEXIST));
    }
    return fail(windows::io_error_from_windows(error));
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return fail(io_error_from_errno(EMFILE));
  }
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

Result<void, IoError> OutputFile::set_modified_time_ms(std::int64_t ms) {
  if (auto flushed = flush(); !flushed) return flushed;
  // FILETIME counts 100 ns steps since 1601.
  const auto ticks = static_cast<std::uint64_t>(ms) * 10000 + 116444736000000000ULL;
  FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (handle == INVALID_HANDLE_VALUE || !::SetFileTime(handle, nullptr, nullptr, &written)) {
    return fail(windows::io_error_from_windows(::GetLastError()));
  }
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
