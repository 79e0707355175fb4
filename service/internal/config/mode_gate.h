// The gate between the player's mode and link and the work that acts on them at length. Switching
// local mode on or off, linking and unlinking run as its changes; the content reconcile holds it
// while a pass runs, and the local editor's writes hold it briefly. So a change never meets a pass
// or an editor write half-way: the pass in progress is canceled and waited for, and what starts
// afterwards reads the changed configuration.
#pragma once

#include "base/change_gate.h"

namespace orvek::config {

// The process's gate.
base::ChangeGate& ModeGate();

}  // namespace orvek::config
