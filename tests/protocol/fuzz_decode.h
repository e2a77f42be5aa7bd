#pragma once
// Fuzz entry point for the receiving side of the codec: arbitrary bytes as they would arrive
// on a connection. Shared by the corpus replay test and any coverage-guided fuzzer
// (LLVMFuzzerTestOneInput can forward to it). Must never crash, hang or leak.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include <nlohmann/json.hpp>

#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf::test {

// Serves the input in pieces of `step` bytes so the buffered reader's seams get exercised.
class FuzzSource : public ByteSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size, std::size_t step)
      : data_(data), size_(size), step_(step) {}
  Result<std::size_t, IoError> read_some(std::uint8_t* out, std::size_t size) override {
    const std::size_t n = std::min({size, step_, size_ - offset_});
    if (n > 0) std::memcpy(out, data_ + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t step_;
  std::size_t offset_ = 0;
};

inline void exercise_message(const nlohmann::json& message) {
  for (const char* key :
       {wire::TYPE, wire::PEER_ID, wire::SIZE, wire::IS_LIVE_PHOTO, wire::GROUP_PART_COUNT}) {
    (void)string_member(message, key);
    (void)text_member(message, key);
    (void)unsigned_member(message, key);
    (void)signed_member(message, key);
    (void)is_true_member(message, key);
  }
  // Whatever the decoder accepted must go back out: its strings are valid UTF-8.
  auto again = encode_control_frame(message);
  if (!again.ok() && again.error().kind != FrameErrorKind::FrameTooLarge) std::abort();
}

// One frame's payload through the decoder of its kind, as the connection reader does.
inline void exercise_payload(std::span<const std::uint8_t> payload) {
  if (payload[0] == static_cast<std::uint8_t>(FrameKind::Control)) {
    if (auto message = decode_control(payload); message.ok()) exercise_message(*message);
  } else if (payload[0] == static_cast<std::uint8_t>(FrameKind::FileData)) {
    if (auto chunk = decode_file_data(payload); chunk.ok()) {
      const auto* end = payload.data() + payload.size();
      if (chunk->data.data() + chunk->data.size() != end) std::abort();
      if (!is_valid_utf8(chunk->transfer_id)) std::abort();
    }
  }
}

}  // namespace bf::test

// The first byte picks the read size (0 = as much as asked); the rest is the stream.
inline int bf_fuzz_decode(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
  bf::test::FuzzSource source(data + 1, size - 1, step);
  bf::BufferedReader reader(source);
  bf::Bytes payload;
  // Every frame consumes at least five bytes, so this ends with the input.
  while (bf::read_frame(reader, payload).ok()) bf::test::exercise_payload(payload);
  return 0;
}
