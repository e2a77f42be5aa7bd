#pragma once
// A file being written with an 8 KiB buffer. Move-only; destruction flushes and closes.
#include <cstddef>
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
  // Writes out the buffer, then gives the file this modification time (milliseconds since
  // 1970). A later write would set it to the time of that write again.
  Result<void, IoError> set_modified_time_ms(std::int64_t ms);
  void close();

 private:
  static constexpr std::size_t BUFFER_CAPACITY = 8192;
  // This system's write of every byte; `done` counts the bytes that reached the file, also
  // when a later write fails.
  static Result<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t size,
                                         std::size_t& done);

  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace bf
