/*
 * Keeps one process-wide table, under a mutex, of which token holds which name. claim_name()
 * always installs a new token, and the other calls act only if theirs is still the current one, so
 * a replaced holder can no longer change the entry.
 */
#include "mdns/name_claims.h"

#include <map>
#include <mutex>
#include <thread>

#include "mdns/record_cache.h"

namespace bf::mdns {

namespace {

struct Holder {
  std::uint64_t token = 0;
  bool proven = false;
  std::vector<GoodbyePacket> goodbyes;
};

struct Claims {
  std::mutex mutex;  // guards held, withdrawn_at and next_token
  std::map<std::string, Holder> held;
  std::map<std::string, TimePoint> withdrawn_at;
  std::uint64_t next_token = 1;
};

Claims& claims() {
  static Claims instance;
  return instance;
}

}  // namespace

// The scope is all digits, so the first space always ends it and two pairs cannot share a key.
std::string claim_key(std::uint64_t scope, const DnsName& full_name) {
  return std::to_string(scope) + " " + name_key(full_name);
}

Claim claim_name(const std::string& key, std::chrono::milliseconds wait) {
  Claims& c = claims();
  Claim claim;
  // The clock's epoch, which lies in the past: no wait.
  TimePoint clear_at{};
  {
    std::scoped_lock lock(c.mutex);
    claim.token = c.next_token++;
    Holder next{claim.token, false, {}};
    if (auto it = c.held.find(key); it != c.held.end()) {
      claim.proven = it->second.proven;
      claim.goodbyes = it->second.goodbyes;
      // The goodbyes were copied to the claim and stay here too, so if this holder is replaced
      // before mark_proven(), the next one still gets them.
      next = Holder{claim.token, claim.proven, std::move(it->second.goodbyes)};
    }
    c.held[key] = std::move(next);
    if (auto it = c.withdrawn_at.find(key); it != c.withdrawn_at.end()) {
      // Withdrawn at 0 ms and claimed at 300 ms, the name clears at 1100: the sleep is 800 ms, or
      // 500 if `wait` is 500.
      clear_at = it->second + std::chrono::milliseconds(1100);
      c.withdrawn_at.erase(it);
    }
  }
  auto now = Clock::now();
  // Sleeps without the lock, so other names stay usable; this one may be taken over meanwhile.
  if (clear_at > now) std::this_thread::sleep_for(std::min<Clock::duration>(clear_at - now, wait));
  return claim;
}

bool holds_name(const std::string& key, std::uint64_t token) {
  Claims& c = claims();
  std::scoped_lock lock(c.mutex);
  auto it = c.held.find(key);
  return it != c.held.end() && it->second.token == token;
}

void mark_proven(const std::string& key, std::uint64_t token, std::vector<GoodbyePacket> goodbyes) {
  Claims& c = claims();
  std::scoped_lock lock(c.mutex);
  auto it = c.held.find(key);
  if (it == c.held.end() || it->second.token != token) return;
  it->second.proven = true;
  it->second.goodbyes = std::move(goodbyes);
}

void release_name(const std::string& key, std::uint64_t token, bool withdrawn) {
  Claims& c = claims();
  std::scoped_lock lock(c.mutex);
  auto it = c.held.find(key);
  // A late release by a replaced holder must not remove its successor.
  if (it == c.held.end() || it->second.token != token) return;
  c.held.erase(it);
  auto now = Clock::now();
  // Only the last second matters; older entries would only grow the map.
  std::erase_if(c.withdrawn_at,
                [&](const auto& item) { return item.second + std::chrono::seconds(2) < now; });
  if (withdrawn) c.withdrawn_at[key] = now;
}

}  // namespace bf::mdns
