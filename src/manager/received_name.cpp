#include "manager/received_name.h"

#include "manager/text_rules.h"

namespace bf {

namespace {

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string sanitize_received_name(std::string_view name) {
  std::string replaced(name);
  for (char& c : replaced) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  // Trimmed before control characters are replaced, so a stray line end at either end of a
  // name goes rather than becoming "_".
  std::string trimmed(trim_white_space(replaced));
  for (char& c : trimmed) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '_';
  }
  // "." and ".." would name the folder itself or its parent, not a file inside it.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "received-file";
  return trimmed;
}

namespace {
constexpr std::string_view PARTIAL_PREFIX = ".brackenfly-";
constexpr std::string_view PARTIAL_SUFFIX = ".part";
}  // namespace

std::string partial_file_name(std::string_view record_id) {
  std::string name(PARTIAL_PREFIX);
  name += record_id;
  name += PARTIAL_SUFFIX;
  return name;
}

bool is_partial_file_name(std::string_view name) {
  return name.size() > PARTIAL_PREFIX.size() + PARTIAL_SUFFIX.size() &&
         name.starts_with(PARTIAL_PREFIX) && name.ends_with(PARTIAL_SUFFIX);
}

std::string received_name_candidate(std::string_view sanitized, unsigned n) {
  std::string_view stem = sanitized;
  std::string_view extension;
  auto dot = sanitized.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = sanitized.substr(0, dot);
    // A name ending in a dot loses that dot in the numbered candidates.
    if (dot + 1 < sanitized.size()) extension = sanitized.substr(dot);
  }
  std::string suffix = n == 0 ? std::string() : "-" + std::to_string(n);
  if (n == 0 && sanitized.size() <= MAX_FILE_NAME_BYTES) return std::string(sanitized);
  if (n == 0) {
    // Unnumbered but too long: the same rule as a numbered one, with the dot kept.
    extension = dot != std::string_view::npos && dot != 0 ? sanitized.substr(dot) : "";
  }
  // An extension that leaves no room for a stem is not worth keeping.
  if (extension.size() + suffix.size() >= MAX_FILE_NAME_BYTES / 2) {
    stem = sanitized;
    extension = {};
  }
  std::size_t room = MAX_FILE_NAME_BYTES - extension.size() - suffix.size();
  std::string candidate(utf8_prefix(stem, room));
  candidate += suffix;
  candidate += extension;
  return candidate;
}

}  // namespace bf
