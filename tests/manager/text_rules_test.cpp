#include <gtest/gtest.h>

#include <string>

#include "manager/state/text_rules.h"

namespace bf {
namespace {

// Texts typed on the command line or pasted into the panel are not checked for UTF-8 before
// the send rules look at them; a cut-off sequence once ran the trimming past the text's end.
TEST(TextRules, TrimmingNeverRunsPastTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"plain", "  hi \n", "hi"},
      {"ideographic spaces", "\u3000你好\u3000", "你好"},
      {"three-byte sequence cut after two", "\xe3\x80", "\xe3\x80"},
      {"cut sequence after white space", " \xe3", "\xe3"},
      {"four-byte lead alone", "\xf0", "\xf0"},
      {"stray continuation bytes", "\x80\x80 ", "\x80\x80"},
      {"undefined lead byte", "\xff", "\xff"},
      {"only white space", " \t\u2003", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty());
  }
}

}  // namespace
}  // namespace bf
