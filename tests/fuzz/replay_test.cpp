#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace bf::fuzz {
namespace {

// Every corpus case through its fuzz entry point, so the normal and sanitizer builds check
// each seed and each input a fuzzer once failed on. A failed property aborts the program.
struct Corpus {
  const char* folder;  // below the source tree
  int (*entry)(const std::uint8_t*, std::size_t);
};

// From the table in CMakeLists.txt, which the fuzzers read too.
constexpr Corpus CORPORA[] = {
#include "fuzz_corpora.inc"
};

TEST(FuzzCorpus, EveryCaseRunsThroughItsEntryPoint) {
  for (const Corpus& corpus : CORPORA) {
    const std::filesystem::path dir = std::filesystem::path(BF_SOURCE_DIR) / corpus.folder;
    SCOPED_TRACE(corpus.folder);
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    int cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().filename().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>()};
      EXPECT_EQ(corpus.entry(bytes.data(), bytes.size()), 0);
      ++cases;
    }
    EXPECT_GT(cases, 0);
  }
}

}  // namespace
}  // namespace bf::fuzz
