/*
 * Waits with poll for one socket to become readable or writable. Both public functions hand their
 * event to one shared loop, which keeps a single deadline across interrupted waits.
 */
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket_wait.h"

namespace bf {

namespace {

Result<bool, IoError> wait_for(const Socket& socket, short events,
                               std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Worked out afresh on each pass, so a signal does not restart the timeout: 500 ms interrupted
    // after 200 leaves about 300.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{socket.fd(), events, 0};
    // The lower bound matters: poll takes a negative timeout as endless.
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return fail(io_error_from_errno(errno));
  }
}

}  // namespace

Result<bool, IoError> wait_readable(const Socket& socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLIN, timeout);
}

Result<bool, IoError> wait_writable(const Socket& socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLOUT, timeout);
}

}  // namespace bf
