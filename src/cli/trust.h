#pragma once
// `trust` and `forget`: the user's word on a known device, from the list of devices met
// encrypted (known_devices.json), whether the device is online or not.
#include <functional>
#include <ostream>
#include <string>

#include "cli/options.h"

namespace bf::cli {

// `fail(message, status)` reports an error and gives the exit status. `ask` puts a yes/no
// question to the person at the terminal; empty when nobody is there to answer.
int run_trust(const Options& options, std::ostream& out,
              const std::function<int(const std::string&, int)>& fail,
              const std::function<bool(const std::string&)>& ask);
int run_forget(const Options& options, std::ostream& out,
               const std::function<int(const std::string&, int)>& fail);

}  // namespace bf::cli
