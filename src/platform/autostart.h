#pragma once
// The XDG autostart entry that makes the desktop start Brackenfly at login.
#include <filesystem>
#include <string>

namespace bf {

// $XDG_CONFIG_HOME/autostart/brackenfly.desktop; XDG_CONFIG_HOME defaults to the home
// folder's ".config" (home: HOME, else USERPROFILE, else ".").
std::filesystem::path autostart_entry_path();

// The whole entry for an executable: the launcher's entry, with an Exec= line that runs
// exactly that file.
std::string autostart_entry_text(const std::filesystem::path& executable);

}  // namespace bf
