#include <vector>

#include "fuzz/fuzz_targets.h"
#include "protocol/frame.h"
#include "protocol/fuzz_decode.h"

namespace bf::fuzz {

namespace {

struct Frames {
  std::vector<Bytes> payloads;
  FrameErrorKind end = FrameErrorKind::Io;
};

// Every frame consumes at least five bytes, so both loops end with the input.
Frames copied_frames(const std::uint8_t* data, std::size_t size, std::size_t step,
                     std::size_t capacity) {
  test::FuzzSource source(data, size, step);
  BufferedReader reader(source, capacity);
  Frames frames;
  Bytes payload;
  for (;;) {
    auto r = read_frame(reader, payload);
    if (!r) {
      frames.end = r.error().kind;
      return frames;
    }
    frames.payloads.push_back(payload);
  }
}

// The connection reader's path: each frame where it lies in the reader's buffer, through the
// decoder of its kind.
Frames taken_frames(const std::uint8_t* data, std::size_t size, std::size_t step,
                    std::size_t capacity) {
  test::FuzzSource source(data, size, step);
  BufferedReader reader(source, capacity);
  Frames frames;
  for (;;) {
    auto r = take_frame(reader);
    if (!r) {
      frames.end = r.error().kind;
      return frames;
    }
    test::exercise_payload(*r);
    frames.payloads.emplace_back(r->begin(), r->end());
  }
}

bool same(const Frames& a, const Frames& b) {
  return a.end == b.end && a.payloads == b.payloads;
}

}  // namespace

int frame_read(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
  // The reader takes frames where they lie in its buffer, which moves, grows and shrinks with
  // them; a small buffer makes every frame cross those seams. Whatever the buffer does, the
  // frames and the way the stream ends must be those that read_frame copies out.
  const Frames taken = taken_frames(data + 1, size - 1, step, 8192);
  if (!same(taken, copied_frames(data + 1, size - 1, step, 8192))) {
    property_failed("take_frame differs from read_frame");
  }
  if (!same(taken, taken_frames(data + 1, size - 1, step, 13))) {
    property_failed("take_frame with a small buffer differs from read_frame");
  }
  return 0;
}

}  // namespace bf::fuzz
