#pragma once
// The user's word on devices' identities: verified (with or without taking their files
// without asking), forgotten, and whether connections in the clear are let in at all.
#include "manager/engine/command.h"
#include "manager/state/engine_state.h"

namespace bf {

void run_trust_command(EngineState& engine, const TrustDevice& command);
void run_trust_command(EngineState& engine, const ForgetDevice& command);
// Takes effect at once: connections in the clear end when it is switched on.
void run_trust_command(EngineState& engine, const SetOnlyEncrypted& command);

}  // namespace bf
