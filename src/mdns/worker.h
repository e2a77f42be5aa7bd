#pragma once
// The responder's one thread and everything it owns: the socket, the interfaces, the
// registrations, the browses and the cache. Other threads reach it only through post().
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "mdns/answer_schedule.h"
#include "mdns/browse_stream.h"
#include "mdns/dns_message.h"
#include "mdns/mdns_socket.h"
#include "mdns/name_claims.h"
#include "mdns/record_cache.h"
#include "mdns/responder_config.h"
#include "mdns/service.h"

namespace bf::mdns {

struct RegisterCommand {
  ServiceInstance instance;
  PreparedService prepared;
  std::string claim_key;  // already claimed in this process
  Claim claim;
  std::promise<Result<void, MdnsError>> done;
};
struct BrowseCommand {
  DnsName service_type;
  std::shared_ptr<EventQueue> queue;
};
struct UnregisterCommand {
  DnsName full_name;
};
struct ReconfirmCommand {
  DnsName full_name;
};
using Command = std::variant<RegisterCommand, BrowseCommand, UnregisterCommand, ReconfirmCommand>;

class Worker {
 public:
  Worker(ResponderConfig config, MulticastSocket socket);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Any thread. Commands run in order on the worker thread.
  void post(Command command);
  void request_stop();
  // The worker thread's body: returns after request_stop, once goodbyes are sent and every
  // browse stream is closed.
  void run();
  // Any thread: the link problems found since the last call, each failure once.
  std::vector<LinkProblem> take_link_problems();
  // Any thread: the full names (as name_text gives them) of registrations that lost their
  // name to another host after announcing it (RFC 6762 section 9), since the last call.
  std::vector<std::string> take_lost();

 private:
  enum class Phase { Probing, Announced };
  struct Registration {
    ServiceInstance instance;
    PreparedService names;
    std::string claim_key;
    std::uint64_t claim_token = 0;
    bool failed = false;
    Phase phase = Phase::Probing;
    int probes_sent = 0;
    int announcements_sent = 0;
    int restarts = 0;
    // Took over a name this process had announced: it waits for the goodbyes to clear, and
    // what the predecessor said (our own packets coming back) is no conflict.
    bool taken_over = false;
    TimePoint next{};
    std::optional<std::promise<Result<void, MdnsError>>> done;
  };
  struct InstanceView {
    DnsName name;
    std::string host_key;                 // name_key of its SRV target, once known
    std::optional<BrowseEvent> resolved;  // the last Resolved event sent
    TimePoint next_resolve_query{};
    std::chrono::seconds resolve_interval{1};
  };
  struct Browse {
    DnsName service_type;
    std::shared_ptr<EventQueue> queue;
    std::map<std::string, InstanceView> instances;  // name key -> view
    TimePoint next_query{};
    std::chrono::seconds interval{1};
  };

  // worker.cpp: the loop, commands, interfaces, sending.
  void handle(Command& command, TimePoint now);
  void rescan_interfaces(TimePoint now);
  void receive_all(TimePoint now);
  void handle_packet(const ReceivedPacket& packet, TimePoint now);
  void send_to_all(const DnsMessage& message);
  void send_on(unsigned interface_index, const DnsMessage& message);
  void wait_for_work(TimePoint deadline);
  // Queues a failure for take_link_problems unless this operation on this interface has
  // failed since it last worked; a success ends that.
  void note_link(LinkProblem::Operation operation, const Ipv4Interface& iface,
                 const std::optional<MdnsError>& refused);
  void note_link(LinkProblem::Operation operation, const Ipv4Interface& iface,
                 const Result<void, MdnsError>& joined);
  void forget_link(unsigned interface_index);  // the interface is gone
  const Ipv4Interface* interface_by_index(unsigned index) const;
  bool is_local_address(const Ipv4& address) const;

  // worker_publish.cpp: probing, announcing, answering, goodbyes.
  void start_registration(RegisterCommand& command, TimePoint now);
  void unregister(const DnsName& full_name);
  void run_registrations(TimePoint now);
  void finish_registration(Registration& reg, Result<void, MdnsError> result);
  std::vector<DnsRecord> records_of(const Registration& reg, const Ipv4Interface& iface,
                                    bool include_addresses) const;
  void announce(const Registration& reg, std::optional<unsigned> only_interface);
  std::vector<GoodbyePacket> goodbye_packets(const Registration& reg) const;
  void send_goodbyes(const Registration& reg);
  void answer_query(const DnsMessage& query, const ReceivedPacket& packet, TimePoint now);
  // Multicasts what the rate limit lets through of records still ours; nothing when no
  // answer is left.
  void multicast_answers(unsigned interface_index, std::vector<DnsRecord> answers,
                         std::vector<DnsRecord> additionals, TimePoint now,
                         std::chrono::milliseconds gap);
  void send_due_answers(TimePoint now);
  bool still_ours(const Ipv4Interface& iface, const DnsRecord& record);
  void check_conflicts(const DnsMessage& message, const Ipv4Interface& iface, TimePoint now);
  bool still_holds(Registration& reg);
  DnsRecord nsec_for(const Registration& reg, const DnsName& name,
                     const Ipv4Interface& iface) const;

  // worker_browse.cpp: queries, cache, events.
  void start_browse(BrowseCommand& command, TimePoint now);
  void reconfirm_instance(const DnsName& full_name, TimePoint now);
  void cache_response(const DnsMessage& message, unsigned interface_index, TimePoint now);
  void link_changed(unsigned interface_index, TimePoint now);
  void run_browses(TimePoint now);
  void update_browse_views(TimePoint now, const std::set<std::string>& changed);
  void send_browse_query(Browse& browse, TimePoint now);
  // Sends the questions now and once more a second later, in as many packets as they need.
  void ask_twice(std::vector<DnsQuestion> questions, TimePoint now);
  void send_questions(const std::vector<DnsQuestion>& questions);
  std::optional<BrowseEvent> resolve(const Browse& browse, InstanceView& view, TimePoint now) const;
  bool wanted_by_browse(const DnsRecord& record) const;

  ResponderConfig config_;
  MulticastSocket socket_;

  std::mutex commands_mutex_;  // guards commands_
  std::deque<Command> commands_;
  std::atomic<bool> stop_{false};

  // The worker thread's own: links whose failure was reported and has not worked since.
  std::set<std::pair<LinkProblem::Operation, unsigned>> failing_links_;
  std::mutex link_problems_mutex_;  // guards link_problems_
  std::vector<LinkProblem> link_problems_;

  std::vector<Ipv4Interface> interfaces_;
  TimePoint next_rescan_{};
  std::vector<Registration> registrations_;
  std::vector<Browse> browses_;
  RecordCache cache_;
  // What the browses need, so that nothing else takes room in the cache: the name keys of
  // the browsed types, of the instances found, and of their hosts.
  std::set<std::string> browse_types_;
  std::set<std::string> wanted_instances_;
  std::set<std::string> wanted_hosts_;
  bool views_dirty_ = false;  // a browse came or went: every view is looked at again
  TimePoint next_view_check_ = TimePoint::max();
  std::vector<std::pair<TimePoint, std::vector<DnsQuestion>>> repeat_questions_;
  TimePoint next_wake_{};
  std::minstd_rand random_;
  AnswerSchedule schedule_;

  std::mutex lost_mutex_;  // guards lost_
  std::vector<std::string> lost_;
};

}  // namespace bf::mdns
