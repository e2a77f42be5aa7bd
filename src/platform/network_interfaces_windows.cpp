#include "platform/network_interfaces.h"

namespace bf {

// Not listed on Windows yet: the diagnostics then show no interfaces, and discovery (which
// lists its own) is unaffected.
std::vector<NetworkInterface> list_network_interfaces() {
  return {};
}

}  // namespace bf
