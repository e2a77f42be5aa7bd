/*
 * Two lookups over Winsock and the IP Helper library, both ending in from_sockaddr, which relies
 * on its callers having checked for AF_INET. The route lookup must bind, connect and then call
 * getsockname, because the connect is what settles the source address. The interface lookup fills
 * one buffer with the adapter list and walks it in place.
 */
#include "platform/ipv4_addresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/windows_support.h"

namespace bf {

namespace {

Ipv4Address from_sockaddr(const sockaddr* sa) {
  Ipv4Address out{};
  std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return out;
}

}  // namespace

std::optional<Ipv4Address> route_source_ipv4() {
  // Winsock calls fail until the library has been started in this process, so this precedes
  // socket().
  windows::start_winsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  Socket owner(static_cast<int>(s));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo("8.8.8.8", "80", &hints, &found) != 0) return std::nullopt;
  bool connected = false;
  for (addrinfo* it = found; it != nullptr && !connected; it = it->ai_next) {
    connected = ::connect(s, it->ai_addr, static_cast<int>(it->ai_addrlen)) == 0;
  }
  ::freeaddrinfo(found);
  if (!connected) return std::nullopt;
  sockaddr_storage local{};
  int length = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.ss_family != AF_INET) {
    return std::nullopt;
  }
  return from_sockaddr(reinterpret_cast<sockaddr*>(&local));
}

std::vector<Ipv4Address> interface_ipv4_addresses() {
  std::vector<Ipv4Address> out;
  // The adapter list's own unicast addresses only: the masks and gateways that a scan of
  // ipconfig's text would also pick up belong to other machines or to no machine at all.
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starting with the overflow code lets the loop make its first call.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the calls; a few tries settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // On overflow the call stores the size it needs in `size`, and the next round enlarges the
    // buffer to that.
    rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // This also covers a list that still did not fit after the fourth try.
  if (rc != NO_ERROR) return out;
  // The adapters, their addresses and the links between them all lie inside `buffer`, which must
  // stay unchanged during the walk.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* sa = unicast->Address.lpSockaddr;
      if (sa != nullptr && sa->sa_family == AF_INET) out.push_back(from_sockaddr(sa));
    }
  }
  return out;
}

}  // namespace bf
