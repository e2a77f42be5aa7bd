#pragma once
// A file being written with an 8 KiB buffer. Move-only; destruction flushes and closes.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/io_error.h"
#include "platform/result.h"

namespace bf {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates a new file; fails with EEXIST (code) when anything exists at `path`, so a
  // received file never replaces another one.
  static Result<OutputFile, IoError> create_exclusive(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  // Buffers or writes `data`, then writes out the buffer: every chunk reaches the file.
  Result<void, IoError> write(std::span<const std::uint8_t> data);
  Result<void, IoError> flush();
  // Writes out the buffer and asks the system to put the file on the storage device.
  Result<void, IoError> sync();
  // Asks the system to start writing the given range to the device without waiting, so the
  // final sync() of a large file has little left to do. Failures ignored.
  void start_write_back(std::uint64_t offset, std::uint64_t length);
  void close();

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace bf
