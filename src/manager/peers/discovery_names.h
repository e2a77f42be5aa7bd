#pragma once
// How browse events name peers.
#include <string>
#include <string_view>
#include <vector>

#include "mdns/service.h"

namespace bf {

inline constexpr std::string_view SERVICE_TYPE = "_brackenfly._tcp.local.";
inline constexpr std::string_view PEER_NAME_KEY = "peerName";

// The text of a full service name up to its first "." (all of it without a dot).
std::string peer_id_of(std::string_view full_name);
// The first TXT property whose key is "peerName" in any letter case, when it has a value
// that is non-empty, valid UTF-8; otherwise the peer id.
std::string display_name_of(const std::vector<mdns::TxtProperty>& txt, const std::string& peer_id);

}  // namespace bf
