// Reading frames within bounds: a frame's time runs from its first byte, a data frame larger
// than a chunk comes in pieces, and a large control frame is read only with budget.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "protocol/byte_sources.h"
#include "protocol/frame.h"
#include "protocol/frame_reader.h"

namespace bf {
namespace {

using namespace std::chrono_literals;
using test::raw_frame;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BUFFER = 256 * 1024;
// The id is 36 characters long, so a data payload has 3 + 36 = 39 bytes ahead of its data.
constexpr const char* ID = "0b5f3c1e-8d2a-4c7b-9e61-2f4a7d9c0e13";

// A scripted source that honours the deadline as a socket would, and may take `pause` before
// each read to deliver its bytes slowly.
class TimedSource : public TimedByteSource {
 public:
  explicit TimedSource(Bytes bytes, std::size_t step = SIZE_MAX)
      : script_(std::move(bytes), step) {}
  // Each call replaces the earlier deadline, and nullopt removes it.
  void set_deadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }
  Result<std::size_t, IoError> read_some(std::uint8_t* data, std::size_t size) override {
    // Records what was asked for, not what was delivered, since the request shows how much room
    // the reader had set aside.
    largest_request = std::max(largest_request, size);
    std::this_thread::sleep_for(pause);
    // Checked after the pause, so a read that sleeps past the deadline fails without taking a byte
    // from the script, even if bytes are ready.
    if (deadline_ && Clock::now() > *deadline_) return fail(io_error_from_errno(ETIMEDOUT));
    return script_.read_some(data, size);
  }
  std::chrono::milliseconds pause{0};
  std::size_t largest_request = 0;

 private:
  test::ScriptedSource script_;
  std::optional<Clock::time_point> deadline_;
};

// The payload is the kind byte and a JSON string, and `payload_size` counts both. For 12 that is
// the kind, a quote, nine x and a quote. Sizes below 3 do not work: the resize would cut off the
// opening quote.
Bytes control_frame(std::size_t payload_size) {
  Bytes payload{1, '"'};
  payload.resize(payload_size - 1, 'x');
  payload.push_back('"');
  return raw_frame(static_cast<std::uint32_t>(payload.size()), payload);
}

Bytes data_frame(std::string_view id, const Bytes& data) {
  // The id's length goes out high byte first: 36 becomes 0x00 0x24.
  Bytes payload{2, static_cast<std::uint8_t>(id.size() >> 8), static_cast<std::uint8_t>(id.size())};
  payload.insert(payload.end(), id.begin(), id.end());
  payload.insert(payload.end(), data.begin(), data.end());
  return raw_frame(static_cast<std::uint32_t>(payload.size()), payload);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The reader works on the caller's source and budget, so both have to outlive it. The default time
// is long enough that tests about other things do not run into it.
FrameReader reader_of(TimedSource& source, FrameBudget& budget,
                      std::chrono::milliseconds frame_time = 10s) {
  return FrameReader(source, BUFFER, budget, frame_time, [] { return false; });
}

TEST(FrameReader, DataFrameLargerThanAChunkComesInPiecesOfAChunkWithItsId) {
  Bytes data(5 * FILE_CHUNK_SIZE + 123);
  // As 7 is odd, the values pass through all 256 bytes before they repeat, so a dropped or doubled
  // byte shifts the pattern.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes chunk(FILE_CHUNK_SIZE, 0x5a);
  // The first frame's payload is 39 + 327,803 bytes, more than the whole buffer. The two frames
  // behind it show whether the reader stops exactly at its end.
  TimedSource source(joined({data_frame(ID, data), data_frame(ID, chunk), control_frame(20)}));
  FrameBudget budget;
  auto frames = reader_of(source, budget);

  Bytes got;
  while (got.size() < data.size()) {
    auto frame = frames.next(std::nullopt);
    ASSERT_TRUE(frame.ok());
    // At most 39 + 65,536 = 65,575 bytes, so the data takes at least six pieces. Each piece
    // carries the header again and decodes by itself.
    ASSERT_LE(frame->payload().size(), 3 + std::string_view(ID).size() + FILE_CHUNK_SIZE);
    auto piece = decode_file_data(frame->payload());
    ASSERT_TRUE(piece.ok());
    EXPECT_EQ(piece->transfer_id, ID);
    got.insert(got.end(), piece->data.begin(), piece->data.end());
  }
  EXPECT_EQ(got, data);
  // A chunk as a sender makes it comes whole; the stream stays in step.
  auto whole = frames.next(std::nullopt);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(decode_file_data(whole->payload())->data.size(), FILE_CHUNK_SIZE);
  auto after = frames.next(std::nullopt);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->payload().size(), 20u);
  EXPECT_LE(source.largest_request, BUFFER);  // never a read into a buffer of the frame's size
}

TEST(FrameReader, LargeFrameOfAnUndefinedKindIsReadNoFurtherThanItsKind) {
  FrameBudget budget;
  // The length announces the maximum but only two bytes follow, so a reader that went on to the
  // rest would meet the end and fail.
  TimedSource source(raw_frame(MAX_FRAME_PAYLOAD, Bytes{3, 'a'}));
  auto frames = reader_of(source, budget);
  auto frame = frames.next(std::nullopt);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->payload().size(), 1u);
  EXPECT_EQ(frame->payload()[0], 3);
}

TEST(FrameReader, LargeControlFrameHoldsBudgetOnlyWhileItLives) {
  const std::size_t size = 1024 * 1024;
  const std::size_t cost = size * CONTROL_FRAME_COST_PER_BYTE;
  // The limit is exactly one frame's cost. A share kept by the first block would leave the second
  // without budget, and its error would not be Io.
  FrameBudget budget(cost);
  {
    TimedSource source(control_frame(size));
    auto frames = reader_of(source, budget);
    auto frame = frames.next(std::nullopt);
    ASSERT_TRUE(frame.ok());
    // The share is held for as long as `frame` exists, which is until the end of this block.
    EXPECT_EQ(budget.in_use(), cost);
    EXPECT_TRUE(decode_control(frame->payload()).ok());
  }
  EXPECT_EQ(budget.in_use(), 0u);
  {
    SCOPED_TRACE("a frame that ends unfinished gives its share back too");
    Bytes cut = control_frame(size);
    // Only the closing quote is missing. The length still counts it, so the read runs into the end
    // one byte short.
    cut.pop_back();
    TimedSource source(cut);
    auto frames = reader_of(source, budget);
    auto frame = frames.next(std::nullopt);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().kind, FrameErrorKind::Io);
    // `frame` is still in scope here, so the share went back when the read failed, not when the
    // result was destroyed.
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

TEST(FrameReader, ControlFrameWithoutBudgetIsAMalformedMessage) {
  const std::size_t size = 512 * 1024;
  const std::size_t cost = size * CONTROL_FRAME_COST_PER_BYTE;
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t held_by_others;
  };
  const Case cases[] = {
      {"more than the whole budget", cost - 1, 0},
      {"others hold it until the frame's time is over", cost, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBudget budget(c.limit);
    // Taking zero in the first case has to succeed as well.
    ASSERT_EQ(budget.take(c.held_by_others, Clock::now(), nullptr), FrameBudget::Taken::Yes);
    TimedSource source(control_frame(size));
    // The short time limits how long the second case waits for a unit that nobody returns.
    auto frames = reader_of(source, budget, 300ms);
    auto frame = frames.next(std::nullopt);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().kind, FrameErrorKind::MessageFormat);
    // The refused frame leaves nothing behind; only the share taken above remains.
    EXPECT_EQ(budget.in_use(), c.held_by_others);
  }
}

TEST(FrameReader, ControlFrameWaitsForBudgetOthersGiveBack) {
  const std::size_t size = 512 * 1024;
  // Room for exactly this frame, so the one unit taken below is enough to make it wait.
  FrameBudget budget(size * CONTROL_FRAME_COST_PER_BYTE);
  ASSERT_EQ(budget.take(1, Clock::now(), nullptr), FrameBudget::Taken::Yes);
  std::thread other([&] {
    std::this_thread::sleep_for(100ms);
    budget.give_back(1);
  });
  TimedSource source(control_frame(size));
  auto frames = reader_of(source, budget);
  auto frame = frames.next(std::nullopt);
  // Joined before the assertion, which returns from the test on failure: destroying a thread that
  // is still joinable ends the process.
  other.join();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->payload().size(), size);
}

TEST(FrameReader, FrameTimeRunsFromTheFirstByteNotFromEachRead) {
  const Bytes message = control_frame(12);  // 16 bytes on the wire
  {
    SCOPED_TRACE("trickled past its time, each byte well inside it");
    TimedSource source(message, 1);
    // Sixteen reads of 60 ms need at least 960 ms against a limit of 500 ms. A time that started
    // again with each read would never run out.
    source.pause = 60ms;
    FrameBudget budget;
    auto frames = reader_of(source, budget, 500ms);
    auto frame = frames.next(std::nullopt);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().kind, FrameErrorKind::Io);
    // The source's own timeout error comes through with its text unchanged.
    EXPECT_EQ(frame.error().text, io_error_from_errno(ETIMEDOUT).text);
  }
  {
    SCOPED_TRACE("slow but complete inside its time");
    TimedSource source(message, 4);
    // Four reads of 150 ms take about 600 ms, well inside the 2 s.
    source.pause = 150ms;
    FrameBudget budget;
    auto frames = reader_of(source, budget, 2s);
    auto frame = frames.next(std::nullopt);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->payload().size(), 12u);
  }
}

}  // namespace
}  // namespace bf
