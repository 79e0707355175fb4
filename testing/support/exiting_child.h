// A process that ends while its threads still work, as the service does when its body returns
// with job runs in flight: what the exit handlers free must not be touched by those threads.
#pragma once

#include <functional>
#include <string>

namespace orvek {

// Forks a child that runs `start` (which leaves threads running) and then calls exit(0). The
// child's end: "" for a clean exit 0, else how it ended ("signal 6", "exit 1", "hung").
std::string EndOfExitingChild(const std::function<void()>& start);

}  // namespace orvek
