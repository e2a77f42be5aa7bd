#pragma once
// The user's preferred language for program texts, where the system keeps it in a setting of
// its own rather than in the environment.
#include <optional>
#include <string>

namespace bf {

// The first of the user's preferred UI languages as a language name ("zh-CN", "en-US") on
// Windows (the Region and Language setting); nullopt on Linux, where the environment
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) says it, and when the system gives none.
std::optional<std::string> system_ui_language();

}  // namespace bf
