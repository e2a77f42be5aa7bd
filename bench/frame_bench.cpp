// Codec cost per frame: a 64 KiB file chunk (the transfer hot path) and a typical offer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace {

// Times four codec paths: encoding a file-data frame, reading and decoding one, and the same pair
// for a control frame. The two decoding cases encode their frame once before the loop, then
// LoopSource hands the same bytes to a BufferedReader without end, so read_frame finds a new frame
// on each pass. The payload buffer lives outside the loop and is passed to read_frame again each
// time.
constexpr const char* TRANSFER_ID = "0b5f3c1e-8d2a-4c7b-9e61-2f4a7d9c0e13";

// Replays one encoded frame over and over, as a socket would deliver it.
class LoopSource : public bf::ByteSource {
 public:
  explicit LoopSource(bf::Bytes frame) : frame_(std::move(frame)) {}
  bf::Result<std::size_t, bf::IoError> read_some(std::uint8_t* data, std::size_t size) override {
    // Stops at the end of the frame, so a read may return less than asked: with a 100-byte frame
    // and offset 90, a 64-byte request gets 10 bytes.
    const std::size_t n = std::min(size, frame_.size() - offset_);
    std::memcpy(data, frame_.data() + offset_, n);
    // Wraps to 0 after the last byte; the frame must not be empty, or this divides by zero.
    offset_ = (offset_ + n) % frame_.size();
    return n;
  }

 private:
  bf::Bytes frame_;
  std::size_t offset_ = 0;
};

nlohmann::json typical_offer() {
  return bf::build_file_offer(TRANSFER_ID, "IMG_20240611_183012 假期.jpg", 4'718'592, "image/jpeg");
}

void BM_EncodeFileData64K(benchmark::State& state) {
  const bf::Bytes chunk(bf::FILE_CHUNK_SIZE, 0xa5);
  for (auto _ : state) {
    auto frame = bf::encode_file_data_frame(TRANSFER_ID, chunk);
    benchmark::DoNotOptimize(frame);
  }
  // Counts chunk bytes only, leaving the framing and transfer ID out of the throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_EncodeFileData64K);

void BM_ReadAndDecodeFileData64K(benchmark::State& state) {
  auto frame = bf::encode_file_data_frame(TRANSFER_ID, bf::Bytes(bf::FILE_CHUNK_SIZE, 0xa5));
  LoopSource source(std::move(frame).value());
  bf::BufferedReader reader(source);
  bf::Bytes payload;
  for (auto _ : state) {
    if (!bf::read_frame(reader, payload).ok()) state.SkipWithError("read failed");
    auto chunk = bf::decode_file_data(payload);
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bf::FILE_CHUNK_SIZE));
}
BENCHMARK(BM_ReadAndDecodeFileData64K);

void BM_EncodeControlFrame(benchmark::State& state) {
  const auto offer = typical_offer();
  for (auto _ : state) {
    auto frame = bf::encode_control_frame(offer);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeControlFrame);

void BM_ReadAndDecodeControlFrame(benchmark::State& state) {
  LoopSource source(bf::encode_control_frame(typical_offer()).value());
  bf::BufferedReader reader(source);
  bf::Bytes payload;
  for (auto _ : state) {
    if (!bf::read_frame(reader, payload).ok()) state.SkipWithError("read failed");
    auto message = bf::decode_control(payload);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_ReadAndDecodeControlFrame);

}  // namespace
