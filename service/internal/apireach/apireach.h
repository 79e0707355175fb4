// When the cloud API last answered, so that work which needs the cloud can tell whether it is
// reachable. One mark for the whole process.
#pragma once

#include <optional>
#include <shared_mutex>

#include "base/clock.h"

namespace orvek::apireach {

// Records now as the last time the cloud API answered. Called after successful exchanges with
// the cloud (sync cycle, uploads).
void Mark();
// False before the first Mark; else whether at most 300 s have passed since the last one.
bool Recently();

// The mark on a given clock; the functions above use one on the real clock.
class Tracker {
 public:
  explicit Tracker(base::Clock& clock) : clock_(clock) {}
  void Mark();
  bool Recently() const;

 private:
  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::optional<base::SteadyTime> last_;
};

}  // namespace orvek::apireach
