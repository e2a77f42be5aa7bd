#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/frame.h"

namespace bf {

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), capacity_(capacity), buffer_(capacity) {}

void BufferedReader::shrink_if_grown() {
  const std::size_t held = end_ - begin_;
  if (buffer_.size() <= capacity_ || held > capacity_) return;
  decltype(buffer_) smaller(capacity_);
  std::memcpy(smaller.data(), buffer_.data() + begin_, held);
  buffer_.swap(smaller);
  begin_ = 0;
  end_ = held;
}

Result<std::span<const std::uint8_t>, IoError> BufferedReader::take(std::size_t size) {
  shrink_if_grown();
  if (end_ - begin_ < size) {
    // Only the unfinished frame moves to the front, and only when it cannot be completed where
    // it lies: every byte is copied at most once.
    if (buffer_.size() - begin_ < size) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < size) {
      if (end_ == buffer_.size()) {
        // Full of bytes that did arrive and the frame still longer (begin_ is 0 here): room
        // for at most as much again.
        buffer_.resize(std::min(begin_ + size, 2 * buffer_.size()));
      }
      const std::size_t room = buffer_.size() - end_;
      auto got = source_.read_some(buffer_.data() + end_, room);
      if (!got) {
        if (got.error().code == EINTR) continue;
        return fail(got.error());
      }
      const std::size_t n = std::min(*got, room);
      if (n == 0) return fail(unexpected_eof());
      end_ += n;
    }
  }
  std::span<const std::uint8_t> piece(buffer_.data() + begin_, size);
  begin_ += size;
  if (begin_ == end_) begin_ = end_ = 0;
  return piece;
}

Bytes BufferedReader::take_unread() {
  Bytes unread(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
               buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
  begin_ = end_ = 0;
  return unread;
}

Result<std::uint8_t, IoError> BufferedReader::peek() {
  shrink_if_grown();
  if (begin_ == end_) {
    begin_ = end_ = 0;
    for (;;) {
      auto got = source_.read_some(buffer_.data(), buffer_.size());
      if (!got) {
        if (got.error().code == EINTR) continue;
        return fail(got.error());
      }
      const std::size_t n = std::min(*got, buffer_.size());
      if (n == 0) return fail(unexpected_eof());
      end_ = n;
      break;
    }
  }
  return buffer_[begin_];
}

Result<void, IoError> BufferedReader::read_exact(std::uint8_t* data, std::size_t size) {
  shrink_if_grown();
  const std::size_t buffered = std::min(size, end_ - begin_);
  if (buffered > 0) {
    std::memcpy(data, buffer_.data() + begin_, buffered);
    begin_ += buffered;
    data += buffered;
    size -= buffered;
  }
  while (size > 0) {
    // The buffer is empty here. A request at least as large as the buffer skips it: a 64 KiB
    // chunk goes from the socket straight into the payload, not through 8 KiB copies.
    const bool direct = size >= buffer_.size();
    std::uint8_t* target = direct ? data : buffer_.data();
    const std::size_t want = direct ? size : buffer_.size();
    auto got = source_.read_some(target, want);
    if (!got) {
      if (got.error().code == EINTR) continue;
      return fail(got.error());
    }
    const std::size_t n = std::min(*got, want);
    if (n == 0) return fail(unexpected_eof());
    if (direct) {
      data += n;
      size -= n;
    } else {
      const std::size_t take = std::min(n, size);
      std::memcpy(data, buffer_.data(), take);
      begin_ = take;
      end_ = n;
      data += take;
      size -= take;
    }
  }
  return {};
}

Result<std::uint32_t, FrameError> read_frame_length(BufferedReader& reader) {
  std::uint8_t be[4];
  if (auto r = reader.read_exact(be, sizeof be); !r) return fail(frame_io_error(r.error()));
  const std::uint32_t n = (std::uint32_t{be[0]} << 24) | (std::uint32_t{be[1]} << 16) |
                          (std::uint32_t{be[2]} << 8) | std::uint32_t{be[3]};
  if (n == 0 || n > MAX_FRAME_PAYLOAD) return fail(frame_error(FrameErrorKind::InvalidFrame));
  return n;
}

Result<void, IoError> read_payload(BufferedReader& reader, std::uint32_t length, Bytes& payload) {
  // The buffer grows with what has arrived, never with what the length promises: a peer that
  // announces 8 MiB and sends a byte now and then holds one step, not 8 MiB. A data frame fits
  // the first step, so it is still read in one piece.
  payload.clear();
  std::size_t have = 0;
  while (have < length) {
    const std::size_t step =
        std::min<std::size_t>(length - have, std::max(have, FRAME_BUFFER_FIRST_STEP));
    payload.resize(have + step);
    if (auto r = reader.read_exact(payload.data() + have, step); !r) return fail(r.error());
    have += step;
  }
  return {};
}

void release_large_payload(Bytes& payload) {
  if (payload.capacity() > FRAME_BUFFER_FIRST_STEP) Bytes().swap(payload);
}

Result<std::span<const std::uint8_t>, FrameError> take_frame(BufferedReader& reader) {
  auto n = read_frame_length(reader);
  if (!n) return fail(n.error());
  auto payload = reader.take(*n);
  if (!payload) return fail(frame_io_error(payload.error()));
  return *payload;
}

Result<void, FrameError> read_frame(BufferedReader& reader, Bytes& payload) {
  auto n = read_frame_length(reader);
  if (!n) return fail(n.error());
  if (auto r = read_payload(reader, *n, payload); !r) return fail(frame_io_error(r.error()));
  return {};
}

}  // namespace bf
