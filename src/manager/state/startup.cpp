#include "manager/state/startup.h"

#include "manager/state/device_identity.h"
#include "manager/state/device_trust.h"
#include "manager/state/known_devices.h"

#include <mutex>
#include <system_error>

#include "manager/state/descriptor_budget.h"
#include "manager/state/discovery_names.h"
#include "manager/state/history.h"
#include "manager/state/leftovers.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/open_file_limit.h"

namespace bf {

namespace {

constexpr std::string_view IDENTITY_FILE_NAME = "peer_identity.txt";
constexpr std::string_view PORT_FILE_NAME = "listen_port.txt";
constexpr std::size_t MIN_SUFFIX_BYTES = 4;

// Length of the Unicode White_Space character that starts (or, with `backwards`, ends)
// `text`, or 0. Names and the identity file may come from any editor or system, so the
// whole property counts, not only ASCII blanks.
std::size_t white_space_at(std::string_view text, bool backwards) {
  static constexpr std::string_view MULTI_BYTE[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  char c = backwards ? text.back() : text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view ws : MULTI_BYTE) {
    if (backwards ? text.ends_with(ws) : text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = white_space_at(text, false)) text.remove_prefix(n);
  while (std::size_t n = white_space_at(text, true)) text.remove_suffix(n);
  return text;
}

bool usable_name(const std::optional<std::string>& name) {
  return name && !trim(*name).empty();
}

}  // namespace

AppPaths app_paths(const std::filesystem::path& home) {
  return AppPaths{home, home / ".config" / "brackenfly", home / "Downloads" / "Brackenfly"};
}

std::string device_name() {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = env_text(variable);
    if (usable_name(value)) return *value;
  }
  auto host = host_name();
  if (usable_name(host)) return *host;
  return std::string(fallback_device_name());
}

std::string new_identity_suffix() {
  return new_uuid_text().substr(0, 4);
}

std::string load_or_create_identity_suffix(const std::filesystem::path& config_dir) {
  if (auto text = read_file(config_dir / IDENTITY_FILE_NAME); text && is_valid_utf8(*text)) {
    std::string_view suffix = trim(*text);
    if (suffix.size() >= MIN_SUFFIX_BYTES) return std::string(suffix);
  }
  std::string suffix = new_identity_suffix();
  write_identity_suffix(config_dir, suffix);
  return suffix;
}

void write_identity_suffix(const std::filesystem::path& config_dir, const std::string& suffix) {
  // Written rarely and it names this installation to its peers: make it durable as well as
  // atomic, so a crash never leaves an empty file and a changed identity.
  (void)replace_file(config_dir / IDENTITY_FILE_NAME, suffix, Durability::Synced);
}

std::optional<std::uint16_t> load_port_setting(const std::filesystem::path& config_dir) {
  auto text = read_file(config_dir / PORT_FILE_NAME);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view digits = trim(*text);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::shared_ptr<EngineState> create_engine_state(const StartupOptions& options) {
  prepare_crypto();
  AppPaths paths = app_paths(options.home ? *options.home : home_folder());
  if (options.received_dir) paths.received_dir = *options.received_dir;
  std::error_code ignored;
  std::filesystem::create_directories(paths.config_dir, ignored);
  std::filesystem::create_directories(paths.received_dir, ignored);
  // This program is about to own these folders: what a killed run left there goes now.
  // (Where a lock on the configuration folder decides ownership, only its holder does this.)
  remove_leftover_files(paths.config_dir, paths.received_dir);

  std::string name = device_name();
  std::string peer_id = peer_id_for(name, load_or_create_identity_suffix(paths.config_dir));

  auto engine = std::make_shared<EngineState>();
  engine->device_name = name;
  engine->startup_peer_id = peer_id;
  engine->received_dir = paths.received_dir;
  engine->config_dir = paths.config_dir;
  engine->discovery_enabled = options.discovery_enabled;
  // A port asked for on the command line wins over the port setting file.
  engine->requested_port = options.listen_port != 0
                               ? options.listen_port
                               : load_port_setting(paths.config_dir).value_or(0);
  // Many connections each receiving many files need more descriptors than the usual soft
  // limit allows; what cannot be had is made up for by fewer open files per connection.
  engine->incoming_files_per_connection =
      incoming_files_per_connection(raise_open_file_limit(), engine->admission_limits.connections);
  engine->snapshot.device_name = name;
  engine->current_peer_id_value = peer_id;
  {
    std::scoped_lock lock(engine->transfers_mutex);
    engine->transfers = load_history(paths.config_dir);
  }
  engine->encryption_enabled = options.encryption_enabled;
  // The key is made at the first start; one lost or damaged is replaced, and said once. Devices
  // met encrypted before mean a key existed (an older version made none, and says nothing).
  const bool key_lost = !entry_exists(paths.config_dir / DEVICE_KEY_FILE) &&
                        entry_exists(paths.config_dir / KNOWN_DEVICES_FILE);
  IdentityLoad identity = load_or_create_device_identity(paths.config_dir);
  engine->device_key_pem = std::move(identity.identity.private_key_pem);
  engine->device_certificate_pem = std::move(identity.identity.certificate_pem);
  engine->own_fingerprint = std::move(identity.identity.fingerprint);
  if (identity.replaced || key_lost) {
    engine->snapshot.status_text =
        "设备密钥已损坏或丢失，已生成新密钥；其他设备会看到本机身份已改变";
  }
  {
    std::scoped_lock lock(engine->known_devices_mutex);
    engine->known_devices = load_known_devices(paths.config_dir);
  }
  engine->only_encrypted.store(load_only_encrypted(paths.config_dir));
  publish_snapshot(*engine);
  return engine;
}

}  // namespace bf
