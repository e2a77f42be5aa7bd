/*
 * Joins a device name and suffix into a peer id that fits a DNS label, and takes ids and display
 * names back out of what browsing finds.
 */
#include "manager/state/discovery_names.h"

#include "protocol/frame.h"

namespace bf {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A-Z, UTF-8 ones included, must match exactly, whatever the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string peer_id_for(std::string_view device_name, std::string_view suffix) {
  constexpr std::size_t MAX_LABEL_BYTES = 63;
  std::size_t room = MAX_LABEL_BYTES - 1;
  // With an 8-byte suffix, room is 62 and a longer name is cut at 54: 54 + 1 + 8 = 63. The first
  // test keeps room - suffix.size() from wrapping below zero.
  if (suffix.size() < room && device_name.size() > room - suffix.size()) {
    std::size_t cut = room - suffix.size();
    // Never inside a character: back off over continuation bytes (10xxxxxx).
    while (cut > 0 && (static_cast<unsigned char>(device_name[cut]) & 0xC0) == 0x80) --cut;
    device_name = device_name.substr(0, cut);
  }
  std::string id(device_name);
  id += '-';
  id += suffix;
  return id;
}

std::string peer_id_of(std::string_view full_name) {
  return std::string(full_name.substr(0, full_name.find('.')));
}

std::string display_name_of(const std::vector<mdns::TxtProperty>& txt, const std::string& peer_id) {
  for (const auto& property : txt) {
    if (!equal_ignoring_ascii_case(property.key, PEER_NAME_KEY)) continue;
    if (property.value && !property.value->empty() && is_valid_utf8(*property.value)) {
      return *property.value;
    }
    // The first matching key decides, even when a later duplicate has a usable value.
    return peer_id;
  }
  return peer_id;
}

}  // namespace bf
