#pragma once
// The sending side of a transfer: offers, the peer's answers, and streaming accepted files.
// Accepted files go out on the connection's sender thread, one at a time in acceptance order,
// so the connection's reader keeps reading while they stream.
#include <filesystem>
#include <memory>
#include <string_view>

#include "manager/state/engine_state.h"

namespace bf {

// On the command loop: a WAITING record, the stored offer and the fileOffer message. The
// caller publishes the snapshot after its last offer.
void offer_file(EngineState& engine, Connection& connection, const std::filesystem::path& path);
// On the reader: an answer counts only on the connection that carried the offer.
void on_file_accept(const std::shared_ptr<EngineState>& engine, std::string_view transfer_id,
                    const std::shared_ptr<Connection>& connection);
void on_file_reject(EngineState& engine, std::string_view transfer_id, Connection& connection);
// fileStart, data frames of at most 65,536 bytes, fileEnd; the record follows every frame.
// False when the connection cannot go on: a frame could not be written (part of it may have
// gone out), or the file failed after its fileStart (the peer would wait for its rest).
bool stream_file(EngineState& engine, const OutgoingOffer& offer, Connection& connection);

}  // namespace bf
