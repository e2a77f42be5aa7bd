// Our responder against an independent one (Debian's python3-zeroconf, hence /usr/bin/python3),
// each in its own namespace.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

#include "mdns/netns.h"
#include "mdns/responder.h"

namespace bf::mdns {
namespace {

using namespace std::chrono_literals;
using bf::test::run_output;

// Our responder lives in namespace 1 and Python runs in namespace 2, so the two meet only over the
// link between them.
class Zeroconf : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can use
    // ours_ and links_ unchecked.
    if (std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-zeroconf is not installed";
    }
    std::string why;
    links_ = test::Namespaces::create(2, why);
    if (!links_) GTEST_SKIP() << why;
    // setns moves only the calling thread, so the responder must be created inside run_in. The
    // result tells only that the namespace was entered; a failed create shows as a null ours_
    // below.
    ASSERT_TRUE(links_->run_in(1, [&] {
      auto created = Responder::create();
      if (created) ours_ = std::move(*created);
    }));
    ASSERT_NE(ours_, nullptr);
  }

  // The script stands in single quotes for the shell, so it must hold none itself. The timeout
  // bounds run_output, which reads until the command ends, and 2>&1 puts a Python traceback into
  // the compared text.
  std::string python(const std::string& script) const {
    return "timeout 20 ip netns exec " + links_->name(2) + " /usr/bin/python3 -c '" + script +
           "' 2>&1";
  }

  // Declared before ours_ and so destroyed after it: the responder is released while its namespace
  // still exists.
  std::optional<test::Namespaces> links_;
  std::unique_ptr<Responder> ours_;
};

TEST_F(Zeroconf, ItResolvesWhatWePublish) {
  ServiceInstance s;
  s.instance_name = "Alpha-1a2b";
  s.service_type = "_brackenfly._tcp.local.";
  s.host_name = "Alpha-1a2b.local.";
  s.port = 4001;
  s.txt = {{"peerName", "Alpha"}};
  ASSERT_TRUE(ours_->register_service(s).ok());
  std::string out = run_output(
      python("import socket, sys\n"
             "from zeroconf import Zeroconf\n"
             "zc = Zeroconf()\n"
             "i = zc.get_service_info(\"_brackenfly._tcp.local.\", "
             "\"Alpha-1a2b._brackenfly._tcp.local.\", timeout=5000)\n"
             "print(\"none\" if i is None else \"%d %s %s %s\" % (i.port, "
             "socket.inet_ntoa(i.addresses[0]), i.properties[b\"peerName\"].decode(), i.server))\n"
             "zc.close()\n"));
  EXPECT_EQ(out, "4001 10.77.0.1 Alpha Alpha-1a2b.local.\n");
}

TEST_F(Zeroconf, WeResolveWhatItPublishes) {
  // Browsing starts before the publisher, so the stream covers the whole life of the instance,
  // from announcement to goodbye.
  auto stream = ours_->browse("_brackenfly._tcp.local.");
  ASSERT_TRUE(stream.ok());
  std::string command = python(
      "import socket, time\n"
      "from zeroconf import Zeroconf, ServiceInfo\n"
      "zc = Zeroconf()\n"
      "i = ServiceInfo(\"_brackenfly._tcp.local.\", \"Py-peer._brackenfly._tcp.local.\", "
      "addresses=[socket.inet_aton(\"10.77.0.2\")], port=4321, "
      "properties={\"peerName\": \"Python\"}, server=\"py-peer.local.\")\n"
      "zc.register_service(i)\n"
      "time.sleep(2)\n"
      "zc.unregister_service(i)\n"
      "zc.close()\n");
  // run_output blocks until the script ends, over two seconds later, so it gets its own thread
  // while this one reads events.
  std::thread publisher([&] { (void)run_output(command); });

  std::optional<BrowseEvent> resolved;
  bool removed = false;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && !removed) {
    auto event = stream->next_for(500ms);
    // An empty result only means 500 ms of quiet; going round again checks the deadline.
    if (!event || event->full_name != "Py-peer._brackenfly._tcp.local.") continue;
    if (event->kind == BrowseEventKind::Resolved && !resolved) resolved = event;
    removed = event->kind == BrowseEventKind::Removed;
  }
  // Join before the assertions: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole test program.
  publisher.join();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->port, 4321);
  EXPECT_EQ(resolved->host_name, "py-peer.local.");
  EXPECT_EQ(resolved->addresses, (std::vector<Ipv4>{{10, 77, 0, 2}}));
  EXPECT_EQ(resolved->txt, (std::vector<TxtProperty>{{"peerName", "Python"}}));
  EXPECT_TRUE(removed) << "its goodbye did not arrive";
}

}  // namespace
}  // namespace bf::mdns
