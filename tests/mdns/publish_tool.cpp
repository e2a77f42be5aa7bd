// Publishes one instance from its own process, for tests of what peers see across restarts:
//   mdns_publish_tool INSTANCE PORT HOLD_MS
// prints "registered" or "failed: TEXT", keeps the instance HOLD_MS (at most a minute), then
// releases the responder, which sends goodbyes. Run it only inside a test's namespace.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mdns/responder.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INSTANCE PORT HOLD_MS\n", argv[0]);
    return 2;
  }
  auto created = bf::mdns::Responder::create();
  if (!created) {
    std::printf("failed: %s\n", created.error().text.c_str());
    return 1;
  }
  bf::mdns::ServiceInstance instance;
  instance.instance_name = argv[1];
  instance.service_type = "_brackenfly._tcp.local.";
  instance.host_name = std::string(argv[1]) + ".local.";
  instance.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  instance.txt = {{"peerName", argv[1]}};
  auto registered = (*created)->register_service(instance);
  std::printf("%s\n",
              registered.ok() ? "registered" : ("failed: " + registered.error().text).c_str());
  std::fflush(stdout);
  long hold = std::min(std::atol(argv[3]), 60000L);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(hold, 0L)));
  return registered.ok() ? 0 : 1;
}
