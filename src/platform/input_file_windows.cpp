/*
 * The C runtime supplies opening, size, reading and closing, while the modification time comes
 * from the Win32 handle beneath the same descriptor. Reads advance the descriptor's position, so
 * successive calls stream the file in order.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace bf {

// The C runtime's descriptors over the wide (UTF-16) names: every name opens, Chinese
// included, and errors come as errno values as on Linux.

Result<InputFile, IoError> InputFile::open(const std::filesystem::path& path) {
  // Binary mode turns off the runtime's CR LF translation and its Ctrl-Z end mark, so the bytes
  // read match the file's.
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

std::optional<std::int64_t> InputFile::modified_time_ms() const {
  if (fd_ < 0) return std::nullopt;
  // The handle still belongs to the descriptor and must not be closed separately.
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  FILETIME written{};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileTime(handle, nullptr, nullptr, &written)) {
    return std::nullopt;
  }
  // FILETIME counts 100 ns steps since 1601.
  const std::uint64_t ticks = (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
  constexpr std::uint64_t AT_1970 = 116444736000000000ULL;
  // The subtraction below is unsigned and would wrap for earlier times.
  if (ticks < AT_1970) return std::nullopt;
  // A millisecond is 10,000 ticks: 25,000 ticks past 1970 give 2 ms.
  return static_cast<std::int64_t>((ticks - AT_1970) / 10000);
}

Result<std::size_t, IoError> InputFile::read(std::uint8_t* data, std::size_t size) {
  // _read returns an int, so one call asks for at most 1 GiB; a 3 GiB request comes back short and
  // the caller reads on.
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
