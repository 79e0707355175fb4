// The brightness filter's fade: a cosine ramp from the level reached to a new target.
#pragma once

#include <chrono>
#include <optional>

namespace orvek::plugins::brightnessfilter {

class Transition {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit Transition(std::chrono::nanoseconds duration) : duration_(duration) {}

  // Starts a fade from the level reached to `target` (clamped to 0..100) and answers true; when the
  // target is within 0.05 of that level, or the duration is not above zero, sets it at once and
  // answers false.
  bool Begin(Time t, double target);
  // The level at `t`: on the cosine between the fade's ends, the target once the fade's time is up.
  // A clock that went back before the fade's start restarts the fade from the level reached.
  double Tick(Time t);
  // Sets the level at once; no fade runs afterwards.
  void SetImmediate(double level);

  double Current() const { return current_; }
  bool Active() const { return active_; }
  std::chrono::nanoseconds Duration() const { return duration_; }

 private:
  std::chrono::nanoseconds duration_;
  double from_ = 0;
  double to_ = 0;
  double current_ = 0;
  std::optional<Time> started_at_;
  bool active_ = false;
};

// `v` within 0..100.
double ClampDim(double v);

}  // namespace orvek::plugins::brightnessfilter
