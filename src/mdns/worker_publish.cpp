// The responder half of the worker: probing, announcing, answering and goodbyes
// (RFC 6762 sections 5.4, 6, 7, 8, 9 and 10.1; RFC 6763 section 12).
#include <algorithm>
#include <tuple>

#include "mdns/name_claims.h"
#include "mdns/worker.h"

namespace bf::mdns {

namespace {

constexpr auto PROBE_INTERVAL = std::chrono::milliseconds(250);
constexpr int PROBE_COUNT = 3;
constexpr int ANNOUNCE_COUNT = 2;
constexpr auto ANNOUNCE_INTERVAL = std::chrono::seconds(1);
// Section 10.1: peers drop a record one second after its goodbye.
constexpr auto GOODBYE_CLEAR = std::chrono::milliseconds(1100);
// Section 8.2: the loser of a simultaneous probe waits a second and tries again. A peer that
// keeps winning owns the name as far as we are concerned.
constexpr auto TIE_BREAK_DELAY = std::chrono::seconds(1);
constexpr int MAX_TIE_BREAK_RESTARTS = 10;
// Section 6.7: answers to legacy unicast queries carry short lifetimes.
constexpr std::uint32_t LEGACY_TTL = 10;

const DnsName& services_enumeration_name() {
  // Never destroyed: a responder thread may still send its goodbyes while the process ends.
  static const DnsName* const name = new DnsName{{"_services", "_dns-sd", "_udp", "local"}};
  return *name;
}

void add_unique(std::vector<DnsRecord>& list, const DnsRecord& record) {
  for (const auto& existing : list) {
    if (same_record(existing, record)) return;
  }
  list.push_back(record);
}

// Section 7.1: a known answer suppresses ours when it holds at least half our lifetime.
bool known_to_asker(const DnsRecord& ours, const std::vector<DnsRecord>& known) {
  for (const auto& k : known) {
    if (same_record(k, ours) && k.ttl >= ours.ttl / 2) return true;
  }
  return false;
}

using SortKey = std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>;

std::vector<SortKey> sorted_keys(const std::vector<DnsRecord>& records) {
  std::vector<SortKey> keys;
  for (const auto& r : records) keys.emplace_back(r.rclass, r.type, canonical_data(r));
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

void Worker::start_registration(RegisterCommand& command, TimePoint now) {
  // An older registration of the same name, here or in another responder of this process,
  // lost its claim to this one and falls silent at its next turn.
  Registration reg;
  reg.instance = std::move(command.instance);
  reg.names = std::move(command.prepared);
  reg.claim_key = std::move(command.claim_key);
  reg.claim_token = command.claim.token;
  reg.done = std::move(command.done);
  if (command.claim.proven) {
    // Taken over from a predecessor of this process that probed it: the name is ours on the
    // link already and needs no probing (section 8.4). The predecessor's records are
    // withdrawn first, and announced anew once the goodbyes have cleared peers' caches
    // (section 10.1), as when one run ends before the next begins.
    for (const auto& goodbye : command.claim.goodbyes) {
      socket_.send_multicast(goodbye.interface_index, goodbye.bytes);
    }
    reg.probes_sent = PROBE_COUNT;
    reg.taken_over = true;
    reg.next =
        now + (command.claim.goodbyes.empty() ? std::chrono::milliseconds(0) : GOODBYE_CLEAR);
  } else {
    // Section 8.1: a random 0-250 ms before the first probe keeps simultaneous starters apart.
    reg.next = now + std::chrono::milliseconds(random_() % 251);
  }
  registrations_.push_back(std::move(reg));
}

bool Worker::still_holds(Registration& reg) {
  if (reg.failed) return false;
  if (holds_name(reg.claim_key, reg.claim_token)) return true;
  // A newer registration of this process took the name over: it answers and announces now,
  // and goodbyes from here would withdraw its records from peers' caches.
  finish_registration(
      reg, fail(MdnsError{MdnsErrorKind::Stopped, "taken over by a newer registration"}));
  return false;
}

void Worker::finish_registration(Registration& reg, Result<void, MdnsError> result) {
  if (!result.ok()) reg.failed = true;
  if (!reg.done && !result.ok() && result.error().kind == MdnsErrorKind::Conflict) {
    // Its caller heard of success long ago: the loss goes where it looks for news.
    std::scoped_lock lock(lost_mutex_);
    lost_.push_back(name_text(reg.names.full_name));
  }
  if (reg.done) {
    reg.done->set_value(std::move(result));
    reg.done.reset();
  }
}

void Worker::unregister(const DnsName& full_name) {
  for (auto& reg : registrations_) {
    if (!same_name(reg.names.full_name, full_name) || !still_holds(reg)) continue;
    bool announced = reg.phase == Phase::Announced;
    if (announced) send_goodbyes(reg);
    finish_registration(reg, fail(MdnsError{MdnsErrorKind::Stopped, "unregistered"}));
    release_name(reg.claim_key, reg.claim_token, announced);
  }
  std::erase_if(registrations_, [](const Registration& r) { return r.failed; });
}

std::vector<DnsRecord> Worker::records_of(const Registration& reg, const Ipv4Interface& iface,
                                          bool include_addresses) const {
  auto host_ttl = static_cast<std::uint32_t>(config_.host_record_ttl.count());
  auto other_ttl = static_cast<std::uint32_t>(config_.other_record_ttl.count());
  const auto& n = reg.names;
  std::vector<DnsRecord> out;
  out.push_back(
      DnsRecord{n.service, rr_type::PTR, CLASS_IN, false, other_ttl, PtrData{n.full_name}});
  out.push_back(
      DnsRecord{n.full_name, rr_type::SRV, CLASS_IN, true, host_ttl,
                SrvData{reg.instance.priority, reg.instance.weight, reg.instance.port, n.host}});
  out.push_back(DnsRecord{n.full_name, rr_type::TXT, CLASS_IN, true, other_ttl, n.txt});
  if (include_addresses) {
    for (const auto& address : iface.addresses) {
      out.push_back(DnsRecord{n.host, rr_type::A, CLASS_IN, true, host_ttl, AData{address}});
    }
  }
  // RFC 6763 section 9: lets generic browsers list the types on the link.
  out.push_back(DnsRecord{services_enumeration_name(), rr_type::PTR, CLASS_IN, false, other_ttl,
                          PtrData{n.service}});
  return out;
}

void Worker::announce(const Registration& reg, std::optional<unsigned> only_interface) {
  for (const auto& iface : interfaces_) {
    if (only_interface && *only_interface != iface.index) continue;
    DnsMessage message;
    message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    message.answers = records_of(reg, iface, true);
    auto now = Clock::now();
    for (const auto& record : message.answers) schedule_.multicast_sent(iface.index, record, now);
    send_on(iface.index, message);
  }
}

std::vector<GoodbyePacket> Worker::goodbye_packets(const Registration& reg) const {
  std::vector<GoodbyePacket> out;
  for (const auto& iface : interfaces_) {
    DnsMessage message;
    message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    message.answers = records_of(reg, iface, true);
    // The service-type PTR may still be claimed by another of our instances.
    std::erase_if(message.answers, [](const DnsRecord& r) {
      return same_name(r.name, services_enumeration_name());
    });
    for (auto& record : message.answers) record.ttl = 0;
    auto bytes = encode_message(message);
    if (bytes) out.push_back(GoodbyePacket{iface.index, std::move(*bytes)});
  }
  return out;
}

void Worker::send_goodbyes(const Registration& reg) {
  for (const auto& goodbye : goodbye_packets(reg)) {
    socket_.send_multicast(goodbye.interface_index, goodbye.bytes);
  }
}

void Worker::run_registrations(TimePoint now) {
  for (auto& reg : registrations_) {
    if (!still_holds(reg)) continue;
    if (reg.phase == Phase::Probing && now >= reg.next) {
      if (reg.probes_sent < PROBE_COUNT) {
        for (const auto& iface : interfaces_) {
          DnsMessage probe;
          probe.questions.push_back(
              DnsQuestion{reg.names.full_name, rr_type::ANY, CLASS_IN, false});
          probe.questions.push_back(DnsQuestion{reg.names.host, rr_type::ANY, CLASS_IN, false});
          for (auto& record : records_of(reg, iface, true)) {
            if (same_name(record.name, reg.names.full_name) ||
                same_name(record.name, reg.names.host)) {
              record.cache_flush = false;
              probe.authorities.push_back(std::move(record));
            }
          }
          send_on(iface.index, probe);
        }
        reg.probes_sent++;
        reg.next = now + PROBE_INTERVAL;
      } else {
        reg.phase = Phase::Announced;
        announce(reg, std::nullopt);
        reg.announcements_sent = 1;
        reg.next = now + ANNOUNCE_INTERVAL;
        // Proven before the caller hears of it: a caller that registers the name again at
        // once must find it proven, or it would probe against our own announcement.
        mark_proven(reg.claim_key, reg.claim_token, goodbye_packets(reg));
        finish_registration(reg, {});
      }
    } else if (reg.phase == Phase::Announced && reg.announcements_sent < ANNOUNCE_COUNT &&
               now >= reg.next) {
      announce(reg, std::nullopt);
      reg.announcements_sent++;
      reg.next = now + ANNOUNCE_INTERVAL;
    }
    bool pending = reg.phase == Phase::Probing || reg.announcements_sent < ANNOUNCE_COUNT;
    if (pending) next_wake_ = std::min(next_wake_, reg.next);
  }
  std::erase_if(registrations_, [](const Registration& r) { return r.failed; });
}

DnsRecord Worker::nsec_for(const Registration& reg, const DnsName& name,
                           const Ipv4Interface& iface) const {
  // Section 6.1: the next name is the owner's own, and the bitmap lists the types it has, in
  // the one window 0 that every type here fits in.
  std::vector<std::uint8_t> data;
  for (const auto& label : name.labels) {
    data.push_back(static_cast<std::uint8_t>(label.size()));
    data.insert(data.end(), label.begin(), label.end());
  }
  data.push_back(0);
  std::vector<std::uint8_t> bitmap;
  for (const auto& record : records_of(reg, iface, true)) {
    if (!same_name(record.name, name) || record.type >= 256) continue;
    std::size_t byte = record.type / 8;
    if (bitmap.size() <= byte) bitmap.resize(byte + 1, 0);
    bitmap[byte] |= static_cast<std::uint8_t>(0x80u >> (record.type % 8));
  }
  if (!bitmap.empty()) {
    data.push_back(0);
    data.push_back(static_cast<std::uint8_t>(bitmap.size()));
    data.insert(data.end(), bitmap.begin(), bitmap.end());
  }
  auto ttl = static_cast<std::uint32_t>(config_.host_record_ttl.count());
  return DnsRecord{name, rr_type::NSEC, CLASS_IN, true, ttl, RawData{std::move(data)}};
}

void Worker::answer_query(const DnsMessage& query, const ReceivedPacket& packet, TimePoint now) {
  const Ipv4Interface* iface = interface_by_index(packet.interface_index);
  if (iface == nullptr) return;
  bool legacy = packet.source_port != config_.port;
  Asker asker{packet.source, packet.source_port};
  // A truncated query's known answers may come in packets of their own (section 7.2).
  if (!legacy) schedule_.known_answers(iface->index, asker, query.answers);
  std::vector<DnsRecord> answers;
  // Those asked for in questions that want a unicast reply (section 5.4).
  std::vector<DnsRecord> unicast_wanted;
  std::vector<DnsRecord> additionals;
  for (auto& reg : registrations_) {
    if (reg.phase != Phase::Announced || !still_holds(reg)) continue;
    auto records = records_of(reg, *iface, true);
    bool host_answered = false;
    for (const auto& question : query.questions) {
      if (question.qclass != CLASS_IN && question.qclass != rr_type::ANY) continue;
      bool have_type = false;
      for (const auto& record : records) {
        if (!same_name(record.name, question.name)) continue;
        if (question.type != rr_type::ANY && question.type != record.type) continue;
        have_type = true;
        if (known_to_asker(record, query.answers)) continue;
        add_unique(answers, record);
        if (question.unicast_response) add_unique(unicast_wanted, record);
        // RFC 6763 section 12: send what the asker will want next along with the answer.
        bool instance_ptr =
            record.type == rr_type::PTR && same_name(record.name, reg.names.service);
        for (const auto& extra : records) {
          bool wanted =
              (instance_ptr && (extra.type == rr_type::SRV || extra.type == rr_type::TXT ||
                                extra.type == rr_type::A)) ||
              (record.type == rr_type::SRV && extra.type == rr_type::A);
          if (wanted) add_unique(additionals, extra);
        }
      }
      // Section 6.1: a name we own has no records of the other types; saying so spares the
      // asker its retries (an AAAA question for our IPv4-only host, say).
      for (const auto* owned : {&reg.names.full_name, &reg.names.host}) {
        if (have_type || !same_name(question.name, *owned)) continue;
        auto nsec = nsec_for(reg, *owned, *iface);
        if (!known_to_asker(nsec, query.answers)) add_unique(answers, nsec);
      }
    }
    for (const auto* section : {&answers, &additionals}) {
      for (const auto& r : *section) {
        host_answered =
            host_answered || (r.type == rr_type::A && same_name(r.name, reg.names.host));
      }
    }
    if (host_answered) add_unique(additionals, nsec_for(reg, reg.names.host, *iface));
  }
  if (answers.empty()) return;
  std::erase_if(additionals, [&](const DnsRecord& r) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const DnsRecord& a) { return same_record(a, r); });
  });
  if (legacy) {
    DnsMessage response;
    response.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    response.answers = std::move(answers);
    response.additionals = std::move(additionals);
    response.id = query.id;
    response.questions = query.questions;
    for (auto* section : {&response.answers, &response.additionals}) {
      for (auto& record : *section) {
        record.ttl = std::min(record.ttl, LEGACY_TTL);
        record.cache_flush = false;
      }
    }
    auto bytes = encode_message(response);
    if (bytes) socket_.send_unicast(packet.source, packet.source_port, *bytes);
    return;
  }
  // Section 5.4: a unicast reply where the link heard the record in the last quarter of its
  // lifetime; otherwise a multicast one, which keeps every cache on the link fresh.
  std::vector<DnsRecord> unicast;
  std::erase_if(answers, [&](const DnsRecord& r) {
    bool wants_unicast = std::any_of(unicast_wanted.begin(), unicast_wanted.end(),
                                     [&](const DnsRecord& u) { return same_record(u, r); });
    if (!wants_unicast) return false;
    auto quarter = std::chrono::milliseconds(std::chrono::seconds(r.ttl)) / 4;
    if (schedule_.may_multicast(iface->index, r, now, quarter)) return false;
    unicast.push_back(r);
    return true;
  });
  if (!unicast.empty()) {
    DnsMessage response;
    response.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    response.answers = std::move(unicast);
    response.additionals = additionals;
    auto bytes = encode_message(response);
    if (bytes) socket_.send_unicast(packet.source, packet.source_port, *bytes);
  }
  if (answers.empty()) return;
  // Section 6: a name defended against a probe may be said again after a quarter second,
  // and at once: the prober decides within its 250 ms.
  if (!query.authorities.empty()) {
    multicast_answers(iface->index, std::move(answers), std::move(additionals), now,
                      PROBE_DEFENCE_GAP);
    return;
  }
  auto delay = answer_delay((query.flags & FLAG_TRUNCATED) != 0, answers);
  if (delay.most.count() == 0) {
    multicast_answers(iface->index, std::move(answers), std::move(additionals), now, MULTICAST_GAP);
    return;
  }
  auto spread = static_cast<unsigned>((delay.most - delay.least).count());
  auto due = now + delay.least + std::chrono::milliseconds(random_() % (spread + 1));
  schedule_.schedule(iface->index, asker, answers, additionals, now + delay.least, now + delay.most,
                     due);
  next_wake_ = std::min(next_wake_, schedule_.next_due());
}

void Worker::multicast_answers(unsigned interface_index, std::vector<DnsRecord> answers,
                               std::vector<DnsRecord> additionals, TimePoint now,
                               std::chrono::milliseconds gap) {
  const Ipv4Interface* iface = interface_by_index(interface_index);
  if (iface == nullptr) return;
  // A registration may have been withdrawn or lost its name while the answer waited.
  auto gone = [&](const DnsRecord& r) { return !still_ours(*iface, r); };
  std::erase_if(answers, gone);
  std::erase_if(additionals, gone);
  DnsMessage response;
  response.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  response.answers = schedule_.take_sendable(interface_index, std::move(answers), now, gap);
  if (response.answers.empty()) return;
  response.additionals = schedule_.take_sendable(interface_index, std::move(additionals), now, gap);
  send_on(interface_index, response);
}

void Worker::send_due_answers(TimePoint now) {
  for (auto& due : schedule_.take_due(now)) {
    multicast_answers(due.interface_index, std::move(due.answers), std::move(due.additionals), now,
                      MULTICAST_GAP);
  }
}

bool Worker::still_ours(const Ipv4Interface& iface, const DnsRecord& record) {
  for (auto& reg : registrations_) {
    if (reg.phase != Phase::Announced || !still_holds(reg)) continue;
    for (const auto& mine : records_of(reg, iface, true)) {
      if (same_record(mine, record) && mine.ttl == record.ttl) return true;
    }
    if (record.type != rr_type::NSEC) continue;
    for (const auto* owned : {&reg.names.full_name, &reg.names.host}) {
      if (same_record(nsec_for(reg, *owned, iface), record)) return true;
    }
  }
  return false;
}

void Worker::check_conflicts(const DnsMessage& message, const Ipv4Interface& iface, TimePoint now) {
  for (auto& reg : registrations_) {
    if (!still_holds(reg)) continue;
    const auto& n = reg.names;
    // Our own records, whichever of our interfaces they were sent from.
    auto is_ours = [&](const DnsRecord& r) {
      if (r.type == rr_type::A) {
        auto* a = std::get_if<AData>(&r.data);
        return a != nullptr && same_name(r.name, n.host) && is_local_address(a->address);
      }
      Ipv4Interface none;
      for (const auto& mine : records_of(reg, none, false)) {
        if (same_record(mine, r)) return true;
      }
      return false;
    };
    if (reg.phase == Phase::Announced) {
      if (!message.is_response()) continue;
      // Section 9: another host answers for one of our unique records with other data (a
      // copy of this installation's identity, say). Probing again settles who keeps the
      // name: our own stale words, still in flight, draw no answer and change nothing.
      auto conflicting = [&](const DnsRecord& r) {
        if (r.ttl == 0 || r.rclass != CLASS_IN || is_ours(r)) return false;
        return (same_name(r.name, n.full_name) &&
                (r.type == rr_type::SRV || r.type == rr_type::TXT)) ||
               (same_name(r.name, n.host) && r.type == rr_type::A);
      };
      bool conflict = false;
      for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        conflict = conflict || std::any_of(section->begin(), section->end(), conflicting);
      }
      if (!conflict) continue;
      reg.phase = Phase::Probing;
      reg.taken_over = false;
      reg.probes_sent = 0;
      reg.announcements_sent = 0;
      reg.next = now + std::chrono::milliseconds(random_() % 251);
      next_wake_ = std::min(next_wake_, reg.next);
      continue;
    }
    if (reg.taken_over) continue;
    bool lost = false;
    for (const auto* owned : {&n.full_name, &n.host}) {
      if (message.is_response()) {
        for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
          for (const auto& record : *section) {
            // A goodbye gives a name up; it claims nothing.
            if (record.ttl == 0 || !same_name(record.name, *owned) || is_ours(record)) continue;
            finish_registration(reg, fail(MdnsError{MdnsErrorKind::Conflict,
                                                    "name in use: " + name_text(record.name)}));
            release_name(reg.claim_key, reg.claim_token, false);
            break;
          }
          if (reg.failed) break;
        }
        if (reg.failed) break;
        continue;
      }
      // Another host probing for the same name at the same time (section 8.2): the records
      // each side proposes for this name decide, compared on their own.
      std::vector<DnsRecord> theirs;
      for (const auto& record : message.authorities) {
        if (same_name(record.name, *owned)) theirs.push_back(record);
      }
      if (theirs.empty() || std::all_of(theirs.begin(), theirs.end(), is_ours)) continue;
      std::vector<DnsRecord> mine;
      for (auto& record : records_of(reg, iface, true)) {
        if (same_name(record.name, *owned)) mine.push_back(std::move(record));
      }
      if (sorted_keys(mine) < sorted_keys(theirs)) lost = true;
    }
    if (reg.failed || !lost) continue;
    if (++reg.restarts > MAX_TIE_BREAK_RESTARTS) {
      finish_registration(reg,
                          fail(MdnsError{MdnsErrorKind::Conflict,
                                         "lost the probe tie-break: " + name_text(n.full_name)}));
      release_name(reg.claim_key, reg.claim_token, false);
      continue;
    }
    reg.probes_sent = 0;
    reg.next = now + TIE_BREAK_DELAY;
  }
}

}  // namespace bf::mdns
