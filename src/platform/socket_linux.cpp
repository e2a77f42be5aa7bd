/*
 * Opens, accepts and connects IPv4 TCP sockets and moves bytes over them with Linux system calls.
 * A new descriptor goes straight into a Socket, so an early error return closes it, and errno
 * travels back as an IoError inside a Result. Reads and writes come in a waiting form and a form
 * that returns at once. The gathered write relies on the send timeout set beforehand to wake it,
 * so that it can give up on a peer that takes no more data.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace bf {

// Closes the descriptor held so far before taking over the other one. Without the self-check,
// assigning a socket to itself would close it and lose it.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Resetting to -1 makes a repeated call harmless; the destructor calls this again after an
// explicit close.
void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// Call right after the failing system call, before anything else can overwrite errno. In `return
// fail(last_error())` the error is built before the local Socket's destructor runs its own close.
IoError last_error() {
  return io_error_from_errno(errno);
}

}  // namespace

Result<Socket, IoError> listen_tcp_any_ipv4(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail(last_error());
  if (port != 0) {
    // A fixed port is bound again by the next networking run while the last run's
    // connections linger in TIME_WAIT; on Linux this never lets two listeners share it.
    int on = 1;
    (void)::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(last_error());
  }
  if (::listen(s.fd(), 128) != 0) return fail(last_error());
  return s;
}

// Asks the kernel for the bound address, which is how a caller learns the port the system chose
// when listening on port 0.
Result<std::uint16_t, IoError> local_port(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(last_error());
  }
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

Result<Socket, IoError> accept_connection(const Socket& listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    // Only an interrupted call is retried here. Other errors, even passing ones, go to the caller,
    // who can sort them with is_listener_gone.
    if (errno == EINTR) continue;
    return fail(last_error());
  }
}

bool is_listener_gone(const IoError& error) {
  // EINVAL: shut down (no longer listening); EBADF, ENOTSOCK: closed.
  return error.code == EINVAL || error.code == EBADF || error.code == ENOTSOCK;
}

Result<Ipv4Address, IoError> peer_address(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(last_error());
  }
  if (addr.sin_family != AF_INET) return fail(io_error_from_errno(EAFNOSUPPORT));
  std::uint32_t host = ntohl(addr.sin_addr.s_addr);
  return Ipv4Address{static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                     static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
}

Result<Socket, IoError> connect_tcp(Ipv4Address address, std::uint16_t port,
                                    std::chrono::milliseconds timeout) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail(last_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::uint32_t host = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                       (std::uint32_t{address[2]} << 8) | std::uint32_t{address[3]};
  addr.sin_addr.s_addr = htonl(host);

  // A non-blocking connect bounded by select, so an unanswered peer costs at most `timeout`.
  int flags = ::fcntl(s.fd(), F_GETFL, 0);
  ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved now because the fcntl below, which restores the blocking mode, may change errno.
  int connect_errno = rc == 0 ? 0 : errno;
  ::fcntl(s.fd(), F_SETFL, flags);
  if (rc == 0) return s;
  // EINPROGRESS means the handshake continues in the kernel, even with the socket back in blocking
  // mode; any other error is final.
  if (connect_errno != EINPROGRESS) return fail(io_error_from_errno(connect_errno));

  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each round, so interruptions by signals cannot stretch the total wait beyond
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(io_error_from_errno(ETIMEDOUT));
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.fd(), &writable);
    FD_SET(s.fd(), &failed);
    // Split into whole seconds and the rest: 2,500,000 µs becomes 2 s and 500,000 µs.
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    int ready = ::select(s.fd() + 1, nullptr, &writable, &failed, &tv);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(last_error());
    if (ready == 0) return fail(io_error_from_errno(ETIMEDOUT));
    // A refused connection also makes the socket writable, so readiness alone proves nothing.
    // SO_ERROR holds the outcome of the handshake, 0 when it succeeded.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return fail(last_error());
    if (pending != 0) return fail(io_error_from_errno(pending));
    return s;
  }
}

// Both descriptors refer to the same connection: closing one leaves the other usable, but
// shutdown_both on either ends it for both.
Result<Socket, IoError> duplicate_socket(const Socket& socket) {
  int fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  return Socket(fd);
}

void set_no_delay(const Socket& socket) {
  int one = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void shutdown_both(const Socket& socket) {
  ::shutdown(socket.fd(), SHUT_RDWR);
}

Result<std::size_t, IoError> read_some(const Socket& socket, std::uint8_t* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket.fd(), data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(last_error());
  }
}

Result<void, IoError> write_all(const Socket& socket, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // May take only part of the data, so the loop advances by n. After a failure some bytes may
    // already have gone out, and the caller is not told how many.
    ssize_t n = ::send(socket.fd(), data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t, IoError> receive_now(const Socket& socket, std::uint8_t* data,
                                         std::size_t size) {
  for (;;) {
    // MSG_DONTWAIT affects this call only. The descriptor's own mode, which duplicates share,
    // stays as it is for read_some and write_all.
    ssize_t n = ::recv(socket.fd(), data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_error());
  }
}

Result<std::size_t, IoError> send_now(const Socket& socket, const std::uint8_t* data,
                                      std::size_t size) {
  for (;;) {
    ssize_t n = ::send(socket.fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_error());
  }
}

bool is_would_block(const IoError& error) {
  return error.code == EAGAIN || error.code == EWOULDBLOCK;
}

void set_peer_keepalive(const Socket& socket) {
  int on = 1;
  // An idle connection whose peer has vanished is given up after about 30 + 3 × 10 = 60 seconds,
  // in line with the limit on unacknowledged data.
  int idle = static_cast<int>(KEEPALIVE_IDLE.count());
  int interval = static_cast<int>(KEEPALIVE_INTERVAL.count());
  int probes = KEEPALIVE_PROBES;
  // Also covers zero-window probing, so a peer that keeps acknowledging but never reads is
  // not ended by this; the connection's own write timeout handles that one.
  auto user_timeout = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::milliseconds>(UNACKNOWLEDGED_DATA_LIMIT).count());
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// A slice of zero means no timeout to the kernel, so a send could then block indefinitely. When a
// slice runs out with nothing sent, the send fails with EAGAIN, which write_buffers uses to check
// for a stall.
void set_send_timeout(const Socket& socket, std::chrono::milliseconds slice) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<void, IoError> write_buffers(const Socket& socket, std::span<const ConstBuffer> buffers,
                                    std::chrono::milliseconds stall) {
  constexpr std::size_t MAX_PIECES = 8;
  iovec pieces[MAX_PIECES];
  std::size_t count = 0;
  for (const ConstBuffer& b : buffers) {
    if (b.size == 0) continue;
    // Empty buffers do not count towards the limit of eight. Nothing has been sent at this point,
    // so the refusal leaves the stream untouched.
    if (count == MAX_PIECES) return fail(io_error_from_errno(EINVAL));
    // iovec has no const variant; sendmsg only reads through the pointer.
    pieces[count++] = iovec{const_cast<std::uint8_t*>(b.data), b.size};
  }
  std::size_t first = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (first < count) {
    msghdr message{};
    message.msg_iov = pieces + first;
    message.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(socket.fd(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_error());
      // Measured from the last byte that moved, not from the start, so a slow peer that keeps
      // taking data is never cut off, however long the whole write lasts.
      if (std::chrono::steady_clock::now() - last_progress >= stall) {
        return fail(io_error_from_errno(ETIMEDOUT));
      }
      continue;
    }
    last_progress = std::chrono::steady_clock::now();
    auto left = static_cast<std::size_t>(n);
    // Drops the pieces that went out whole, then trims the one cut in the middle. With pieces of
    // 10 and 100 bytes and n = 30, the first is dropped, left becomes 20, and the second resumes
    // at offset 20 with 80 bytes to go.
    while (first < count && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (first < count) {
      pieces[first].iov_base = static_cast<std::uint8_t*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace bf
