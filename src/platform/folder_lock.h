#pragma once
// One program per configuration folder: two programs sharing a folder would announce the
// same name on the network, see each other as a conflict, and rewrite the shared identity
// file. The lock belongs to the process and goes with it, also when the process is killed.
#include <filesystem>

#include "platform/result.h"

namespace bf {

enum class FolderLockError {
  Held,         // another process holds the folder
  Unavailable,  // the folder cannot be opened or locked at all (missing, no permission)
};

// Move-only; releases the lock when destroyed.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { release(); }

  bool held() const { return handle_ != INVALID; }
  void release();

 private:
  friend Result<FolderLock, FolderLockError> lock_folder(const std::filesystem::path& folder);
  static constexpr long long INVALID = -1;
  explicit FolderLock(long long handle) : handle_(handle) {}
  long long handle_ = INVALID;  // a file descriptor or a Windows HANDLE value
};

// Takes the folder's lock without waiting. The folder must exist.
Result<FolderLock, FolderLockError> lock_folder(const std::filesystem::path& folder);

}  // namespace bf
