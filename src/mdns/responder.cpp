/*
 * Forms the callers' side of the responder: it checks arguments on the calling thread, then hands
 * commands to a single worker thread that does the network work. Registration waits on a future
 * for the worker's result, and browsing returns a stream fed through a shared queue. Link problems
 * and lost names bypass the commands and are taken from lists the worker guards with mutexes.
 */
#include "mdns/responder.h"

#include <cstdlib>
#include <system_error>

#include "mdns/name_claims.h"
#include "mdns/worker.h"

namespace bf::mdns {

namespace {

// Bounds the wait for a predecessor's goodbyes to clear peers' caches.
constexpr auto GOODBYE_WAIT = std::chrono::milliseconds(1100);
// Probing takes under a second and tie-breaks a few more; past this the worker is stuck.
constexpr auto REGISTER_WAIT = std::chrono::seconds(20);

}  // namespace

Result<std::unique_ptr<Responder>, MdnsError> Responder::create(ResponderConfig config) {
  auto socket = MulticastSocket::open(config.port);
  if (!socket) return fail(socket.error());
  std::unique_ptr<Responder> responder(new Responder());
  responder->scope_ = current_network_scope();
  responder->worker_ = std::make_unique<Worker>(config, std::move(*socket));
  try {
    // The thread holds a plain pointer to the worker, valid because the destructor joins before
    // worker_ is destroyed.
    responder->thread_ = std::thread([worker = responder->worker_.get()] { worker->run(); });
  } catch (const std::system_error&) {
    std::abort();
  }
  return responder;
}

Responder::~Responder() {
  // Stop must come before join: it sets the flag and wakes the worker from its socket wait.
  worker_->request_stop();
  if (thread_.joinable()) thread_.join();
}

Result<void, MdnsError> Responder::register_service(const ServiceInstance& instance) {
  auto prepared = prepare_service(instance);
  if (!prepared) return fail(prepared.error());
  std::string key = claim_key(scope_, prepared->full_name);
  Claim claim = claim_name(key, GOODBYE_WAIT);
  std::promise<Result<void, MdnsError>> done;
  // The future is taken before the promise moves into the command. Commands still queued when the
  // worker stops are answered with Stopped.
  auto result = done.get_future();
  worker_->post(RegisterCommand{instance, std::move(*prepared), key, claim, std::move(done)});
  if (result.wait_for(REGISTER_WAIT) != std::future_status::ready) {
    return fail(MdnsError{MdnsErrorKind::Stopped, "responder did not answer"});
  }
  return result.get();
}

Result<BrowseStream, MdnsError> Responder::browse(std::string_view service_type) {
  auto name = parse_name(service_type);
  if (!name) return fail(name.error());
  // Shared by worker and stream, so the queue outlives whichever lets go first.
  auto queue = std::make_shared<EventQueue>();
  worker_->post(BrowseCommand{std::move(*name), queue});
  return BrowseStream(queue);
}

void Responder::unregister(std::string_view full_name) {
  auto name = parse_name(full_name);
  if (!name) return;
  worker_->post(UnregisterCommand{std::move(*name)});
}

void Responder::reconfirm_instance(std::string_view full_name) {
  auto name = parse_name(full_name);
  if (!name) return;
  worker_->post(ReconfirmCommand{std::move(*name)});
}

std::vector<LinkProblem> Responder::take_link_problems() {
  return worker_->take_link_problems();
}

std::vector<std::string> Responder::lost_names() {
  return worker_->take_lost();
}

}  // namespace bf::mdns
