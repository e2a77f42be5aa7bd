#pragma once
// Environment variables and the machine's host name, as the start-up rules read them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace bf {

// The variable's value when it is set and valid UTF-8 (an empty value counts); else nullopt.
std::optional<std::string> env_text(const char* name);

// The home folder: HOME, else USERPROFILE (set and valid UTF-8; an empty value counts), else
// the working folder ".". The program, the command-line tool and the autostart entry share it.
std::filesystem::path home_folder();

// The system's name for this computer: gethostname() on Linux, the physical DNS host name
// (GetComputerNameExW) on Windows. nullopt when the call fails or the name is not valid
// Unicode.
std::optional<std::string> host_name();

// The device name when neither the environment nor the system gives one: "Linux PC" or
// "Windows PC".
std::string_view fallback_device_name();

}  // namespace bf
