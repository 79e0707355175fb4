// The process-wide hold on player-API requests after the cloud answered HTTP 429: while it runs,
// every request fails locally with "rate limited (client cooldown)" and nothing is sent; each
// further 429 lengthens it (30 s, 60 s, 120 s, 240 s, then 300 s).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace orvek::playerapi {

inline constexpr std::string_view kCooldownMessage = "rate limited (client cooldown)";

class Cooldown {
 public:
  static constexpr std::chrono::seconds kFloor{30};
  static constexpr std::chrono::seconds kCap{300};

  // Times come from `clock`'s steady time, so a change of the wall clock neither starts nor ends
  // a cooldown.
  explicit Cooldown(base::Clock& clock) : clock_(clock) {}

  bool Active() const;
  // While active: the refusal, an error with status 429 and kCooldownMessage; else nothing.
  std::optional<base::Error> Refusal() const;
  // A reply with status 429 came, with this Retry-After (zero when none).
  void NoteRateLimited(std::chrono::seconds retry_after);
  // A reply with status 2xx came: outside a cooldown the backoff starts again at 30 s.
  void NoteSuccess();

  // What the next 429 asks for at least, and how long the running cooldown still lasts.
  std::chrono::seconds Backoff() const;
  std::chrono::nanoseconds Remaining() const;

 private:
  bool ActiveLocked() const;

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<base::SteadyTime> until_;
  std::chrono::seconds backoff_ = kFloor;
};

// The cooldown every Client uses unless given another; on the real clock.
Cooldown& ProcessCooldown();
// Whether the process-wide cooldown runs.
bool CooldownActive();

// The Retry-After header as a duration: a positive decimal number of seconds, trimmed; anything
// else (absent, zero, negative, an HTTP date, junk) is zero. Very large numbers stay large.
std::chrono::seconds ParseRetryAfter(std::string_view header);

}  // namespace orvek::playerapi
