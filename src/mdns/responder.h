#pragma once
// A multicast DNS responder and DNS-SD browser (RFC 6762, RFC 6763) that lives inside the
// process: it publishes service instances with the addresses of every multicast-capable
// IPv4 interface, and reports the instances it finds as a stream of events.
//
// One worker thread, owned by the Responder and joined by its destructor, does all network
// work. Every public operation may be called from any thread; none blocks for long:
// register_service waits for probing (about a second), the others not at all.
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mdns/browse_stream.h"
#include "mdns/mdns_error.h"
#include "mdns/responder_config.h"
#include "mdns/service.h"
#include "platform/result.h"

namespace bf::mdns {

class Worker;

class Responder {
 public:
  // Opens the mDNS socket (shared with any other responder on the host) and starts the
  // worker. Fails (Network) when the socket cannot be opened or bound. A worker thread that
  // cannot start ends the process.
  static Result<std::unique_ptr<Responder>, MdnsError> create(ResponderConfig config = {});
  // Sends goodbyes for everything still registered, ends every browse stream, joins.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Checks the names and TXT data, probes for the instance and host names (three probes
  // 250 ms apart), then announces. Returns once the first announcement is out, or with
  // InvalidName / InvalidTxt / Conflict / Stopped.
  Result<void, MdnsError> register_service(const ServiceInstance& instance);
  // Starts browsing; events arrive on the returned stream until it or the responder goes.
  Result<BrowseStream, MdnsError> browse(std::string_view service_type);
  // Withdraws the instance with this full name (escaped text, as full_service_name gives)
  // with goodbye records. Not awaited; an unknown name is ignored.
  void unregister(std::string_view full_name);
  // Says that an instance this responder's browses found may be gone (a connection to it was
  // lost or refused): its records are queried again, and if nothing answers within
  // ResponderConfig::reconfirm_wait they are flushed and the browses report it Removed
  // (RFC 6762 section 10.4). An answer keeps it. `full_name` as in BrowseEvent::full_name.
  // Not awaited; an unknown name is ignored.
  void reconfirm_instance(std::string_view full_name);
  // Joins and sends the system refused since the last call (an interface that cannot join
  // 224.0.0.251 or send to it), each failure once until that operation works again.
  std::vector<LinkProblem> take_link_problems();
  // The full names (escaped text, as full_service_name gives) of registrations that another
  // host took after they were announced (RFC 6762 section 9: a conflicting answer, then a
  // probe that the other host answered), each reported once. Such a registration is over
  // and sent no goodbyes; the caller may register under another name.
  std::vector<std::string> lost_names();

 private:
  Responder() = default;
  std::uint64_t scope_ = 0;  // the network this responder was created on
  std::unique_ptr<Worker> worker_;
  std::thread thread_;
};

}  // namespace bf::mdns
