#pragma once
// Scripted ByteSources for reader tests: short reads, injected EINTR and failures.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>

#include "protocol/frame.h"

namespace bf::test {

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Hands out `bytes` at most `step` bytes per call; `interrupts` EINTR failures come before
// every real read; after the bytes run out it reports end of stream, or `final_error` if set.
class ScriptedSource : public ByteSource {
 public:
  explicit ScriptedSource(Bytes bytes, std::size_t step = SIZE_MAX)
      : bytes_(std::move(bytes)), step_(step) {}

  int interrupts_per_read = 0;
  int final_error = 0;
  std::size_t calls = 0;
  std::size_t largest_request = 0;

  std::size_t consumed() const { return offset_; }

  Result<std::size_t, IoError> read_some(std::uint8_t* data, std::size_t size) override {
    ++calls;
    largest_request = std::max(largest_request, size);
    if (interrupted_ < interrupts_per_read) {
      ++interrupted_;
      return fail(IoError{EINTR, "Interrupted system call"});
    }
    interrupted_ = 0;
    if (offset_ == bytes_.size()) {
      if (final_error != 0) return fail(IoError{final_error, "Connection reset by peer"});
      return std::size_t{0};
    }
    const std::size_t n = std::min({size, step_, bytes_.size() - offset_});
    std::memcpy(data, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t step_;
  std::size_t offset_ = 0;
  int interrupted_ = 0;
};

// A length prefix followed by `payload`, without the encoder's checks.
inline Bytes raw_frame(std::uint32_t length, const Bytes& payload) {
  Bytes out = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace bf::test
