// Host statistics of non-production builds: every 30 s (job "host.stats") a sample of processor,
// memory, system disk, network throughput and the memory of the service and the display program.
// The latest sample is kept for the local API; following the monitoring settings a "[host]" line
// goes to the cloud event log at a fixed interval and a "[host] spike" line when load crosses a
// threshold.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hoststats/facility.h"

namespace orvek::monitoring {
struct Config;
}

namespace orvek::hoststats {

// One sample. JSON (the host-statistics route's answer): "at" (RFC 3339 with fraction and the local
// offset), "cpuPct", "memPct", "diskPct", "netKbps", "gpuPct", "serviceMb", "displayMb".
struct Snapshot {
  base::SysTime at{};
  double cpu_pct = 0;     // 0 when unknown
  double mem_pct = 0;     // 0 when unknown
  double disk_pct = -1;   // the system volume; -1 when unknown
  double net_kbps = 0;    // sent plus received, kilobits per second; 0 when unknown
  double gpu_pct = -1;    // not measured
  double service_mb = 0;  // resident MiB of this process; 0 when unknown
  double display_mb = 0;  // resident MiB of the display program; 0 when not running

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

std::string EncodeSnapshot(const Snapshot& s);

struct Sample {
  Snapshot snapshot;
  std::uint64_t net_total = 0;  // bytes sent plus received over all interfaces; 0 when unknown
};

// Takes samples. The processor use of a sample covers the time since the previous one (or since
// the sampler was made), so sampling never waits. Thread-safe.
class Sampler {
 public:
  explicit Sampler(Facility facility = Facility(), base::Clock& clock = base::RealClock());

  // One sample. `prev_net` is the previous sample's network total and `secs` the seconds since it;
  // the throughput is 0 unless both are above 0 and the counters did not go backwards. Measurement
  // failures leave their defaults.
  Sample Collect(const base::Context& ctx, std::uint64_t prev_net, double secs);

  const Facility& facility() const { return facility_; }

 private:
  Facility facility_;
  base::Clock& clock_;
  std::mutex mu_;
  std::optional<CpuTimes> last_cpu_;
};

struct EmitDecision {
  bool periodic = false;
  bool spike = false;
};

// The emission rules: nothing unless monitoring and host statistics are on. Periodic: intervalSec
// above 0 and either no periodic line yet or now >= last + interval. Spike: spike detection on, a
// threshold crossed (cpu >= cpuPct, mem >= memPct, or gpu >= 0 and >= gpuPct; a threshold <= 0
// counts as 80) and either no spike line yet or now >= last + cooldown (<= 0 counts as 300 s).
EmitDecision DecideEmit(const Snapshot& s, base::SysTime now, std::optional<base::SysTime> last_periodic,
                        std::optional<base::SysTime> last_spike, const monitoring::Config& config);

// "[host] cpu=12% mem=40% disk=55% net_kbps=80 svc_mb=30 disp_mb=210" ("[host] spike ..." for a spike);
// disk when >= 0, net_kbps when > 0, gpu when >= 0, svc_mb and disp_mb when > 0; whole numbers.
std::string FormatLogLine(const Snapshot& s, bool spike);

// The body of the job "host.stats". Its times and network total live in memory only.
class Runner {
 public:
  explicit Runner(Facility facility = Facility(), base::Clock& clock = base::RealClock());

  // One run: with monitoring and host statistics on, sample, keep it as the latest sample, and send
  // the line that the rules and the host gate of the cloud event log allow. Never fails.
  base::Status Run(const base::Context& ctx);

 private:
  base::Clock& clock_;
  Sampler sampler_;
  std::mutex mu_;
  std::uint64_t last_net_bytes_ = 0;
  std::optional<base::SysTime> last_sample_at_;
  std::optional<base::SysTime> last_interval_;
  std::optional<base::SysTime> last_spike_;
};

// A copy of the latest sample of any runner in the process; nothing before the first run.
std::optional<Snapshot> Latest();

// The gate of the job "host.stats": "monitoring_unavailable" in a production build,
// "host_stats_disabled" unless the monitoring settings have monitoring and host statistics on,
// else "" (run). Reads the build configuration and the settings on every call.
std::string GateHostStats();

namespace internal {
void StoreLatest(const Snapshot& s);
void ResetLatest();
}  // namespace internal

}  // namespace orvek::hoststats
