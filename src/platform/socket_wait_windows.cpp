/*
 * Waits with a single WSAPoll call for a socket to become readable and turns its count into true,
 * false or an error.
 */
#include <winsock2.h>

#include <algorithm>

#include "platform/socket_wait.h"

namespace bf {

Result<bool, IoError> wait_readable(const Socket& socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket.fd());
  p.events = POLLRDNORM;
  // A negative timeout would wait without end, so it becomes 0.
  const int ready =
      ::WSAPoll(&p, 1, static_cast<INT>(std::clamp<long long>(timeout.count(), 0, 1 << 30)));
  if (ready > 0) return true;
  if (ready == 0) return false;
  return fail(io_error_from_errno(::WSAGetLastError()));
}

}  // namespace bf
