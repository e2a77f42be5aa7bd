/*
 * Checks UTF-8 validation, the reading of environment variables as text, and the order in which
 * the home folder is chosen. Broken text reads the same as an unset variable, while an empty value
 * still counts as set. The environment belongs to the whole process, so the tests that change it
 * clean up at their end and use EXPECT, which lets a failed check still reach that cleanup.
 */
#include "platform/environment.h"
#include "platform/utf8_path.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "test_support.h"

namespace bf {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string_view name;
    // A view carries its own length, so the NUL case keeps all 3 bytes. Overlong forms hide a
    // shorter character: C0 AF would decode to 2F, the slash. F4 90 80 80 would be 110000 hex, one
    // past the highest scalar.
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string_view("a\0b", 3), true},
      {"two, three and four bytes", "\xC3\xA9\xE6\x96\x87\xF0\x9F\x98\x80", true},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "\xE6\x96", false},
      {"bad continuation", "\xE6\x41\x87", false},
      {"FF byte", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Environment, ReadsOnlySetUtf8Values) {
  const char* name = "BF_ENVIRONMENT_TEST_VALUE";
  test::set_env(name, nullptr);
  EXPECT_FALSE(env_text(name));
  test::set_env(name, "");
  // This holds only for a present, empty string; no value at all would compare unequal.
  EXPECT_EQ(env_text(name), "");
  test::set_env(name, "名字 x");
  EXPECT_EQ(env_text(name), "名字 x");
#ifdef _WIN32
  // Windows keeps UTF-16: its broken form is a lone surrogate.
  ::SetEnvironmentVariableW(L"BF_ENVIRONMENT_TEST_VALUE", L"bad\xD800");
#else
  test::set_env(name, "bad\xff");
#endif
  EXPECT_FALSE(env_text(name));
  test::set_env(name, nullptr);
}

TEST(Environment, HomeIsHomeThenUserProfileThenTheWorkingFolder) {
  // Both are read before the first change, for the restore at the end.
  auto home = env_text("HOME");
  auto profile = env_text("USERPROFILE");
  test::set_env("HOME", "/home/名字");
  test::set_env("USERPROFILE", "C:\\Users\\名字");
  EXPECT_EQ(home_folder(), path_from_utf8("/home/名字"));
  test::set_env("HOME", nullptr);
  EXPECT_EQ(home_folder(), path_from_utf8("C:\\Users\\名字"));
  // Outside Windows the backslashes are ordinary characters in a name, so only the joining
  // separator differs between platforms.
  EXPECT_EQ(
      path_to_utf8(home_folder() / "Downloads"),
      "C:\\Users\\名字" + std::string(1, std::filesystem::path::preferred_separator) + "Downloads");
  test::set_env("USERPROFILE", nullptr);
  EXPECT_EQ(home_folder(), std::filesystem::path("."));
  test::set_env("HOME", home ? home->c_str() : nullptr);
  test::set_env("USERPROFILE", profile ? profile->c_str() : nullptr);
}

}  // namespace
}  // namespace bf
