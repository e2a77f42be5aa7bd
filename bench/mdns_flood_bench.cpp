// What hostile or busy links cost the responder, on private links (needs root; nothing
// leaves the machine):
//  - CacheFlushFlood: a browser whose cache is full takes 100 packets a second of 9,000
//    bytes, each full of cache-flush records that replace ones it holds. Reports the
//    process's CPU use as a share of one core (the sender's share included).
//  - IdlePacketsPerMinute: what one idle responder (one instance registered, one browse)
//    sends in a minute, counted from another host. BF_IDLE_SECONDS shortens the window.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "mdns/netns.h"
#include "mdns/responder.h"

namespace bf::mdns {
namespace {

using namespace std::chrono_literals;

constexpr const char* TYPE = "_brackenfly._tcp.local.";

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

DnsName instance_name(const DnsName& type, int i) {
  return join_names(DnsName{{"Inst-" + std::to_string(i)}}, type);
}
DnsName host_name(int i) {
  return DnsName{{"host-" + std::to_string(i), "local"}};
}

// `records` as responses of at most 9,000 bytes each, encoded.
std::vector<std::vector<std::uint8_t>> packets_of(const std::vector<DnsRecord>& records) {
  std::vector<std::vector<std::uint8_t>> out;
  DnsMessage message;
  message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  std::vector<std::uint8_t> last;
  for (const auto& record : records) {
    message.answers.push_back(record);
    auto bytes = encode_message(message);
    if (bytes) {
      last = std::move(*bytes);
      continue;
    }
    out.push_back(std::move(last));
    message.answers = {record};
    last = *encode_message(message);
  }
  if (!message.answers.empty()) out.push_back(std::move(last));
  return out;
}

void send_all(MulticastSocket& socket, const std::vector<std::vector<std::uint8_t>>& packets) {
  for (const auto& bytes : packets) {
    socket.send_unicast(MDNS_GROUP_V4, MDNS_PORT, bytes);
    std::this_thread::sleep_for(2ms);
  }
}

void CacheFlushFlood(benchmark::State& state) {
  std::string why;
  auto links = bf::test::Namespaces::create(2, why);
  if (!links) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::unique_ptr<Responder> browser;
  std::optional<MulticastSocket> sender;
  links->run_in(1, [&] {
    auto created = Responder::create();
    if (created) browser = std::move(*created);
  });
  links->run_in(2, [&] {
    auto opened = MulticastSocket::open(MDNS_PORT);
    if (opened) sender.emplace(std::move(*opened));
  });
  if (!browser || !sender) {
    state.SkipWithError("could not start on the private link");
    return;
  }
  auto stream = browser->browse(TYPE);
  if (!stream.ok()) {
    state.SkipWithError("browse failed");
    return;
  }
  // The engine reads events as they come; so does this.
  std::thread reader([&] {
    while (!stream->ended() && stream->next_for(100ms)) {
    }
  });

  // A full cache: pointer, SRV, TXT and address of 1,024 instances.
  auto type = *parse_name(TYPE);
  constexpr int INSTANCES = 1024;
  std::vector<DnsRecord> fill;
  for (int i = 0; i < INSTANCES; ++i) {
    fill.push_back(
        DnsRecord{type, rr_type::PTR, CLASS_IN, false, 4500, PtrData{instance_name(type, i)}});
  }
  send_all(*sender, packets_of(fill));
  std::this_thread::sleep_for(300ms);  // the pointers first make the rest wanted
  fill.clear();
  for (int i = 0; i < INSTANCES; ++i) {
    fill.push_back(DnsRecord{instance_name(type, i), rr_type::SRV, CLASS_IN, true, 120,
                             SrvData{0, 0, 1000, host_name(i)}});
    fill.push_back(DnsRecord{instance_name(type, i), rr_type::TXT, CLASS_IN, true, 4500,
                             TxtData{{"peerName=" + std::to_string(i)}}});
    fill.push_back(DnsRecord{host_name(i), rr_type::A, CLASS_IN, true, 120,
                             AData{{10, 77, 3, static_cast<std::uint8_t>(i)}}});
  }
  send_all(*sender, packets_of(fill));
  std::this_thread::sleep_for(2s);  // past the one second after which flushes bite

  // Flood packets, encoded beforehand: SRV records with a new port, each flushing the one
  // held. Four rounds over every instance, as full 9,000-byte packets.
  std::vector<std::vector<std::uint8_t>> flood;
  std::size_t records_per_round = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<DnsRecord> records;
    for (int i = 0; i < INSTANCES; ++i) {
      records.push_back(
          DnsRecord{instance_name(type, i), rr_type::SRV, CLASS_IN, true, 120,
                    SrvData{0, 0, static_cast<std::uint16_t>(2000 + round), host_name(i)}});
    }
    records_per_round = records.size();
    for (auto& packet : packets_of(records)) flood.push_back(std::move(packet));
  }
  double records_per_packet =
      4.0 * static_cast<double>(records_per_round) / static_cast<double>(flood.size());
  constexpr int SECONDS = 5;
  double cpu = 0;
  double seconds = 0;
  int packets = 0;
  for (auto _ : state) {
    double cpu_before = process_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    // 100 packets a second, bounded by the count.
    for (int tick = 0; tick < 100 * SECONDS; ++tick) {
      sender->send_unicast(MDNS_GROUP_V4, MDNS_PORT,
                           flood[static_cast<std::size_t>(tick) % flood.size()]);
      ++packets;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = process_cpu_seconds() - cpu_before;
  }
  state.counters["packets_per_s"] = packets / seconds;
  state.counters["bytes_per_packet"] = static_cast<double>(flood.front().size());
  state.counters["records_per_s"] = packets * records_per_packet / seconds;
  state.counters["cpu_percent_of_core"] = 100.0 * cpu / seconds;
  browser.reset();
  reader.join();
}
BENCHMARK(CacheFlushFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void IdlePacketsPerMinute(benchmark::State& state) {
  std::string why;
  auto links = bf::test::Namespaces::create(2, why);
  if (!links) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::unique_ptr<Responder> idle;
  std::optional<MulticastSocket> counter;
  links->run_in(1, [&] {
    auto created = Responder::create();
    if (created) idle = std::move(*created);
  });
  links->run_in(2, [&] {
    auto opened = MulticastSocket::open(MDNS_PORT);
    if (!opened) return;
    for (const auto& iface : list_multicast_interfaces()) (void)opened->join(iface);
    counter.emplace(std::move(*opened));
  });
  if (!idle || !counter) {
    state.SkipWithError("could not start on the private link");
    return;
  }
  ServiceInstance me;
  me.instance_name = "Idle-0000";
  me.service_type = TYPE;
  me.host_name = "Idle-0000.local.";
  me.port = 4000;
  me.txt = {{"peerName", "idle"}};
  if (!idle->register_service(me).ok()) {
    state.SkipWithError("register failed");
    return;
  }
  auto stream = idle->browse(TYPE);
  std::this_thread::sleep_for(5s);  // past the announcements and the first queries
  while (counter->receive()) {
  }
  const char* env = std::getenv("BF_IDLE_SECONDS");
  auto window = std::chrono::seconds(env ? std::max(1, std::atoi(env)) : 60);
  long packets = 0;
  for (auto _ : state) {
    auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      auto packet = counter->receive();
      if (!packet) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (packet->source == Ipv4{10, 77, 0, 1}) ++packets;
    }
  }
  state.counters["packets_per_minute"] =
      static_cast<double>(packets) * 60.0 / static_cast<double>(window.count());
}
BENCHMARK(IdlePacketsPerMinute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bf::mdns
