#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace bf {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string_view name;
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
  ::unsetenv(name);
  EXPECT_FALSE(env_text(name));
  ::setenv(name, "", 1);
  EXPECT_EQ(env_text(name), "");
  ::setenv(name, "名字 x", 1);
  EXPECT_EQ(env_text(name), "名字 x");
  ::setenv(name, "bad\xff", 1);
  EXPECT_FALSE(env_text(name));
  ::unsetenv(name);
}

TEST(Environment, HostNameIsTheSystemName) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(host_name(), std::string(buf));
}

}  // namespace
}  // namespace bf
