/*
 * Does the socket work with Winsock: adapters come from GetAdaptersAddresses, and wait() blocks on
 * two events, one set by arriving datagrams and one by wake(). open() starts Winsock, sets the
 * options, binds and then attaches the events; the object owns the socket and both events. join()
 * records the address an interface was named by, and send_multicast() and leave() look it up
 * again, so a join comes first. These three share that list without a lock and belong on one
 * thread, while wake() touches only its own event.
 */
#include "mdns/mdns_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <mswsock.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/windows_support.h"

namespace bf::mdns {

namespace {

// Address bytes stay in network order, first octet first, which is also what to_in_addr() expects.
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

// Turns a prefix length into a netmask: 20 shifts all ones left by 12, giving 255.255.240.0. Zero
// is handled apart because shifting a 32-bit value by 32 is undefined, and lengths above 32 count
// as 32, a mask of all ones.
Ipv4 mask_of_length(unsigned length) {
  std::uint32_t bits = length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(length, 32u));
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

// Takes the calling thread's last Winsock error, so it must run before another Winsock call
// replaces it. In open() the text is built before `sock` is destroyed and closes the socket.
MdnsError network_error(const char* what) {
  auto error = windows::io_error_from_windows(static_cast<unsigned long>(::WSAGetLastError()));
  return MdnsError{MdnsErrorKind::Network, std::string(what) + ": " + error.text};
}

// The names that may stand for an interface in IP_ADD_MEMBERSHIP and IP_MULTICAST_IF, best
// first: its IPv4 address as joined, then its index in 0.0.0.N form. Both are documented for
// Windows; Wine passes the index form to Linux unchanged, which refuses it.
std::vector<in_addr> interface_names(const std::vector<std::pair<unsigned, Ipv4>>& addresses,
                                     unsigned interface_index) {
  std::vector<in_addr> names;
  // join() keeps at most one entry per index, so the result is one address and the index form, or
  // the index form alone for an interface with no recorded address.
  for (const auto& [index, address] : addresses) {
    if (index == interface_index) names.push_back(to_in_addr(address));
  }
  in_addr by_index{};
  // Network byte order puts the index in the last octet: 7 becomes 0.0.0.7.
  by_index.s_addr = htonl(interface_index);
  names.push_back(by_index);
  return names;
}

// The system's text for the last Winsock error, for a link problem.
MdnsError system_error() {
  auto error = windows::io_error_from_windows(static_cast<unsigned long>(::WSAGetLastError()));
  return MdnsError{MdnsErrorKind::Network, error.text};
}

SOCKET raw(int fd) {
  return static_cast<SOCKET>(fd);
}

// The events are kept as integers so that the header needs no Windows types; -1 stands for no
// event.
HANDLE handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

// WSARecvMsg is reached through a function pointer that the socket hands out.
LPFN_WSARECVMSG recv_msg_function(SOCKET s) {
  GUID guid = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG function = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &function,
                 sizeof function, &bytes, nullptr, nullptr) != 0) {
    // With null, receive() falls back to recvfrom and the arrival interface stays unknown.
    return nullptr;
  }
  return function;
}

}  // namespace

std::vector<Ipv4Interface> list_multicast_interfaces() {
  std::vector<Ipv4Interface> out;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starts as an overflow so that the loop runs at least once.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // When the buffer is too small the call writes the size it needs into `size`, and the next pass
  // allocates that much. The adapter set can grow between two calls, so one retry may not do;
  // after four overflows the list stays empty.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  // The entries and all they point to lie inside `buffer`, which must not be resized while they
  // are walked.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    // An index of 0 means the adapter has no IPv4 interface, so there is nothing to join by.
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
        (adapter->Flags & IP_ADAPTER_NO_MULTICAST) || adapter->IfIndex == 0) {
      continue;
    }
    Ipv4Interface iface{adapter->IfIndex, windows::narrow(adapter->FriendlyName), {}, {}};
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* sa = unicast->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      iface.addresses.push_back(to_ipv4(sa));
      // Added in step with the address, because on_link() matches the two lists by position.
      iface.netmasks.push_back(mask_of_length(unicast->OnLinkPrefixLength));
    }
    // An adapter whose unicast addresses were all skipped has no use here.
    if (!iface.addresses.empty()) out.push_back(std::move(iface));
  }
  std::sort(out.begin(), out.end(),
            [](const Ipv4Interface& a, const Ipv4Interface& b) { return a.index < b.index; });
  return out;
}

std::uint64_t current_network_scope() {
  return 0;
}

Result<MulticastSocket, MdnsError> MulticastSocket::open(std::uint16_t port) {
  windows::start_winsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return fail(network_error("socket"));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // `sock` owns the socket from here on, so every failure below closes it, along with any event
  // stored by then.
  MulticastSocket sock(static_cast<int>(s), port);
  // Windows' own responder (Dnscache) holds 5353 already; SO_REUSEADDR before bind is the
  // one way for a second socket to share the port (there is no SO_REUSEPORT).
  BOOL on = TRUE;
  DWORD ttl = 255;  // RFC 6762 section 11: receivers check for TTL 255
  DWORD loop = 1;   // two responders on one host must hear each other
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) !=
          0 ||
      ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl),
                   sizeof ttl) != 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl) != 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop),
                   sizeof loop) != 0) {
    return fail(network_error("setsockopt"));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Any local address: the interfaces are chosen later, by join() and send_multicast().
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(network_error("bind"));
  }
  // WSAEventSelect also makes the socket non-blocking, which receive() relies on.
  WSAEVENT readable = ::WSACreateEvent();
  if (readable == WSA_INVALID_EVENT) return fail(network_error("WSACreateEvent"));
  // Stored before WSAEventSelect is tried, so a failure there also frees the event.
  sock.readable_ = reinterpret_cast<std::intptr_t>(readable);
  if (::WSAEventSelect(s, readable, FD_READ) != 0) return fail(network_error("WSAEventSelect"));
  // The first FALSE makes it auto-reset: a wait that ends because of it clears it. The second
  // leaves it unset at the start.
  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) return fail(network_error("CreateEvent"));
  sock.wake_ = reinterpret_cast<std::intptr_t>(wake);
  return sock;
}

MulticastSocket::MulticastSocket(MulticastSocket&& other) noexcept
    : fd_(other.fd_),
      port_(other.port_),
      wake_(other.wake_),
      readable_(other.readable_),
      interface_addresses_(std::move(other.interface_addresses_)) {
  // The destructor of `other` still runs, and -1 makes it skip handles that now belong here.
  other.fd_ = -1;
  other.wake_ = -1;
  other.readable_ = -1;
}

MulticastSocket& MulticastSocket::operator=(MulticastSocket&& other) noexcept {
  if (this != &other) {
    // Frees the handles held so far before they are overwritten. For self-assignment this would
    // destroy the ones to keep, which the check above prevents.
    close();
    fd_ = other.fd_;
    port_ = other.port_;
    wake_ = other.wake_;
    readable_ = other.readable_;
    // The recorded addresses belong to the memberships of the moved socket; without them sends
    // would fall back to the index form.
    interface_addresses_ = std::move(other.interface_addresses_);
    other.fd_ = -1;
    other.wake_ = -1;
    other.readable_ = -1;
  }
  return *this;
}

MulticastSocket::~MulticastSocket() {
  close();
}

// Resetting the fields lets this run again on the same object, and on a moved-from one, without
// closing a handle twice.
void MulticastSocket::close() {
  if (fd_ >= 0) ::closesocket(raw(fd_));
  if (wake_ != -1) ::CloseHandle(handle(wake_));
  if (readable_ != -1) ::WSACloseEvent(handle(readable_));
  fd_ = -1;
  wake_ = -1;
  readable_ = -1;
}

// After the reset below, Windows signals the network event again only once a receive call has been
// made, so a wait must be followed by receive() or waiting datagrams can go unnoticed.
void MulticastSocket::wait(std::chrono::milliseconds timeout) {
  HANDLE events[2] = {handle(readable_), handle(wake_)};
  // A deadline already past gives a negative count, which would turn into a huge unsigned wait; it
  // becomes 0, a mere check.
  DWORD ms = static_cast<DWORD>(std::max<std::int64_t>(timeout.count(), 0));
  // With both events set, the lower index is reported and only that one is consumed. The wake
  // event then stays set and ends the next wait instead of being lost.
  DWORD which = ::WSAWaitForMultipleEvents(2, events, FALSE, ms, FALSE);
  // The network event stays set until it is reset; receive() drains the socket afterwards.
  if (which == WSA_WAIT_EVENT_0) ::WSAResetEvent(handle(readable_));
}

// Setting an event that is already set changes nothing, so several calls before a wait end just
// one wait.
void MulticastSocket::wake() {
  ::SetEvent(handle(wake_));
}

Result<void, MdnsError> MulticastSocket::join(const Ipv4Interface& iface) {
  // A repeated join replaces the recorded address, so the list never holds two names for one
  // interface.
  std::erase_if(interface_addresses_,
                [&](const auto& entry) { return entry.first == iface.index; });
  if (!iface.addresses.empty()) interface_addresses_.emplace_back(iface.index, iface.addresses[0]);
  std::optional<MdnsError> refused;
  for (const in_addr& name : interface_names(interface_addresses_, iface.index)) {
    ip_mreq req{};
    req.imr_multiaddr = to_in_addr(MDNS_GROUP_V4);
    req.imr_interface = name;
    if (::setsockopt(raw(fd_), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req),
                     sizeof req) == 0 ||
        ::WSAGetLastError() == WSAEADDRINUSE) {  // already a member
      return {};
    }
    // The address form's reason says more than the fallback's.
    if (!refused) refused = system_error();
  }
  return fail(refused.value_or(MdnsError{MdnsErrorKind::Network, "no interface"}));
}

void MulticastSocket::leave(const Ipv4Interface& iface) {
  for (const in_addr& name : interface_names(interface_addresses_, iface.index)) {
    ip_mreq req{};
    req.imr_multiaddr = to_in_addr(MDNS_GROUP_V4);
    req.imr_interface = name;
    if (::setsockopt(raw(fd_), IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&req),
                     sizeof req) == 0) {
      // One membership was made, so the first name that works ends the search. If join() had to
      // use the index form, the address form fails here and the second pass drops it.
      break;
    }
  }
  // Comes after the loop, which needs the entry, and happens even when no drop succeeded.
  std::erase_if(interface_addresses_,
                [&](const auto& entry) { return entry.first == iface.index; });
}

std::optional<MdnsError> MulticastSocket::send_multicast(unsigned interface_index,
                                                         std::span<const std::uint8_t> bytes) {
  std::optional<MdnsError> refused;
  bool chosen = false;
  for (const in_addr& name : interface_names(interface_addresses_, interface_index)) {
    // The setting lasts on the socket, so it is made before each packet; the sendto below relies
    // on it.
    chosen = ::setsockopt(raw(fd_), IPPROTO_IP, IP_MULTICAST_IF,
                          reinterpret_cast<const char*>(&name), sizeof name) == 0;
    if (chosen) break;
    if (!refused) refused = system_error();
  }
  // Sending anyway would use whichever interface was chosen last. `refused` holds the reason given
  // for the first name tried.
  if (!chosen) return refused;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = to_in_addr(MDNS_GROUP_V4);
  to.sin_port = htons(port_);
  // A full send buffer shows up as WSAEWOULDBLOCK because the socket is non-blocking.
  if (::sendto(raw(fd_), reinterpret_cast<const char*>(bytes.data()),
               static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != SOCKET_ERROR ||
      ::WSAGetLastError() == WSAEWOULDBLOCK) {
    return std::nullopt;
  }
  return system_error();
}

// Routing decides the interface, so no name is looked up, and the result of the send is dropped.
void MulticastSocket::send_unicast(Ipv4 address, std::uint16_t port,
                                   std::span<const std::uint8_t> bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = to_in_addr(address);
  to.sin_port = htons(port);
  (void)::sendto(raw(fd_), reinterpret_cast<const char*>(bytes.data()),
                 static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<ReceivedPacket> MulticastSocket::receive() {
  // Looked up once, through the first socket that receives, and kept for the whole process; a
  // failed lookup is kept as well.
  static const LPFN_WSARECVMSG recv_msg = recv_msg_function(raw(fd_));
  std::array<std::uint8_t, 9216> buffer;
  alignas(WSACMSGHDR) char control[256];
  sockaddr_in from{};
  WSABUF data{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&from);
  msg.namelen = sizeof from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  DWORD got = 0;
  ReceivedPacket packet;
  if (recv_msg != nullptr) {
    if (recv_msg(raw(fd_), &msg, &got, nullptr, nullptr) != 0) {
      // WSAEMSGSIZE: cut short by the buffer, not a message we can trust; hand back no bytes.
      if (::WSAGetLastError() != WSAEMSGSIZE) return std::nullopt;
      // The packet is still returned, with no bytes: nullopt would look like an empty queue
      // although more datagrams may wait.
      got = 0;
    }
  } else {
    int length = sizeof from;
    int n =
        ::recvfrom(raw(fd_), reinterpret_cast<char*>(buffer.data()),
                   static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && ::WSAGetLastError() != WSAEMSGSIZE) return std::nullopt;
    got = n < 0 ? 0 : static_cast<DWORD>(n);
    // recvfrom fills in no control data. A zero length makes the loop below find no header, so
    // interface_index stays 0.
    msg.Control.len = 0;
  }
  packet.bytes.assign(buffer.begin(), buffer.begin() + got);
  packet.source = to_ipv4(reinterpret_cast<sockaddr*>(&from));
  packet.source_port = ntohs(from.sin_port);
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info{};
      // Copied out, as the data in a control message need not be aligned for IN_PKTINFO.
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      packet.interface_index = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  return packet;
}

}  // namespace bf::mdns
