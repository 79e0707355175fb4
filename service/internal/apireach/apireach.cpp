#include "apireach/apireach.h"

#include <mutex>

namespace orvek::apireach {
namespace {

constexpr auto kWindow = std::chrono::seconds(300);

Tracker& Process() {
  static Tracker tracker(base::RealClock());
  return tracker;
}

}  // namespace

void Mark() { Process().Mark(); }
bool Recently() { return Process().Recently(); }

void Tracker::Mark() {
  const auto now = clock_.Steady();
  std::unique_lock lock(mu_);
  last_ = now;
}

bool Tracker::Recently() const {
  const auto now = clock_.Steady();
  std::shared_lock lock(mu_);
  return last_ && now - *last_ <= kWindow;
}

}  // namespace orvek::apireach
