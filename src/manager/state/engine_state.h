#pragma once
// The one object every engine thread shares, the records it holds, and the small shared
// operations on them. Each collection has its own lock, declared beside it.
//
// Lock order (never take two collection locks otherwise):
//   connections (read) -> snapshot
// Every other lock is taken alone, and no collection lock is held across socket or file I/O.
// The history file has its own writer lock (history_write_mutex), held only while the file is
// written, so an older copy never replaces a newer one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "manager/state/admission.h"
#include "manager/state/known_devices.h"
#include "manager/state/limits.h"
#include "platform/output_file.h"
#include "platform/socket.h"
#include "protocol/frame_budget.h"

namespace bf {

class Connection;
class FileDigest;
class ConnectPlanner;
class TlsContext;
class FrameHandler;
struct EngineState;

// Makes the handler that gives a connection's frames their meaning (connections/reader.h).
using FrameHandlerMaker = std::unique_ptr<FrameHandler> (*)(
    const std::shared_ptr<EngineState>& engine, const std::shared_ptr<Connection>& connection,
    std::uint32_t generation);

// Names one connection for its whole life; never reused within a process. Unlike a
// connection's key, which a newer connection to the same peer or address carries too, it
// cannot be taken over, so whatever belongs to a connection holds this.
using ConnectionId = std::uint64_t;

enum class PeerStatus : std::uint8_t { Nearby = 0, Connecting = 1, Connected = 2 };

// What this side knows of a connected device's identity (device_trust.h).
struct PeerTrust {
  bool encrypted = false;
  std::string fingerprint;  // the key the device presented, while encrypted
  std::string code;         // the verification code both sides show, while encrypted
  // In force only while the device is encrypted with the key it was first seen with.
  bool verified = false;
  bool auto_accept = false;
  // Seen encrypted before, and now in the clear: its marks are not in force.
  bool downgraded = false;
  // Came back with another key under the same id: refused until the user forgets it.
  bool identity_changed = false;
  bool operator==(const PeerTrust&) const = default;
};

struct Peer {
  std::string id;
  std::string display_name;
  PeerStatus status = PeerStatus::Nearby;
  // Discovery lost its records while it was connected: the entry goes with its last
  // connection instead of staying Nearby.
  bool unannounced = false;
  PeerTrust trust{};
  // What the list shows: the mark above is the engine's own bookkeeping, no news to a viewer.
  bool operator==(const Peer& other) const {
    return id == other.id && display_name == other.display_name && status == other.status &&
           trust == other.trust;
  }
};

// Words as stored in records and in the history file; readers compare the exact words.
namespace state_word {
inline constexpr std::string_view WAITING = "WAITING";
inline constexpr std::string_view TRANSFERRING = "TRANSFERRING";
inline constexpr std::string_view COMPLETED = "COMPLETED";
inline constexpr std::string_view FAILED = "FAILED";
}  // namespace state_word
namespace direction_word {
inline constexpr std::string_view SENDING = "SENDING";
inline constexpr std::string_view RECEIVING = "RECEIVING";
}  // namespace direction_word

enum class TransferState { Waiting, Transferring, Completed, Failed };
std::string_view word_of(TransferState state);

struct TransferRecord {
  std::string id;
  std::string name;
  std::string peer_name;
  std::string direction;  // direction_word
  double progress = 0.0;  // always within 0..1
  std::string state;      // state_word
  std::string error_message;
  std::int64_t started_at = 0;
  std::optional<std::string> group_id;
  std::optional<std::string> location_uri;
  std::optional<std::string> location_path;
  std::optional<std::string> location_mime_type;
  bool operator==(const TransferRecord&) const = default;
};

struct OfferView {
  std::string offer_key;
  std::vector<std::string> transfer_ids;
  std::string name;
  std::string mime_type;
  std::string peer_name;
  std::optional<std::string> group_id;
  std::uint64_t total_size = 0;
  std::int32_t part_count = 1;
  bool is_live_photo = false;
  bool operator==(const OfferView&) const = default;
};

struct PendingOffer : OfferView {
  ConnectionId connection_id = 0;  // answers go back on this connection
  // From a device whose files are accepted without asking: answered by the engine as soon as
  // it is whole, and never shown as an offer.
  bool accepted_without_asking = false;
};

struct OutgoingOffer {
  std::filesystem::path path;
  ConnectionId connection_id = 0;
  std::string transfer_id;
};

struct IncomingFile {
  std::string transfer_id;
  std::string display_name;
  std::string mime_type;
  // The hidden partial file being written; renamed to `final_path` once synced at fileEnd.
  std::filesystem::path path;
  std::filesystem::path final_path;
  std::string sanitized_name;  // where further candidates come from if final_path is taken
  // Written by the connection's reader thread alone, outside every lock; whoever drops the
  // entry (a lost connection, a stop) only lets go of it, and the last holder closes it.
  std::shared_ptr<OutputFile> writer;
  // Fed by the reader thread alone, like the writer; only when the sender states a checksum.
  std::shared_ptr<FileDigest> digest;
  // What the file's modification time becomes, when the sender stated one.
  std::optional<std::int64_t> modified_at;
  std::string record_id;
  ConnectionId connection_id = 0;
  std::optional<std::string> group_id;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint64_t written_back = 0;  // bytes already handed to the device's write-back
  std::uint32_t part_count = 1;
  bool is_live_photo = false;
};

struct ReceivedText {
  std::string message_id;
  std::string text;
  std::string peer_name;
  bool operator==(const ReceivedText&) const = default;
};

// Everything the panel shows, copied under one lock per frame.
struct EngineSnapshot {
  std::string device_name;
  std::vector<Peer> peers;  // equal names made distinct
  std::vector<OfferView> offers;
  std::vector<ReceivedText> received_texts;
  std::vector<TransferRecord> transfers;
  std::optional<std::string> status_text;
  bool any_connected = false;
  // Discovery has run for 30 s without any device: multicast may be blocked on this network.
  bool nobody_found = false;
  // Devices the user has verified (compared codes with), for the settings' list.
  std::vector<KnownDevice> verified_devices;
  // Connections in the clear are refused.
  bool only_encrypted = false;
};

// Transfers that have ended, counted whether or not their records are still among the 50
// kept: a caller that started N transfers waits for N ends, not for N records.
struct TransferEnds {
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> failed{0};
  std::uint64_t total() const { return completed.load() + failed.load(); }
};

// A count of what programs watching the engine wait for (a newer snapshot, a status text, a
// transfer's end), so they wake at once instead of polling. Its lock is a leaf: taken last
// (transfer ends are counted under the incoming-files and outgoing-offers locks), and nothing
// else is taken while it is held.
struct EngineNews {
  std::mutex mutex;  // guards count
  std::condition_variable changed;
  std::uint64_t count = 0;
};

// Work that progress alone asks for (saving the history, publishing the snapshot) runs at
// most once per interval; a change in between stays pending for whoever comes next or for a
// short timer thread, so the last progress is never lost.
struct Throttle {
  std::mutex mutex;  // guards last_run, pending, timer_armed
  std::chrono::steady_clock::time_point last_run{};
  bool pending = false;
  bool timer_armed = false;
};
inline constexpr std::chrono::milliseconds HISTORY_SAVE_INTERVAL{250};
inline constexpr std::chrono::milliseconds PROGRESS_PUBLISH_INTERVAL{100};

// A connection whose writes move no byte for this long is closed (a peer that stopped reading).
inline constexpr std::chrono::milliseconds DEFAULT_WRITE_TIMEOUT{60000};

// Always owned by a shared_ptr (create_engine_state); threads that outlive a call, such as a
// connection's writer reporting a failed send, hold it through weak_from_this().
struct EngineState : std::enable_shared_from_this<EngineState> {
  // Fixed for the run.
  std::string device_name;
  std::string startup_peer_id;
  std::filesystem::path received_dir;
  std::filesystem::path config_dir;
  // Networking without the discovery thread: tests in the root network namespace, and
  // `brackenfly-cli --no-discovery`, never multicast.
  bool discovery_enabled = true;
  // For every connection made from now on; tests shorten it.
  std::chrono::milliseconds write_timeout = DEFAULT_WRITE_TIMEOUT;
  // How long a peer may take to greet, and to send a frame from its first byte to its last.
  PeerTimeouts peer_timeouts;
  // Who may take a place in the connection table; tests lower the limits.
  AdmissionLimits admission_limits;
  // Files one connection may have open for receiving (descriptor_budget.h).
  std::size_t incoming_files_per_connection = MAX_INCOMING_FILES_PER_CONNECTION;
  // Memory that large control frames of all connections may hold at once; tests make it small.
  FrameBudget control_frame_budget;
  // The port every networking run listens on; 0 lets the system choose a new one each run.
  std::uint16_t requested_port = 0;
  // Off: hellos list no encryption, so every connection stays in the clear (for measuring and
  // for debugging).
  bool encryption_enabled = true;
  // This installation's key and certificate (PEM) and its key's fingerprint; empty when no key
  // could be had.
  std::string device_key_pem;
  std::string device_certificate_pem;
  std::string own_fingerprint;
  // Made from the key by the first networking run and fixed from then on; null while
  // encryption is off or the key is unusable.
  std::shared_ptr<TlsContext> tls_context;
  // Connections in the clear are refused (a setting).
  std::atomic<bool> only_encrypted{false};

  // Guards `known_devices` (as in known_devices.json, device_trust.h) and
  // `changed_identities`: ids that came back with another key, refused until forgotten.
  std::mutex known_devices_mutex;
  std::vector<KnownDevice> known_devices;
  std::set<std::string, std::less<>> changed_identities;
  // Held while known_devices.json is written, and taken before known_devices_mutex, so the
  // newest list is the one that stays on disk.
  std::mutex known_devices_write_mutex;

  // Guards `snapshot` and `snapshot_ticket`: the ticket of the publish whose copy it holds.
  mutable std::shared_mutex snapshot_mutex;
  EngineSnapshot snapshot;
  std::uint64_t snapshot_ticket = 0;
  // Taken by each publish before it copies anything: of two publishes running at once, the
  // one with the later ticket copied everything the other saw, so only it may be stored.
  std::atomic<std::uint64_t> next_publish_ticket{1};

  // Guards `current_peer_id_value`; discovery may replace it once per run.
  mutable std::shared_mutex current_peer_id_mutex;
  std::string current_peer_id_value;

  // Guards `connections`: connection id -> connection. Two may share a key (a peer that
  // connected again) until a hello settles which one stays. And `greeted_connections`: how
  // many of them have greeted. Changed only through the connection owner
  // (connections/connection_owner.h).
  mutable std::shared_mutex connections_mutex;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections;
  std::size_t greeted_connections = 0;

  // What every connection's frames mean: set by the first start_networking, before any reader
  // starts, and fixed from then on.
  std::atomic<FrameHandlerMaker> make_frame_handler{nullptr};

  // Guards `incoming_files`: transferId -> receive in progress.
  std::mutex incoming_files_mutex;
  std::map<std::string, IncomingFile> incoming_files;

  // Guards `pending_offers`: offer key -> offer awaiting this user's answer; and its index
  // `pending_offer_counts`: connection id -> how many of them came on that connection.
  std::mutex pending_offers_mutex;
  std::map<std::string, PendingOffer> pending_offers;
  std::map<ConnectionId, std::size_t> pending_offer_counts;

  // Guards `outgoing_offers`: transferId -> offer awaiting the peer's answer.
  std::mutex outgoing_offers_mutex;
  std::map<std::string, OutgoingOffer> outgoing_offers;

  // Guards `accepted_transfers`: transferId -> the connection it was accepted on, until its
  // fileStart.
  std::mutex accepted_transfers_mutex;
  std::map<std::string, ConnectionId> accepted_transfers;

  // Guards `peers`, in insertion order.
  std::mutex peers_mutex;
  std::vector<Peer> peers;

  // Guards `received_texts`, oldest first.
  std::mutex received_texts_mutex;
  std::vector<ReceivedText> received_texts;

  // Guards `transfers`, newest first, at most 50.
  std::mutex transfers_mutex;
  std::vector<TransferRecord> transfers;

  // Guards `next_name_candidate`: sanitized received name -> the numbered candidate to try
  // next, so N files of one name cost N lookups, not N².
  std::mutex received_names_mutex;
  std::map<std::string, unsigned> next_name_candidate;

  // Progress-only changes are saved and published at most once per interval each.
  Throttle history_throttle;
  Throttle publish_throttle;
  // Guards `history_written_seq` and the history file itself; taken alone, held while the
  // file is written. `history_seq` numbers each serialised copy (guarded by transfers_mutex).
  std::mutex history_write_mutex;
  std::uint64_t history_written_seq = 0;
  std::uint64_t history_seq = 0;

  // Guards `connect_planner`: the current discovery run's dialing schedule; null without
  // discovery. Taken alone.
  std::mutex connect_planner_mutex;
  std::shared_ptr<ConnectPlanner> connect_planner;

  std::atomic<std::uint32_t> generation{0};
  std::atomic<bool> running{false};

  // Every SENDING and RECEIVING transfer counts once here when it becomes COMPLETED or FAILED.
  TransferEnds sends_ended;
  TransferEnds receives_ended;
  // Told of every stored snapshot, status text and transfer end.
  EngineNews news;

  // The current run's listening port; 0 while networking is stopped or has no listener.
  std::atomic<std::uint16_t> listen_port{0};
  // Guards `listener_control`: a second handle to the current run's listening socket, shut
  // down by stop_networking so that run's accept thread ends at once instead of accepting
  // (and dropping) the next peer that connects to a port the user has refreshed away.
  std::mutex listener_mutex;
  Socket listener_control;
};

inline constexpr std::size_t MAX_TRANSFERS = 50;

// Whether the networking run numbered `generation` is still the current one: every thread of a
// run ends itself once this is false.
inline bool run_is_current(const EngineState& engine, std::uint32_t generation) {
  return engine.running.load() && engine.generation.load() == generation;
}

std::string current_peer_id(const EngineState& engine);
void set_current_peer_id(EngineState& engine, std::string id);
EngineSnapshot copy_snapshot(const EngineState& engine);

void publish_snapshot(EngineState& engine);
// The two halves of publish_snapshot, apart so that two publishes can be interleaved on
// purpose: a copy of the collections under a fresh ticket, and its store, skipped when a copy
// with a later ticket is stored already.
struct PublishedCopy {
  std::uint64_t ticket = 0;
  std::vector<Peer> peers;
  std::vector<TransferRecord> transfers;
  std::vector<OfferView> offers;
  std::vector<ReceivedText> received_texts;
  std::vector<KnownDevice> verified_devices;
  bool only_encrypted = false;
};
PublishedCopy copy_for_publish(EngineState& engine);
void store_published(EngineState& engine, PublishedCopy copy);
void set_status_text(EngineState& engine, std::string text);
void clear_status_text(EngineState& engine);
// Inserts at the front and keeps the 50 newest. The caller then saves and publishes.
void insert_transfer(EngineState& engine, TransferRecord record);

struct Location {
  std::string path;
  std::string mime_type;
};
// A change of state, error or location is saved and published at once (saved first, so a
// published COMPLETED or FAILED is already on disk); a change of progress alone is saved at
// most every HISTORY_SAVE_INTERVAL and published at most every PROGRESS_PUBLISH_INTERVAL.
void update_transfer(EngineState& engine, std::string_view record_id, double progress,
                     TransferState state, std::string_view error_text,
                     std::optional<Location> location);
// Fails several records at once (progress 0.0, the reason as error text): one save, one
// publish.
void fail_transfers(EngineState& engine, const std::vector<std::string>& record_ids,
                    std::string_view reason);
// Replaces a record's shown name; the caller's next update saves and publishes it.
void rename_transfer(EngineState& engine, std::string_view record_id, std::string name);
// Marks the throttle's work done now: anything pending is covered by this run.
void throttle_ran(Throttle& throttle);
// Counts one transfer's end (state Completed or Failed) in `ends`, one of `engine`'s counters.
void count_transfer_end(EngineState& engine, TransferEnds& ends, TransferState state);
// What the engine's news count stands at now.
std::uint64_t news_count(EngineState& engine);
// Waits until the news count is past `seen` or `limit` has passed; true when it is past.
bool wait_for_news(EngineState& engine, std::uint64_t seen, std::chrono::milliseconds limit);

// Implemented with the networking code (manager/networking.h): a new run with its listener,
// accept thread and discovery; nothing while a run is on.
void start_networking(std::shared_ptr<EngineState> engine);
// Implemented with the networking code: closes every connection, fails every transfer of the
// run (their partial files are removed on a thread of their own), empties the transient lists
// and publishes.
void stop_networking(EngineState& engine);

// Version-4 UUID text from the system's random source; ends the process if that fails.
std::string new_uuid_text();
// Wall clock in whole milliseconds since 1970; 0 for a clock before 1970.
std::int64_t now_ms();

}  // namespace bf
