#include "ui/language.h"

#include <cstdlib>
#include <mutex>

#include "platform/ui_language.h"

namespace bf {
namespace {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct UiLanguage {
  std::once_flag decided;
  bool chinese = false;
};

UiLanguage& ui_language() {
  // Decided once for the process: the tray thread and the GUI thread may both ask first.
  static UiLanguage language;
  std::call_once(language.decided, [] {
    // Windows keeps the choice in its own setting; Linux in the environment.
    auto name = system_ui_language();
    language.chinese =
        is_chinese_language_name(name ? *name : preferred_language_name(environment_variable));
  });
  return language;
}

}  // namespace

std::string preferred_language_name(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  if (auto language = lookup("LANGUAGE")) {
    std::string first = language->substr(0, language->find(':'));
    if (!first.empty()) return first;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = lookup(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

bool is_chinese_language_name(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return name.size() >= 2 && lower(name[0]) == 'z' && lower(name[1]) == 'h';
}

bool is_chinese_ui() {
  return ui_language().chinese;
}

std::string tr(std::string_view zh, std::string_view en) {
  return std::string(is_chinese_ui() ? zh : en);
}

}  // namespace bf
