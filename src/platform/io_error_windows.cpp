#include "platform/io_error.h"

#include <cstring>

namespace bf {

IoError io_error_from_errno(int code) {
  // The C runtime's strerror keeps its buffer per thread.
  return IoError{code, std::strerror(code)};
}

IoError unexpected_eof() {
  return IoError{0, "unexpected end of file"};
}

}  // namespace bf
