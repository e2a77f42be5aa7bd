#include "manager/state/received_name.h"

#include <algorithm>

#include "manager/state/text_rules.h"

namespace bf {

namespace {

constexpr std::string_view PARTIAL_PREFIX = ".brackenfly-";
constexpr std::string_view PARTIAL_SUFFIX = ".part";

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_forbidden_on_windows(char c) {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
         c == '?' || c == '*';
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 in any case: Windows opens the device for these
// whatever extension follows.
bool is_windows_device_name(std::string_view word) {
  std::string upper;
  for (char c : word) upper += ascii_upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

std::string sanitize_received_name(std::string_view name) {
  std::string replaced(name);
  for (char& c : replaced) {
    if (is_forbidden_on_windows(c)) c = '_';
  }
  // Trimmed before control characters are replaced, so a stray line end at either end of a
  // name goes rather than becoming "_".
  std::string trimmed(trim_white_space(replaced));
  for (char& c : trimmed) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '_';
  }
  // Windows strips trailing dots and spaces when it opens a name, so "a." and "a" would be
  // one file there. This also turns "." and "..", the folder itself and its parent, into "".
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
  if (trimmed.empty()) return "received-file";
  std::size_t word_end = std::min(trimmed.find('.'), trimmed.size());
  // "con .txt" opens the device as well.
  while (word_end > 0 && trimmed[word_end - 1] == ' ') --word_end;
  if (is_windows_device_name(std::string_view(trimmed).substr(0, word_end))) {
    trimmed.insert(word_end, "_");
  }
  // The next start removes hidden partial files as a killed run's leftovers; a received file
  // must never look like one (received_name_candidate sees to the numbered names).
  if (trimmed.starts_with(PARTIAL_PREFIX)) trimmed[0] = '_';
  return trimmed;
}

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
  // ".brackenfly.part" numbered would be ".brackenfly-1.part": a partial file's name.
  if (candidate.starts_with(PARTIAL_PREFIX)) candidate[0] = '_';
  return candidate;
}

}  // namespace bf
