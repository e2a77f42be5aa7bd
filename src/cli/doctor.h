#pragma once
// brackenfly-cli doctor: one screen about discovery on this machine that a user can paste
// into a bug report.
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>

namespace bf::cli {

// Interfaces, the mDNS port and group, the devices heard within `listen_for` and on which
// interface, and the listening port (of `home`, else the user's home). Always 0: every
// finding is part of the report.
int run_doctor(std::ostream& out, const std::optional<std::filesystem::path>& home,
               std::chrono::milliseconds listen_for);

}  // namespace bf::cli
