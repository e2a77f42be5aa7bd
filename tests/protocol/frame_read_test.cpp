/*
 * Feeds scripted byte streams to BufferedReader, read_frame and take_frame, and checks both the
 * bytes that come out and the requests the reader makes of its source. A ScriptedSource holds the
 * stream and limits how much one read delivers, so the same bytes can arrive whole, in pieces or
 * between interruptions. The source has to outlive the reader on top of it. Its counters, such as
 * largest_request, tell buffered, direct and growing reads apart where the bytes alone would look
 * the same.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>

#include "protocol/byte_sources.h"
#include "protocol/frame.h"

namespace bf {
namespace {

using test::bytes_of;
using test::raw_frame;
using test::ScriptedSource;

// Byte i holds i modulo 256, since the uint8_t counter wraps from 255 to 0. A lost or doubled byte
// therefore shifts everything after it and fails the comparison.
Bytes counting_bytes(std::size_t size) {
  Bytes out(size);
  std::iota(out.begin(), out.end(), std::uint8_t{0});
  return out;
}

TEST(BufferedReader, ShortAndInterruptedReadsAreContinued) {
  const Bytes stream = counting_bytes(20000);
  ScriptedSource source(stream, 1);
  source.interrupts_per_read = 1;
  BufferedReader reader(source);
  // Small reads served from the buffer, then one larger than the buffer.
  Bytes got(stream.size());
  ASSERT_TRUE(reader.read_exact(got.data(), 3).ok());
  ASSERT_TRUE(reader.read_exact(got.data() + 3, 5).ok());
  // The remaining 19,992 bytes arrive one at a time, so this single call has to keep asking until
  // it has them all.
  ASSERT_TRUE(reader.read_exact(got.data() + 8, got.size() - 8).ok());
  EXPECT_EQ(got, stream);
}

TEST(BufferedReader, LargeReadsBypassTheBuffer) {
  const Bytes stream = counting_bytes(70000);
  ScriptedSource source(stream);
  BufferedReader reader(source);
  Bytes head(10);
  ASSERT_TRUE(reader.read_exact(head.data(), head.size()).ok());
  // Ten bytes were wanted, but the reader asked for a full buffer, which leaves 8,182 bytes for
  // the next read.
  EXPECT_EQ(source.largest_request, 8192u);
  // The stream's 70,000 bytes cover the 10 + 65,536 read here, so neither read meets the end.
  Bytes rest(65536);
  ASSERT_TRUE(reader.read_exact(rest.data(), rest.size()).ok());
  // The first 8,182 bytes come from the buffer, the rest in one request into `rest`.
  EXPECT_EQ(source.largest_request, 65536u - (8192u - 10u));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), stream.begin() + 10));
}

TEST(BufferedReader, EndOfStreamAndFailures) {
  {
    // Three bytes for a read of four: the end comes after part of the request has been met, and
    // that still counts as a failure.
    ScriptedSource source(bytes_of("abc"));
    BufferedReader reader(source);
    Bytes got(4);
    auto r = reader.read_exact(got.data(), got.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, unexpected_eof().text);
  }
  {
    ScriptedSource source(bytes_of("abc"));
    // With the script used up, the source reports this error in place of a plain end, and its code
    // must come through unchanged.
    source.final_error = ECONNRESET;
    BufferedReader reader(source);
    Bytes got(4);
    auto r = reader.read_exact(got.data(), got.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ECONNRESET);
  }
}

// `stream` includes the four length bytes. `error` is compared only when `ok` is false, so the
// good cases leave it as {}.
struct ReadCase {
  const char* name;
  Bytes stream;
  bool ok;
  FrameErrorKind error;
};

TEST(ReadFrame, LengthsAndTruncation) {
  const Bytes largest(MAX_FRAME_PAYLOAD, 0x02);
  const ReadCase cases[] = {
      {"smallest", raw_frame(1, {0x01}), true, {}},
      {"largest", raw_frame(MAX_FRAME_PAYLOAD, largest), true, {}},
      {"zero length", raw_frame(0, bytes_of("\x01{}")), false, FrameErrorKind::InvalidFrame},
      {"one past the limit", raw_frame(MAX_FRAME_PAYLOAD + 1, {0x01}), false,
       FrameErrorKind::InvalidFrame},
      {"largest 32-bit length", raw_frame(0xFFFFFFFF, {}), false, FrameErrorKind::InvalidFrame},
      {"empty stream", {}, false, FrameErrorKind::Io},
      {"ends inside the length", {0x00, 0x00, 0x01}, false, FrameErrorKind::Io},
      {"ends inside the payload", raw_frame(5, bytes_of("\x01{}")), false, FrameErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t step : {std::size_t{1}, SIZE_MAX}) {
      // Only the "largest" case is over this size, so it runs with unlimited reads alone.
      if (step == 1 && c.stream.size() > 100000) continue;  // byte-wise 8 MiB adds nothing
      ScriptedSource source(c.stream, step);
      BufferedReader reader(source);
      // A fresh buffer for each run: one kept from the "largest" case would already have capacity,
      // and the check for rejected lengths below would fail.
      Bytes payload;
      auto r = read_frame(reader, payload);
      ASSERT_EQ(r.ok(), c.ok);
      if (c.ok) {
        // The comparison starts behind the four length bytes. Given both ends, std::equal also
        // fails when the sizes differ.
        EXPECT_TRUE(
            std::equal(payload.begin(), payload.end(), c.stream.begin() + 4, c.stream.end()));
        continue;
      }
      EXPECT_EQ(r.error().kind, c.error);
      if (c.error == FrameErrorKind::Io) {
        // An empty stream, a cut length and a cut payload all give the same text.
        EXPECT_EQ(r.error().text, unexpected_eof().text);
      }
      // A rejected length never reaches the allocator.
      if (c.error == FrameErrorKind::InvalidFrame) {
        EXPECT_EQ(payload.capacity(), 0u);
      }
    }
  }
}

TEST(ReadFrame, ConsecutiveFramesReuseOneBuffer) {
  Bytes stream = raw_frame(6, bytes_of("\x01[1,2]"));
  const Bytes second = raw_frame(2, Bytes{0x02, 0x00});
  stream.insert(stream.end(), second.begin(), second.end());
  // The first frame takes 4 + 6 = 10 bytes, which steps of three do not hit, so one read can carry
  // its last byte and the start of the second frame.
  ScriptedSource source(stream, 3);
  source.interrupts_per_read = 2;
  BufferedReader reader(source);
  Bytes payload;
  ASSERT_TRUE(read_frame(reader, payload).ok());
  EXPECT_EQ(payload, bytes_of("\x01[1,2]"));
  ASSERT_TRUE(read_frame(reader, payload).ok());
  // The second payload is shorter than the first, so the reused buffer has to shrink from six
  // bytes to two, or old bytes would show here.
  EXPECT_EQ(payload, Bytes({0x02, 0x00}));
  // A stream that ends between frames is still an unexpected end.
  auto end = read_frame(reader, payload);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, FrameErrorKind::Io);
}

TEST(ReadFrame, FailedReadIsIoWithTheSystemText) {
  // Two of the four length bytes arrive before the connection fails, so the error strikes inside a
  // frame.
  ScriptedSource source(Bytes{0x00, 0x00});
  source.final_error = ECONNRESET;
  BufferedReader reader(source);
  Bytes payload;
  auto r = read_frame(reader, payload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FrameErrorKind::Io);
  EXPECT_EQ(r.error().text, "Connection reset by peer");
}

// A file-data frame's payload: kind 2, the id's length and the id, then the data.
Bytes data_payload(std::string_view id, std::size_t size, std::uint8_t fill) {
  Bytes out(3 + id.size() + size, fill);
  out[0] = 0x02;
  // The high byte of the id's length is fixed at zero, so an id has to stay below 256 bytes.
  out[1] = 0x00;
  out[2] = static_cast<std::uint8_t>(id.size());
  std::copy(id.begin(), id.end(), out.begin() + 3);
  return out;
}

constexpr std::size_t LARGE_BUFFER = 256 * 1024;

TEST(TakeFrame, OneReadBringsSeveralFramesHandedOutWhereTheyLanded) {
  std::vector<Bytes> payloads;
  Bytes stream;
  for (std::uint8_t i = 0; i < 5; ++i) {
    // Each payload is 3 + 2 + 65,536 = 65,541 bytes, filled with its own index so that no two
    // frames can be mistaken for each other.
    payloads.push_back(data_payload("t1", FILE_CHUNK_SIZE, i));
    const Bytes frame = raw_frame(payloads.back().size(), payloads.back());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ScriptedSource source(stream);
  // A frame is 65,545 bytes with its length. The 262,144-byte buffer holds three of them and all
  // but 36 bytes of the fourth.
  BufferedReader reader(source, LARGE_BUFFER);
  const std::uint8_t* previous_end = nullptr;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    auto frame = take_frame(reader);
    ASSERT_TRUE(frame.ok());
    EXPECT_TRUE(std::equal(frame->begin(), frame->end(), payloads[i].begin(), payloads[i].end()));
    // The first three lie one after the other in the buffer as the read left them: no copy.
    if (i > 0 && i < 3) {
      // The gap of four is the next frame's length field. `previous_end` is only compared, never
      // read through, as later calls may move the buffer's contents.
      EXPECT_EQ(frame->data(), previous_end + 4);
    }
    previous_end = frame->data() + frame->size();
  }
  // 5 x 64 KiB in two reads of the buffer's size (the second moves the unfinished fourth
  // frame to the front first).
  EXPECT_EQ(source.calls, 2u);
  EXPECT_EQ(source.largest_request, LARGE_BUFFER);
  auto end = take_frame(reader);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, FrameErrorKind::Io);
}

TEST(TakeFrame, EveryWayTheBytesArriveGivesTheSameFrames) {
  // Small control frames, data chunks, and a control frame larger than the buffer.
  std::vector<Bytes> payloads = {bytes_of("\x01{}"),        data_payload("a", FILE_CHUNK_SIZE, 7),
                                 bytes_of("\x01[1,2]"),     Bytes(LARGE_BUFFER * 4 + 3, 0x01),
                                 data_payload("b", 100, 9), data_payload("a", FILE_CHUNK_SIZE, 8)};
  Bytes stream;
  for (const auto& p : payloads) {
    const Bytes frame = raw_frame(p.size(), p);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (const std::size_t step : {std::size_t{1}, std::size_t{4093}, std::size_t{100000},
                                 std::size_t{LARGE_BUFFER + 1}, SIZE_MAX}) {
    SCOPED_TRACE(step);
    ScriptedSource source(stream, step);
    // Interruptions are added to one step size only; the other runs show the splitting by itself.
    source.interrupts_per_read = step == 4093 ? 1 : 0;
    BufferedReader reader(source, LARGE_BUFFER);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(i);
      auto frame = take_frame(reader);
      ASSERT_TRUE(frame.ok());
      // Compared before the next take_frame, because the frame points into the reader's buffer.
      ASSERT_TRUE(std::equal(frame->begin(), frame->end(), payloads[i].begin(), payloads[i].end()));
      // Once past the large frame, the buffer is back to its own size.
      if (i == 3) source.largest_request = 0;
    }
    EXPECT_LE(source.largest_request, LARGE_BUFFER);
    EXPECT_EQ(source.consumed(), stream.size());
  }
}

TEST(TakeFrame, TheBufferGrowsWithWhatArrivesNotWithTheLength) {
  // 8 MiB announced, 300 KiB sent: the reader never asks for room it has not seen filled.
  ScriptedSource source(raw_frame(MAX_FRAME_PAYLOAD, Bytes(300 * 1024, 0x01)), 64 * 1024);
  BufferedReader reader(source, LARGE_BUFFER);
  auto r = take_frame(reader);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, unexpected_eof().text);
  EXPECT_LE(source.largest_request, LARGE_BUFFER);
}

}  // namespace
}  // namespace bf
