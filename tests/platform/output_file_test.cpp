/*
 * Checks a file that is created only if its name is free and then written chunk by chunk. The
 * content is read back by path through read_file while the file is still open, so bytes held in a
 * buffer inside the process would be missed at once. The last test follows the open file through a
 * move construction and a move assignment, after which only the newest owner may write.
 */
#include "platform/output_file.h"

#include <gtest/gtest.h>

#include "test_support.h"
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/files.h"

namespace bf {
namespace {

namespace fs = std::filesystem;

class OutputFileTest : public ::testing::Test {
 protected:
  OutputFileTest() { dir = test::make_temp_folder("bf-output-"); }
  ~OutputFileTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // The sum wraps at 256, and 31 is odd, so a pattern repeats only after 256 bytes. For example,
  // size 5 and seed 0 give 0, 31, 62, 93, 124.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

TEST_F(OutputFileTest, EveryChunkReachesTheFileAtOnce) {
  auto file = OutputFile::create_exclusive(dir / "f");
  ASSERT_TRUE(file);
  // Sizes around the 8 KiB buffer: small, exactly full, larger, a 64 KiB data chunk, empty.
  std::string expected;
  std::uint8_t seed = 1;
  // The first two sizes add up to 10 + 8182 = 8192. The empty chunk must succeed and leave the
  // content as it was.
  for (std::size_t size : {10u, 8182u, 8192u, 8191u, 8193u, 65536u, 0u, 1u}) {
    SCOPED_TRACE(size);
    auto chunk = pattern_bytes(size, seed++);
    ASSERT_TRUE(file->write(chunk));
    expected.append(chunk.begin(), chunk.end());
    EXPECT_EQ(*read_file(dir / "f"), expected);
  }
  ASSERT_TRUE(file->sync());
  file->close();
  EXPECT_FALSE(file->is_open());
  EXPECT_EQ(*read_file(dir / "f"), expected);
}

TEST_F(OutputFileTest, NeverReplacesAnExistingFile) {
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // exclusive create is tried.
  std::ofstream(dir / "taken") << "keep";
  auto file = OutputFile::create_exclusive(dir / "taken");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, EEXIST);
  EXPECT_EQ(*read_file(dir / "taken"), "keep");

  fs::create_directory(dir / "folder");
  EXPECT_EQ(OutputFile::create_exclusive(dir / "folder").error().code, EEXIST);
}

// Windows files have no mode bits: access comes from the folder's access list.
#ifndef _WIN32
TEST_F(OutputFileTest, CreatesWithOrdinaryPermissions) {
  // A fixed mask makes the result independent of the caller's environment: 0666 without 022 is
  // 0644.
  mode_t old_mask = ::umask(022);
  auto file = OutputFile::create_exclusive(dir / "f");
  ::umask(old_mask);
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}
#endif

TEST_F(OutputFileTest, MovedFileKeepsWritingAndClosesOnce) {
  auto created = OutputFile::create_exclusive(dir / "f");
  ASSERT_TRUE(created);
  OutputFile first = std::move(*created);
  EXPECT_FALSE(created->is_open());
  ASSERT_TRUE(first.write(pattern_bytes(5, 0)));
  OutputFile second;
  second = std::move(first);
  EXPECT_FALSE(first.is_open());
  ASSERT_TRUE(second.write(pattern_bytes(5, 5)));
  EXPECT_FALSE(first.write(pattern_bytes(1, 0)));  // a moved-from file refuses writes
  second.close();
  // A second close must do no harm, since the handle was given up by the first.
  second.close();
  // Two chunks of 5 bytes make 10; the refused write added nothing.
  EXPECT_EQ(read_file(dir / "f")->size(), 10u);
}

}  // namespace
}  // namespace bf
