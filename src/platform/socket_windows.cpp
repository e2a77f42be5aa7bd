#include "platform/socket.h"
#include "platform/socket_wait.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: it needs its types.
#include <mstcpip.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/windows_support.h"

// The Socket class keeps a SOCKET in an int: Windows keeps kernel handles within 32 bits
// (so that 32-bit and 64-bit processes can share them), and INVALID_SOCKET becomes -1.
//
// Every TCP socket here is non-blocking, and each read, write and accept first waits for
// readiness with select, in short slices and against its own deadline. Send and receive
// timeouts (SO_SNDTIMEO, SO_RCVTIMEO) are never set: Microsoft documents a socket whose
// blocking call timed out as being in an indeterminate state, where a retried send may
// repeat or lose bytes. A non-blocking call that cannot go on says so (WSAEWOULDBLOCK)
// having moved nothing.

namespace bf {

namespace {

SOCKET raw(const Socket& socket) {
  return static_cast<SOCKET>(socket.fd());
}

int as_int(SOCKET s) {
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

IoError last_error() {
  return windows::io_error_from_windows(static_cast<unsigned long>(::WSAGetLastError()));
}

// Neither inherited by a program we start (an opener, a dialog) nor ever blocking.
void prepare(SOCKET s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
}

Socket new_socket(int type, int protocol) {
  windows::start_winsock();
  SOCKET s = ::socket(AF_INET, type, protocol);
  if (s != INVALID_SOCKET) prepare(s);
  return Socket(as_int(s));
}

// A blocked accept() on Windows does not end when another handle to the listening socket is
// shut down or closed (the socket lives on while any handle does). So the accept loop waits
// in short slices and ends once shutdown_both has marked its port as stopped.
constexpr auto ACCEPT_SLICE = std::chrono::milliseconds(100);
std::mutex stopped_ports_mutex;  // guards stopped_ports
std::vector<std::uint16_t> stopped_ports;

bool port_stopped(std::uint16_t port) {
  std::scoped_lock lock(stopped_ports_mutex);
  return std::find(stopped_ports.begin(), stopped_ports.end(), port) != stopped_ports.end();
}

void set_port_stopped(std::uint16_t port, bool stopped) {
  std::scoped_lock lock(stopped_ports_mutex);
  auto found = std::find(stopped_ports.begin(), stopped_ports.end(), port);
  if (stopped && found == stopped_ports.end()) stopped_ports.push_back(port);
  if (!stopped && found != stopped_ports.end()) stopped_ports.erase(found);
}

// Nor does a blocked recv (or select) end when another handle to a connected socket is shut
// down: Windows, and Wine too, only wake it once the peer does something. So reads wait in
// short slices, and shutdown_both leaves the connection's two endpoints here for them to
// see; a reader that sees its connection here ends as at end of stream, as on Linux.
constexpr auto READ_SLICE = std::chrono::milliseconds(100);
// How long a write waits for room before it tries again; a send on a connection shut down
// meanwhile fails, so a stop reaches a waiting writer within this.
constexpr auto WRITE_SLICE = std::chrono::milliseconds(100);
struct Endpoints {
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t peer_address = 0;
  std::uint16_t peer_port = 0;
  bool operator==(const Endpoints&) const = default;
};
// Entries leave when their reader has seen them or a new connection has the same endpoints;
// those of connections nobody read again are few, and the oldest go beyond this many.
constexpr std::size_t MAX_SHUT_CONNECTIONS = 1024;
std::mutex shut_connections_mutex;  // guards shut_connections
std::vector<Endpoints> shut_connections;

std::optional<Endpoints> endpoints_of(SOCKET socket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  int local_length = sizeof local;
  int peer_length = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return std::nullopt;
  }
  return Endpoints{local.sin_addr.s_addr, local.sin_port, peer.sin_addr.s_addr, peer.sin_port};
}

void mark_shut(SOCKET socket) {
  auto endpoints = endpoints_of(socket);
  if (!endpoints) return;
  std::scoped_lock lock(shut_connections_mutex);
  if (std::find(shut_connections.begin(), shut_connections.end(), *endpoints) !=
      shut_connections.end()) {
    return;
  }
  if (shut_connections.size() >= MAX_SHUT_CONNECTIONS)
    shut_connections.erase(shut_connections.begin());
  shut_connections.push_back(*endpoints);
}

bool any_shut() {
  std::scoped_lock lock(shut_connections_mutex);
  return !shut_connections.empty();
}

// Whether `socket`'s connection was shut down; `forget` takes it off the list.
bool take_shut(SOCKET socket, bool forget) {
  if (!any_shut()) return false;
  auto endpoints = endpoints_of(socket);
  if (!endpoints) return false;
  std::scoped_lock lock(shut_connections_mutex);
  auto found = std::find(shut_connections.begin(), shut_connections.end(), *endpoints);
  if (found == shut_connections.end()) return false;
  if (forget) shut_connections.erase(found);
  return true;
}

bool is_listening(const Socket& socket) {
  BOOL listening = FALSE;
  int length = sizeof listening;
  return ::getsockopt(raw(socket), SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                      &length) == 0 &&
         listening;
}

// Waits until `socket` is readable (or, for `write`, writable or failed). Returns the number
// of ready sockets like select: 0 when the time ran out, SOCKET_ERROR on failure.
int wait_ready(SOCKET socket, bool write, std::chrono::microseconds timeout) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  auto micros = std::max<std::int64_t>(timeout.count(), 0);
  timeval tv{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
  return ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, write ? &failed : nullptr,
                  &tv);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::closesocket(static_cast<SOCKET>(fd_));
    fd_ = -1;
  }
}

Result<Socket, IoError> listen_tcp_any_ipv4(std::uint16_t port) {
  Socket s = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (!s.valid()) return fail(last_error());
  // Without it another program could bind the same port with SO_REUSEADDR and take over
  // connections meant for us. Windows lets a listener bind a port whose old connections are
  // still in TIME_WAIT without SO_REUSEADDR.
  BOOL exclusive = TRUE;
  ::setsockopt(raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // A fixed port held by the last run's listener is free once its accept loop has seen the
  // stop (within one ACCEPT_SLICE); wait that long, no longer.
  auto deadline = std::chrono::steady_clock::now() + 10 * ACCEPT_SLICE;
  while (::bind(raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Windows answers WSAEADDRINUSE, Wine WSAEACCES, for a port an exclusive listener holds.
    int error = ::WSAGetLastError();
    bool retry = (error == WSAEADDRINUSE || error == WSAEACCES) && port != 0 &&
                 port_stopped(port) && std::chrono::steady_clock::now() < deadline;
    if (!retry) return fail(windows::io_error_from_windows(static_cast<unsigned long>(error)));
    std::this_thread::sleep_for(ACCEPT_SLICE / 4);
  }
  if (::listen(raw(s), 128) != 0) return fail(last_error());
  if (auto bound = local_port(s)) set_port_stopped(*bound, false);
  return s;
}

Result<std::uint16_t, IoError> local_port(const Socket& socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(last_error());
  }
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

Result<Socket, IoError> accept_connection(const Socket& listener) {
  auto port = local_port(listener);
  if (!port) return fail(port.error());
  for (;;) {
    if (port_stopped(*port)) return fail(windows::io_error_from_windows(WSAEINTR));
    int ready = wait_ready(raw(listener), false, ACCEPT_SLICE);
    if (ready == SOCKET_ERROR) return fail(last_error());
    if (ready == 0) continue;
    SOCKET s = ::accept(raw(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      prepare(s);
      (void)take_shut(s, true);
      return Socket(as_int(s));
    }
    int error = ::WSAGetLastError();
    if (error == WSAEINTR || error == WSAEWOULDBLOCK || error == WSAECONNRESET) continue;
    return fail(windows::io_error_from_windows(static_cast<unsigned long>(error)));
  }
}

bool is_listener_gone(const IoError& error) {
  // EINTR is how accept_connection reports a port that shutdown_both marked as stopped.
  return error.code == EINTR || error.code == ENOTSOCK || error.code == EBADF;
}

Result<Ipv4Address, IoError> peer_address(const Socket& socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getpeername(raw(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(last_error());
  }
  if (addr.sin_family != AF_INET) return fail(windows::io_error_from_windows(WSAEAFNOSUPPORT));
  std::uint32_t host = ntohl(addr.sin_addr.s_addr);
  return Ipv4Address{static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                     static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
}

Result<Socket, IoError> connect_tcp(Ipv4Address address, std::uint16_t port,
                                    std::chrono::milliseconds timeout) {
  Socket s = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (!s.valid()) return fail(last_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::uint32_t host = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                       (std::uint32_t{address[2]} << 8) | std::uint32_t{address[3]};
  addr.sin_addr.s_addr = htonl(host);

  // Bounded by select, so an unanswered peer costs at most `timeout`.
  int rc = ::connect(raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int connect_error = rc == 0 ? 0 : ::WSAGetLastError();
  if (rc != 0 && connect_error != WSAEWOULDBLOCK) {
    return fail(windows::io_error_from_windows(static_cast<unsigned long>(connect_error)));
  }
  if (rc != 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(windows::io_error_from_windows(WSAETIMEDOUT));
      int ready = wait_ready(raw(s), true, left);
      if (ready == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
      if (ready == SOCKET_ERROR) return fail(last_error());
      if (ready == 0) return fail(windows::io_error_from_windows(WSAETIMEDOUT));
      int pending = 0;
      int len = sizeof pending;
      if (::getsockopt(raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) !=
          0) {
        return fail(last_error());
      }
      if (pending != 0) {
        return fail(windows::io_error_from_windows(static_cast<unsigned long>(pending)));
      }
      break;
    }
  }
  (void)take_shut(raw(s), true);
  return s;
}

Result<Socket, IoError> duplicate_socket(const Socket& socket) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(raw(socket), ::GetCurrentProcessId(), &info) != 0) {
    return fail(last_error());
  }
  SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (copy == INVALID_SOCKET) return fail(last_error());
  prepare(copy);
  return Socket(as_int(copy));
}

void set_no_delay(const Socket& socket) {
  BOOL one = TRUE;
  ::setsockopt(raw(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void shutdown_both(const Socket& socket) {
  if (is_listening(socket)) {
    if (auto port = local_port(socket)) set_port_stopped(*port, true);
    return;
  }
  mark_shut(raw(socket));
  ::shutdown(raw(socket), SD_BOTH);
}

Result<bool, IoError> wait_readable(const Socket& socket, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready =
        wait_ready(raw(socket), false, std::min<std::chrono::microseconds>(left, READ_SLICE));
    if (ready < 0) {
      return fail(windows::io_error_from_windows(static_cast<unsigned long>(::WSAGetLastError())));
    }
    // A shut connection reads as readable: the read that follows sees its end.
    if (ready > 0 || take_shut(raw(socket), false)) return true;
    if (left <= READ_SLICE) return false;
  }
}

Result<std::size_t, IoError> read_some(const Socket& socket, std::uint8_t* data, std::size_t size) {
  // recv takes an int length; a shorter read is allowed anyway.
  int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    if (take_shut(raw(socket), true)) return std::size_t{0};
    int ready = wait_ready(raw(socket), false, READ_SLICE);
    if (ready == 0) continue;
    if (ready < 0 && ::WSAGetLastError() != WSAEINTR) return fail(last_error());
    if (ready < 0) continue;
    int n = ::recv(raw(socket), reinterpret_cast<char*>(data), want, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int error = ::WSAGetLastError();
    // Readiness that another reader of the socket took first, or a spurious wake-up.
    if (error == WSAEINTR || error == WSAEWOULDBLOCK) continue;
    // A connection shut down on our side ends the stream, as it does on Linux.
    if (error == WSAESHUTDOWN) return std::size_t{0};
    return fail(windows::io_error_from_windows(static_cast<unsigned long>(error)));
  }
}

Result<void, IoError> write_all(const Socket& socket, const std::uint8_t* data, std::size_t size) {
  // As a blocking write on Linux: no limit on how long the peer may take.
  const ConstBuffer piece{data, size};
  return write_buffers(socket, std::span(&piece, 1), std::chrono::milliseconds::max());
}

Result<std::size_t, IoError> receive_now(const Socket& socket, std::uint8_t* data,
                                         std::size_t size) {
  if (take_shut(raw(socket), true)) return std::size_t{0};
  int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    int n = ::recv(raw(socket), reinterpret_cast<char*>(data), want, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) return fail(IoError{EAGAIN, "would block"});
    if (error == WSAESHUTDOWN) return std::size_t{0};
    return fail(windows::io_error_from_windows(static_cast<unsigned long>(error)));
  }
}

Result<std::size_t, IoError> send_now(const Socket& socket, const std::uint8_t* data,
                                      std::size_t size) {
  int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    int n = ::send(raw(socket), reinterpret_cast<const char*>(data), want, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) return fail(IoError{EAGAIN, "would block"});
    return fail(windows::io_error_from_windows(static_cast<unsigned long>(error)));
  }
}

bool is_would_block(const IoError& error) {
  return error.code == EAGAIN;
}

Result<bool, IoError> wait_writable(const Socket& socket, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready =
        wait_ready(raw(socket), true, std::min<std::chrono::microseconds>(left, WRITE_SLICE));
    if (ready < 0) return fail(last_error());
    // A shut connection counts as ready: the send that follows fails.
    if (ready > 0 || take_shut(raw(socket), false)) return true;
    if (left <= WRITE_SLICE) return false;
  }
}

void set_peer_keepalive(const Socket& socket) {
  // Windows takes the idle time and the interval in one call; the number of probes is the
  // system's (10 since Vista), and there is no limit on unacknowledged data to set.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(KEEPALIVE_IDLE).count());
  values.keepaliveinterval =
      static_cast<ULONG>(std::chrono::milliseconds(KEEPALIVE_INTERVAL).count());
  DWORD returned = 0;
  ::WSAIoctl(raw(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
             nullptr, nullptr);
}

void set_send_timeout(const Socket&, std::chrono::milliseconds) {
  // Nothing to set: writes never block here, and write_buffers looks at the clock at least
  // every WRITE_SLICE while it waits.
}

Result<void, IoError> write_buffers(const Socket& socket, std::span<const ConstBuffer> buffers,
                                    std::chrono::milliseconds stall) {
  constexpr std::size_t MAX_PIECES = 8;
  WSABUF pieces[MAX_PIECES];
  std::size_t count = 0;
  for (const ConstBuffer& b : buffers) {
    if (b.size == 0) continue;
    if (count == MAX_PIECES) return fail(io_error_from_errno(EINVAL));
    pieces[count++] = WSABUF{static_cast<ULONG>(b.size),
                             reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(b.data))};
  }
  std::size_t first = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (first < count) {
    DWORD n = 0;
    if (::WSASend(raw(socket), pieces + first, static_cast<DWORD>(count - first), &n, 0, nullptr,
                  nullptr) == SOCKET_ERROR) {
      int error = ::WSAGetLastError();
      if (error == WSAEINTR) continue;
      if (error != WSAEWOULDBLOCK) return fail(last_error());
      // Nothing was taken: wait until the peer makes room, the connection fails, or no byte
      // has moved for `stall`. A shutdown on another handle makes the next send fail.
      // In milliseconds throughout: `stall` may be milliseconds::max().
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - last_progress);
      if (waited >= stall) return fail(io_error_from_errno(ETIMEDOUT));
      auto slice = std::min<std::chrono::milliseconds>(stall - waited, WRITE_SLICE);
      if (wait_ready(raw(socket), true, slice) == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) {
        return fail(last_error());
      }
      continue;
    }
    last_progress = std::chrono::steady_clock::now();
    std::size_t left = n;
    while (first < count && left >= pieces[first].len) {
      left -= pieces[first].len;
      ++first;
    }
    if (first < count) {
      pieces[first].buf += left;
      pieces[first].len -= static_cast<ULONG>(left);
    }
  }
  return {};
}

}  // namespace bf
