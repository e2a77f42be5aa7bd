// Launch at login: the XDG autostart entry, in a temporary configuration folder.
#include <cstdio>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/desktop_test_support.h"

namespace bf {
namespace {

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must hold before the variable is set: an empty XDG_CONFIG_HOME is ignored, and the
    // tests would then write to the user's own .config.
    ASSERT_FALSE(dir_.path().empty());
    env_.set("XDG_CONFIG_HOME", dir_.path().string());
  }
  std::filesystem::path entry() const { return dir_.path() / "autostart" / "brackenfly.desktop"; }

  test::TempDir dir_;
  test::EnvOverride env_;
};

TEST_F(AutostartTest, SwitchOnWritesTheEntryAndOffDeletesIt) {
  EXPECT_FALSE(launch_at_login_enabled());
  set_launch_at_login(true);
  ASSERT_TRUE(launch_at_login_enabled());
  // The link names the running program, here the test binary, so that is the path the entry must
  // carry.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(test::read_file(entry()), autostart_entry_text(executable));
  // The newlines on both sides make this match a whole line. The plain path fits only while it has
  // no character that the Exec line escapes.
  EXPECT_NE(test::read_file(entry()).find("\nExec=\"" + executable.string() + "\"\n"),
            std::string::npos);
  // Switching on again replaces the entry and leaves no temporary file behind.
  set_launch_at_login(true);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  set_launch_at_login(false);
  EXPECT_FALSE(launch_at_login_enabled());
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(AutostartTest, AnEntryWrittenByAnotherToolCountsAsOn) {
  std::filesystem::create_directories(entry().parent_path());
  // The Exec line names another program, yet the entry counts as on and can be switched off: its
  // content need not be ours.
  test::write_file(entry(), "[Desktop Entry]\nExec=/somewhere/else\n");
  EXPECT_TRUE(launch_at_login_enabled());
  set_launch_at_login(false);
  EXPECT_FALSE(launch_at_login_enabled());
}

TEST_F(AutostartTest, UnusableFolderLeavesItOff) {
  // Permissions do not stop root: a file where the folder should be stops everyone.
  test::write_file(dir_.path() / "autostart", "");
  set_launch_at_login(true);
  EXPECT_FALSE(launch_at_login_enabled());
  set_launch_at_login(false);
  // The one thing left is the blocking file itself, so neither call removed it or left a temporary
  // file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Two layers of escaping add up. Quoting puts a backslash before a quote, dollar sign, backtick or
// backslash, then the format's string rule doubles each backslash: a quote gets two in front, and
// one backslash becomes four. A percent sign is doubled, since a single one starts a field code.
TEST(AutostartEntry, ExecQuotesThePathForTheDesktopEntryFormat) {
  const std::string text = autostart_entry_text(R"(/opt/my "app"/$HOME/`x`/back\slash/100%/run)");
  EXPECT_NE(text.find("\nExec="
                      R"("/opt/my \\"app\\"/\\$HOME/\\`x\\`/back\\\\slash/100%%/run")"
                      "\n"),
            std::string::npos)
      << text;
}

// The entry is the application menu's launcher with the running program's own path, so a
// session starts the installed program exactly as the menu does.
TEST(AutostartEntry, IsTheLauncherRunningThisProgram) {
  const std::string launcher = test::read_file(BF_SOURCE_DIR "/packaging/brackenfly.desktop");
  // Guards the replace below, which would throw if the line were not found. 17 is the length of
  // that text: 15 characters and the two newlines.
  ASSERT_NE(launcher.find("\nExec=brackenfly\n"), std::string::npos);
  const std::filesystem::path program = "/usr/bin/brackenfly";
  std::string expected = launcher;
  expected.replace(expected.find("\nExec=brackenfly\n"), 17, "\nExec=\"/usr/bin/brackenfly\"\n");
  EXPECT_EQ(autostart_entry_text(program), expected);

  const std::string validator = test::find_program("desktop-file-validate");
  // Comes after the comparison with the launcher, so that part is checked even where the validator
  // is missing.
  if (validator.empty()) GTEST_SKIP() << "desktop-file-validate is not installed";
  test::TempDir dir;
  const auto file = dir.path() / "brackenfly.desktop";
  test::write_file(file, autostart_entry_text(R"(/opt/odd "place"/100%/brackenfly)"));
  const std::string command = validator + " '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // Warnings count too: the validator must exit with 0 and also print nothing.
  EXPECT_EQ(output, "");
}

TEST(AutostartEntry, Location) {
  struct Case {
    const char* name;
    // nullopt stands for a variable that is not set, which is a different case from an empty
    // string.
    std::optional<std::string> xdg_config_home, home, userprofile;
    std::filesystem::path want;
  };
  // The rows walk down the order of choice: an absolute XDG_CONFIG_HOME, then HOME, then
  // USERPROFILE, then the current folder. A value that cannot be used is passed over like a
  // missing one: "rel" falls to HOME, and a HOME with the byte 0xff, which UTF-8 never contains,
  // falls to USERPROFILE.
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "/xdg", "/home/u", std::nullopt, "/xdg/autostart/brackenfly.desktop"},
      {"HOME's .config", std::nullopt, "/home/u", std::nullopt,
       "/home/u/.config/autostart/brackenfly.desktop"},
      {"empty or relative XDG_CONFIG_HOME is ignored", "rel", "/home/u", std::nullopt,
       "/home/u/.config/autostart/brackenfly.desktop"},
      {"USERPROFILE without HOME", "", std::nullopt, "/profile",
       "/profile/.config/autostart/brackenfly.desktop"},
      {"HOME not valid UTF-8", std::nullopt, "/h\xff", "/profile",
       "/profile/.config/autostart/brackenfly.desktop"},
      {"no home at all", std::nullopt, std::nullopt, std::nullopt,
       "./.config/autostart/brackenfly.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new override for each row, with all three variables set below, so the machine's own values
    // cannot decide a case.
    test::EnvOverride env;
    env.set("XDG_CONFIG_HOME", c.xdg_config_home);
    env.set("HOME", c.home);
    env.set("USERPROFILE", c.userprofile);
    EXPECT_EQ(autostart_entry_path(), c.want);
  }
}

}  // namespace
}  // namespace bf
