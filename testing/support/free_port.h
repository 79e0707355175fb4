// A loopback TCP port that is free now: bound with port 0, read back, closed again. Nothing
// listens on it, and another program may take it later.
#pragma once

namespace orvek {

int FreeLoopbackPort();

}  // namespace orvek
