/*
 * Turns a byte stream into frames, choosing by length and kind how each one is held. Small frames
 * are lent straight from the read buffer, long data frames are re-cut into chunk-sized frames that
 * share one buffer, and long control frames get their own pages, paid for from a shared budget.
 * The caller repeats next(), which either resumes a data frame in progress or starts a new one,
 * and finishes with each payload before calling again.
 */
#include "protocol/frame_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace bf {

// The source is left with no budget and no charge, so its destructor gives nothing back and the
// charge returns once.
IncomingFrame::IncomingFrame(IncomingFrame&& other) noexcept
    : payload_(std::exchange(other.payload_, {})),
      pages_(std::move(other.pages_)),
      budget_(std::exchange(other.budget_, nullptr)),
      charged_(std::exchange(other.charged_, 0)) {}

IncomingFrame& IncomingFrame::operator=(IncomingFrame&& other) noexcept {
  if (this != &other) {
    release();
    payload_ = std::exchange(other.payload_, {});
    pages_ = std::move(other.pages_);
    budget_ = std::exchange(other.budget_, nullptr);
    charged_ = std::exchange(other.charged_, 0);
  }
  return *this;
}

void IncomingFrame::release() {
  const std::size_t frame_bytes = pages_.size();
  payload_ = {};
  pages_ = PageBuffer();
  // The pages are dropped first, so the budget never counts memory as free while this frame still
  // holds it.
  if (budget_ != nullptr) budget_->give_back(charged_);
  budget_ = nullptr;
  charged_ = 0;
  // The parser's copies of the frame's tokens went back to the allocator, which would keep them.
  if (frame_bytes >= RETURN_MEMORY_AFTER_BYTES) return_free_memory();
}

FrameReader::FrameReader(TimedByteSource& source, std::size_t buffer_capacity, FrameBudget& budget,
                         std::chrono::milliseconds frame_time, std::function<bool()> give_up)
    : source_(source),
      reader_(source, buffer_capacity),
      budget_(budget),
      frame_time_(frame_time),
      give_up_(std::move(give_up)) {}

Result<IncomingFrame, FrameError> FrameReader::next(
    std::optional<Clock::time_point> quiet_deadline) {
  // Later pieces ignore `quiet_deadline`: the source keeps the deadline set at the frame's first
  // byte, which covers all its pieces.
  if (in_pieces_) return next_piece();
  if (!piece_.empty()) Bytes().swap(piece_);

  // The frame's time starts with its first byte, whenever that comes.
  source_.set_deadline(quiet_deadline);
  // Peeking leaves the byte unread, so read_frame_length still sees all four length bytes.
  if (auto first = reader_.peek(); !first) return fail(frame_io_error(first.error()));
  deadline_ = Clock::now() + frame_time_;
  if (quiet_deadline) deadline_ = std::min(deadline_, *quiet_deadline);
  source_.set_deadline(deadline_);

  auto length = read_frame_length(reader_);
  if (!length) return fail(length.error());
  IncomingFrame frame;
  if (*length <= WHOLE_FRAME_BYTES) {
    auto payload = reader_.take(*length);
    if (!payload) return fail(frame_io_error(payload.error()));
    frame.payload_ = *payload;
    return frame;
  }
  auto kind = reader_.peek();
  if (!kind) return fail(frame_io_error(kind.error()));
  if (*kind == static_cast<std::uint8_t>(FrameKind::FileData)) return start_pieces(*length);
  if (*kind == static_cast<std::uint8_t>(FrameKind::Control)) return read_large_control(*length);
  auto payload = reader_.take(1);
  if (!payload) return fail(frame_io_error(payload.error()));
  frame.payload_ = *payload;
  return frame;
}

// A frame this long always holds the longest id, so it cannot be shorter than its id.
static_assert(WHOLE_FRAME_BYTES > 3 + 65535);

Result<IncomingFrame, FrameError> FrameReader::start_pieces(std::uint32_t length) {
  auto head = reader_.take(3);
  if (!head) return fail(frame_io_error(head.error()));
  const std::size_t id_length = (std::size_t{(*head)[1]} << 8) | (*head)[2];
  piece_header_ = 3 + id_length;
  // Sized for the first piece, which is the largest. With 64 KiB chunks, 150000 data bytes come as
  // 65536, 65536 and 18928, all behind the same header.
  piece_.resize(piece_header_ + std::min<std::size_t>(length - piece_header_, FILE_CHUNK_SIZE));
  // Copied before the next take, which may move or overwrite the reader's bytes that `head` points
  // to.
  std::memcpy(piece_.data(), head->data(), 3);
  if (id_length > 0) {
    auto id = reader_.take(id_length);
    if (!id) return fail(frame_io_error(id.error()));
    std::memcpy(piece_.data() + 3, id->data(), id_length);
  }
  data_left_ = length - piece_header_;
  in_pieces_ = true;
  return next_piece();
}

Result<IncomingFrame, FrameError> FrameReader::next_piece() {
  const std::size_t size = std::min(data_left_, FILE_CHUNK_SIZE);
  auto data = reader_.take(size);
  if (!data) {
    in_pieces_ = false;
    Bytes().swap(piece_);
    return fail(frame_io_error(data.error()));
  }
  if (size > 0) std::memcpy(piece_.data() + piece_header_, data->data(), size);
  data_left_ -= size;
  IncomingFrame frame;
  frame.payload_ = std::span<const std::uint8_t>(piece_.data(), piece_header_ + size);
  if (data_left_ == 0) in_pieces_ = false;  // piece_ is released at the next frame's start
  return frame;
}

Result<IncomingFrame, FrameError> FrameReader::read_large_control(std::uint32_t length) {
  const std::size_t cost = std::size_t{length} * CONTROL_FRAME_COST_PER_BYTE;
  // The wait runs against the frame's own deadline, so time spent here is no longer available for
  // reading the payload.
  switch (budget_.take(cost, deadline_, give_up_)) {
    case FrameBudget::Taken::Yes:
      break;
    case FrameBudget::Taken::GaveUp:
      return fail(frame_io_error(io_error_from_errno(ECONNABORTED)));
    case FrameBudget::Taken::NeverFits:
    case FrameBudget::Taken::TimedOut:
      return fail(frame_error(FrameErrorKind::MessageFormat));
  }
  IncomingFrame frame;
  // Recorded before the read, so that on a failed read the frame's destructor gives the charge
  // back.
  frame.budget_ = &budget_;
  frame.charged_ = cost;
  frame.pages_ = PageBuffer(length);
  if (auto read = reader_.read_exact(frame.pages_.data(), length); !read) {
    return fail(frame_io_error(read.error()));
  }
  frame.payload_ = std::span<const std::uint8_t>(frame.pages_.data(), length);
  return frame;
}

}  // namespace bf
