#include "manager/engine/connection_end.h"

#include <string>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/peers/peer_list.h"
#include "manager/transfers/transfer_endings.h"

namespace bf {

namespace {
// Plain arrays: detached threads may still use them while the process ends.
constexpr char LOST_BEFORE[] = "与 ";
constexpr char LOST_AFTER[] = " 的连接已断开：";
}  // namespace

void connection_lost(EngineState& engine, const std::shared_ptr<Connection>& connection,
                     std::string_view reason, std::uint32_t generation) {
  connection->close();
  remove_connection(engine, *connection);
  // Read after the close: a send still streaming fails on its own thread, but went all the same.
  const bool sending = connection->has_sends();
  const std::size_t lost = fail_connection_transfers(engine, connection->id(), reason);

  std::string peer = connection->peer_key();
  if (peer.empty()) peer = connection->learned_peer_id();
  // An outbound connection lost before the peer's hello is listed under its own key.
  if (peer.empty()) peer = connection->key();
  // Two crossing connections to one peer end with one of them closed: the peer stays
  // Connected through the other.
  settle_peer_status(engine, peer);
  if (run_is_current(engine, generation) && (lost > 0 || sending)) {
    set_status_text(engine,
                    LOST_BEFORE + connection->display_name() + LOST_AFTER + std::string(reason));
  }
}

void connection_closed_here(EngineState& engine, const std::shared_ptr<Connection>& connection) {
  remove_connection(engine, *connection);
  fail_connection_transfers(engine, connection->id(), CONNECTION_CLOSED_TEXT);
}

}  // namespace bf
