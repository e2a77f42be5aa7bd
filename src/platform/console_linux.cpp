/*
 * Copies argv byte for byte and asks isatty about the standard descriptors.
 */
#include "platform/console.h"

#include <unistd.h>

namespace bf {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // At argc 0 the range would start past its end.
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

bool standard_output_is_terminal() {
  return ::isatty(STDOUT_FILENO) != 0;
}

bool standard_input_is_terminal() {
  return ::isatty(STDIN_FILENO) != 0;
}

void use_utf8_console() {}

}  // namespace bf
