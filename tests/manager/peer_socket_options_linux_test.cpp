// Every peer connection, inbound and outbound, carries keepalive and a limit on
// unacknowledged data, read back from the sockets themselves.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "engine_fixture.h"
#include "manager/peers/connect.h"

namespace bf::test {
namespace {

// Joins two engines over loopback and reads the options back with getsockopt from a duplicated
// handle of each side's connection, so the kernel's own values are compared.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

TEST(PeerSocketOptions, EveryConnectionHasKeepaliveAndAnUnacknowledgedDataLimit) {
  TempDir home;
  auto a = make_engine(home.path() / "a", "Desk", "a1a1");
  auto b = make_engine(home.path() / "b", "Lab", "b2b2");
  start_networking(a);
  start_networking(b);
  // a's connection is outbound, b's inbound.
  {
    ConnectRequest request{"Lab-b2b2",    "Lab", a, a->generation.load(), b->listen_port.load(),
                           {127, 0, 0, 1}};
    ASSERT_TRUE(connect_to_peer(request).ok());
  }
  // b takes its inbound side on its own time, so both counts are waited for; begin() below needs a
  // connection in each map.
  ASSERT_TRUE(wait_until([&] { return connection_count(*a) == 1 && connection_count(*b) == 1; }));
  for (auto* engine : {a.get(), b.get()}) {
    std::shared_ptr<Connection> connection;
    {
      // The copied shared_ptr keeps the connection alive once the lock is released.
      std::shared_lock lock(engine->connections_mutex);
      connection = engine->connections.begin()->second;
    }
    auto handle = connection->duplicate_handle();
    ASSERT_TRUE(handle.ok());
    int fd = handle->fd();
    SCOPED_TRACE(engine->device_name);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // A silent idle peer is given up after about 30 + 3 * 10 = 60 seconds, the same limit that the
    // 60000 milliseconds below set for unacknowledged data.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  }
  stop_and_drain(a);
  stop_and_drain(b);
}

}  // namespace
}  // namespace bf::test
