/*
 * Turns the list of known devices into JSON text and back, and keeps it within a fixed size.
 * Loading reads the file, parses it and then bounds the result; saving bounds first, then
 * serialises and replaces the file, so both ends apply the same limit. Parsing refuses a wrong
 * outer shape as a whole but drops bad entries one at a time. The functions share no state and
 * take no lock.
 */
#include "manager/state/known_devices.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "platform/files.h"

namespace bf {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The reader accepts exactly this number, so raising it makes every file written before read as an
// empty list.
constexpr int FORMAT_VERSION = 1;

// Keys, in the order they are written.
constexpr const char* KEY_VERSION = "version";
constexpr const char* KEY_DEVICES = "devices";
constexpr const char* KEY_PEER_ID = "peerId";
constexpr const char* KEY_FINGERPRINT = "fingerprint";
constexpr const char* KEY_NAME = "name";
constexpr const char* KEY_FIRST_SEEN = "firstSeen";
constexpr const char* KEY_LAST_SEEN = "lastSeen";
constexpr const char* KEY_VERIFIED = "verified";
constexpr const char* KEY_AUTO_ACCEPT = "autoAccept";

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON integer that fits a signed 64-bit value; fractions, strings and larger numbers give
// nothing. 1.0 counts as a fraction, because the parser stores it as floating point.
std::optional<std::int64_t> integer_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The unsigned test has to come first: the library's is_number_integer is also true for unsigned
  // values, and reading one above the signed maximum there would wrap it to a negative time.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> bool_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// All seven members must be present with the right type, or the entry is dropped; no defaults are
// filled in. An empty name is accepted, while an empty peer id or fingerprint is not.
std::optional<KnownDevice> device_from(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto peer_id = string_member(element, KEY_PEER_ID);
  auto fingerprint = string_member(element, KEY_FINGERPRINT);
  auto name = string_member(element, KEY_NAME);
  auto first_seen = integer_member(element, KEY_FIRST_SEEN);
  auto last_seen = integer_member(element, KEY_LAST_SEEN);
  auto verified = bool_member(element, KEY_VERIFIED);
  auto auto_accept = bool_member(element, KEY_AUTO_ACCEPT);
  if (!peer_id || !fingerprint || !name || !first_seen || !last_seen || !verified || !auto_accept) {
    return std::nullopt;
  }
  if (peer_id->empty() || fingerprint->empty()) return std::nullopt;
  return KnownDevice{std::move(*peer_id), std::move(*fingerprint),
                     std::move(*name),    *first_seen,
                     *last_seen,          *verified,
                     *auto_accept};
}

}  // namespace

std::vector<KnownDevice> parse_known_devices(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends in the empty list below.
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return {};
  auto version = integer_member(root, KEY_VERSION);
  auto list = root.find(KEY_DEVICES);
  if (!version || *version != FORMAT_VERSION || list == root.end() || !list->is_array()) return {};

  std::vector<KnownDevice> devices;
  std::unordered_map<std::string, std::size_t> index_of;  // peer id -> place in `devices`
  for (const Json& element : *list) {
    auto device = device_from(element);
    if (!device) continue;
    // Records the place the entry would take if its peer id is new. For ids A, B, A the third
    // try_emplace finds A at 0, so the later A overwrites devices[0] and the result is A, B.
    auto [it, added] = index_of.try_emplace(device->peer_id, devices.size());
    if (added) {
      devices.push_back(std::move(*device));
    } else {
      devices[it->second] = std::move(*device);
    }
  }
  return devices;
}

std::string serialize_known_devices(const std::vector<KnownDevice>& devices) {
  // The ordered variant keeps members in insertion order; plain Json would sort them by key, so
  // the order of the assignments below is the order in the file.
  OrderedJson list = OrderedJson::array();
  for (const KnownDevice& d : devices) {
    OrderedJson entry = OrderedJson::object();
    entry[KEY_PEER_ID] = d.peer_id;
    entry[KEY_FINGERPRINT] = d.fingerprint;
    entry[KEY_NAME] = d.name;
    entry[KEY_FIRST_SEEN] = d.first_seen;
    entry[KEY_LAST_SEEN] = d.last_seen;
    entry[KEY_VERIFIED] = d.verified;
    entry[KEY_AUTO_ACCEPT] = d.auto_accept;
    list.push_back(std::move(entry));
  }
  OrderedJson root = OrderedJson::object();
  root[KEY_VERSION] = FORMAT_VERSION;
  root[KEY_DEVICES] = std::move(list);
  // A text that is not UTF-8 is written with U+FFFD in its place instead of failing the save:
  // a file the reader refuses would forget every device.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<KnownDevice> load_known_devices(const std::filesystem::path& config_dir) {
  auto text = read_file(config_dir / KNOWN_DEVICES_FILE);
  if (!text) return {};
  std::vector<KnownDevice> devices = parse_known_devices(*text);
  bound_known_devices(devices);
  return devices;
}

void bound_known_devices(std::vector<KnownDevice>& devices) {
  if (devices.size() <= MAX_KNOWN_DEVICES) return;
  // Sorts indices rather than the devices, so the list itself keeps its order while the candidates
  // for removal are ranked.
  std::vector<std::size_t> order(devices.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // First to go: unverified before verified, then the longest unseen.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const KnownDevice& x = devices[a];
    const KnownDevice& y = devices[b];
    if (x.verified != y.verified) return !x.verified;
    return x.last_seen < y.last_seen;
  });
  std::vector<bool> dropped(devices.size(), false);
  // With 1002 devices and a limit of 1000, the first two indices in the ranking are marked. The
  // early return above keeps this subtraction from going below zero.
  for (std::size_t i = 0; i < devices.size() - MAX_KNOWN_DEVICES; ++i) dropped[order[i]] = true;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (dropped[i]) continue;
    // A string moved onto itself may come out empty.
    if (kept != i) devices[kept] = std::move(devices[i]);
    ++kept;
  }
  devices.resize(kept);
}

Result<void, IoError> save_known_devices(const std::filesystem::path& config_dir,
                                         std::vector<KnownDevice> devices) {
  // The list is taken by value, so trimming here leaves the caller's copy at its full length.
  bound_known_devices(devices);
  return replace_file(config_dir / KNOWN_DEVICES_FILE, serialize_known_devices(devices),
                      Durability::Synced);
}

}  // namespace bf
