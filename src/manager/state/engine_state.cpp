#include "manager/state/engine_state.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "manager/state/history.h"
#include "manager/state/spawn.h"
#include "platform/random.h"

namespace bf {

std::string_view word_of(TransferState state) {
  switch (state) {
    case TransferState::Waiting:
      return state_word::WAITING;
    case TransferState::Transferring:
      return state_word::TRANSFERRING;
    case TransferState::Completed:
      return state_word::COMPLETED;
    case TransferState::Failed:
      return state_word::FAILED;
  }
  std::abort();
}

std::string current_peer_id(const EngineState& engine) {
  std::shared_lock lock(engine.current_peer_id_mutex);
  return engine.current_peer_id_value;
}

void set_current_peer_id(EngineState& engine, std::string id) {
  std::unique_lock lock(engine.current_peer_id_mutex);
  engine.current_peer_id_value = std::move(id);
}

EngineSnapshot copy_snapshot(const EngineState& engine) {
  std::shared_lock lock(engine.snapshot_mutex);
  return engine.snapshot;
}

namespace {

// Two devices with the same name are told apart by the tail of their ids (the identity
// suffix after the last "-").
void make_names_distinct(std::vector<Peer>& peers) {
  std::unordered_map<std::string, std::size_t> counts;
  for (const Peer& peer : peers) ++counts[peer.display_name];
  for (Peer& peer : peers) {
    if (counts[peer.display_name] < 2) continue;
    std::size_t dash = peer.id.rfind('-');
    if (dash == std::string::npos || dash + 1 == peer.id.size()) continue;
    peer.display_name += peer.id.substr(dash);
  }
}

}  // namespace

void throttle_ran(Throttle& throttle) {
  std::scoped_lock lock(throttle.mutex);
  throttle.pending = false;
  throttle.last_run = std::chrono::steady_clock::now();
}

namespace {

// `work` now if the interval has passed since it last ran; otherwise later, once, by
// whichever comes first: the next caller after the interval or a timer thread.
void run_throttled(EngineState& engine, Throttle& throttle, std::chrono::milliseconds interval,
                   void (*work)(EngineState&)) {
  auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point due;
  bool arm = false;
  {
    std::scoped_lock lock(throttle.mutex);
    due = throttle.last_run + interval;
    if (now < due) {
      throttle.pending = true;
      arm = !throttle.timer_armed;
      throttle.timer_armed = true;
    }
  }
  if (now >= due) {
    work(engine);
    return;
  }
  if (!arm) return;
  std::weak_ptr<EngineState> weak = engine.weak_from_this();
  if (weak.expired()) {
    // Not shared (a state built on the stack): nobody could run the timer, so run it now.
    {
      std::scoped_lock lock(throttle.mutex);
      throttle.timer_armed = false;
    }
    work(engine);
    return;
  }
  // The timer does not keep the engine alive: a program that has stopped its engine ends at
  // once instead of after the interval. Released by then, the engine has nothing left to save
  // or show (every state change was saved when it happened).
  spawn_detached([weak = std::move(weak), &throttle, due, work] {
    std::this_thread::sleep_until(due);
    auto shared = weak.lock();
    if (!shared) return;
    bool pending = false;
    {
      std::scoped_lock lock(throttle.mutex);
      throttle.timer_armed = false;
      pending = throttle.pending;
    }
    if (pending) work(*shared);
  });
}

bool same_progress(double stored, double given) {
  double clamped = given != given ? 0.0 : std::clamp(given, 0.0, 1.0);
  return stored == clamped;
}

}  // namespace

PublishedCopy copy_for_publish(EngineState& engine) {
  PublishedCopy copy;
  copy.ticket = engine.next_publish_ticket.fetch_add(1);
  {
    std::scoped_lock lock(engine.peers_mutex);
    copy.peers = engine.peers;
  }
  {
    // A device that came back with another key is marked wherever it is listed.
    std::scoped_lock lock(engine.known_devices_mutex);
    for (Peer& peer : copy.peers) {
      peer.trust.identity_changed = engine.changed_identities.count(peer.id) > 0;
    }
    for (const KnownDevice& device : engine.known_devices) {
      if (device.verified) copy.verified_devices.push_back(device);
    }
  }
  copy.only_encrypted = engine.only_encrypted.load();
  {
    std::scoped_lock lock(engine.transfers_mutex);
    copy.transfers = engine.transfers;
  }
  {
    std::scoped_lock lock(engine.pending_offers_mutex);
    copy.offers.reserve(engine.pending_offers.size());
    for (const auto& [key, offer] : engine.pending_offers) {
      if (offer.accepted_without_asking) continue;
      // A live photo is answered as a whole, so it is shown only once every part is known.
      if (offer.is_live_photo &&
          offer.transfer_ids.size() < static_cast<std::size_t>(std::max(offer.part_count, 0))) {
        continue;
      }
      copy.offers.push_back(static_cast<const OfferView&>(offer));
    }
  }
  {
    std::scoped_lock lock(engine.received_texts_mutex);
    copy.received_texts = engine.received_texts;
  }
  make_names_distinct(copy.peers);
  return copy;
}

namespace {

void announce_news(EngineState& engine) {
  {
    std::scoped_lock lock(engine.news.mutex);
    ++engine.news.count;
  }
  engine.news.changed.notify_all();
}

}  // namespace

std::uint64_t news_count(EngineState& engine) {
  std::scoped_lock lock(engine.news.mutex);
  return engine.news.count;
}

bool wait_for_news(EngineState& engine, std::uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(engine.news.mutex);
  return engine.news.changed.wait_for(lock, limit, [&] { return engine.news.count != seen; });
}

void store_published(EngineState& engine, PublishedCopy copy) {
  std::shared_lock connections_lock(engine.connections_mutex);
  const bool any_connected = engine.greeted_connections > 0;
  std::unique_lock snapshot_lock(engine.snapshot_mutex);
  // A later publish stored a newer copy meanwhile; this one would take the view back.
  if (copy.ticket < engine.snapshot_ticket) return;
  engine.snapshot_ticket = copy.ticket;
  engine.snapshot.any_connected = any_connected;
  engine.snapshot.peers = std::move(copy.peers);
  engine.snapshot.offers = std::move(copy.offers);
  engine.snapshot.received_texts = std::move(copy.received_texts);
  engine.snapshot.transfers = std::move(copy.transfers);
  engine.snapshot.verified_devices = std::move(copy.verified_devices);
  engine.snapshot.only_encrypted = copy.only_encrypted;
  snapshot_lock.unlock();
  connections_lock.unlock();
  announce_news(engine);
}

void publish_snapshot(EngineState& engine) {
  throttle_ran(engine.publish_throttle);
  store_published(engine, copy_for_publish(engine));
}

void set_status_text(EngineState& engine, std::string text) {
  {
    std::unique_lock lock(engine.snapshot_mutex);
    engine.snapshot.status_text = std::move(text);
  }
  announce_news(engine);
}

void clear_status_text(EngineState& engine) {
  {
    std::unique_lock lock(engine.snapshot_mutex);
    engine.snapshot.status_text.reset();
  }
  announce_news(engine);
}

void insert_transfer(EngineState& engine, TransferRecord record) {
  std::scoped_lock lock(engine.transfers_mutex);
  engine.transfers.insert(engine.transfers.begin(), std::move(record));
  if (engine.transfers.size() > MAX_TRANSFERS) engine.transfers.resize(MAX_TRANSFERS);
}

void count_transfer_end(EngineState& engine, TransferEnds& ends, TransferState state) {
  if (state == TransferState::Completed) ++ends.completed;
  if (state == TransferState::Failed) ++ends.failed;
  announce_news(engine);
}

void update_transfer(EngineState& engine, std::string_view record_id, double progress,
                     TransferState state, std::string_view error_text,
                     std::optional<Location> location) {
  bool found = false;
  // Progress alone, as far as the caller says; a record that changes state is not.
  bool progress_only = state == TransferState::Transferring && error_text.empty() && !location;
  {
    std::scoped_lock lock(engine.transfers_mutex);
    auto it = std::find_if(engine.transfers.begin(), engine.transfers.end(),
                           [&](const TransferRecord& r) { return r.id == record_id; });
    if (it != engine.transfers.end()) {
      found = true;
      if (it->state != word_of(state)) progress_only = false;
      // Nothing changed at all (an empty data frame): nothing to save or publish.
      if (progress_only && same_progress(it->progress, progress)) return;
      // NaN fails both comparisons of clamp; treat it as no progress so the record stays
      // within 0..1 and the history stays readable.
      it->progress = progress != progress ? 0.0 : std::clamp(progress, 0.0, 1.0);
      it->state = std::string(word_of(state));
      if (!error_text.empty()) it->error_message = std::string(error_text);
      if (location) {
        it->location_path = std::move(location->path);
        it->location_mime_type = std::move(location->mime_type);
      }
    }
  }
  if (progress_only) {
    if (found) {
      run_throttled(engine, engine.history_throttle, HISTORY_SAVE_INTERVAL, save_history);
    }
    run_throttled(engine, engine.publish_throttle, PROGRESS_PUBLISH_INTERVAL, publish_snapshot);
    return;
  }
  // save_history takes the transfers lock itself.
  if (found) save_history(engine);
  publish_snapshot(engine);
}

void fail_transfers(EngineState& engine, const std::vector<std::string>& record_ids,
                    std::string_view reason) {
  if (record_ids.empty()) return;
  bool found = false;
  {
    std::scoped_lock lock(engine.transfers_mutex);
    for (TransferRecord& record : engine.transfers) {
      if (std::find(record_ids.begin(), record_ids.end(), record.id) == record_ids.end()) continue;
      found = true;
      record.progress = 0.0;
      record.state = std::string(state_word::FAILED);
      if (!reason.empty()) record.error_message = std::string(reason);
    }
  }
  if (found) save_history(engine);
  publish_snapshot(engine);
}

void rename_transfer(EngineState& engine, std::string_view record_id, std::string name) {
  std::scoped_lock lock(engine.transfers_mutex);
  for (TransferRecord& record : engine.transfers) {
    if (record.id == record_id) record.name = std::move(name);
  }
}

std::string new_uuid_text() {
  std::uint8_t bytes[16];
  fill_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(HEX[bytes[i] >> 4]);
    text.push_back(HEX[bytes[i] & 0x0F]);
  }
  return text;
}

std::int64_t now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace bf
