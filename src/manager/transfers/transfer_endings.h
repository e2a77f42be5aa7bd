#pragma once
// Where transfers end when what carries them ends: a connection (its own transfers alone,
// found by the connection's id) or a whole networking run (every transfer of it). Records end
// FAILED with the reason, partial files are closed and removed outside every lock, and the
// engine's news is told, so a waiting command-line tool wakes.
#include <cstddef>
#include <string_view>

#include "manager/state/engine_state.h"

namespace bf {

// Fails this connection's receives in progress (their partial files removed first, on the
// calling thread), its outgoing offers still WAITING, and forgets the offers it brought and
// the ids accepted on it. Returns how many transfers of ours were lost (records failed, and
// accepted files that never started); the offers it brought count for nothing.
std::size_t fail_connection_transfers(EngineState& engine, ConnectionId connection,
                                      std::string_view reason);

// The run is over (stop_networking): every receive, outgoing offer, pending offer and accepted
// id leaves the engine's lists at once; the records end FAILED with the reason on a thread of
// their own, after it has removed the partial files, so the caller (the panel's GUI thread)
// never waits on the disk. Sends being streamed end on their connection's sender thread.
void fail_run_transfers(EngineState& engine, std::string_view reason);

}  // namespace bf
