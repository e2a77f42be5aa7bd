#pragma once
// A local file opened for reading, for streaming it to a peer. Move-only; closes on
// destruction.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/io_error.h"
#include "platform/result.h"

namespace bf {

class InputFile {
 public:
  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  static Result<InputFile, IoError> open(const std::filesystem::path& path);
  // The size of the open file; nullopt when it cannot be read.
  std::optional<std::uint64_t> size() const;
  // When the open file was last modified, in milliseconds since 1970; nullopt when it cannot
  // be read or lies before 1970.
  std::optional<std::int64_t> modified_time_ms() const;
  // Up to `size` bytes; 0 at the end of the file. Interrupted reads are retried.
  Result<std::size_t, IoError> read(std::uint8_t* data, std::size_t size);
  void close();

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace bf
