#include "hoststats/hoststats.h"

#include <cmath>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "paths/paths.h"

namespace orvek::hoststats {
namespace {

constexpr double kMiB = 1048576.0;

struct LatestSlot {
  std::shared_mutex mu;
  std::optional<Snapshot> sample;
};

LatestSlot& TheLatest() {
  static LatestSlot slot;
  return slot;
}

// Whole values without a fraction, as the answer has always shown them.
void PutNumber(nlohmann::ordered_json& j, const char* key, double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.007199254740992e15) {
    j[key] = static_cast<long long>(v);
  } else {
    j[key] = v;
  }
}

std::string LowerDisplayName() { return base::Lower(paths::kDisplayProgramName); }

}  // namespace

std::string EncodeSnapshot(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["at"] = base::FormatRFC3339Nano(s.at, base::LocalOffsetAt(s.at));
  PutNumber(j, "cpuPct", s.cpu_pct);
  PutNumber(j, "memPct", s.mem_pct);
  PutNumber(j, "diskPct", s.disk_pct);
  PutNumber(j, "netKbps", s.net_kbps);
  PutNumber(j, "gpuPct", s.gpu_pct);
  PutNumber(j, "serviceMb", s.service_mb);
  PutNumber(j, "displayMb", s.display_mb);
  return base::DumpCompact(j);
}

Sampler::Sampler(Facility facility, base::Clock& clock) : facility_(std::move(facility)), clock_(clock) {
  // The first sample then measures from here instead of reporting nothing.
  if (auto t = facility_.ReadCpuTimes()) last_cpu_ = *t;
}

Sample Sampler::Collect(const base::Context& /*ctx*/, std::uint64_t prev_net, double secs) {
  Sample out;
  Snapshot& s = out.snapshot;
  s.at = clock_.Now();

  if (auto now = facility_.ReadCpuTimes()) {
    std::lock_guard lock(mu_);
    if (last_cpu_) {
      if (auto pct = CpuPercent(*last_cpu_, *now)) s.cpu_pct = *pct;
    }
    last_cpu_ = *now;
  }
  if (auto mem = facility_.MemoryUsedPercent()) s.mem_pct = *mem;
  if (auto disk = facility_.Disk()) s.disk_pct = disk->UsedPercent();

  if (auto net = facility_.NetBytesTotal()) {
    out.net_total = *net;
    if (prev_net > 0 && secs > 0 && *net >= prev_net) {
      s.net_kbps = static_cast<double>(*net - prev_net) * 8 / 1000 / secs;
    }
  }
  s.gpu_pct = -1;

  const pid_t self = facility_.SelfPid();
  if (auto rss = facility_.ProcessRss(self)) s.service_mb = static_cast<double>(*rss) / kMiB;
  static const std::string display = LowerDisplayName();
  if (auto pid = facility_.FindProcess(display, self)) {
    if (auto rss = facility_.ProcessRss(*pid)) s.display_mb = static_cast<double>(*rss) / kMiB;
  }
  return out;
}

std::string FormatLogLine(const Snapshot& s, bool spike) {
  std::string line = spike ? "[host] spike" : "[host]";
  line += fmt::format(" cpu={:.0f}% mem={:.0f}%", s.cpu_pct, s.mem_pct);
  if (s.disk_pct >= 0) line += fmt::format(" disk={:.0f}%", s.disk_pct);
  if (s.net_kbps > 0) line += fmt::format(" net_kbps={:.0f}", s.net_kbps);
  if (s.gpu_pct >= 0) line += fmt::format(" gpu={:.0f}%", s.gpu_pct);
  if (s.service_mb > 0) line += fmt::format(" svc_mb={:.0f}", s.service_mb);
  if (s.display_mb > 0) line += fmt::format(" disp_mb={:.0f}", s.display_mb);
  return line;
}

std::optional<Snapshot> Latest() {
  auto& slot = TheLatest();
  std::shared_lock lock(slot.mu);
  return slot.sample;
}

namespace internal {

void StoreLatest(const Snapshot& s) {
  auto& slot = TheLatest();
  std::unique_lock lock(slot.mu);
  slot.sample = s;
}

void ResetLatest() {
  auto& slot = TheLatest();
  std::unique_lock lock(slot.mu);
  slot.sample.reset();
}

}  // namespace internal
}  // namespace orvek::hoststats
