#pragma once
// The local address set: this machine's IPv4 addresses, so the connect decision never dials
// itself. Computed afresh on every call, on the calling thread; nothing is cached.
#include <optional>
#include <vector>

#include "platform/socket.h"

namespace bf {

// The route probe's address first (unfiltered), then every interface address that is not
// 127.x.x.x, not 169.254.x.x and not listed yet. Never fails: a source that fails adds
// nothing, and the list may be empty.
std::vector<Ipv4Address> local_ipv4_addresses();

// The merge rule on its own: `probe` as is, then the filtered `listed` addresses.
std::vector<Ipv4Address> merge_local_addresses(std::optional<Ipv4Address> probe,
                                               const std::vector<Ipv4Address>& listed);

}  // namespace bf
