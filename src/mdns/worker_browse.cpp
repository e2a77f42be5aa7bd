// The browser half of the worker: continuous querying (RFC 6762 section 5.2), the cache,
// and found / resolved / removed events.
#include <algorithm>
#include <set>

#include "mdns/worker.h"

namespace bf::mdns {

namespace {

constexpr auto MAX_QUERY_INTERVAL = std::chrono::seconds(3600);
constexpr auto MAX_RESOLVE_INTERVAL = std::chrono::seconds(60);
// Keeps a query with its known answers within one ordinary Ethernet frame.
constexpr std::size_t MAX_QUERY_BYTES = 1400;

BrowseEvent event_for(BrowseEventKind kind, const DnsName& service, const DnsName& instance) {
  BrowseEvent event;
  event.kind = kind;
  event.service_type = name_text(service);
  event.full_name = name_text(instance);
  event.instance_name = instance.labels.empty() ? std::string() : instance.labels.front();
  return event;
}

bool same_resolution(const BrowseEvent& a, const BrowseEvent& b) {
  return a.host_name == b.host_name && a.port == b.port && a.addresses == b.addresses &&
         a.txt == b.txt;
}

}  // namespace

void Worker::start_browse(BrowseCommand& command, TimePoint now) {
  Browse browse;
  browse.service_type = std::move(command.service_type);
  browse.queue = std::move(command.queue);
  browse.next_query = now;
  BrowseEvent started;
  started.kind = BrowseEventKind::SearchStarted;
  started.service_type = name_text(browse.service_type);
  browse.queue->push(std::move(started));
  browses_.push_back(std::move(browse));
}

void Worker::reconfirm_instance(const DnsName& full_name, TimePoint now) {
  (void)now;
  DnsMessage query;
  query.questions.push_back(DnsQuestion{full_name, rr_type::SRV, CLASS_IN, false});
  query.questions.push_back(DnsQuestion{full_name, rr_type::TXT, CLASS_IN, false});
  send_to_all(query);
}

void Worker::send_browse_query(Browse& browse, TimePoint now) {
  DnsMessage query;
  query.questions.push_back(DnsQuestion{browse.service_type, rr_type::PTR, CLASS_IN, false});
  query.answers = cache_.known_answers(browse.service_type, rr_type::PTR, now);
  // Too many known answers for one packet: leave some out. Their owners answer again,
  // which costs a little traffic and loses nothing.
  for (;;) {
    auto bytes = encode_message(query);
    if (!bytes || bytes->size() <= MAX_QUERY_BYTES || query.answers.empty()) break;
    query.answers.resize(query.answers.size() / 2);
  }
  send_to_all(query);
}

void Worker::run_browses(TimePoint now) {
  std::erase_if(browses_, [](const Browse& b) { return b.queue->abandoned(); });
  cache_.expire(now);
  for (auto& browse : browses_) {
    if (now >= browse.next_query) {
      send_browse_query(browse, now);
      browse.next_query = now + browse.interval;
      browse.interval = std::min<std::chrono::seconds>(browse.interval * 2, MAX_QUERY_INTERVAL);
    }
    next_wake_ = std::min(next_wake_, browse.next_query);
  }
  if (!browses_.empty()) {
    auto refreshes =
        cache_.due_refreshes(now, [this](const DnsRecord& r) { return wanted_by_browse(r); });
    if (!refreshes.empty()) {
      DnsMessage query;
      query.questions = std::move(refreshes);
      send_to_all(query);
    }
  }
  update_browse_views(now);
  next_wake_ = std::min(next_wake_, cache_.next_deadline());
}

void Worker::update_browse_views(TimePoint now) {
  DnsMessage resolve_query;
  std::set<std::string> asked;
  auto ask = [&](const DnsName& name, std::uint16_t type) {
    if (asked.insert(name_key(name) + std::to_string(type)).second) {
      resolve_query.questions.push_back(DnsQuestion{name, type, CLASS_IN, false});
    }
  };
  for (auto& browse : browses_) {
    std::map<std::string, DnsName> present;
    for (const auto& ptr : cache_.find(browse.service_type, rr_type::PTR, now)) {
      const auto& target = std::get<PtrData>(ptr.data).target;
      // RFC 6763 section 4.1: an instance is exactly one label in front of the type.
      if (is_child_of(target, browse.service_type)) present.emplace(name_key(target), target);
    }
    for (auto it = browse.instances.begin(); it != browse.instances.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      browse.queue->push(event_for(BrowseEventKind::Removed, browse.service_type, it->second.name));
      it = browse.instances.erase(it);
    }
    for (const auto& [key, name] : present) {
      if (browse.instances.contains(key)) continue;
      browse.queue->push(event_for(BrowseEventKind::Found, browse.service_type, name));
      InstanceView view;
      view.name = name;
      view.next_resolve_query = now;
      browse.instances.emplace(key, std::move(view));
    }
    for (auto& [key, view] : browse.instances) {
      auto resolved = resolve(browse, view, now);
      if (resolved) {
        if (!view.resolved || !same_resolution(*view.resolved, *resolved)) {
          browse.queue->push(*resolved);
          view.resolved = std::move(resolved);
        }
        view.resolve_interval = std::chrono::seconds(1);
        continue;
      }
      if (now >= view.next_resolve_query) {
        ask(view.name, rr_type::SRV);
        ask(view.name, rr_type::TXT);
        for (const auto& srv : cache_.find(view.name, rr_type::SRV, now)) {
          ask(std::get<SrvData>(srv.data).target, rr_type::A);
        }
        view.next_resolve_query = now + view.resolve_interval;
        view.resolve_interval =
            std::min<std::chrono::seconds>(view.resolve_interval * 2, MAX_RESOLVE_INTERVAL);
      }
      next_wake_ = std::min(next_wake_, view.next_resolve_query);
    }
  }
  if (!resolve_query.questions.empty()) send_to_all(resolve_query);
}

std::optional<BrowseEvent> Worker::resolve(const Browse& browse, const InstanceView& view,
                                           TimePoint now) const {
  auto srvs = cache_.find(view.name, rr_type::SRV, now);
  auto txts = cache_.find(view.name, rr_type::TXT, now);
  if (srvs.empty() || txts.empty()) return std::nullopt;
  // RFC 2782: the lowest priority is the one to use.
  const auto& best = *std::min_element(srvs.begin(), srvs.end(), [](const auto& a, const auto& b) {
    return std::get<SrvData>(a.data).priority < std::get<SrvData>(b.data).priority;
  });
  const auto& srv = std::get<SrvData>(best.data);
  std::vector<Ipv4> addresses;
  for (const auto& a : cache_.find(srv.target, rr_type::A, now)) {
    addresses.push_back(std::get<AData>(a.data).address);
  }
  if (addresses.empty()) return std::nullopt;
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  BrowseEvent event = event_for(BrowseEventKind::Resolved, browse.service_type, view.name);
  event.host_name = name_text(srv.target);
  event.port = srv.port;
  event.addresses = std::move(addresses);
  event.txt = parse_txt(std::get<TxtData>(txts.front().data).strings);
  return event;
}

bool Worker::wanted_by_browse(const DnsRecord& record) const {
  for (const auto& browse : browses_) {
    if (record.type == rr_type::PTR && same_name(record.name, browse.service_type)) return true;
    auto it = browse.instances.find(name_key(record.name));
    if (it != browse.instances.end() &&
        (record.type == rr_type::SRV || record.type == rr_type::TXT)) {
      return true;
    }
    if (record.type == rr_type::A) {
      std::string host = name_key(record.name);
      for (const auto& [key, view] : browse.instances) {
        if (!view.resolved) continue;
        auto parsed = parse_name(view.resolved->host_name);
        if (parsed && name_key(*parsed) == host) return true;
      }
    }
  }
  return false;
}

}  // namespace bf::mdns
