#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/windows_support.h"

namespace bf {

namespace {

IoError last_error() {
  return windows::io_error_from_windows(::GetLastError());
}

// Closes the handle on every path out.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  bool close() {
    bool ok = true;
    if (valid()) ok = ::CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

std::atomic<std::uint64_t> temp_counter{0};

// Unique among this process's threads by the counter and among processes by the pid; the
// leading dot keeps it out of the way of anyone listing the folder.
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::wstring name = L"." + path.filename().wstring() + L"." +
                      std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(temp_counter.fetch_add(1)) + L".tmp";
  return path.parent_path() / name;
}

}  // namespace

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(last_error());
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return fail(last_error());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void, IoError> replace_file(const std::filesystem::path& path, std::string_view content,
                                   Durability durability) {
  std::filesystem::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 8 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = temp_path_for(path);
    raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      return fail(last_error());
    }
  }
  if (raw == INVALID_HANDLE_VALUE) return fail(windows::io_error_from_windows(ERROR_FILE_EXISTS));
  Handle file(raw);

  auto discard = [&](IoError error) -> Result<void, IoError> {
    file.close();
    ::DeleteFileW(temp.c_str());
    return fail(std::move(error));
  };
  while (!content.empty()) {
    DWORD n = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    if (!::WriteFile(file.get(), content.data(), want, &n, nullptr)) return discard(last_error());
    content.remove_prefix(n);
  }
  if (durability == Durability::Synced && !::FlushFileBuffers(file.get())) {
    return discard(last_error());
  }
  if (!file.close()) return discard(last_error());
  // MoveFileEx replaces in one step on NTFS; write-through returns only once the new name
  // is on the device.
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (durability == Durability::Synced) flags |= MOVEFILE_WRITE_THROUGH;
  // A reader that holds the old file open without sharing its deletion (a C runtime stream,
  // a virus scanner, an indexer) makes the replace fail while it reads. Such reads are brief:
  // wait a little for them rather than lose the new content.
  constexpr int MOVE_TRIES = 50;  // 10 ms apart
  for (int attempt = 1; !::MoveFileExW(temp.c_str(), path.c_str(), flags); ++attempt) {
    DWORD error = ::GetLastError();
    bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                error == ERROR_LOCK_VIOLATION;
    if (!busy || attempt >= MOVE_TRIES) return discard(windows::io_error_from_windows(error));
    ::Sleep(10);
  }
  return {};
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists; the error is given as
// EEXIST so callers handle both systems alike. Write-through returns only once the new name is
// on the device.
Result<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                        const std::filesystem::path& to, Durability durability) {
  DWORD flags = durability == Durability::Synced ? MOVEFILE_WRITE_THROUGH : 0;
  if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return {};
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return fail(io_error_from_errno(EEXIST));
  }
  return fail(windows::io_error_from_windows(error));
}

bool entry_exists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace bf
