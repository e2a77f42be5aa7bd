#pragma once
// Start-up state shared by the program and the command-line tool: folders, device name,
// identity, the engine state with its loaded history, and the first snapshot.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "manager/state/engine_state.h"
#include "platform/environment.h"

namespace bf {

struct AppPaths {
  std::filesystem::path home;
  std::filesystem::path config_dir;    // home/.config/brackenfly
  std::filesystem::path received_dir;  // home/Downloads/Brackenfly
};

// The folders under a home folder (home_folder() gives the program's own).
AppPaths app_paths(const std::filesystem::path& home);
// COMPUTERNAME, HOSTNAME (not blank after trimming; kept untrimmed), gethostname(),
// else "Linux PC".
std::string device_name();
// Four lowercase hex digits: the start of a fresh version-4 UUID.
std::string new_identity_suffix();
// Reads peer_identity.txt (trimmed, at least 4 bytes) or makes and writes a new suffix.
std::string load_or_create_identity_suffix(const std::filesystem::path& config_dir);
// Replaces peer_identity.txt atomically; failures ignored.
void write_identity_suffix(const std::filesystem::path& config_dir, const std::string& suffix);

// The listening port kept in listen_port.txt beside the identity file (decimal, 1..65535,
// white space around it allowed); nothing when the file is missing or holds anything else.
std::optional<std::uint16_t> load_port_setting(const std::filesystem::path& config_dir);

struct StartupOptions {
  bool discovery_enabled = true;
  // 0: a system-chosen port for every networking run.
  std::uint16_t listen_port = 0;
  // Instead of home_folder(): the folders, identity and history of another home.
  std::optional<std::filesystem::path> home;
  // Instead of the home's received-files folder: where received files go. Start-up cleans this
  // folder of a killed run's partial files (the home's own folder is then left alone).
  std::optional<std::filesystem::path> received_dir;
  // Off: no encryption offered to any peer (for measuring and for debugging).
  bool encryption_enabled = true;
};

// Folders (created), device name, identity, the port setting (a port asked for on the command
// line replaces `requested_port` before networking starts), EngineState with the loaded
// history, one publish_snapshot. Never fails; every step falls back silently.
std::shared_ptr<EngineState> create_engine_state(const StartupOptions& options);

}  // namespace bf
