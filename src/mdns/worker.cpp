#include "mdns/worker.h"

#include <algorithm>
#include <utility>

#include "mdns/name_claims.h"

namespace bf::mdns {

namespace {

// Even with nothing scheduled the loop wakes this often, so a lost wake-up costs little.
constexpr auto MAX_SLEEP = std::chrono::seconds(1);
// Problems nobody took stop piling up here; one per interface and operation is the rule.
constexpr std::size_t MAX_LINK_PROBLEMS = 64;

}  // namespace

Worker::Worker(ResponderConfig config, MulticastSocket socket)
    : config_(config),
      socket_(std::move(socket)),
      cache_(config.reconfirm_wait),
      random_(static_cast<unsigned>(Clock::now().time_since_epoch().count())) {}

void Worker::post(Command command) {
  {
    std::scoped_lock lock(commands_mutex_);
    commands_.push_back(std::move(command));
  }
  socket_.wake();
}

void Worker::request_stop() {
  stop_.store(true);
  socket_.wake();
}

void Worker::run() {
  rescan_interfaces(Clock::now());
  while (!stop_.load()) {
    TimePoint now = Clock::now();
    next_wake_ = now + MAX_SLEEP;
    std::deque<Command> batch;
    {
      std::scoped_lock lock(commands_mutex_);
      batch.swap(commands_);
    }
    for (auto& command : batch) handle(command, now);
    if (now >= next_rescan_) rescan_interfaces(now);
    next_wake_ = std::min(next_wake_, next_rescan_);
    receive_all(now);
    send_due_answers(now);
    run_registrations(now);
    run_browses(now);
    next_wake_ = std::min(next_wake_, schedule_.next_due());
    wait_for_work(next_wake_);
  }

  // Withdraw what we announced (RFC 6762 section 10.1) and end every stream.
  for (auto& reg : registrations_) {
    if (reg.failed) continue;
    if (!still_holds(reg)) continue;
    if (reg.phase == Phase::Announced) send_goodbyes(reg);
    finish_registration(reg, fail(MdnsError{MdnsErrorKind::Stopped, "responder released"}));
    release_name(reg.claim_key, reg.claim_token, reg.phase == Phase::Announced);
  }
  registrations_.clear();
  std::deque<Command> left;
  {
    std::scoped_lock lock(commands_mutex_);
    left.swap(commands_);
  }
  for (auto& command : left) {
    if (auto* reg = std::get_if<RegisterCommand>(&command)) {
      release_name(reg->claim_key, reg->claim.token, false);
      reg->done.set_value(fail(MdnsError{MdnsErrorKind::Stopped, "responder released"}));
    } else if (auto* browse = std::get_if<BrowseCommand>(&command)) {
      browse->queue->close();
    }
  }
  for (auto& browse : browses_) {
    BrowseEvent stopped;
    stopped.kind = BrowseEventKind::SearchStopped;
    stopped.service_type = name_text(browse.service_type);
    browse.queue->push(std::move(stopped));
    browse.queue->close();
  }
  browses_.clear();
  for (const auto& iface : interfaces_) socket_.leave(iface);
}

void Worker::handle(Command& command, TimePoint now) {
  if (auto* reg = std::get_if<RegisterCommand>(&command)) {
    start_registration(*reg, now);
  } else if (auto* browse = std::get_if<BrowseCommand>(&command)) {
    start_browse(*browse, now);
  } else if (auto* unreg = std::get_if<UnregisterCommand>(&command)) {
    unregister(unreg->full_name);
  } else if (auto* again = std::get_if<ReconfirmCommand>(&command)) {
    reconfirm_instance(again->full_name, now);
  }
}

std::vector<std::string> Worker::take_lost() {
  std::scoped_lock lock(lost_mutex_);
  return std::exchange(lost_, {});
}

void Worker::rescan_interfaces(TimePoint now) {
  next_rescan_ = now + config_.interface_rescan;
  auto current = list_multicast_interfaces();
  for (const auto& old : interfaces_) {
    bool still = std::any_of(current.begin(), current.end(),
                             [&](const Ipv4Interface& i) { return i.index == old.index; });
    if (still) continue;
    socket_.leave(old);
    forget_link(old.index);
    // Section 10.3: what was heard on a link that is gone tells nothing about the link.
    cache_.flush_interface(old.index);
  }
  std::vector<unsigned> changed;
  for (const auto& iface : current) {
    auto old = std::find_if(interfaces_.begin(), interfaces_.end(),
                            [&](const Ipv4Interface& i) { return i.index == iface.index; });
    if (old == interfaces_.end()) {
      note_link(LinkProblem::Operation::Join, iface, socket_.join(iface));
      changed.push_back(iface.index);
    } else if (old->addresses != iface.addresses) {
      // Windows names the membership by the interface's address: join again by the new one.
      socket_.leave(*old);
      note_link(LinkProblem::Operation::Join, iface, socket_.join(iface));
      changed.push_back(iface.index);
      // Section 10.3: maybe another network behind the same interface; what we heard
      // before must be heard again or go.
      link_changed(iface.index, now);
    } else if (failing_links_.contains({LinkProblem::Operation::Join, iface.index})) {
      // A refusal may pass (a full membership table, an interface still coming up).
      note_link(LinkProblem::Operation::Join, iface, socket_.join(iface));
    }
  }
  interfaces_ = std::move(current);
  // New links, or new addresses on a link: tell them who we are and ask again.
  for (unsigned index : changed) {
    for (auto& reg : registrations_) {
      if (reg.phase != Phase::Announced || !still_holds(reg)) continue;
      announce(reg, index);
      mark_proven(reg.claim_key, reg.claim_token, goodbye_packets(reg));
    }
  }
  if (!changed.empty()) {
    for (auto& browse : browses_) {
      browse.next_query = now;
      browse.interval = std::chrono::seconds(1);
    }
  }
}

void Worker::receive_all(TimePoint now) {
  // Bounded so a flood cannot starve the timers.
  for (int i = 0; i < 256; ++i) {
    auto packet = socket_.receive();
    if (!packet) return;
    handle_packet(*packet, now);
  }
}

void Worker::handle_packet(const ReceivedPacket& packet, TimePoint now) {
  if (packet.bytes.empty()) return;
  const Ipv4Interface* iface = interface_by_index(packet.interface_index);
  // RFC 6762 section 11: only traffic from our own links counts.
  if (iface == nullptr || !on_link(*iface, packet.source)) return;
  auto message = decode_message(packet.bytes);
  if (!message) return;
  // Sections 18.3 and 18.11: only standard queries and responses without an error count.
  if ((message->flags & (FLAG_OPCODE_MASK | FLAG_RCODE_MASK)) != 0) return;
  if (message->is_response()) {
    // Section 6: responses must come from the mDNS port; any other proves and changes
    // nothing, not even our claim to a name.
    if (packet.source_port != config_.port) return;
    check_conflicts(*message, *iface, now);
    // Section 7.4: an answer of ours that another responder just gave need not go again.
    std::vector<DnsRecord> heard = message->answers;
    heard.insert(heard.end(), message->additionals.begin(), message->additionals.end());
    schedule_.heard_response(iface->index, heard, now);
    cache_response(*message, iface->index, now);
  } else {
    check_conflicts(*message, *iface, now);
    // Section 10.5: another host's multicast query (or our own) shows which of our cached
    // records its owner should answer now. Probes ask about names nobody owns yet.
    // A truncated query's known answers continue in later packets (section 7.2): what it
    // seems to leave unanswered may be known to the asker.
    if (packet.source_port == config_.port && message->authorities.empty() &&
        (message->flags & FLAG_TRUNCATED) == 0) {
      cache_.observe_query(*message, iface->index, now);
    }
    answer_query(*message, packet, now);
  }
}

void Worker::send_on(unsigned interface_index, const DnsMessage& message) {
  auto bytes = encode_message(message);
  if (!bytes) return;
  auto refused = socket_.send_multicast(interface_index, *bytes);
  if (const Ipv4Interface* iface = interface_by_index(interface_index)) {
    note_link(LinkProblem::Operation::Send, *iface, refused);
  }
}

void Worker::send_to_all(const DnsMessage& message) {
  auto bytes = encode_message(message);
  if (!bytes) return;
  for (const auto& iface : interfaces_) {
    note_link(LinkProblem::Operation::Send, iface, socket_.send_multicast(iface.index, *bytes));
  }
}

void Worker::note_link(LinkProblem::Operation operation, const Ipv4Interface& iface,
                       const std::optional<MdnsError>& refused) {
  const std::pair<LinkProblem::Operation, unsigned> link{operation, iface.index};
  if (!refused) {
    failing_links_.erase(link);
    return;
  }
  // Said once: a send fails the same way for every packet.
  if (!failing_links_.insert(link).second) return;
  std::scoped_lock lock(link_problems_mutex_);
  if (link_problems_.size() < MAX_LINK_PROBLEMS) {
    link_problems_.push_back(LinkProblem{operation, iface.name, refused->text});
  }
}

void Worker::note_link(LinkProblem::Operation operation, const Ipv4Interface& iface,
                       const Result<void, MdnsError>& joined) {
  note_link(operation, iface, joined ? std::nullopt : std::optional<MdnsError>(joined.error()));
}

void Worker::forget_link(unsigned interface_index) {
  std::erase_if(failing_links_, [&](const auto& link) { return link.second == interface_index; });
}

std::vector<LinkProblem> Worker::take_link_problems() {
  std::scoped_lock lock(link_problems_mutex_);
  return std::exchange(link_problems_, {});
}

void Worker::wait_for_work(TimePoint deadline) {
  auto now = Clock::now();
  long long ms = 0;
  if (deadline > now) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  }
  ms = std::min<long long>(ms, std::chrono::milliseconds(MAX_SLEEP).count());
  socket_.wait(std::chrono::milliseconds(ms));
}

const Ipv4Interface* Worker::interface_by_index(unsigned index) const {
  for (const auto& iface : interfaces_) {
    if (iface.index == index) return &iface;
  }
  return nullptr;
}

bool Worker::is_local_address(const Ipv4& address) const {
  for (const auto& iface : interfaces_) {
    if (std::find(iface.addresses.begin(), iface.addresses.end(), address) !=
        iface.addresses.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace bf::mdns
