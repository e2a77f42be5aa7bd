#include "platform/io_error.h"

#include <cstring>

namespace bf {

IoError io_error_from_errno(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return IoError{code, text};
}

IoError unexpected_eof() {
  return IoError{0, "unexpected end of file"};
}

}  // namespace bf
