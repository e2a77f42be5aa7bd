#pragma once
// The panel's language: every user text exists as a Chinese and an English member, and
// one process-wide choice, made on first use, picks which one is shown.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bf {

// The member of the pair for this process's UI language. Safe from any thread; the first
// call (from whichever thread) makes the decision, which then holds for the whole run.
std::string tr(std::string_view zh, std::string_view en);
bool is_chinese_ui();

// The user's first preferred language name: the first non-empty of LANGUAGE (its first
// colon-separated entry), LC_ALL, LC_MESSAGES and LANG; empty when none is set.
// `lookup` reads one environment variable.
std::string preferred_language_name(
    const std::function<std::optional<std::string>(const char*)>& lookup);

// Chinese exactly when the lower-cased name starts with "zh" ("C", "POSIX" and "" do not).
bool is_chinese_language_name(std::string_view name);

}  // namespace bf
