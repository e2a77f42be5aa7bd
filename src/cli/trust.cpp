/*
 * Shows a known device's key and code, records the user's trust in it, or forgets it. Both
 * commands build an engine state with discovery off, look the device up by what the user typed,
 * and pass errors through `fail`, whose return value becomes the exit status. Trust is stored only
 * after the code has been printed and then confirmed, by --yes or by an answer from `ask`.
 */
#include "cli/trust.h"

#include "manager/state/device_identity.h"
#include "manager/state/device_trust.h"
#include "manager/state/startup.h"

namespace bf::cli {

namespace {

// The engine's state without networking: the folder, the key and the known devices.
std::shared_ptr<EngineState> offline_state(const Options& options) {
  StartupOptions startup;
  startup.discovery_enabled = false;
  startup.home = options.home;
  return create_engine_state(startup);
}

// Splits six characters in the middle, so "123456" prints as "123 456". Any other length, empty
// included, comes back unchanged.
std::string spaced_code(const std::string& code) {
  return code.size() == 6 ? code.substr(0, 3) + " " + code.substr(3) : code;
}

std::string unknown_text(const std::string& name) {
  return "no known device " + name +
         " (a device is known once it has connected encrypted; give its id if two share a name)";
}

}  // namespace

int run_trust(const Options& options, std::ostream& out,
              const std::function<int(const std::string&, int)>& fail,
              const std::function<bool(const std::string&)>& ask) {
  auto engine = offline_state(options);
  auto device = find_known_device(*engine, options.device);
  if (!device) return fail(unknown_text(options.device), EXIT_FAILED);
  const std::string code = code_for(*engine, device->peer_id, device->fingerprint);
  // Flushed so that the code is already on screen when the question below asks about it.
  out << "device " << device->name << " (" << device->peer_id << ")\n"
      << "key " << grouped_fingerprint(device->fingerprint) << "\n"
      << "code " << spaced_code(code) << "\n"
      << std::flush;
  if (!options.yes) {
    // With nobody to answer and no --yes, the command stops here as a usage error and nothing is
    // trusted.
    if (!ask) {
      return fail("compare the code with the one the device shows, then run again with --yes",
                  EXIT_USAGE);
    }
    if (!ask("Does " + device->name + " show the same code?")) {
      return fail("not verified: the codes were not confirmed", EXIT_FAILED);
    }
  }
  if (!trust_device(*engine, device->peer_id, options.auto_accept)) {
    return fail(unknown_text(options.device), EXIT_FAILED);
  }
  out << "verified " << device->name << " (" << device->peer_id << ")"
      << (options.auto_accept ? "; its files are accepted without asking" : "") << "\n"
      << std::flush;
  return EXIT_DONE;
}

int run_forget(const Options& options, std::ostream& out,
               const std::function<int(const std::string&, int)>& fail) {
  auto engine = offline_state(options);
  auto device = find_known_device(*engine, options.device);
  // If the lookup finds nothing, the typed text itself is tried as an id, so the command fails
  // only when forget_device also returns false.
  const std::string id = device ? device->peer_id : options.device;
  if (!forget_device(*engine, id)) return fail(unknown_text(options.device), EXIT_FAILED);
  out << "forgot " << (device ? device->name + " (" + id + ")" : id) << "\n" << std::flush;
  return EXIT_DONE;
}

}  // namespace bf::cli
