#include "plugins/brightnessfilter/transition.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvek::plugins::brightnessfilter {

double ClampDim(double v) { return std::clamp(v, 0.0, 100.0); }

void Transition::SetImmediate(double level) {
  current_ = from_ = to_ = ClampDim(level);
  started_at_.reset();
  active_ = false;
}

bool Transition::Begin(Time t, double target) {
  target = ClampDim(target);
  if (std::abs(current_ - target) <= 0.05 || duration_ <= std::chrono::nanoseconds::zero()) {
    SetImmediate(target);
    return false;
  }
  from_ = current_;
  to_ = target;
  started_at_ = t;
  active_ = true;
  return true;
}

double Transition::Tick(Time t) {
  if (!active_ || !started_at_) return current_;
  if (t < *started_at_) {
    // The wall clock was set back: carry on from here over a whole fade instead of running the
    // cosine backwards.
    from_ = current_;
    started_at_ = t;
  }
  const auto elapsed = t - *started_at_;
  if (elapsed < duration_) {
    const double e = std::chrono::duration<double>(elapsed).count();
    const double d = std::chrono::duration<double>(duration_).count();
    current_ = from_ + (to_ - from_) * (0.5 - 0.5 * std::cos(std::numbers::pi * e / d));
    return current_;
  }
  SetImmediate(to_);
  return current_;
}

}  // namespace orvek::plugins::brightnessfilter
