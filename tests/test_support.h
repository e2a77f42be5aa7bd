#pragma once
// Small helpers that tests of several layers share, in one form for Linux and Windows.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/utf8.h"
#include "platform/windows_support.h"
#endif

namespace bf::test {

// A new, empty folder under the system's temporary folder; the caller removes it.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto path = std::filesystem::temp_directory_path() /
                (prefix + std::to_string(random()) + "-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(path, error)) return path;
  }
  std::abort();
}

// A new, empty temporary folder for the object's life, removed with all it holds.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "bf-test-") : path_(make_temp_folder(prefix)) {}
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, for nullptr, removes) an environment variable of this process; the value is
// UTF-8 on both systems. Windows keeps UTF-16, so there a value that is not valid UTF-8 is
// stored as one that is not valid UTF-16 (a lone surrogate): the same broken value.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  std::wstring wide_value;
  if (value) wide_value = is_valid_utf8(value) ? windows::widen(value) : L"bad\xD800";
  ::SetEnvironmentVariableW(windows::widen(name).c_str(), value ? wide_value.c_str() : nullptr);
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

}  // namespace bf::test
