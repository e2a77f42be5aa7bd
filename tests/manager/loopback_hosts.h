#pragma once
// Several hosts without leaving the machine: every address of 127.0.0.0/8 is this machine's,
// and a connection bound to 127.0.0.N comes from 127.0.0.N.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "platform/socket.h"

namespace bf::test {

using namespace std::chrono_literals;

// A connection from 127.0.0.`host` to 127.0.0.1:`port`; invalid when it could not be made
// within `timeout` (a listener whose backlog is full drops the handshake).
inline Socket connect_from_loopback_host(std::uint8_t host, std::uint16_t port,
                                         std::chrono::milliseconds timeout = 5s) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  // Bounds connect too, on Linux.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000000u | host);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(port);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return Socket();
  }
  return socket;
}

}  // namespace bf::test
