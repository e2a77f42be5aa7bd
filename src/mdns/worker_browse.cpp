// The browser half of the worker: continuous querying (RFC 6762 section 5.2), the cache,
// failure detection (section 10), and found / resolved / removed events.
#include <algorithm>
#include <utility>

#include "mdns/worker.h"

namespace bf::mdns {

namespace {

// Turns multicast DNS answers into SearchStarted, Found, Resolved and Removed events on the
// browses' queues. Packets feed the cache through cache_response, which admits only records named
// by the three wanted sets. run_browses then does the periodic work: it sends the queries that are
// due and, when cached names have changed, compares the cache with what each browse has already
// reported. That comparison rebuilds the wanted sets, so what is found decides what is cached
// next. All of this state belongs to the worker thread and has no lock, and each step lowers
// next_wake_ to the time it next needs a turn.
constexpr auto MAX_QUERY_INTERVAL = std::chrono::seconds(3600);
constexpr auto MAX_RESOLVE_INTERVAL = std::chrono::seconds(60);
// Keeps a query with its known answers within one ordinary Ethernet frame.
constexpr std::size_t MAX_QUERY_BYTES = 1400;
// Section 10.4: a record in doubt is asked for at least twice.
constexpr auto REPEAT_AFTER = std::chrono::seconds(1);

BrowseEvent event_for(BrowseEventKind kind, const DnsName& service, const DnsName& instance) {
  BrowseEvent event;
  event.kind = kind;
  event.service_type = name_text(service);
  event.full_name = name_text(instance);
  // This is the raw first label, while full_name goes through name_text. The check is needed
  // because front() on an empty vector is undefined.
  event.instance_name = instance.labels.empty() ? std::string() : instance.labels.front();
  return event;
}

// Decides whether a fresh resolution is worth another event. The names of service and instance are
// left out because both sides always come from the same view.
bool same_resolution(const BrowseEvent& a, const BrowseEvent& b) {
  return a.host_name == b.host_name && a.port == b.port && a.addresses == b.addresses &&
         a.txt == b.txt;
}

}  // namespace

// Sets the browse up without sending anything; run_browses sends the first query 20 to 120 ms
// later.
void Worker::start_browse(BrowseCommand& command, TimePoint now) {
  Browse browse;
  browse.service_type = std::move(command.service_type);
  browse.queue = std::move(command.queue);
  // Section 5.2: hosts that start together (after a power cut, say) do not all ask at once.
  browse.next_query = now + std::chrono::milliseconds(20 + random_() % 101);
  BrowseEvent started;
  started.kind = BrowseEventKind::SearchStarted;
  started.service_type = name_text(browse.service_type);
  // Pushed before the browse joins browses_, so SearchStarted precedes any Found event in the
  // queue.
  browse.queue->push(std::move(started));
  // Without this key cache_response would drop the pointers that answer the first query.
  browse_types_.insert(name_key(browse.service_type));
  browses_.push_back(std::move(browse));
  // Another browse may have filled the cache with this type already; the full look finds those
  // instances without waiting for a record to change.
  views_dirty_ = true;
}

void Worker::cache_response(const DnsMessage& message, unsigned interface_index, TimePoint now) {
  // Only what a browse of ours needs is kept, so records nobody asked for cannot crowd out
  // the ones we want. The pointers come first: they make their instances' SRV and TXT
  // wanted, whose SRV makes its host's address wanted, in one packet or later ones.
  auto wanted_in_pass = [&](const DnsRecord& r, int pass) {
    switch (pass) {
      case 0: {
        if (r.type != rr_type::PTR || !browse_types_.contains(name_key(r.name))) return false;
        const auto* ptr = std::get_if<PtrData>(&r.data);
        return ptr != nullptr && is_child_of(ptr->target, r.name);
      }
      case 1:
        return (r.type == rr_type::SRV || r.type == rr_type::TXT) &&
               wanted_instances_.contains(name_key(r.name));
      default:
        return r.type == rr_type::A && wanted_hosts_.contains(name_key(r.name));
    }
  };
  // Three passes make the order of records within a packet irrelevant. With A, SRV and PTR in that
  // order, pass 0 takes the PTR and makes the instance wanted, pass 1 takes its SRV and makes the
  // host wanted, and pass 2 can then keep the A.
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto* section : {&message.answers, &message.additionals}) {
      for (const auto& record : *section) {
        if (record.rclass != CLASS_IN || !wanted_in_pass(record, pass)) continue;
        cache_.add(record, interface_index, now);
        // A goodbye must reach the cache, but a record being withdrawn is no reason to want the
        // records it points to.
        if (record.ttl == 0) continue;
        if (const auto* ptr = std::get_if<PtrData>(&record.data); ptr && pass == 0) {
          wanted_instances_.insert(name_key(ptr->target));
        } else if (const auto* srv = std::get_if<SrvData>(&record.data)) {
          wanted_hosts_.insert(name_key(srv->target));
        }
      }
    }
  }
}

// Puts in doubt everything a resolution of this instance rests on, with one shared deadline, and
// asks for it again. Answers that arrive before the deadline go through cache_response like any
// others.
void Worker::reconfirm_instance(const DnsName& full_name, TimePoint now) {
  auto flush_at = now + config_.reconfirm_wait;
  std::vector<DnsQuestion> questions;
  for (const auto& browse : browses_) {
    if (!is_child_of(full_name, browse.service_type)) continue;
    auto pointer_to_it = [&](const DnsRecord& r) {
      const auto* ptr = std::get_if<PtrData>(&r.data);
      return ptr != nullptr && same_name(ptr->target, full_name);
    };
    // The predicate limits the doubt to pointers at this instance; other instances share the same
    // record name and type and must keep theirs.
    if (cache_.doubt(browse.service_type, rr_type::PTR, flush_at, pointer_to_it) > 0) {
      questions.push_back(DnsQuestion{browse.service_type, rr_type::PTR, CLASS_IN, false});
    }
  }
  if (questions.empty()) return;  // not an instance we know
  // The SRV records are read here because they alone tell which hosts' addresses belong to the
  // instance.
  for (const auto& srv : cache_.find(full_name, rr_type::SRV, now)) {
    const auto& host = std::get<SrvData>(srv.data).target;
    cache_.doubt(host, rr_type::A, flush_at);
    questions.push_back(DnsQuestion{host, rr_type::A, CLASS_IN, false});
  }
  for (std::uint16_t type : {rr_type::SRV, rr_type::TXT}) {
    cache_.doubt(full_name, type, flush_at);
    questions.push_back(DnsQuestion{full_name, type, CLASS_IN, false});
  }
  ask_twice(std::move(questions), now);
}

void Worker::link_changed(unsigned interface_index, TimePoint now) {
  ask_twice(cache_.doubt_interface(interface_index, now + config_.reconfirm_wait), now);
}

// Sends before moving the list into repeat_questions_, since the move leaves it empty. run_browses
// sends the second round once its time has come.
void Worker::ask_twice(std::vector<DnsQuestion> questions, TimePoint now) {
  if (questions.empty()) return;
  send_questions(questions);
  repeat_questions_.emplace_back(now + REPEAT_AFTER, std::move(questions));
}

void Worker::send_questions(const std::vector<DnsQuestion>& questions) {
  // Every question ours, each with its known answers: a pointer question may have many.
  DnsMessage query;
  // 12 bytes is the fixed DNS header, and the 4 added to each name below are its type and class.
  // With names of 30 bytes a question takes 34, so 40 fit (12 + 1360 = 1372) and the 41st starts a
  // new packet.
  std::size_t bytes = 12;
  auto flush = [&] {
    if (!query.questions.empty()) send_to_all(query);
    query = DnsMessage{};
    bytes = 12;
  };
  for (const auto& question : questions) {
    std::size_t size = wire_length(question.name) + 4;
    if (bytes + size > MAX_QUERY_BYTES) flush();
    query.questions.push_back(question);
    bytes += size;
  }
  // Sends the last, partly filled packet. With no questions at all the flush sends nothing, so
  // callers may pass an empty list.
  flush();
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
    // Halving reaches zero, so the loop ends: 9 answers become 4, 2, 1 and then none. The question
    // itself is never dropped.
    query.answers.resize(query.answers.size() / 2);
  }
  send_to_all(query);
}

void Worker::run_browses(TimePoint now) {
  auto before = browses_.size();
  // Abandoned browses go first, so that no query is sent for them. The type set is rebuilt rather
  // than erased from, because another browse may share the type.
  std::erase_if(browses_, [](const Browse& b) { return b.queue->abandoned(); });
  if (browses_.size() != before) {
    browse_types_.clear();
    for (const auto& browse : browses_) browse_types_.insert(name_key(browse.service_type));
    views_dirty_ = true;
  }
  cache_.expire(now);
  for (auto& browse : browses_) {
    if (now >= browse.next_query) {
      send_browse_query(browse, now);
      // The interval is used before it is doubled: after the first query the gaps are 1, 2, 4
      // seconds and so on up to 2048, then 3600.
      browse.next_query = now + browse.interval;
      browse.interval = std::min<std::chrono::seconds>(browse.interval * 2, MAX_QUERY_INTERVAL);
    }
    next_wake_ = std::min(next_wake_, browse.next_query);
  }
  // Always taken, so that a due point never stays due.
  auto refreshes =
      cache_.due_refreshes(now, [this](const DnsRecord& r) { return wanted_by_browse(r); });
  if (!browses_.empty()) send_questions(refreshes);
  for (auto it = repeat_questions_.begin(); it != repeat_questions_.end();) {
    if (it->first > now) {
      next_wake_ = std::min(next_wake_, it->first);
      ++it;
      continue;
    }
    send_questions(it->second);
    it = repeat_questions_.erase(it);
  }
  auto changed = cache_.take_changed();
  if (views_dirty_ || !changed.empty() || now >= next_view_check_) {
    update_browse_views(now, changed);
  }
  // Must follow update_browse_views, which recomputes next_view_check_.
  next_wake_ = std::min({next_wake_, cache_.next_deadline(), next_view_check_});
}

// Compares the cached pointers with the instances each browse knows, reports the differences, then
// tries to resolve the instances touched by a change. Those still unresolved are asked about at
// growing intervals.
void Worker::update_browse_views(TimePoint now, const std::set<std::string>& changed) {
  bool all = std::exchange(views_dirty_, false);
  bool wanted_changed = all;
  // Starts from "never" and is lowered by each view still unresolved, so once all are resolved no
  // timed check remains.
  next_view_check_ = TimePoint::max();
  std::vector<DnsQuestion> questions;
  std::set<std::pair<std::string, std::uint16_t>> asked;
  auto ask = [&](const DnsName& name, std::uint16_t type) {
    // Several instances may live on one host, and two browses may cover one type; the set keeps
    // each question to one per round.
    if (asked.emplace(name_key(name), type).second) {
      questions.push_back(DnsQuestion{name, type, CLASS_IN, false});
    }
  };
  for (auto& browse : browses_) {
    std::set<std::string> added;
    if (all || changed.contains(name_key(browse.service_type))) {
      // Keyed by name, so an instance whose pointer was heard on two interfaces counts once, and
      // it stays present until the last of those pointers is gone.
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
        browse.queue->push(
            event_for(BrowseEventKind::Removed, browse.service_type, it->second.name));
        it = browse.instances.erase(it);
        wanted_changed = true;
      }
      for (const auto& [key, name] : present) {
        if (browse.instances.contains(key)) continue;
        browse.queue->push(event_for(BrowseEventKind::Found, browse.service_type, name));
        InstanceView view;
        view.name = name;
        // Due at once: if the cache cannot resolve the instance in the loop below, its questions
        // go out in this same call.
        view.next_resolve_query = now;
        browse.instances.emplace(key, std::move(view));
        added.insert(key);
        wanted_changed = true;
      }
    }
    for (auto& [key, view] : browse.instances) {
      // The host key is checked too, because a changed address is filed under the host's name and
      // would otherwise go unnoticed by the instances on that host.
      bool touched = all || added.contains(key) || changed.contains(key) ||
                     (!view.host_key.empty() && changed.contains(view.host_key));
      if (touched) {
        std::string host_before = view.host_key;
        auto resolved = resolve(browse, view, now);
        wanted_changed = wanted_changed || view.host_key != host_before;
        if (resolved) {
          if (!view.resolved || !same_resolution(*view.resolved, *resolved)) {
            browse.queue->push(*resolved);
            view.resolved = std::move(resolved);
          }
          // If the resolution is lost later, the questions start again at the short interval
          // instead of the one reached before.
          view.resolve_interval = std::chrono::seconds(1);
        } else {
          // No event tells of this loss. Forgetting the old result means the next success is sent
          // even if its data is the same, and the view falls through to the questions below.
          view.resolved.reset();
        }
      }
      if (view.resolved) continue;
      if (now >= view.next_resolve_query) {
        ask(view.name, rr_type::SRV);
        ask(view.name, rr_type::TXT);
        for (const auto& srv : cache_.find(view.name, rr_type::SRV, now)) {
          ask(std::get<SrvData>(srv.data).target, rr_type::A);
        }
        // An instance that stays unresolved is asked about at once, then after gaps of 1, 2, 4, 8,
        // 16 and 32 seconds, and every 60 seconds from there on.
        view.next_resolve_query = now + view.resolve_interval;
        view.resolve_interval =
            std::min<std::chrono::seconds>(view.resolve_interval * 2, MAX_RESOLVE_INTERVAL);
      }
      next_view_check_ = std::min(next_view_check_, view.next_resolve_query);
    }
  }
  // cache_response only adds to these sets; this rebuild is what drops names no view needs any
  // longer. It covers all browses, since two may want the same instance or host.
  if (wanted_changed) {
    wanted_instances_.clear();
    wanted_hosts_.clear();
    for (const auto& browse : browses_) {
      for (const auto& [key, view] : browse.instances) {
        wanted_instances_.insert(key);
        if (!view.host_key.empty()) wanted_hosts_.insert(view.host_key);
      }
    }
  }
  send_questions(questions);
}

// Yields an event only when an SRV, a TXT and at least one address are cached. It also updates
// view.host_key, even when it then returns nothing.
std::optional<BrowseEvent> Worker::resolve(const Browse& browse, InstanceView& view,
                                           TimePoint now) const {
  auto srvs = cache_.find(view.name, rr_type::SRV, now);
  if (srvs.empty()) {
    view.host_key.clear();
    return std::nullopt;
  }
  // RFC 2782: the lowest priority is the one to use.
  const auto& best = *std::min_element(srvs.begin(), srvs.end(), [](const auto& a, const auto& b) {
    // On equal priorities min_element keeps the first in cache order; the weight plays no part.
    return std::get<SrvData>(a.data).priority < std::get<SrvData>(b.data).priority;
  });
  const auto& srv = std::get<SrvData>(best.data);
  // Set before the checks below, so that an address arriving later for this host marks the view as
  // touched.
  view.host_key = name_key(srv.target);
  auto txts = cache_.find(view.name, rr_type::TXT, now);
  if (txts.empty()) return std::nullopt;
  // An address heard on an interface whose own network it lies on is one that link
  // reaches; one heard elsewhere (a peer that announces its VPN or virtual adapter address
  // on every link, say) often is not. The first kind comes first, each kind in order.
  std::vector<std::pair<bool, Ipv4>> heard;  // (heard elsewhere, address)
  for (const auto& record : cache_.find_heard(srv.target, rr_type::A, now)) {
    const Ipv4 address = std::get<AData>(record.record.data).address;
    const Ipv4Interface* iface = interface_by_index(record.interface_index);
    // False sorts before true, so addresses on the link's own network lead. An interface that is
    // no longer known counts as elsewhere.
    heard.emplace_back(!(iface && on_link(*iface, address)), address);
  }
  // The fixed order also keeps a mere reshuffling in the cache from looking like a new resolution
  // to same_resolution.
  std::sort(heard.begin(), heard.end());
  std::vector<Ipv4> addresses;
  for (const auto& [elsewhere, address] : heard) {
    // One address may be heard both ways, and the two entries need not be neighbours: (false, A),
    // (false, B), (true, A) gives A, B. Keeping the first occurrence keeps the better rank.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  if (addresses.empty()) return std::nullopt;
  BrowseEvent event = event_for(BrowseEventKind::Resolved, browse.service_type, view.name);
  event.host_name = name_text(srv.target);
  event.port = srv.port;
  event.addresses = std::move(addresses);
  event.txt = parse_txt(std::get<TxtData>(txts.front().data).strings);
  return event;
}

// Chooses which cached records run_browses refreshes before they lapse. It tests the same sets as
// cache_response, so a record whose browse has gone is left to expire.
bool Worker::wanted_by_browse(const DnsRecord& record) const {
  std::string key = name_key(record.name);
  switch (record.type) {
    case rr_type::PTR:
      return browse_types_.contains(key);
    case rr_type::SRV:
    case rr_type::TXT:
      return wanted_instances_.contains(key);
    case rr_type::A:
      return wanted_hosts_.contains(key);
    default:
      return false;
  }
}

}  // namespace bf::mdns
