#include <windows.h>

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
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = INVALID;
}

Result<FolderLock, FolderLockError> lock_folder(const std::filesystem::path& folder) {
  // A folder cannot be locked on Windows; a small file inside it stands for it. Opened with
  // full sharing so the second program reaches LockFileEx and learns who holds it.
  const std::filesystem::path path = folder / ".lock";
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(FolderLockError::Unavailable);
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    return fail(error == ERROR_LOCK_VIOLATION ? FolderLockError::Held
                                              : FolderLockError::Unavailable);
  }
  return FolderLock(reinterpret_cast<long long>(file));
}

}  // namespace bf
