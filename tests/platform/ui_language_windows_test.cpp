// The panel's language on Windows comes from the user's preferred UI languages. Under Wine
// that list follows the Unix locale the program was started in, so the test command starts
// this test in several locales, each with the name it must give (tests/platform/CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>

#include "platform/environment.h"
#include "platform/ui_language.h"

namespace bf {
namespace {

TEST(UiLanguage, IsTheNameOfTheUsersFirstPreferredLanguage) {
  auto expected = env_text("BF_EXPECTED_UI_LANGUAGE");
  if (!expected) GTEST_SKIP() << "started in no locale of known name";
  EXPECT_EQ(system_ui_language(), *expected);
}

}  // namespace
}  // namespace bf
