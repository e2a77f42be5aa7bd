#pragma once
// Starting other programs: detached (the desktop's opener) or waited for with their output
// captured (dialog tools). Any thread may call these; they touch no shared state.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace bf {

// Starts argv[0] (looked up on PATH when it holds no slash) with the remaining arguments and
// returns without waiting. The process is handed over to init, so it never becomes our
// zombie. It gets /dev/null as input, a session of its own and none of our descriptors beyond
// standard output and error. False when it could not be started (not found, not executable,
// fork failed).
bool spawn_detached(const std::vector<std::string>& argv);

struct RunOutput {
  int exit_status = 0;  // the exit code; 128 + the signal number when a signal ended it
  std::string standard_output;
};

enum class RunError {
  not_started,  // not found, not executable, no resources
  timed_out,    // still running when the time was up; it has been killed
  too_much_output,
};

// The most standard output run_and_capture keeps; a program that writes more is killed.
inline constexpr std::size_t kMaxCapturedOutput = 16 * 1024 * 1024;

// Runs argv (argv[0] looked up on PATH), with /dev/null as input and error output, and waits
// for it to end while collecting its standard output. Without a timeout it waits as long as
// the program runs (a dialog that the user answers).
Result<RunOutput, RunError> run_and_capture(const std::vector<std::string>& argv,
                                            std::optional<std::chrono::milliseconds> timeout);

}  // namespace bf
