#include <algorithm>
#include <chrono>

#include "hoststats/hoststats.h"
#include "monitoring/monitoring.h"
#include "telemetry/telemetry.h"

namespace orvek::hoststats {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr double kDefaultThreshold = 80;
constexpr seconds kDefaultCooldown{300};

double Threshold(double v) { return v <= 0 ? kDefaultThreshold : v; }

bool SpikeTriggered(const Snapshot& s, const monitoring::HostSpikeConfig& spike) {
  return s.cpu_pct >= Threshold(spike.cpu_pct) || s.mem_pct >= Threshold(spike.mem_pct) ||
         (s.gpu_pct >= 0 && s.gpu_pct >= Threshold(spike.gpu_pct));
}

}  // namespace

EmitDecision DecideEmit(const Snapshot& s, base::SysTime now, std::optional<base::SysTime> last_periodic,
                        std::optional<base::SysTime> last_spike, const monitoring::Config& config) {
  EmitDecision d;
  if (!config.enabled || !config.host_stats.enabled) return d;
  const auto& hs = config.host_stats;
  if (hs.interval_sec > 0) {
    d.periodic = !last_periodic || now >= *last_periodic + seconds(hs.interval_sec);
  }
  if (hs.spike.enabled && SpikeTriggered(s, hs.spike)) {
    const seconds cooldown = hs.spike.cooldown_sec <= 0 ? kDefaultCooldown : seconds(hs.spike.cooldown_sec);
    d.spike = !last_spike || now >= *last_spike + cooldown;
  }
  return d;
}

Runner::Runner(Facility facility, base::Clock& clock) : clock_(clock), sampler_(std::move(facility), clock) {}

base::Status Runner::Run(const base::Context& ctx) {
  const monitoring::Config config = monitoring::Load();
  if (!config.enabled || !config.host_stats.enabled) return {};

  base::SysTime now;
  double secs = 30;
  std::uint64_t prev_net = 0;
  std::optional<base::SysTime> last_periodic, last_spike;
  {
    std::lock_guard lock(mu_);
    now = clock_.Now();
    if (last_sample_at_) {
      secs = std::max(1.0, std::chrono::duration<double>(now - *last_sample_at_).count());
    }
    prev_net = last_net_bytes_;
    last_periodic = last_interval_;
    last_spike = last_spike_;
  }

  // Sampling reads /proc and may take a moment; the lock is not held meanwhile.
  Sample sample = sampler_.Collect(ctx, prev_net, secs);
  {
    std::lock_guard lock(mu_);
    last_net_bytes_ = sample.net_total;
    last_sample_at_ = now;
  }
  internal::StoreLatest(sample.snapshot);

  const EmitDecision d = DecideEmit(sample.snapshot, now, last_periodic, last_spike, config);
  if ((d.periodic || d.spike) && telemetry::AllowHostStatsLoki()) {
    telemetry::EmitHostStats(FormatLogLine(sample.snapshot, d.spike));
    std::lock_guard lock(mu_);
    if (d.periodic) last_interval_ = now;
    if (d.spike) last_spike_ = now;
  }
  return {};
}

std::string GateHostStats() {
  if (!monitoring::Available()) return "monitoring_unavailable";
  const monitoring::Config config = monitoring::Load();
  if (!config.enabled || !config.host_stats.enabled) return "host_stats_disabled";
  return {};
}

}  // namespace orvek::hoststats
