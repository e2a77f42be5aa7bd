#pragma once
// Environment variables and the machine's host name, as the start-up rules read them.
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace bf {

// The variable's value when it is set and valid UTF-8 (an empty value counts); else nullopt.
std::optional<std::string> env_text(const char* name);

// gethostname(); nullopt when the call fails or the name is not valid UTF-8.
std::optional<std::string> host_name();

}  // namespace bf
