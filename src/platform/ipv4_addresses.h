#pragma once
// This machine's own IPv4 addresses as the system reports them.
#include <optional>
#include <vector>

#include "platform/socket.h"

namespace bf {

// The source address of the default route: a UDP socket bound to 0.0.0.0:0 and connected to
// 8.8.8.8:80. A UDP connect sends no packet; it only picks the route. Nothing without a route.
std::optional<Ipv4Address> route_source_ipv4();
// Every IPv4 address of every interface (loopback and link-local included), in the order the
// system lists them. Empty on error.
std::vector<Ipv4Address> interface_ipv4_addresses();

}  // namespace bf
