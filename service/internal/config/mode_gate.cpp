#include "config/mode_gate.h"

namespace orvek::config {

base::ChangeGate& ModeGate() {
  static base::ChangeGate gate;
  return gate;
}

}  // namespace orvek::config
