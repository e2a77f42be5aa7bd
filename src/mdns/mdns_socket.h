#pragma once
// The operating-system side of multicast DNS: listing interfaces and one IPv4 UDP socket
// on the mDNS port. Everything else in this folder is portable.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mdns/mdns_error.h"
#include "platform/result.h"

namespace bf::mdns {

using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr Ipv4 MDNS_GROUP_V4 = {224, 0, 0, 251};
inline constexpr std::uint16_t MDNS_PORT = 5353;

struct Ipv4Interface {
  unsigned index = 0;
  std::string name;
  std::vector<Ipv4> addresses;  // in the order the system lists them
  std::vector<Ipv4> netmasks;   // one per address
  bool operator==(const Ipv4Interface&) const = default;
};

// Whether `address` lies on one of the interface's own networks.
inline bool on_link(const Ipv4Interface& iface, const Ipv4& address) {
  for (std::size_t i = 0; i < iface.addresses.size() && i < iface.netmasks.size(); ++i) {
    bool same = true;
    for (std::size_t b = 0; b < 4; ++b) {
      same = same &&
             (iface.addresses[i][b] & iface.netmasks[i][b]) == (address[b] & iface.netmasks[i][b]);
    }
    if (same) return true;
  }
  return false;
}

// Interfaces that are up, multicast-capable and not loopback, with their IPv4 addresses,
// ordered by index. An error leaves the list empty.
std::vector<Ipv4Interface> list_multicast_interfaces();

// Which network the calling thread is attached to (its network namespace on Linux): two
// responders share a link only when this agrees. 0 when unknown, and always 0 on Windows,
// where a process has one network.
std::uint64_t current_network_scope();

struct ReceivedPacket {
  std::vector<std::uint8_t> bytes;
  unsigned interface_index = 0;  // from IP_PKTINFO; 0 when the system did not say
  Ipv4 source{};
  std::uint16_t source_port = 0;
};

// One non-blocking IPv4 UDP socket bound to the mDNS port, shared with any other responder
// on the host (SO_REUSEADDR, and SO_REUSEPORT on Linux), with a wake-up signal for the
// thread that waits on it. Move-only.
class MulticastSocket {
 public:
  static Result<MulticastSocket, MdnsError> open(std::uint16_t port);
  MulticastSocket(MulticastSocket&& other) noexcept;
  MulticastSocket& operator=(MulticastSocket&& other) noexcept;
  MulticastSocket(const MulticastSocket&) = delete;
  MulticastSocket& operator=(const MulticastSocket&) = delete;
  ~MulticastSocket();

  // The socket's thread: returns once a datagram waits, wake() was called since the last
  // wait, or `timeout` has passed.
  void wait(std::chrono::milliseconds timeout);
  // Any thread: ends the current or the next wait() early.
  void wake();
  // Joins 224.0.0.251 on the interface (already a member counts as joined). Windows names
  // the interface by its first IPv4 address, falling back to its index in 0.0.0.N form: Wine
  // passes that form to Linux unchanged, which refuses it.
  Result<void, MdnsError> join(const Ipv4Interface& iface);
  void leave(const Ipv4Interface& iface);  // failures ignored: the interface may be gone
  // Sends to 224.0.0.251 out of one interface (on Windows one joined before, named as the
  // join named it). The system's refusal, if any; a full send buffer drops the packet like a
  // lost one and is no failure.
  std::optional<MdnsError> send_multicast(unsigned interface_index,
                                          std::span<const std::uint8_t> bytes);
  void send_unicast(Ipv4 address, std::uint16_t port, std::span<const std::uint8_t> bytes);
  // The next waiting datagram, or nothing when none waits.
  std::optional<ReceivedPacket> receive();

 private:
  MulticastSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  void close();
  int fd_ = -1;  // the socket; a SOCKET on Windows, whose handles fit in 32 bits
  std::uint16_t port_ = MDNS_PORT;
  // Linux: an eventfd. Windows: an event set by wake(), and the event that WSAEventSelect
  // sets when a datagram arrives.
  std::intptr_t wake_ = -1;
  [[maybe_unused]] std::intptr_t readable_ = -1;  // Linux has no use for it
  // Windows: the address each joined interface was named by, for its outgoing multicast.
  std::vector<std::pair<unsigned, Ipv4>> interface_addresses_;
};

}  // namespace bf::mdns
