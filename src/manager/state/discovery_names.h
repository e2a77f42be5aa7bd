#pragma once
// How browse events name peers.
#include <string>
#include <string_view>
#include <vector>

#include "mdns/service.h"

namespace bf {

inline constexpr std::string_view SERVICE_TYPE = "_brackenfly._tcp.local.";
inline constexpr std::string_view PEER_NAME_KEY = "peerName";

// The PeerId: the device name, "-", and the identity suffix, in at most the 63 bytes of one
// DNS label (it is the instance label and the host label). A longer device name is cut on
// a UTF-8 character boundary and the suffix kept, so two long names still differ; the full
// name travels in the TXT record and the hello. A suffix too long for any name part is kept
// whole: no name can be announced with it, and discovery replaces it.
std::string peer_id_for(std::string_view device_name, std::string_view suffix);

// The text of a full service name up to its first "." (all of it without a dot).
std::string peer_id_of(std::string_view full_name);
// The first TXT property whose key is "peerName" in any letter case, when it has a value
// that is non-empty, valid UTF-8; otherwise the peer id.
std::string display_name_of(const std::vector<mdns::TxtProperty>& txt, const std::string& peer_id);

}  // namespace bf
