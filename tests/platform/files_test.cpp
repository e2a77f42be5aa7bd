/*
 * Runs the reading and replacing functions on real files and compares what is left on disk. The
 * fixture gives each test its own temporary folder; a test puts its starting files there with
 * plain streams or earlier replaces, calls the function under test and reads the result back
 * through read_file. The replace tests therefore rely on reading being right. The folder listing
 * is compared as a whole, so a stray temporary file fails the test too.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace bf {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() { dir = test::make_temp_folder("bf-files-"); }
  ~FilesTest() override {
    // The overload taking an error code does not report a failed removal by throwing, which a
    // destructor must not let out.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
};

TEST_F(FilesTest, ReadsEveryByte) {
  std::string content(100'000, '\0');
  // The cast keeps the low eight bits, and since 7 is odd, every 256 bytes in a row hold every
  // byte value, NUL and line ends included.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(dir / "f", std::ios::binary) << content;
  auto read = read_file(dir / "f");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);

  std::ofstream(dir / "e").close();
  auto empty = read_file(dir / "e");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(FilesTest, ReadReportsTheSystemError) {
  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(missing.error().text.empty());
}

TEST_F(FilesTest, ReplaceCreatesAndReplacesWithoutLeftovers) {
  for (Durability durability : {Durability::Atomic, Durability::Synced}) {
    ASSERT_TRUE(replace_file(dir / "f", "first, longer content", durability));
    // The second content is shorter, so an overwrite in place without truncation would leave the
    // tail of the first.
    ASSERT_TRUE(replace_file(dir / "f", "second", durability));
    EXPECT_EQ(*read_file(dir / "f"), "second");
    EXPECT_EQ(listing(), std::vector<std::string>{"f"});
  }
}

TEST_F(FilesTest, FailedReplaceLeavesTheOldFileAlone) {
  // A folder in the way of the rename: the write succeeds, the rename fails.
  fs::create_directories(dir / "d" / "inner");
  auto over_folder = replace_file(dir / "d", "x", Durability::Atomic);
  EXPECT_FALSE(over_folder);
  EXPECT_TRUE(fs::is_directory(dir / "d" / "inner"));
  EXPECT_EQ(listing(), std::vector<std::string>{"d"});

  auto no_folder = replace_file(dir / "missing" / "f", "x", Durability::Atomic);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code, ENOENT);
}

// A secret is never readable by others: not under a permissive umask, not while it is being
// written, not after replacing a file that was.
TEST_F(FilesTest, PrivateReplaceIsTheUsersAlone) {
  std::ofstream(dir / "key", std::ios::binary) << "old, readable by all";
#ifndef _WIN32
  ::chmod((dir / "key").c_str(), 0644);
  // The umask belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test early.
  mode_t old_umask = ::umask(0);
#endif
  auto replaced = replace_private_file(dir / "key", "secret");
#ifndef _WIN32
  ::umask(old_umask);
#endif
  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(*read_file(dir / "key"), "secret");
  EXPECT_EQ(listing(), std::vector<std::string>{"key"});
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key").c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits as well, and the 0644 of the replaced file must
  // not carry over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif

  auto no_folder = replace_private_file(dir / "missing" / "key", "secret");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code, ENOENT);
}

}  // namespace
}  // namespace bf
