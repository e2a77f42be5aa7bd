/*
 * Converts text between UTF-8 and the UTF-16 of the wide system calls, and turns system error
 * codes into IoError values. Each conversion calls the system twice, once to measure and once to
 * fill a string of exactly that size. io_error_from_windows pairs the errno value from errno_for
 * with the system's message, which it passes through narrow.
 */
#include "platform/windows_support.h"

#include <winsock2.h>

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace bf::windows {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The explicit size lets the view lack a terminator and keeps one out of the count: the two
  // bytes C3 A9 measure as one UTF-16 unit.
  int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int length = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                     nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(),
                        length, nullptr, nullptr);
  return out;
}

std::optional<std::string> narrow_exact(std::wstring_view utf16) {
  // Empty text is valid, but the system call fails on a zero length, which would read as nullopt
  // below.
  if (utf16.empty()) return std::string();
  // With WC_ERR_INVALID_CHARS the measuring call itself returns 0 for a lone surrogate, so bad
  // text is turned away before a buffer is made.
  int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(),
                                     static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), static_cast<int>(utf16.size()),
                        out.data(), length, nullptr, nullptr);
  return out;
}

namespace {

// Winsock and Win32 codes do not overlap, so one switch serves both. Several codes may share an
// errno value, and a code without a match becomes EIO.
int errno_for(unsigned long code) {
  switch (code) {
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEINTR:
      return EINTR;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEMFILE:
      return EMFILE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

}  // namespace

IoError io_error_from_windows(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // argument, so LocalFree must release it. IGNORE_INSERTS leaves marks such as %1 as they are,
  // since no arguments are passed.
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view message(buffer, length);
    // The system's messages end in ".\r\n"; the user sees them inside a sentence of ours.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
      message.remove_suffix(1);
    }
    // message points into buffer, so the text is copied out before the buffer is freed.
    text = narrow(message);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  // Covers both a code without a system message and a message that trimming left empty.
  if (text.empty()) text = "error " + std::to_string(code);
  return IoError{errno_for(code), std::move(text)};
}

void start_winsock() {
  // Threads that arrive during the first call wait in call_once until startup is done.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) std::abort();
  });
}

}  // namespace bf::windows
