#pragma once
// The devices this installation has met over an encrypted connection, by peer id: the
// fingerprint first seen for each (trust on first use), whether the user has compared codes
// with it, and whether its files are accepted without asking. known_devices.json in the
// configuration folder, bounded so a crowd of passing devices cannot grow it without end.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"
#include "platform/result.h"

namespace bf {

inline constexpr const char* KNOWN_DEVICES_FILE = "known_devices.json";
inline constexpr std::size_t MAX_KNOWN_DEVICES = 1000;

struct KnownDevice {
  std::string peer_id;
  std::string fingerprint;
  std::string name;             // last display name
  std::int64_t first_seen = 0;  // ms since 1970
  std::int64_t last_seen = 0;
  bool verified = false;
  bool auto_accept = false;
  bool operator==(const KnownDevice&) const = default;
};

// The file's entries; a missing or unreadable file, or one that is not the format, gives none;
// entries with a missing/mistyped member or an empty peer id or fingerprint are skipped; a
// peer id listed twice keeps the later entry (in the earlier one's place).
//   {"version":1,"devices":[{"peerId":…,"fingerprint":…,"name":…,"firstSeen":…,
//    "lastSeen":…,"verified":…,"autoAccept":…},…]}
std::vector<KnownDevice> parse_known_devices(std::string_view text);

// The file's exact bytes: compact, members in the order above.
std::string serialize_known_devices(const std::vector<KnownDevice>& devices);

// parse_known_devices of config_dir/known_devices.json, bounded as a save would.
std::vector<KnownDevice> load_known_devices(const std::filesystem::path& config_dir);

// Keeps at most MAX_KNOWN_DEVICES: the unverified with the oldest last_seen go first, then
// (only if still too many) the oldest verified. The others keep their order.
void bound_known_devices(std::vector<KnownDevice>& devices);

// Bounds, then replaces the file like the history does (temp file + fsync + rename), so a
// crash leaves the old list or the new one, never a damaged file that would forget every key.
Result<void, IoError> save_known_devices(const std::filesystem::path& config_dir,
                                         std::vector<KnownDevice> devices);

}  // namespace bf
