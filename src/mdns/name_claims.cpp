#include "mdns/name_claims.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "mdns/record_cache.h"

namespace bf::mdns {

namespace {

struct Claims {
  std::mutex mutex;  // guards held and withdrawn_at
  std::condition_variable released;
  std::map<std::string, bool> held;
  std::map<std::string, TimePoint> withdrawn_at;
};

Claims& claims() {
  static Claims instance;
  return instance;
}

}  // namespace

std::string claim_key(std::uint64_t scope, const DnsName& full_name) {
  return std::to_string(scope) + " " + name_key(full_name);
}

bool claim_name(const std::string& key, std::chrono::milliseconds wait) {
  Claims& c = claims();
  std::unique_lock lock(c.mutex);
  auto deadline = Clock::now() + wait;
  if (!c.released.wait_until(lock, deadline, [&] { return !c.held.contains(key); })) {
    return false;
  }
  c.held[key] = true;
  if (auto it = c.withdrawn_at.find(key); it != c.withdrawn_at.end()) {
    auto clear_at = it->second + std::chrono::milliseconds(1100);
    c.withdrawn_at.erase(it);
    lock.unlock();
    auto now = Clock::now();
    if (clear_at > now) {
      std::this_thread::sleep_for(std::min<Clock::duration>(clear_at - now, wait));
    }
  }
  return true;
}

void release_name(const std::string& key, bool withdrawn) {
  Claims& c = claims();
  {
    std::scoped_lock lock(c.mutex);
    c.held.erase(key);
    if (withdrawn) c.withdrawn_at[key] = Clock::now();
  }
  c.released.notify_all();
}

}  // namespace bf::mdns
