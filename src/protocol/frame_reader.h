#pragma once
// Reading frames from a peer within bounds of time and memory: a frame must be complete within
// its time from its first byte, a data frame never holds more than a chunk and its id, and a
// large control frame is read only with memory from the engine's budget.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/page_memory.h"
#include "protocol/frame.h"
#include "protocol/frame_budget.h"

namespace bf {

// Frames up to this size (a data chunk with an id of up to 255 bytes, or any control frame as
// large) are read whole into the connection's read buffer. Larger data frames come in pieces,
// larger control frames need the budget.
inline constexpr std::size_t WHOLE_FRAME_BYTES = 3 + 255 + FILE_CHUNK_SIZE;
// What a large control frame takes from the budget for each of its bytes: its own buffer, and
// while it is decoded the JSON parser's two copies of its longest token (the token and the text
// kept for error messages), which grow by doubling past the token's length.
inline constexpr std::size_t CONTROL_FRAME_COST_PER_BYTE = 4;
// After a control frame at least this large, the allocator's free memory goes back to the system.
inline constexpr std::size_t RETURN_MEMORY_AFTER_BYTES = 1024 * 1024;

// A byte source whose reads end at a deadline: a read that would wait past it fails as timed out.
class TimedByteSource : public ByteSource {
 public:
  virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

// One frame's payload as the reader hands it out, valid until the next read. A large control
// frame owns its memory and its share of the budget, given back when this is destroyed.
class IncomingFrame {
 public:
  IncomingFrame() = default;
  IncomingFrame(IncomingFrame&& other) noexcept;
  IncomingFrame& operator=(IncomingFrame&& other) noexcept;
  IncomingFrame(const IncomingFrame&) = delete;
  IncomingFrame& operator=(const IncomingFrame&) = delete;
  ~IncomingFrame() { release(); }

  std::span<const std::uint8_t> payload() const { return payload_; }

 private:
  friend class FrameReader;
  void release();

  std::span<const std::uint8_t> payload_;
  PageBuffer pages_;
  FrameBudget* budget_ = nullptr;
  std::size_t charged_ = 0;
};

class FrameReader {
 public:
  using Clock = std::chrono::steady_clock;

  // `give_up` is asked while a frame waits for budget: true ends the wait (the connection was
  // closed on this side, the run ended).
  FrameReader(TimedByteSource& source, std::size_t buffer_capacity, FrameBudget& budget,
              std::chrono::milliseconds frame_time, std::function<bool()> give_up);

  // The next frame. A data frame larger than WHOLE_FRAME_BYTES comes as several data frames with
  // its id, at most FILE_CHUNK_SIZE data bytes each, in order (that is what it says: its bytes
  // for that transfer). `quiet_deadline`: by when the next frame must have begun and ended; none
  // lets the peer stay quiet between frames as long as it likes.
  // Errors: Io (also a frame out of time: timed out), InvalidFrame for a bad length or a data
  // frame shorter than its id, MessageFormat for a control frame that gets no budget in time.
  // A large frame of an undefined kind comes as its kind byte alone; nothing more is read.
  Result<IncomingFrame, FrameError> next(std::optional<Clock::time_point> quiet_deadline);
  // Between frames: the bytes read past the last frame handed out, no longer held (see
  // BufferedReader::take_unread). The frame handed out last must not be used after this.
  Bytes take_unread() { return reader_.take_unread(); }

 private:
  Result<IncomingFrame, FrameError> next_piece();
  Result<IncomingFrame, FrameError> start_pieces(std::uint32_t length);
  Result<IncomingFrame, FrameError> read_large_control(std::uint32_t length);

  TimedByteSource& source_;
  BufferedReader reader_;
  FrameBudget& budget_;
  std::chrono::milliseconds frame_time_;
  std::function<bool()> give_up_;
  Clock::time_point deadline_{};
  // A data frame handed out in pieces: its kind, id length and id, then the piece's data.
  Bytes piece_;
  std::size_t piece_header_ = 0;
  std::size_t data_left_ = 0;
  bool in_pieces_ = false;
};

}  // namespace bf
