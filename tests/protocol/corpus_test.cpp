#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "protocol/fuzz_decode.h"

namespace bf {
namespace {

// Replays every seed in corpus/, so sanitizer builds check the decoder on each run. Seeds
// are small hand-made streams; a fuzzer's finds belong here too.
TEST(DecodeCorpus, EverySeedDecodesWithoutFault) {
  const std::filesystem::path dir = std::filesystem::path(BF_SOURCE_DIR) / "tests/protocol/corpus";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bf_fuzz_decode(seed.data(), seed.size()), 0);
    any = true;
  }
  EXPECT_TRUE(any);
}

// Every prefix and every read size of one mixed stream: truncation at each byte.
TEST(DecodeCorpus, TruncatedMixedStream) {
  Bytes stream = {0x00};
  for (const auto& message :
       {build_hello("A-1", "甲"), build_transfer_message(wire::FILE_END, "t")}) {
    auto frame = encode_control_frame(message);
    ASSERT_TRUE(frame.ok());
    stream.insert(stream.end(), frame->begin(), frame->end());
  }
  auto chunk = encode_file_data_frame("t", Bytes(40, 0xab));
  ASSERT_TRUE(chunk.ok());
  stream.insert(stream.end(), chunk->begin(), chunk->end());
  for (std::uint8_t step : {0, 1, 3, 7}) {
    stream[0] = step;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      EXPECT_EQ(bf_fuzz_decode(stream.data(), cut), 0);
    }
  }
}

}  // namespace
}  // namespace bf
