/*
 * Judges each device by the key it presents and keeps what is remembered of it in
 * engine.known_devices and engine.changed_identities, both guarded by known_devices_mutex. A
 * greeting settles the verdict and updates the record; the later questions about trust and
 * automatic acceptance are answered from that same record. Functions that change the list release
 * the mutex before calling save, which takes it again for its own copy. Marks in
 * changed_identities are not part of what save writes, and here only forget_device removes one.
 */
#include "manager/state/device_trust.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "manager/state/verification_code.h"
#include "platform/files.h"

namespace bf {

namespace {

constexpr const char* ONLY_ENCRYPTED_FILE = "only_encrypted.txt";

// Under known_devices_mutex.
KnownDevice* find_locked(EngineState& engine, std::string_view peer_id) {
  // The pointer leads into the vector itself, so it holds only under the lock and until an entry
  // is added or removed.
  auto found = std::find_if(engine.known_devices.begin(), engine.known_devices.end(),
                            [&](const KnownDevice& d) { return d.peer_id == peer_id; });
  return found == engine.known_devices.end() ? nullptr : &*found;
}

// Writes the list as it stands now. The write lock is taken first, so of two saves the one
// that copied later also writes later.
void save(EngineState& engine) {
  std::scoped_lock write(engine.known_devices_write_mutex);
  // Copying first keeps the slow file write outside known_devices_mutex, so greetings do not wait
  // for the disk.
  std::vector<KnownDevice> copy;
  {
    std::scoped_lock lock(engine.known_devices_mutex);
    copy = engine.known_devices;
  }
  // Without a configuration folder the list lives in memory only.
  if (engine.config_dir.empty()) return;
  if (auto saved = save_known_devices(engine.config_dir, std::move(copy)); !saved) {
    std::fprintf(stderr, "brackenfly: known devices not saved: %s\n", saved.error().text.c_str());
  }
}

// Under known_devices_mutex.
PeerTrust trust_locked(const EngineState& engine, const KnownDevice* known,
                       std::string_view peer_id, std::string_view fingerprint) {
  PeerTrust trust;
  trust.encrypted = !fingerprint.empty();
  trust.identity_changed = engine.changed_identities.count(peer_id) > 0;
  if (trust.encrypted) {
    trust.fingerprint = std::string(fingerprint);
    trust.code = code_for(engine, peer_id, fingerprint);
    // An entry under another key lends none of its marks: verified and auto_accept keep the
    // defaults of PeerTrust.
    if (known && known->fingerprint == fingerprint) {
      trust.verified = known->verified;
      trust.auto_accept = known->verified && known->auto_accept;
    }
  } else {
    // greet_device adds entries only for a non-empty fingerprint, so a known device in the clear
    // has been met encrypted before.
    trust.downgraded = known != nullptr;
  }
  return trust;
}

}  // namespace

std::string code_for(const EngineState& engine, std::string_view peer_id,
                     std::string_view fingerprint) {
  // Own key and id come first, then the peer's; the other device passes the same two pairs
  // swapped. When called from trust_locked, current_peer_id_mutex is taken inside
  // known_devices_mutex, so no code may nest them the other way.
  return verification_code(engine.own_fingerprint, current_peer_id(engine), fingerprint, peer_id);
}

TrustDecision greet_device(EngineState& engine, std::string_view peer_id, std::string_view name,
                           std::string_view fingerprint) {
  TrustDecision decision;
  bool changed = false;
  {
    std::scoped_lock lock(engine.known_devices_mutex);
    KnownDevice* known = find_locked(engine, peer_id);
    if (!fingerprint.empty()) {
      // The stored key stays as it was. A device known with key A that greets with B is refused
      // and marked; greeting with A again is accepted, but the mark stays and keeps automatic
      // acceptance off until forget_device.
      if (known && known->fingerprint != fingerprint) {
        engine.changed_identities.insert(std::string(peer_id));
        decision.verdict = Greeting::IdentityChanged;
      } else if (known) {
        known->name = std::string(name);
        known->last_seen = now_ms();
        changed = true;
      } else {
        const std::int64_t now = now_ms();
        engine.known_devices.push_back(KnownDevice{std::string(peer_id), std::string(fingerprint),
                                                   std::string(name), now, now, false, false});
        bound_known_devices(engine.known_devices);
        // Adding can move the elements and bounding can change the list, so the earlier pointer is
        // no use; a null result is fine for trust_locked.
        known = find_locked(engine, peer_id);
        changed = true;
      }
    } else if (engine.changed_identities.count(peer_id) > 0) {
      // Stripping the encryption does not get round a changed key.
      decision.verdict = Greeting::IdentityChanged;
    } else if (engine.only_encrypted.load()) {
      decision.verdict = Greeting::RefusedPlain;
    }
    decision.trust = trust_locked(engine, known, peer_id, fingerprint);
  }
  // Refusals and greetings in the clear leave the list untouched, so they cost no write.
  if (changed) save(engine);
  return decision;
}

PeerTrust trust_of(EngineState& engine, std::string_view peer_id, std::string_view fingerprint) {
  std::scoped_lock lock(engine.known_devices_mutex);
  return trust_locked(engine, find_locked(engine, peer_id), peer_id, fingerprint);
}

bool accepts_without_asking(EngineState& engine, std::string_view peer_id,
                            std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  std::scoped_lock lock(engine.known_devices_mutex);
  const KnownDevice* known = find_locked(engine, peer_id);
  return known && known->fingerprint == fingerprint && known->verified && known->auto_accept &&
         engine.changed_identities.count(peer_id) == 0;
}

bool trust_device(EngineState& engine, std::string_view peer_id, bool auto_accept) {
  {
    std::scoped_lock lock(engine.known_devices_mutex);
    KnownDevice* known = find_locked(engine, peer_id);
    if (!known) return false;
    // The marks go to whatever key is stored for this id, as no fingerprint is passed in. Calling
    // again with auto_accept false withdraws automatic acceptance but keeps the device verified.
    known->verified = true;
    known->auto_accept = auto_accept;
  }
  save(engine);
  return true;
}

bool forget_device(EngineState& engine, std::string_view peer_id) {
  bool forgot = false;
  {
    std::scoped_lock lock(engine.known_devices_mutex);
    forgot = std::erase_if(engine.known_devices,
                           [&](const KnownDevice& d) { return d.peer_id == peer_id; }) > 0;
    // The mark must go along with the key, or the next contact would be recorded as a first one
    // and still be shown as changed.
    if (auto changed = engine.changed_identities.find(peer_id);
        changed != engine.changed_identities.end()) {
      engine.changed_identities.erase(changed);
      forgot = true;
    }
  }
  if (forgot) save(engine);
  return forgot;
}

bool load_only_encrypted(const std::filesystem::path& config_dir) {
  auto text = read_file(config_dir / ONLY_ENCRYPTED_FILE);
  // Only the first character counts: "1\n" is on, while "0\n", an empty file or an unreadable one
  // is off.
  return text && text->starts_with("1");
}

void save_only_encrypted(const std::filesystem::path& config_dir, bool on) {
  (void)replace_file(config_dir / ONLY_ENCRYPTED_FILE, on ? "1\n" : "0\n", Durability::Synced);
}

std::optional<KnownDevice> find_known_device(EngineState& engine, std::string_view name_or_id) {
  std::scoped_lock lock(engine.known_devices_mutex);
  // An id match wins over any display name. The result is a copy, so it stays usable after the
  // lock is released.
  if (const KnownDevice* known = find_locked(engine, name_or_id)) return *known;
  std::optional<KnownDevice> by_name;
  for (const KnownDevice& d : engine.known_devices) {
    if (d.name != name_or_id) continue;
    if (by_name) return std::nullopt;  // two of that name: the id must say which
    by_name = d;
  }
  return by_name;
}

}  // namespace bf
