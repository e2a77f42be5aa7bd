// The settings window's launch-at-login row on Windows, run under Wine in the build's own
// Wine prefix: the registry is the only truth, read back with the system's `reg` tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "panel_harness.h"
#include "platform/desktop.h"

// After the panel's headers: windows.h defines macros (DELETE) that clash with their names.
#include <windows.h>

namespace bf::testing {
namespace {

const std::string RUN_KEY = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

// What a command printed (output and errors), through the system's command interpreter.
std::string output_of(const std::string& command) {
  std::FILE* pipe = ::_popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
  ::_pclose(pipe);
  return out;
}

std::string query_run_value() {
  return output_of("reg query \"" + RUN_KEY + "\" /v Brackenfly");
}

std::string this_program() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, length < MAX_PATH ? length : 0);
}

class LaunchAtLoginRow : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)output_of("reg delete \"" + RUN_KEY + "\" /v Brackenfly /f");
    ASSERT_FALSE(launch_at_login_enabled());
    // The first frame grows the font atlas, and the bottom bar moves once it has.
    h.frame();
    h.click("⚙##settings");
    ASSERT_TRUE(h.panel.settings_open);
  }
  void TearDown() override { (void)output_of("reg delete \"" + RUN_KEY + "\" /v Brackenfly /f"); }

  PanelHarness h;
};

TEST_F(LaunchAtLoginRow, TickingWritesTheQuotedProgramPathAndUntickingDeletesIt) {
  h.click("##launch-at-login");
  const std::string on = query_run_value();
  EXPECT_NE(on.find("REG_SZ"), std::string::npos) << on;
  EXPECT_NE(on.find("\"" + this_program() + "\""), std::string::npos) << on;
  EXPECT_TRUE(launch_at_login_enabled());

  h.click("##launch-at-login");
  const std::string off = query_run_value();
  EXPECT_EQ(off.find("REG_SZ"), std::string::npos) << off;
  EXPECT_FALSE(launch_at_login_enabled());
}

TEST_F(LaunchAtLoginRow, AValueWrittenByAnotherToolCountsAsOnAndUntickingDeletesIt) {
  (void)output_of("reg add \"" + RUN_KEY +
                  R"(" /v Brackenfly /t REG_SZ /d "C:\elsewhere\x.exe" /f)");
  ASSERT_TRUE(launch_at_login_enabled());
  h.click("##launch-at-login");
  const std::string off = query_run_value();
  EXPECT_EQ(off.find("elsewhere"), std::string::npos) << off;
  EXPECT_FALSE(launch_at_login_enabled());
}

}  // namespace
}  // namespace bf::testing
