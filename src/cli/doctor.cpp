/*
 * Prints a plain-text report on why devices may or may not find each other: network interfaces,
 * the mDNS port and multicast group, devices heard, and the listening port setting. run_doctor
 * fetches discovery's interface list once and hands it to each network section, so they all
 * describe the same set. A section that fails prints a line saying so and returns, and the later
 * ones still run. The device section blocks while it listens, for up to listen_for.
 */
#include "cli/doctor.h"

#include <map>
#include <string>
#include <vector>

#include "manager/peers/connect_decision.h"
#include "manager/state/discovery_names.h"
#include "manager/state/startup.h"
#include "mdns/responder.h"
#include "platform/environment.h"
#include "platform/network_interfaces.h"

namespace bf::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// What the latest Resolved event said about one device; report_devices keys these by instance ID.
struct Heard {
  std::string name;
  std::vector<Ipv4Address> addresses;
  std::uint16_t port = 0;
};

// The discovery interface whose network holds the address.
std::string interface_of(const Ipv4Address& address,
                         const std::vector<mdns::Ipv4Interface>& interfaces) {
  for (const auto& interface : interfaces) {
    // Addresses and netmasks pair up by index; stopping at the shorter list skips an address that
    // has no netmask.
    for (std::size_t i = 0; i < interface.addresses.size() && i < interface.netmasks.size(); ++i) {
      bool same = true;
      for (std::size_t b = 0; b < 4; ++b) {
        same = same && (address[b] & interface.netmasks[i][b]) ==
                           (interface.addresses[i][b] & interface.netmasks[i][b]);
      }
      if (same) return interface.name;
    }
  }
  // No listed network holds the address, for instance when a device also announces one from
  // another subnet.
  return "?";
}

void report_interfaces(std::ostream& out, const std::vector<mdns::Ipv4Interface>& used) {
  out << "interfaces:\n";
  // Walks the system's full list, not just `used`, so interfaces that discovery passes over are
  // shown with their state. The two lists are matched by name.
  for (const auto& interface : list_network_interfaces()) {
    std::string addresses;
    for (const auto& address : interface.addresses) {
      addresses += (addresses.empty() ? "" : " ") + dotted(address);
    }
    bool in_use = false;
    for (const auto& u : used) in_use = in_use || u.name == interface.name;
    out << "  " << interface.name << "  " << (addresses.empty() ? "no IPv4 address" : addresses)
        << "  " << (interface.up ? "up" : "down") << ", "
        << (interface.carrier ? "carrier" : "no carrier") << ", "
        << (interface.multicast ? "multicast" : "no multicast")
        << (interface.loopback ? ", loopback" : "")
        << (in_use ? "  (used by discovery)" : "  (not used by discovery)") << '\n';
  }
}

void report_mdns_socket(std::ostream& out, const std::vector<mdns::Ipv4Interface>& used) {
  // A local socket just for this test, gone before report_devices creates its responder.
  auto socket = mdns::MulticastSocket::open(mdns::MDNS_PORT);
  if (!socket) {
    out << "mDNS port 5353: cannot be bound\n";
    return;
  }
  out << "mDNS port 5353: bound\n";
  // With an empty list the loop below prints nothing, so this line accounts for the gap.
  if (used.empty()) out << "multicast group 224.0.0.251: no interface to join it on\n";
  for (const auto& interface : used) {
    const auto joined = socket->join(interface);
    out << "multicast group 224.0.0.251 on " << interface.name << ": "
        << (joined ? "joined" : "cannot be joined (" + joined.error().text + ")") << '\n';
    // Leaves each group straight after the test, so at most one of these memberships is held at a
    // time.
    if (joined) socket->leave(interface);
  }
}

void report_devices(std::ostream& out, const std::vector<mdns::Ipv4Interface>& used,
                    std::chrono::milliseconds listen_for) {
  // Whole seconds for the report line, rounded down: 2500 ms is shown as 2 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(listen_for).count();
  auto responder = mdns::Responder::create();
  if (!responder) {
    out << "devices heard: none (discovery cannot start)\n";
    return;
  }
  auto stream = (*responder)->browse(SERVICE_TYPE);
  if (!stream) {
    out << "devices heard: none (browsing cannot start)\n";
    return;
  }
  std::map<std::string, Heard> heard;
  const auto until = Clock::now() + listen_for;
  // The deadline is fixed up front and each wait gets only the time left, so a stream of events
  // can't prolong the listening. An ended stream stops it early.
  for (auto now = Clock::now(); now < until && !stream->ended(); now = Clock::now()) {
    auto event =
        stream->next_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    // Other event kinds are ignored, so a device that disappears while we listen stays in the
    // report.
    if (!event || event->kind != mdns::BrowseEventKind::Resolved) continue;
    // Falls back to an ID derived from the full service name when the event has no instance name.
    const std::string id =
        event->instance_name.empty() ? peer_id_of(event->full_name) : event->instance_name;
    // A device resolved again replaces its earlier entry, so it counts once, with its latest
    // addresses and port.
    heard[id] = Heard{display_name_of(event->txt, id), event->addresses, event->port};
  }
  // What the responder met while it listened: a send refused on an interface means nobody
  // there hears our questions, however well the socket joined.
  for (const auto& problem : (*responder)->take_link_problems()) {
    const bool join = problem.operation == mdns::LinkProblem::Operation::Join;
    out << "multicast " << (join ? "join" : "send") << " on " << problem.interface_name
        << ": failed (" << problem.reason << ")\n";
  }
  out << "devices heard in " << seconds << " s: " << heard.size() << '\n';
  // The map is ordered, so devices are printed by ID, not in the order they were heard.
  for (const auto& [id, device] : heard) {
    out << "  " << id << " (" << device.name << ")";
    for (const auto& address : device.addresses) {
      out << "  " << dotted(address) << ":" << device.port << " on " << interface_of(address, used);
    }
    out << '\n';
  }
}

}  // namespace

int run_doctor(std::ostream& out, const std::optional<std::filesystem::path>& home,
               std::chrono::milliseconds listen_for) {
  const auto used = mdns::list_multicast_interfaces();
  out << "Brackenfly doctor\n";
  report_interfaces(out, used);
  report_mdns_socket(out, used);
  report_devices(out, used, listen_for);
  // An explicit home takes precedence over the user's home folder.
  const auto paths = app_paths(home.value_or(home_folder()));
  // An empty result means there is no fixed port to report; both branches name the file where one
  // is set.
  if (auto port = load_port_setting(paths.config_dir)) {
    out << "listening port: " << *port << " (fixed in "
        << (paths.config_dir / "listen_port.txt").string() << ")\n";
  } else {
    out << "listening port: chosen by the system at each start (fix one in "
        << (paths.config_dir / "listen_port.txt").string() << ")\n";
  }
  out << std::flush;
  // The result is 0 whatever the sections found, so callers have to read the text to learn of
  // problems.
  return 0;
}

}  // namespace bf::cli
