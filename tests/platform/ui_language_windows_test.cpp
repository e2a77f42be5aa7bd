// The panel's language on Windows comes from the user's preferred UI languages; under Wine
// that list follows the Unix locale the test program was started in.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/ui_language.h"
#include "platform/windows_support.h"

namespace bf {
namespace {

TEST(UiLanguage, IsTheNameOfTheUsersDefaultUiLanguage) {
  auto name = system_ui_language();
  ASSERT_TRUE(name);
  // A language name ("en-US", "zh-CN"), not a number or a display name.
  EXPECT_GE(name->size(), 2u);
  for (char c : *name) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-')
        << *name;
  }
  // The first preferred language is the default one, whose name the system also gives.
  wchar_t expected[LOCALE_NAME_MAX_LENGTH] = {};
  ASSERT_GT(::LCIDToLocaleName(MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT), expected,
                               LOCALE_NAME_MAX_LENGTH, 0),
            0);
  EXPECT_EQ(*name, windows::narrow(expected));
}

}  // namespace
}  // namespace bf
