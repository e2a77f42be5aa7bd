/*
 * Turns each usable fileOffer into an entry of a table keyed by offer, merging the parts of a live
 * photo into one entry, and removes entries when they are answered, cancelled or dropped. An entry
 * adds one to the count of the connection it names, however many parts it holds, and both maps
 * change under the same lock. A complete offer from a device accepted without asking goes straight
 * on to answer_offer, which takes it out again through take_pending_offer; other recorded offers
 * stay and a snapshot is published.
 */
#include "manager/transfers/offers.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "manager/connections/connection.h"
#include "manager/state/device_trust.h"
#include "manager/state/limits.h"
#include "manager/transfers/live_photo.h"
#include "manager/transfers/receive.h"
#include "protocol/control_message.h"

namespace bf {

namespace {

// Under pending_offers_mutex.
void uncount(EngineState& engine, ConnectionId connection) {
  // Looked up with find, since operator[] would create a zero for an unknown connection and the
  // decrement would then go wrong. An entry is erased at zero, so the map holds only connections
  // with offers waiting.
  auto it = engine.pending_offer_counts.find(connection);
  if (it == engine.pending_offer_counts.end()) return;
  if (--it->second == 0) engine.pending_offer_counts.erase(it);
}

}  // namespace

bool record_offer(EngineState& engine, const nlohmann::json& message, Connection& connection) {
  for (const char* key : {wire::TRANSFER_ID, wire::NAME, wire::GROUP_ID, wire::MIME_TYPE}) {
    if (is_member_longer_than(message, key, MAX_PEER_TEXT_BYTES)) return false;
  }
  auto transfer_id = text_member(message, wire::TRANSFER_ID);
  auto name = text_member(message, wire::NAME);
  // Without an id or a name there is nothing to list or answer, so the message is ignored and the
  // connection goes on.
  if (!transfer_id || !name) return true;
  const bool live = is_live_photo_part(message);
  // Parts of a group share their groupId as key, which is how a later part finds the entry of an
  // earlier one.
  const std::string offer_key = live ? *text_member(message, wire::GROUP_ID) : *transfer_id;
  const std::uint64_t size = unsigned_member(message, wire::SIZE).value_or(0);
  const ConnectionId connection_id = connection.id();
  const bool trusted =
      accepts_without_asking(engine, connection.learned_peer_id(), connection.peer_fingerprint());
  std::optional<std::string> whole;

  {
    std::scoped_lock lock(engine.pending_offers_mutex);
    auto existing = engine.pending_offers.find(offer_key);
    const bool gathering = existing != engine.pending_offers.end() && existing->second.group_id;
    const auto counted = engine.pending_offer_counts.find(connection_id);
    // The limit holds for new keys only, so a group already listed can still gather its parts when
    // the connection is at its maximum.
    if (existing == engine.pending_offers.end() && counted != engine.pending_offer_counts.end() &&
        counted->second >= MAX_PENDING_OFFERS_PER_CONNECTION) {
      return true;
    }
    PendingOffer offer;
    std::optional<std::string> existing_title;
    if (gathering) {
      // Taken over, not copied: a group of many parts would otherwise cost a copy per part.
      PendingOffer& group = existing->second;
      // A repeated part adds neither its id nor its size: parts of 3 and 2 MB stay at 5 MB when
      // one is offered again. The check for a full group must come before the moves below, or
      // returning would leave the stored group emptied.
      const bool known = std::find(group.transfer_ids.begin(), group.transfer_ids.end(),
                                   *transfer_id) != group.transfer_ids.end();
      if (!known && group.transfer_ids.size() >= MAX_LIVE_PHOTO_PARTS) return true;
      offer.transfer_ids = std::move(group.transfer_ids);
      offer.total_size = group.total_size;
      existing_title = std::move(group.name);
      if (!known) {
        offer.transfer_ids.push_back(*transfer_id);
        offer.total_size += size;
      }
    } else {
      offer.transfer_ids = {*transfer_id};
      offer.total_size = size;
    }
    if (live) {
      offer.name =
          live_photo_title(existing_title, *name, string_member(message, wire::GROUP_PART));
      offer.mime_type = "image/live-photo";
      offer.group_id = offer_key;
    } else {
      offer.name = *name;
      offer.mime_type = text_member(message, wire::MIME_TYPE).value_or("application/octet-stream");
    }
    // A group that claims more parts than it may gather is shown once it holds that many.
    offer.part_count = std::min<std::int32_t>(part_count_of(message, live),
                                              static_cast<std::int32_t>(MAX_LIVE_PHOTO_PARTS));
    offer.is_live_photo = live;
    offer.peer_name = connection.display_name();
    offer.connection_id = connection_id;
    offer.offer_key = offer_key;
    offer.accepted_without_asking = trusted;
    // With a part count of 2, the first part gives 1 >= 2 and the offer waits in the table; the
    // second gives 2 >= 2 and the group is accepted as a whole.
    if (trusted && offer.transfer_ids.size() >=
                       static_cast<std::size_t>(std::max<std::int32_t>(offer.part_count, 1))) {
      whole = offer_key;
    }
    if (existing != engine.pending_offers.end()) {
      // The old entry is uncounted before it is overwritten, while its connection id can still be
      // read. A replacement from the same connection thus leaves the count as it was, and one from
      // another connection moves it over.
      uncount(engine, existing->second.connection_id);
      existing->second = std::move(offer);
    } else {
      engine.pending_offers.emplace(offer_key, std::move(offer));
    }
    ++engine.pending_offer_counts[connection_id];
  }
  // A verified device set to send without asking: accepted at once, shown in the history only.
  if (whole) {
    // Called after the lock's scope has ended, because answer_offer locks the same mutex to take
    // the offer out.
    answer_offer(engine, *whole, true);
  } else {
    publish_snapshot(engine);
  }
  return true;
}

// Finding and erasing happen under one lock, so when two callers want the same offer only one gets
// it.
std::optional<PendingOffer> take_pending_offer(EngineState& engine, std::string_view offer_key) {
  std::scoped_lock lock(engine.pending_offers_mutex);
  auto it = engine.pending_offers.find(std::string(offer_key));
  if (it == engine.pending_offers.end()) return std::nullopt;
  PendingOffer offer = std::move(it->second);
  engine.pending_offers.erase(it);
  uncount(engine, offer.connection_id);
  return offer;
}

void drop_connection_offers(EngineState& engine, ConnectionId connection) {
  std::scoped_lock lock(engine.pending_offers_mutex);
  std::erase_if(engine.pending_offers,
                [&](const auto& entry) { return entry.second.connection_id == connection; });
  // The whole count can go at once, since no entry of this connection is left.
  engine.pending_offer_counts.erase(connection);
}

bool drop_cancelled_offer(EngineState& engine, ConnectionId connection,
                          std::string_view transfer_id) {
  std::scoped_lock lock(engine.pending_offers_mutex);
  // The table is searched entry by entry because a part's transfer id is not the key of its group.
  for (auto it = engine.pending_offers.begin(); it != engine.pending_offers.end(); ++it) {
    const PendingOffer& offer = it->second;
    if (offer.connection_id != connection) continue;
    if (std::ranges::find(offer.transfer_ids, transfer_id) == offer.transfer_ids.end()) continue;
    // Erasing ends the life of both the iterator and the offer reference, so neither is used again
    // before the return.
    engine.pending_offers.erase(it);
    uncount(engine, connection);
    return true;
  }
  return false;
}

void clear_pending_offers(EngineState& engine) {
  std::scoped_lock lock(engine.pending_offers_mutex);
  engine.pending_offers.clear();
  engine.pending_offer_counts.clear();
}

}  // namespace bf
