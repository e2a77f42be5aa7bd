// Running a program and collecting its output, bounded by a timeout.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/desktop_test_support.h"

namespace bf {
namespace {

using namespace std::chrono_literals;

TEST(RunAndCapture, OutputAndExitStatus) {
  auto run = run_and_capture({"sh", "-c", "printf 'a\\nb'; echo oops >&2; exit 3"}, 5s);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->standard_output, "a\nb");  // standard error is not collected
  EXPECT_EQ(run->exit_status, 3);

  auto killed = run_and_capture({"sh", "-c", "kill -9 $$"}, 5s);
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exit_status, 128 + 9);
}

TEST(RunAndCapture, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    RunError want;
  };
  const Case cases[] = {
      {"missing program", {"bf-no-such-program"}, RunError::not_started},
      {"empty command", {}, RunError::not_started},
      {"runs past the timeout", {"sleep", "5"}, RunError::timed_out},
      // Closing its output does not let a program run past the timeout either.
      {"silent past the timeout", {"sh", "-c", "exec >&-; sleep 5"}, RunError::timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_and_capture(c.argv, 200ms);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), c.want);
  }
  EXPECT_TRUE(test::zombie_children().empty());
}

TEST(RunAndCapture, EndlessOutputIsCut) {
  auto run = run_and_capture({"yes", "0123456789abcdef"}, 30s);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), RunError::too_much_output);
}

}  // namespace
}  // namespace bf
