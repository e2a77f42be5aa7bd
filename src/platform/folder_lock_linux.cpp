#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folder_lock.h"

namespace bf {

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = INVALID;
  }
  return *this;
}

void FolderLock::release() {
  if (handle_ == INVALID) return;
  // Closing the last descriptor of the open file description drops the flock.
  ::close(static_cast<int>(handle_));
  handle_ = INVALID;
}

Result<FolderLock, FolderLockError> lock_folder(const std::filesystem::path& folder) {
  // The folder itself is locked, so no lock file is ever left behind. O_CLOEXEC: a program
  // the panel starts (a file opener) must not keep the folder locked after the panel ends.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(FolderLockError::Unavailable);
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error == EWOULDBLOCK ? FolderLockError::Held : FolderLockError::Unavailable);
  }
  return FolderLock(fd);
}

}  // namespace bf
