/*
 * Prints the difference between each engine snapshot and the one before it. report() runs one
 * section each for peers, offers, texts and transfers, then the status line; they all compare with
 * last_, which is replaced only when they are done. Finished transfers are counted in every mode,
 * so summary() is right even when nothing else was printed. A progress bar leaves its line open
 * and sets bar_open_, and emit_line closes that line before it writes. No lock guards this state,
 * so calls must not overlap.
 */
#include "cli/reporter.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace bf::cli {

namespace {

// The words are part of the JSON output as well as the human lines, so changing one changes what
// JSON readers receive.
const char* status_word(PeerStatus status) {
  switch (status) {
    case PeerStatus::Nearby:
      return "nearby";
    case PeerStatus::Connecting:
      return "connecting";
    case PeerStatus::Connected:
      return "connected";
  }
  return "nearby";
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lower(std::string_view word) {
  std::string text(word);
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The indent of -1 keeps the object on one line. Invalid UTF-8 is replaced, because the library's
// default is to throw, and one bad name would then end the command.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Units are steps of 1000, not 1024: 999 gives "999 B" and 1500 gives "1.5 KB". TB is the last
// unit, so larger sizes just get more digits.
std::string format_size(std::uint64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1000.0 && unit < 4) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

Reporter::Reporter(std::ostream& out, OutputMode mode)
    : out_(out), mode_(mode), json_(mode == OutputMode::Json) {}

// No bar has to be closed here, since JSON mode never draws one. The flush lets a reader on a pipe
// see each event at once.
void Reporter::emit_json(const std::string& line) {
  out_ << line << '\n' << std::flush;
}

void Reporter::emit_line(const std::string& line) {
  finish();
  out_ << line << '\n' << std::flush;
}

// Does nothing when no bar is open, so it may be called at any time and repeatedly.
void Reporter::finish() {
  if (bar_open_) out_ << '\n' << std::flush;
  bar_open_ = false;
}

std::string Reporter::summary() const {
  return "sent " + std::to_string(sent_) + ", received " + std::to_string(received_) + ", failed " +
         std::to_string(failed_);
}

void Reporter::listening(std::uint16_t port) {
  if (mode_ == OutputMode::Quiet) return;
  if (json_) {
    emit_json(dump({{"event", "listening"}, {"port", port}}));
  } else {
    emit_line("listening on port " + std::to_string(port));
  }
}

void Reporter::report(const EngineSnapshot& snapshot) {
  // Peers, offers and the status line are news for a person or a JSON reader; a script
  // reading a pipe wants only what arrived and what ended.
  bool everything = mode_ == OutputMode::Terminal || json_;
  // Skipping the offers in the other modes also leaves their sizes out of sizes_, which only the
  // terminal's progress bar needs.
  if (everything) report_peers(snapshot);
  if (everything) report_offers(snapshot);
  if (mode_ != OutputMode::Quiet) report_texts(snapshot);
  report_transfers(snapshot);
  // A status that disappears prints nothing but is still remembered through last_, so the same
  // text is printed again if it comes back.
  if (everything && snapshot.status_text != last_.status_text && snapshot.status_text) {
    if (json_) {
      emit_json(dump({{"event", "status"}, {"text", *snapshot.status_text}}));
    } else {
      emit_line("status: " + *snapshot.status_text);
    }
  }
  last_ = snapshot;
  first_ = false;
}

namespace {

// What a person needs to know of a device's identity, after its status.
std::string trust_words(const Peer& peer) {
  // The order of the tests matters: a changed identity is shown whatever the status, while the
  // encryption details are given only for a connected peer.
  const PeerTrust& trust = peer.trust;
  if (trust.identity_changed) return ", identity changed (forget it to accept its new key)";
  if (peer.status != PeerStatus::Connected) return "";
  if (!trust.encrypted) {
    return trust.downgraded ? ", not encrypted (it was before)" : ", not encrypted";
  }
  std::string words = ", encrypted, code " + trust.code + ", key " + trust.fingerprint;
  if (trust.verified) words += ", verified";
  if (trust.auto_accept) words += ", files accepted without asking";
  return words;
}

}  // namespace

void Reporter::report_peers(const EngineSnapshot& snapshot) {
  for (const auto& peer : snapshot.peers) {
    auto old = std::find_if(last_.peers.begin(), last_.peers.end(),
                            [&](const Peer& p) { return p.id == peer.id; });
    // One difference is enough to print the peer's full line again, so a JSON reader can replace
    // what it held for that id.
    if (old != last_.peers.end() && *old == peer) continue;
    const PeerTrust& trust = peer.trust;
    if (json_) {
      emit_json(dump({{"event", "peer"},
                      {"id", peer.id},
                      {"name", peer.display_name},
                      {"status", status_word(peer.status)},
                      {"encrypted", trust.encrypted},
                      {"fingerprint", trust.fingerprint},
                      {"code", trust.code},
                      {"verified", trust.verified},
                      {"autoAccept", trust.auto_accept},
                      {"identityChanged", trust.identity_changed}}));
    } else {
      emit_line("peer " + peer.display_name + " (" + peer.id + "): " + status_word(peer.status) +
                trust_words(peer));
    }
  }
  // The loop above can't notice a peer that is missing from the new snapshot, so the old list is
  // searched the other way round.
  for (const auto& old : last_.peers) {
    bool gone = std::none_of(snapshot.peers.begin(), snapshot.peers.end(),
                             [&](const Peer& p) { return p.id == old.id; });
    if (!gone) continue;
    if (json_) {
      emit_json(dump({{"event", "peer_gone"}, {"id", old.id}}));
    } else {
      emit_line("peer " + old.display_name + " (" + old.id + "): gone");
    }
  }
}

void Reporter::report_offers(const EngineSnapshot& snapshot) {
  // One look-up per offer: a peer can leave a thousand offers waiting on every connection.
  std::unordered_set<std::string_view> known;
  known.reserve(last_.offers.size());
  // The set holds views into last_.offers, which stays unchanged until report() has run all its
  // sections.
  for (const auto& offer : last_.offers) known.insert(offer.offer_key);
  for (const auto& offer : snapshot.offers) {
    if (known.contains(offer.offer_key)) continue;
    if (json_) {
      emit_json(dump({{"event", "offer"},
                      {"offerKey", offer.offer_key},
                      {"name", offer.name},
                      {"size", offer.total_size},
                      {"mimeType", offer.mime_type},
                      {"peer", offer.peer_name},
                      {"livePhoto", offer.is_live_photo}}));
    } else {
      emit_line("offer from " + offer.peer_name + ": " + offer.name + " (" +
                format_size(offer.total_size) + ")");
    }
    // Stored by name because draw_progress looks it up by the record's name; a later offer with
    // the same name replaces the size.
    sizes_[offer.name] = offer.total_size;
  }
}

void Reporter::report_texts(const EngineSnapshot& snapshot) {
  // Ids may repeat, so each earlier occurrence cancels just one in the new list: with "a" before
  // and "a", "a" now, the second is printed.
  std::multiset<std::string> seen;
  for (const auto& text : last_.received_texts) seen.insert(text.message_id);
  for (const auto& text : snapshot.received_texts) {
    auto it = seen.find(text.message_id);
    if (it != seen.end()) {
      seen.erase(it);
      continue;
    }
    if (json_) {
      emit_json(dump({{"event", "text"},
                      {"messageId", text.message_id},
                      {"text", text.text},
                      {"peer", text.peer_name}}));
    } else {
      emit_line("text from " + text.peer_name + ": " + text.text);
    }
  }
}

void Reporter::report_transfers(const EngineSnapshot& snapshot) {
  for (const auto& record : snapshot.transfers) {
    auto old = std::find_if(last_.transfers.begin(), last_.transfers.end(),
                            [&](const TransferRecord& r) { return r.id == record.id; });
    // The history loaded at start is not news.
    if (first_) continue;
    if (old != last_.transfers.end() && *old == record) continue;
    // True for a record not seen before. The later tests read `old` only when this is false, which
    // keeps them from dereferencing the end iterator.
    bool state_changed = old == last_.transfers.end() || old->state != record.state;
    // Counts the step into a final state, so a finished record that changes in another field isn't
    // counted twice. A new record that is already finished does count.
    bool ended = state_changed &&
                 (record.state == state_word::COMPLETED || record.state == state_word::FAILED);
    if (ended) {
      ++(record.state == state_word::FAILED            ? failed_
         : record.direction == direction_word::SENDING ? sent_
                                                       : received_);
    }
    // Must stay below the counting, or the quiet summary would miss transfers.
    if (mode_ == OutputMode::Quiet || (mode_ == OutputMode::Lines && !ended)) continue;
    if (json_) {
      if (!state_changed && old->progress == record.progress) continue;
      nlohmann::json line{{"event", "transfer"},
                          {"id", record.id},
                          {"name", record.name},
                          {"peer", record.peer_name},
                          {"direction", lower(record.direction)},
                          {"state", lower(record.state)},
                          {"progress", record.progress}};
      if (!record.error_message.empty()) line["error"] = record.error_message;
      if (record.location_path) line["path"] = *record.location_path;
      // Progress on every chunk would flood a pipe: only state changes and whole percents.
      if (!state_changed &&
          static_cast<int>(old->progress * 100) == static_cast<int>(record.progress * 100)) {
        // A step from 0.425 to 0.428 stays at 42 percent and is dropped; one from 0.425 to 0.431
        // reaches 43 and is printed.
        continue;
      }
      emit_json(dump(line));
      continue;
    }
    if (record.state == state_word::TRANSFERRING && mode_ == OutputMode::Terminal) {
      draw_progress(record);
      continue;
    }
    if (!state_changed) continue;
    std::string line = lower(record.direction) + " " + record.name +
                       (record.direction == direction_word::SENDING ? " to " : " from ") +
                       record.peer_name + ": " + lower(record.state);
    if (!record.error_message.empty()) line += " (" + record.error_message + ")";
    if (record.location_path) line += " -> " + *record.location_path;
    emit_line(line);
  }
}

void Reporter::draw_progress(const TransferRecord& record) {
  auto now = std::chrono::steady_clock::now();
  // try_emplace keeps the first sample of each record, so the rate is the average since the bar
  // was first drawn for it.
  auto [sample, inserted] = rates_.try_emplace(record.id, RateSample{now, record.progress});
  std::string rate;
  auto size = sizes_.find(record.name);
  double seconds = std::chrono::duration<double>(now - sample->second.started).count();
  // On the first draw no time has passed, so this also prevents a division by zero. With a size of
  // 10,000,000 and progress going from 0.10 to 0.40 in 2 seconds, 3,000,000 bytes give "1.5 MB/s".
  if (size != sizes_.end() && seconds > 0.05) {
    double bytes = (record.progress - sample->second.first_progress) * double(size->second);
    rate = " " + format_size(static_cast<std::uint64_t>(std::max(0.0, bytes / seconds))) + "/s";
  }
  constexpr int WIDTH = 30;
  // Progress must lie between 0 and 1: a larger value would make WIDTH - filled negative, and the
  // cast would turn that into a huge length. 0.5 gives 15 marks and 15 dots.
  int filled = static_cast<int>(record.progress * WIDTH);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(WIDTH - filled), '.');
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(record.progress * 100));
  // The carriage return draws over the previous bar, and the escape sequence erases what a longer
  // line left behind.
  out_ << "\r[" << bar << "] " << percent << ' ' << record.name << rate << "\x1b[K" << std::flush;
  bar_open_ = true;
}

}  // namespace bf::cli
