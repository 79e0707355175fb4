#include "runtime/screenpower.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "displaypower/displaypower.h"
#include "telemetry/telemetry.h"

namespace orvek::runtime {
namespace {

using namespace std::chrono_literals;

struct Retry {
  std::chrono::seconds after;
  std::string_view suffix;
};
constexpr std::array<Retry, 3> kRetries{{{3s, "-retry"}, {15s, "-retry-15s"}, {45s, "-retry-45s"}}};

}  // namespace

struct ScreenPower::State {
  std::function<bool()> want_display_on;
  base::Clock* clock = nullptr;
  MonitorSwitch monitors;
  std::function<void(std::string_view)> report;

  // Decisions and the switching they lead to are taken under this one lock, so an off decided
  // while a switch-on is under way can't be undone by it.
  std::mutex mu;
  std::optional<base::SteadyTime> last_off_at;
  bool want_on = false;
  std::uint64_t on_epoch = 0;
  std::vector<base::Timer> timers;  // retries not yet run

  void Report(std::string_view message) {
    if (report) {
      report(message);
    } else {
      telemetry::EmitDisplay("INFO", message);
    }
  }

  // Requires: mu held. Every new decision silences the retries of earlier ones.
  void DropRetriesLocked() {
    for (auto& t : timers) t.Stop();
    timers.clear();
  }

  // Requires: mu held.
  std::uint64_t BeginWantOnLocked() {
    want_on = true;
    DropRetriesLocked();
    return ++on_epoch;
  }

  // Requires: mu held.
  void SwitchOnLocked(std::string_view reason) {
    if (monitors.turn_on && monitors.turn_on())
      Report(fmt::format("screen-on source=runtime reason={}", reason));
  }

  // Requires: mu held.
  void SwitchOffLocked(std::string_view reason) {
    want_on = false;
    ++on_epoch;
    DropRetriesLocked();
    auto report_fn = report;
    std::string r(reason);
    monitors.schedule_off([report_fn, r] {
      const std::string msg = "screen-off source=runtime reason=" + r;
      if (report_fn) {
        report_fn(msg);
      } else {
        telemetry::EmitDisplay("INFO", msg);
      }
    });
    Report(fmt::format("screen-off-scheduled source=runtime reason={}", reason));
    last_off_at = clock->Steady();
  }

  // Requires: mu held. Three later switch-ons that act only while the decision `epoch` stands.
  void StartBurstLocked(const std::shared_ptr<State>& self, std::uint64_t epoch, std::string_view reason) {
    std::weak_ptr<State> weak = self;
    for (const Retry& retry : kRetries) {
      std::string why = std::string(reason) + std::string(retry.suffix);
      timers.push_back(clock->AfterFunc(retry.after, [weak, epoch, why] {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard lock(s->mu);
        if (s->want_on && s->on_epoch == epoch) s->SwitchOnLocked(why);
      }));
    }
  }

  bool WantDisplayOn() const { return want_display_on && want_display_on(); }
};

ScreenPower::ScreenPower(std::function<bool()> want_display_on, ScreenPowerOptions options)
    : state_(std::make_shared<State>()) {
  state_->want_display_on = std::move(want_display_on);
  state_->clock = options.clock ? options.clock : &base::RealClock();
  if (options.monitors.turn_on && options.monitors.schedule_off) {
    state_->monitors = std::move(options.monitors);
  } else {
    state_->monitors.turn_on = [] { return displaypower::TurnOn(); };
    state_->monitors.schedule_off = [](std::function<void()> after) {
      displaypower::ScheduleOff(std::move(after));
    };
  }
  state_->report = std::move(options.report);
}

ScreenPower::~ScreenPower() {
  std::lock_guard lock(state_->mu);
  state_->DropRetriesLocked();
}

void ScreenPower::OnTransition(const schedule::Transition& transition) {
  State& s = *state_;
  if (transition.active) {
    {
      std::lock_guard lock(s.mu);
      const std::uint64_t epoch = s.BeginWantOnLocked();
      s.SwitchOnLocked("schedule-start");
      s.StartBurstLocked(state_, epoch, "schedule-start");
    }
    s.Report("schedule-start status=running");
    return;
  }
  // Asked without the lock: it reads the player configuration and the schedule.
  if (s.WantDisplayOn()) {
    {
      std::lock_guard lock(s.mu);
      s.want_on = true;
    }
    s.Report("schedule-stop status=idle-display-on");
    return;
  }
  {
    std::lock_guard lock(s.mu);
    s.SwitchOffLocked("schedule-stop");
  }
  s.Report("schedule-stop status=sleeping");
}

void ScreenPower::ApplyPolicy(std::string_view reason) {
  State& s = *state_;
  const bool on = s.WantDisplayOn();
  std::lock_guard lock(s.mu);
  if (on) {
    if (!s.want_on) {
      const std::uint64_t epoch = s.BeginWantOnLocked();
      s.SwitchOnLocked(reason);
      s.StartBurstLocked(state_, epoch, reason);
    } else if (reason == "periodic") {
      s.SwitchOnLocked("periodic-on");
    }
    return;
  }
  if (reason == "periodic" && s.last_off_at && s.clock->Steady() - *s.last_off_at < kPeriodicOffHold) return;
  s.SwitchOffLocked(reason);
}

void ScreenPower::AssertNow() { ApplyPolicy("startup-assert"); }

}  // namespace orvek::runtime
