/*
 * Groups the getifaddrs list, which has an entry per address, into one record per interface name.
 * An interface with a link-layer entry and two IPv4 entries becomes one record with two addresses.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "platform/network_interfaces.h"

namespace bf {

std::vector<NetworkInterface> list_network_interfaces() {
  std::vector<NetworkInterface> interfaces;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return interfaces;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const NetworkInterface& i) { return i.name == entry->ifa_name; });
    // State flags are taken from the first entry with this name; later ones only add addresses.
    if (it == interfaces.end()) {
      NetworkInterface made;
      made.name = entry->ifa_name;
      made.up = (entry->ifa_flags & IFF_UP) != 0;
      made.carrier = (entry->ifa_flags & IFF_RUNNING) != 0;
      made.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
      made.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      interfaces.push_back(std::move(made));
      // push_back may reallocate the vector, which would leave the old iterator dangling.
      it = interfaces.end() - 1;
    }
    // An interface without IPv4 stays listed, with no addresses.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in address{};
      std::memcpy(&address, entry->ifa_addr, sizeof address);
      Ipv4Address bytes{};
      std::memcpy(bytes.data(), &address.sin_addr.s_addr, 4);
      it->addresses.push_back(bytes);
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

}  // namespace bf
