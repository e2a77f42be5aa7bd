#include "platform/files.h"

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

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

namespace {

// The text form ("S-1-5-21-…") of the user this process runs as, from its token.
std::optional<std::wstring> current_user_sid_text() {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return std::nullopt;
  Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::nullopt;
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// A security descriptor that makes the current user the owner and gives that user alone full
// access; "P" protects the list from entries inherited from the folder. Freed with LocalFree.
PSECURITY_DESCRIPTOR private_security_descriptor() {
  std::optional<std::wstring> sid = current_user_sid_text();
  if (!sid) return nullptr;
  std::wstring sddl = L"O:" + *sid + L"D:P(A;;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

// `security` is the new file's security (nullptr: the folder's inherited default); CREATE_NEW
// makes sure it is the one the file gets.
Result<void, IoError> replace_with_security(const std::filesystem::path& path,
                                            std::string_view content, Durability durability,
                                            SECURITY_ATTRIBUTES* security) {
  std::filesystem::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 8 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = temp_path_for(path);
    raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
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

}  // namespace

Result<void, IoError> replace_file(const std::filesystem::path& path, std::string_view content,
                                   Durability durability) {
  return replace_with_security(path, content, durability, nullptr);
}

Result<void, IoError> replace_private_file(const std::filesystem::path& path,
                                           std::string_view content) {
  PSECURITY_DESCRIPTOR descriptor = private_security_descriptor();
  // Without it the file would get the folder's inherited access: better not written at all.
  if (descriptor == nullptr) return fail(last_error());
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor;
  security.bInheritHandle = FALSE;
  auto result = replace_with_security(path, content, Durability::Synced, &security);
  ::LocalFree(descriptor);
  return result;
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
