/*
 * Two lookups share from_sockaddr, which relies on its callers having checked for AF_INET. The
 * route lookup must bind, connect and then call getsockname, because the connect is what replaces
 * the wildcard address with a real source address. The interface lookup filters the getifaddrs
 * list instead.
 */
#include "platform/ipv4_addresses.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bf {

namespace {

Ipv4Address from_sockaddr(const sockaddr* sa) {
  Ipv4Address out{};
  std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return out;
}

}  // namespace

std::optional<Ipv4Address> route_source_ipv4() {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Both strings are already numbers; these flags rule out a name lookup that could wait on DNS.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo("8.8.8.8", "80", &hints, &found) != 0) return std::nullopt;
  bool connected = false;
  for (addrinfo* it = found; it != nullptr && !connected; it = it->ai_next) {
    connected = ::connect(s.fd(), it->ai_addr, it->ai_addrlen) == 0;
  }
  ::freeaddrinfo(found);
  if (!connected) return std::nullopt;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.ss_family != AF_INET) {
    return std::nullopt;
  }
  return from_sockaddr(reinterpret_cast<sockaddr*>(&local));
}

std::vector<Ipv4Address> interface_ipv4_addresses() {
  std::vector<Ipv4Address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, and the list also carries other
    // families, such as IPv6.
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      out.push_back(from_sockaddr(it->ifa_addr));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace bf
