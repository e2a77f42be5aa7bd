#pragma once
// An operating-system I/O failure as the user sees it: the system's own text for the error.
#include <string>

namespace bf {

struct IoError {
  int code = 0;      // errno value; 0 for end of stream or errors of our own
  std::string text;  // shown to the user as is
};

// strerror text for an errno value.
IoError io_error_from_errno(int code);
// The stream ended before the expected byte count arrived.
IoError unexpected_eof();

}  // namespace bf
