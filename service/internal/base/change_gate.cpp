#include "base/change_gate.h"

#include <utility>

namespace orvek::base {

ChangeGate::Hold::Hold(Hold&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), id_(other.id_), ctx_(std::move(other.ctx_)) {}

ChangeGate::Hold::~Hold() {
  if (gate_) gate_->Leave(id_);
}

bool ChangeGate::Hold::Changed() const {
  if (!gate_) return false;
  std::lock_guard lock(gate_->mu_);
  auto it = gate_->holders_.find(id_);
  return it == gate_->holders_.end() || gate_->changes_begun_ > it->second.entered_at;
}

ChangeGate::Hold ChangeGate::Enter(const Context& parent) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !changing_; });
  auto [ctx, cancel] = WithCancel(parent);
  const std::uint64_t id = next_id_++;
  holders_[id] = Holder{std::this_thread::get_id(), cancel, changes_begun_};
  return Hold(this, id, std::move(ctx));
}

void ChangeGate::Leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  holders_.erase(id);
  cv_.notify_all();
}

bool ChangeGate::OnlyOwnHolders() const {
  const auto self = std::this_thread::get_id();
  for (const auto& [id, holder] : holders_) {
    if (holder.thread != self) return false;
  }
  return true;
}

std::uint64_t ChangeGate::ChangesBegun() const {
  std::lock_guard lock(mu_);
  return changes_begun_;
}

void ChangeGate::Change(const std::function<void()>& change) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !changing_; });
    changing_ = true;
    ++changes_begun_;
    for (const auto& [id, holder] : holders_) holder.cancel();
    cv_.wait(lock, [&] { return OnlyOwnHolders(); });
  }
  // Whatever `change` does, the gate opens again afterwards.
  struct Open {
    ChangeGate* gate;
    ~Open() {
      std::lock_guard lock(gate->mu_);
      gate->changing_ = false;
      gate->cv_.notify_all();
    }
  } open{this};
  change();
}

}  // namespace orvek::base
