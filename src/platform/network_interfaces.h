#pragma once
// Every network interface with its IPv4 addresses and state, for diagnostics.
#include <string>
#include <vector>

#include "platform/socket.h"

namespace bf {

struct NetworkInterface {
  std::string name;
  std::vector<Ipv4Address> addresses;
  bool up = false;
  bool carrier = false;  // the link is operational (cable in, associated)
  bool multicast = false;
  bool loopback = false;
};

// In the order the system lists them; empty on error.
std::vector<NetworkInterface> list_network_interfaces();

}  // namespace bf
