#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  bf::use_utf8_console();
  std::vector<std::string> args = bf::utf8_arguments(argc, argv);
  const int status =
      bf::cli::run_cli(args, std::cout, std::cerr, bf::standard_output_is_terminal());
  if (bf::cli::engine_threads_outlived()) {
    // A thread still runs and holds the engine: static objects must not be destroyed under
    // it, so the process ends without running their destructors (streams flushed first).
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}
