#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/frame.h"

namespace bf {

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), buffer_(capacity) {}

Result<void, IoError> BufferedReader::read_exact(std::uint8_t* data, std::size_t size) {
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

Result<void, FrameError> read_frame(BufferedReader& reader, Bytes& payload) {
  auto n = read_frame_length(reader);
  if (!n) return fail(n.error());
  if (auto r = read_payload(reader, *n, payload); !r) return fail(frame_io_error(r.error()));
  return {};
}

}  // namespace bf
