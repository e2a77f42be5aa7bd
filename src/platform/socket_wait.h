#pragma once
// Waiting for a socket to have something to read, for a bounded time.
#include <chrono>

#include "platform/io_error.h"
#include "platform/result.h"
#include "platform/socket.h"

namespace bf {

// True when a read would not block (data, end of stream or an error is waiting); false when
// `timeout` ran out first. Interrupted waits go on with the time left.
Result<bool, IoError> wait_readable(const Socket& socket, std::chrono::milliseconds timeout);
// True when a write would not block (room, or an error is waiting); false when `timeout` ran
// out first.
Result<bool, IoError> wait_writable(const Socket& socket, std::chrono::milliseconds timeout);

}  // namespace bf
