#pragma once
// Instance names published by the responders of this process. A refresh releases one
// responder and creates the next at once, at any pace; the newer registration of a name takes
// it over from the older one, so the two never probe against each other and the name never
// looks taken to its own process.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mdns/dns_name.h"

namespace bf::mdns {

// The key of a name on one network (responders on different networks never collide).
std::string claim_key(std::uint64_t scope, const DnsName& full_name);

// A withdrawal of everything a holder announced, ready to send on one interface.
struct GoodbyePacket {
  unsigned interface_index = 0;
  std::vector<std::uint8_t> bytes;
};

struct Claim {
  std::uint64_t token = 0;  // identifies this holder in the calls below
  // The previous holder had probed and announced the name: it is this process's on the
  // link, and the new holder announces without probing (RFC 6762 section 8.4).
  bool proven = false;
  // The previous holder's goodbyes, for the new holder to send in its place: peers see the
  // old records withdrawn, as they would had the old holder ended first.
  std::vector<GoodbyePacket> goodbyes;
};

// Takes the name, from a live holder of this process if there is one (that holder then
// stops answering for it and sends no goodbyes of its own). When a holder withdrew it with goodbyes
// less than a second ago, waits (at most `wait`) until the goodbyes have cleared peers'
// caches (RFC 6762 section 10.1), so peers see a withdrawal rather than a silent change.
Claim claim_name(const std::string& key, std::chrono::milliseconds wait);
// Whether `token` still holds the name.
bool holds_name(const std::string& key, std::uint64_t token);
// The holder has announced the name; `goodbyes` withdraw what it announced.
void mark_proven(const std::string& key, std::uint64_t token, std::vector<GoodbyePacket> goodbyes);
// Gives the name up if `token` still holds it; `withdrawn` says whether goodbyes were sent.
void release_name(const std::string& key, std::uint64_t token, bool withdrawn);

}  // namespace bf::mdns
