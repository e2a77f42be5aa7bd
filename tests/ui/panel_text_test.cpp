/*
 * Pins down the text the panel shows for sizes, transfer states, device counts, language choice
 * and the received-files folder. Most cases are tables of input and expected output, with the
 * input streamed into the failure message so a broken row can be identified. The last two tests
 * change environment variables of the whole process, so what they leave behind is visible to any
 * test that runs after them.
 */
#include <gtest/gtest.h>

#include "panel_harness.h"
#include "ui/language.h"
#include "ui/panel_sections.h"

namespace bf::testing {
namespace {

TEST(SizeText, UnitsAreChosenBeforeRounding) {
  // 1048063 / 1024 is about 1023.4995, which rounds down to 1023 KB. UINT64_MAX is one byte short
  // of 2^34 GB, so two decimals show it as 17179869184.00.
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1 KB"},
      {1048063, "1023 KB"}, {1048575, "1024 KB"},  // 1023.999 KB: still below 1024 before rounding
      {1572864, "1.5 MB"},  {3221225472, "3.00 GB"}, {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(size_text(bytes), want) << bytes;
}

TEST(HistoryWords, UnknownStatesShowAsFailedAndArrowsFollowDirection) {
  // Matching is exact: lowercase "completed" counts as unknown, just like an empty state.
  const std::vector<std::pair<std::string, std::string>> states{
      {"WAITING", "Waiting"}, {"TRANSFERRING", "Transferring"},
      {"COMPLETED", "Done"},  {"FAILED", "Failed"},
      {"PAUSED", "Failed"},   {"completed", "Failed"},
      {"", "Failed"}};
  for (const auto& [state, word] : states) EXPECT_EQ(state_word_shown(state), word) << state;
  EXPECT_EQ(direction_arrow("RECEIVING"), "↓");
  EXPECT_EQ(direction_arrow("SENDING"), "↑");
  // Anything other than "RECEIVING" is expected to get the up arrow.
  EXPECT_EQ(direction_arrow("sideways"), "↑");
}

TEST(ConnectedCount, CountsOnlyConnectedDevices) {
  EXPECT_EQ(connected_count_text({{"a", "A", PeerStatus::Connected},
                                  {"b", "B", PeerStatus::Nearby},
                                  {"c", "C", PeerStatus::Connecting}}),
            "Connected to 1 device(s)");
  // Devices that are still connecting do not count, so two of them give the searching text rather
  // than a count of 0.
  EXPECT_EQ(connected_count_text(
                {{"a", "A", PeerStatus::Connecting}, {"b", "B", PeerStatus::Connecting}}),
            "Searching for nearby devices");
}

TEST(Language, FirstPreferredNameDecides) {
  struct Case {
    std::map<std::string, std::string> env;
    bool chinese;
  };
  // An empty variable is passed over, but a non-empty one settles the matter: "POSIX" in LC_ALL
  // hides a Chinese LANG, and "en_US:zh_CN" is judged by en_US alone.
  const std::vector<Case> cases{
      {{{"LANG", "zh_CN.UTF-8"}}, true},
      {{{"LANGUAGE", "zh_TW:en"}}, true},
      {{{"LC_ALL", "ZH-hk"}}, true},
      {{{"LANGUAGE", "zh-Hans-SG"}}, true},
      {{{"LANG", "en_US.UTF-8"}}, false},
      {{{"LANG", "ja_JP.UTF-8"}}, false},
      {{{"LANGUAGE", "en_US:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, false},
      {{{"LANGUAGE", ":zh_CN"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", "zh_CN"}, {"LANG", "en"}}, true},
      {{{"LANG", "z"}}, false},
      {{{"LANG", "C"}}, false},
      {{{"LC_ALL", "POSIX"}, {"LANG", "zh_CN"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // Keeps unset (nullopt) apart from set but empty, and avoids touching the real environment.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const std::string name = preferred_language_name(lookup);
    EXPECT_EQ(is_chinese_language_name(name), c.chinese) << name;
  }
}

TEST(Language, DecidedOnceForTheProcess) {
  // The harness chose English before the first call; later changes do not count.
  EXPECT_FALSE(is_chinese_ui());
  ::setenv("LANGUAGE", "zh_CN", 1);
  // Still English although LANGUAGE now says zh_CN, because the choice was fixed by an earlier
  // call.
  EXPECT_EQ(tr("好", "OK"), "OK");
  ::setenv("LANGUAGE", "en_US", 1);
}

TEST(SettingsFolder, FollowsTheHomeRuleAfresh) {
  struct Case {
    const char* home;
    const char* profile;
    std::string want;
  };
  // A HOME of "\xff", which is not valid UTF-8, is treated like an unset one and falls back to
  // USERPROFILE, then to ".".
  const std::vector<Case> cases{
      {"/home/ann", "/profiles/ann", "/home/ann/Downloads/Brackenfly"},
      {nullptr, "/profiles/ann", "/profiles/ann/Downloads/Brackenfly"},
      {"\xff", "/profiles/ann", "/profiles/ann/Downloads/Brackenfly"},
      {nullptr, nullptr, "./Downloads/Brackenfly"},
  };
  const char* saved_home = std::getenv("HOME");
  // Copied because later setenv or unsetenv calls may invalidate the pointer from getenv.
  const std::optional<std::string> home =
      saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  for (const Case& c : cases) {
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.profile ? ::setenv("USERPROFILE", c.profile, 1) : ::unsetenv("USERPROFILE");
    // A folder remembered from the first row would fail the second.
    EXPECT_EQ(received_folder_text(), c.want) << (c.home ? c.home : "(unset)");
  }
  home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
}

}  // namespace
}  // namespace bf::testing
