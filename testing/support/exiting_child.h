// A process that ends while its threads still work, as the service does when its body returns
// with job runs in flight: what the exit handlers free must not be touched by those threads.
#pragma once

#include <functional>
#include <string>

namespace orvek {

// Runs `start` (which leaves threads running) and then exit(0) in a process of its own: this test
// program started again with only the calling test, so that no thread of this process (one an
// earlier test left, say) can hold a lock the child then waits on for good. Called from a test's
// body; in the child the same call runs `start` and exits. The child's end: "" for a clean exit 0,
// else how it ended ("signal 6", "exit 1", "hung") or why it could not start.
std::string EndOfExitingChild(const std::function<void()>& start);

}  // namespace orvek
