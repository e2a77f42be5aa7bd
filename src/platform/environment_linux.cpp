/*
 * Takes text from the C library and passes it on only as valid UTF-8, in strings the caller owns.
 */
#include "platform/environment.h"

#include "platform/utf8.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace bf {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or putenv may change the storage getenv points to.
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> host_name() {
  // HOST_NAME_MAX does not count the terminator, hence the extra byte.
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // POSIX leaves a truncated name possibly unterminated.
  buf[sizeof buf - 1] = '\0';
  std::string text(buf, std::strlen(buf));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string_view fallback_device_name() {
  return "Linux PC";
}

}  // namespace bf
