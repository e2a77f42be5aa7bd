#include "manager/peers/local_addresses.h"

#include <algorithm>

#include "platform/ipv4_addresses.h"

namespace bf {

std::vector<Ipv4Address> merge_local_addresses(std::optional<Ipv4Address> probe,
                                               const std::vector<Ipv4Address>& listed) {
  std::vector<Ipv4Address> out;
  // The probe's address stays even when it is link-local: it is the one the route uses.
  if (probe) out.push_back(*probe);
  for (const auto& address : listed) {
    if (address[0] == 127) continue;
    if (address[0] == 169 && address[1] == 254) continue;
    if (std::find(out.begin(), out.end(), address) != out.end()) continue;
    out.push_back(address);
  }
  return out;
}

std::vector<Ipv4Address> local_ipv4_addresses() {
  return merge_local_addresses(route_source_ipv4(), interface_ipv4_addresses());
}

}  // namespace bf
