#pragma once
#include <chrono>
#include <cstdint>

#include "mdns/mdns_socket.h"

namespace bf::mdns {

struct ResponderConfig {
  std::uint16_t port = MDNS_PORT;
  // RFC 6762 section 10: records tied to the host name (SRV, A) live 120 s, others 4,500 s.
  std::chrono::seconds host_record_ttl{120};
  std::chrono::seconds other_record_ttl{4500};
  // Interfaces that appear or go are noticed within this period.
  std::chrono::milliseconds interface_rescan{5000};
  // RFC 6762 sections 10.4 and 10.5: how long a record in doubt may go unanswered before it
  // is flushed.
  std::chrono::milliseconds reconfirm_wait{10000};
};

}  // namespace bf::mdns
