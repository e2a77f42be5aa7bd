/*
 * Lists multicast-capable IPv4 interfaces through getifaddrs and runs one UDP socket paired with
 * an eventfd. open() sets the socket options, binds, then creates the eventfd; both descriptors
 * share one owner and pass on together in a move. wait() polls the two at once: a datagram that
 * ends it stays queued until receive() takes it, while wake() only bumps the eventfd and so can
 * come from another thread. send_multicast() chooses its interface by changing a setting of the
 * shared socket, so two sends must not overlap.
 */
#include "mdns/mdns_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bf::mdns {

namespace {

Ipv4 to_ipv4(const sockaddr* sa) {
  Ipv4 out{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  std::memcpy(out.data(), &in->sin_addr, 4);
  return out;
}

in_addr to_in_addr(const Ipv4& a) {
  in_addr out{};
  std::memcpy(&out, a.data(), 4);
  return out;
}

// Reads errno, so call it before anything else can overwrite the failed call's value.
MdnsError network_error(const char* what) {
  return MdnsError{MdnsErrorKind::Network, std::string(what) + ": " + std::strerror(errno)};
}

}  // namespace

std::vector<Ipv4Interface> list_multicast_interfaces() {
  std::vector<Ipv4Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The list has one entry per address, so an interface with two IPv4 addresses turns up twice and
  // is merged by index below.
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    unsigned index = ::if_nametoindex(it->ifa_name);
    // Index 0 means the name no longer resolves, for instance because the interface went away
    // after the listing.
    if (index == 0) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const Ipv4Interface& i) { return i.index == index; });
    if (found == out.end()) {
      out.push_back(Ipv4Interface{index, it->ifa_name, {}, {}});
      // push_back may have moved the elements, so the iterator is taken afresh.
      found = out.end() - 1;
    }
    found->addresses.push_back(to_ipv4(it->ifa_addr));
    // Without a netmask the address counts as a network of its own; an entry is still added
    // because on_link() pairs the two lists by position.
    found->netmasks.push_back(it->ifa_netmask ? to_ipv4(it->ifa_netmask)
                                              : Ipv4{255, 255, 255, 255});
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end(),
            [](const Ipv4Interface& a, const Ipv4Interface& b) { return a.index < b.index; });
  return out;
}

std::uint64_t current_network_scope() {
  // A thread can enter another namespace than the rest of its process, hence thread-self. The
  // inode number of the namespace file serves as the identifier.
  struct stat info {};
  if (::stat("/proc/thread-self/ns/net", &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_ino);
}

Result<MulticastSocket, MdnsError> MulticastSocket::open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(network_error("socket"));
  // From here `sock` owns the descriptor, so each early return below closes it.
  MulticastSocket sock(fd, port);
  int on = 1;
  // Another responder (avahi, a second copy of this program) may own the port too: share it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return fail(network_error("setsockopt"));
  }
  // RFC 6762 section 11: send with IP TTL 255 so receivers can tell on-link traffic.
  int ttl = 255;
  unsigned char mttl = 255;
  unsigned char loop = 1;  // two responders on one host must hear each other
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return fail(network_error("setsockopt"));
  }
  // The sharing options must be in place before bind, which is where the port conflict is checked.
  // Binding to any address lets both group and unicast datagrams in.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(network_error("bind"));
  }
  // Non-blocking, so the read in wait() cannot hang. On failure wake_ is negative, which close()
  // skips.
  sock.wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (sock.wake_ < 0) return fail(network_error("eventfd"));
  return sock;
}

MulticastSocket::MulticastSocket(MulticastSocket&& other) noexcept
    : fd_(other.fd_), port_(other.port_), wake_(other.wake_) {
  // -1 marks the descriptors as given away; otherwise both objects would close them.
  other.fd_ = -1;
  other.wake_ = -1;
}

MulticastSocket& MulticastSocket::operator=(MulticastSocket&& other) noexcept {
  if (this != &other) {
    // The descriptors held so far would leak without this. On self-assignment it would close the
    // very ones being kept, hence the check above.
    close();
    fd_ = other.fd_;
    port_ = other.port_;
    wake_ = other.wake_;
    other.fd_ = -1;
    other.wake_ = -1;
  }
  return *this;
}

MulticastSocket::~MulticastSocket() {
  close();
}

void MulticastSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(static_cast<int>(wake_));
  fd_ = -1;
  wake_ = -1;
}

// A wake() that comes before the poll leaves the eventfd readable, so it is not lost. Three wake()
// calls add up to a count of 3, and the single read sets it back to 0: they end one wait, not
// three. A signal can also end the wait early.
void MulticastSocket::wait(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {static_cast<int>(wake_), POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count = 0;
    (void)!::read(static_cast<int>(wake_), &count, sizeof count);
  }
}

void MulticastSocket::wake() {
  std::uint64_t one = 1;
  (void)!::write(static_cast<int>(wake_), &one, sizeof one);
}

Result<void, MdnsError> MulticastSocket::join(const Ipv4Interface& iface) {
  ip_mreqn req{};
  req.imr_multiaddr = to_in_addr(MDNS_GROUP_V4);
  // The index alone selects the interface; the request's address field stays zero.
  req.imr_ifindex = static_cast<int>(iface.index);
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0) return {};
  if (errno == EADDRINUSE) return {};  // already a member
  return fail(MdnsError{MdnsErrorKind::Network, std::strerror(errno)});
}

void MulticastSocket::leave(const Ipv4Interface& iface) {
  ip_mreqn req{};
  req.imr_multiaddr = to_in_addr(MDNS_GROUP_V4);
  req.imr_ifindex = static_cast<int>(iface.index);
  (void)::setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req);
}

std::optional<MdnsError> MulticastSocket::send_multicast(unsigned interface_index,
                                                         std::span<const std::uint8_t> bytes) {
  ip_mreqn req{};
  req.imr_ifindex = static_cast<int>(interface_index);
  // The choice stays on the socket until the next call changes it, so it is made anew before each
  // packet.
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
    return MdnsError{MdnsErrorKind::Network, std::strerror(errno)};
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = to_in_addr(MDNS_GROUP_V4);
  // The destination is the port given to open(), so responders opened on another port talk among
  // themselves.
  to.sin_port = htons(port_);
  ssize_t sent;
  do {
    sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                    sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  return MdnsError{MdnsErrorKind::Network, std::strerror(errno)};
}

// The routing table picks the interface here. Apart from the retry after a signal, failures are
// dropped.
void MulticastSocket::send_unicast(Ipv4 address, std::uint16_t port,
                                   std::span<const std::uint8_t> bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = to_in_addr(address);
  to.sin_port = htons(port);
  ssize_t sent;
  do {
    sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                    sizeof to);
  } while (sent < 0 && errno == EINTR);
}

std::optional<ReceivedPacket> MulticastSocket::receive() {
  std::array<std::uint8_t, 9216> buffer;
  // The control buffer is read through cmsghdr pointers, so it needs that type's alignment.
  alignas(cmsghdr) char control[256];
  sockaddr_in from{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(fd_, &msg, 0);
  } while (got < 0 && errno == EINTR);
  // An empty queue and a real error look the same to the caller: nothing to read now.
  if (got < 0) return std::nullopt;
  ReceivedPacket packet;
  // A datagram cut short by the buffer is not a message we can trust; hand back no bytes.
  if (!(msg.msg_flags & MSG_TRUNC)) {
    // A 10000-byte datagram would arrive as 9216 bytes with MSG_TRUNC set. The packet is then
    // returned with empty bytes rather than as nullopt, which would read as an empty queue.
    packet.bytes.assign(buffer.begin(), buffer.begin() + got);
  }
  packet.source = to_ipv4(reinterpret_cast<sockaddr*>(&from));
  packet.source_port = ntohs(from.sin_port);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out because the data in a control message need not be aligned for in_pktinfo.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      packet.interface_index = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  return packet;
}

}  // namespace bf::mdns
