#pragma once
// Instance names published by the responders of this process. A refresh releases one
// responder and creates the next at once; without this the new one would probe while the
// old one still answers for the same name and take its own predecessor for a conflict.
#include <chrono>
#include <cstdint>
#include <string>

#include "mdns/dns_name.h"

namespace bf::mdns {

// The key of a name on one network (responders on different networks never collide).
std::string claim_key(std::uint64_t scope, const DnsName& full_name);

// Waits (at most `wait`) until no other responder of this process holds the name and a
// withdrawn holder's goodbye has had one second to clear peers' caches (RFC 6762 section
// 10.1), so that peers see the withdrawal rather than a silent change. False when another
// responder still holds it after the wait; the name is then not claimed.
bool claim_name(const std::string& key, std::chrono::milliseconds wait);
// Gives the name up; `withdrawn` says whether goodbyes were sent for it.
void release_name(const std::string& key, bool withdrawn);

}  // namespace bf::mdns
