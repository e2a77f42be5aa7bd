#include "platform/files.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace bf {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() { dir = test::make_temp_folder("bf-files-"); }
  ~FilesTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
};

TEST_F(FilesTest, ReadsEveryByte) {
  std::string content(100'000, '\0');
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

}  // namespace
}  // namespace bf
