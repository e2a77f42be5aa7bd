#pragma once
// brackenfly-cli doctor: one screen about discovery on this machine that a user can paste
// into a bug report.
#include <chrono>
#include <ostream>

namespace bf::cli {

// Interfaces, the mDNS port and group, the devices heard within `listen_for` and on which
// interface, and the listening port. Always 0: every finding is part of the report.
int run_doctor(std::ostream& out, std::chrono::milliseconds listen_for);

}  // namespace bf::cli
