// Opening a file with the desktop's opener, through a stand-in xdg-open on PATH.
#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/desktop_test_support.h"

namespace bf {
namespace {

// Members are destroyed in reverse order, so PATH gets its old value back before the folder it
// pointed to is removed.
class OpenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directory(bin_dir());
    env_.set("PATH", bin_dir().string());
  }
  std::filesystem::path bin_dir() const { return dir_.path() / "bin"; }

  test::TempDir dir_;
  test::EnvOverride env_;
};

TEST_F(OpenFileTest, StartsTheOpenerWithThePathAndLeavesNoZombie) {
  const auto opened = dir_.path() / "opened";
  const auto file = dir_.path() / "照片 1.jpg";
  test::write_script(bin_dir() / "xdg-open", "printf '%s' \"$1\" > '" + opened.string() + "'\n");
  ASSERT_TRUE(open_with_default_app(file));
  EXPECT_TRUE(test::zombie_children().empty());
  // The opener may still be running when the call returns, so its record is polled for. The space
  // in the name shows that the path arrives as one argument.
  EXPECT_TRUE(test::eventually([&] { return test::read_file(opened) == file.string(); }))
      << test::read_file(opened);
  EXPECT_TRUE(test::zombie_children().empty());
}

TEST_F(OpenFileTest, RelativePathsReachTheOpenerAbsolute) {
  const auto opened = dir_.path() / "opened";
  test::write_script(bin_dir() / "xdg-open", "printf '%s' \"$1\" > '" + opened.string() + "'\n");
  // Passed on unchanged, this name would look like an option; made absolute, it begins with a
  // slash. The file need not exist.
  ASSERT_TRUE(open_with_default_app("-rf"));
  const auto want = (std::filesystem::current_path() / "-rf").string();
  EXPECT_TRUE(test::eventually([&] { return test::read_file(opened) == want; }))
      << test::read_file(opened);
}

TEST_F(OpenFileTest, FalseWhenTheOpenerCannotStart) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no xdg-open at all
  };
  const Case cases[] = {
      {"not installed", nullptr},
      {"its interpreter is missing", "#!/nonexistent/interpreter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin_dir() / "xdg-open");
    if (c.script) {
      // write_script would put a working #!/bin/sh line first. The mode bits are set so that the
      // missing interpreter, not a lack of permission, stops the start.
      test::write_file(bin_dir() / "xdg-open", c.script);
      ::chmod((bin_dir() / "xdg-open").c_str(), 0755);
    }
    EXPECT_FALSE(open_with_default_app(dir_.path() / "a.txt"));
    // A child that failed to start must have been reaped too.
    EXPECT_TRUE(test::zombie_children().empty());
  }
}

}  // namespace
}  // namespace bf
