#pragma once
// brackenfly-cli's commands over one engine of its own (same folders, identity and history
// as the program).
#include <ostream>
#include <string>
#include <vector>

namespace bf::cli {

// Parses and runs; the process exit code. Errors are one line on `err`.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool terminal);
// Whether an engine thread still held the engine when the command ended (its wait for them
// is bounded at 2 s): the process must then end without destroying static objects.
bool engine_threads_outlived();

}  // namespace bf::cli
