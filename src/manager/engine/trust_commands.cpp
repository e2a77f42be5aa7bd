/*
 * Applies the user's trust choices: a trust or forget that succeeds refreshes that peer's trust,
 * while the encrypted-only switch is stored, saved and then enforced on the connections already
 * open.
 */
#include "manager/engine/trust_commands.h"

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/peers/peer_list.h"
#include "manager/state/device_trust.h"

namespace bf {

void run_trust_command(EngineState& engine, const TrustDevice& command) {
  if (trust_device(engine, command.peer_id, command.auto_accept)) {
    refresh_peer_trust(engine, command.peer_id);
  }
}

void run_trust_command(EngineState& engine, const ForgetDevice& command) {
  if (forget_device(engine, command.peer_id)) refresh_peer_trust(engine, command.peer_id);
}

void run_trust_command(EngineState& engine, const SetOnlyEncrypted& command) {
  engine.only_encrypted.store(command.on);
  save_only_encrypted(engine.config_dir, command.on);
  if (command.on) {
    for (const auto& connection : all_connections(engine)) {
      // An empty fingerprint marks a connection in the clear. Encrypted ones stay up, and
      // switching off ends nothing.
      if (connection->peer_fingerprint().empty()) remove_connection(engine, *connection);
    }
  }
  publish_snapshot(engine);
}

}  // namespace bf
