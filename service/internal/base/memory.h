// Handing freed memory back to the system.
#pragma once

namespace orvek::base {

// Returns the free pages of every allocator arena to the system. After work that built and dropped
// a large structure on one thread, those pages would otherwise stay counted against the process,
// and the next large piece of work on another thread would add its own on top.
void ReleaseFreeMemory();

}  // namespace orvek::base
