#include "playerapi/cooldown.h"

#include <algorithm>

#include "playerapi/apierror.h"

namespace orvek::playerapi {

bool Cooldown::ActiveLocked() const { return until_ && clock_.Steady() < *until_; }

bool Cooldown::Active() const {
  std::lock_guard lock(mu_);
  return ActiveLocked();
}

std::optional<base::Error> Cooldown::Refusal() const {
  if (!Active()) return std::nullopt;
  return APIError{429, std::string(kCooldownMessage)}.ToError();
}

void Cooldown::NoteRateLimited(std::chrono::seconds retry_after) {
  std::lock_guard lock(mu_);
  auto d = std::max(backoff_, retry_after);
  d = std::clamp(d, kFloor, kCap);
  const auto end = clock_.Steady() + d;
  if (!until_ || end > *until_) until_ = end;
  backoff_ = std::min(backoff_ * 2, kCap);
}

void Cooldown::NoteSuccess() {
  std::lock_guard lock(mu_);
  if (ActiveLocked()) return;
  backoff_ = kFloor;
}

std::chrono::seconds Cooldown::Backoff() const {
  std::lock_guard lock(mu_);
  return backoff_;
}

std::chrono::nanoseconds Cooldown::Remaining() const {
  std::lock_guard lock(mu_);
  if (!ActiveLocked()) return std::chrono::nanoseconds::zero();
  return *until_ - clock_.Steady();
}

Cooldown& ProcessCooldown() {
  static Cooldown cooldown(base::RealClock());
  return cooldown;
}

bool CooldownActive() { return ProcessCooldown().Active(); }

std::chrono::seconds ParseRetryAfter(std::string_view header) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  if (header.empty()) return std::chrono::seconds::zero();
  // Saturates long before overflow; the cooldown caps it at 300 s anyway.
  constexpr std::int64_t kLimit = std::int64_t{1} << 40;
  std::int64_t n = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::chrono::seconds::zero();
    n = std::min(n * 10 + (c - '0'), kLimit);
  }
  return std::chrono::seconds(n);
}

}  // namespace orvek::playerapi
