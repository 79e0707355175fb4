// Monitoring settings of non-production builds: how much of the cloud event log passes on (every-N
// gates per metric and channel) and how host statistics are reported. Read once from
// state/monitoring.json, then served from memory; changed only through Save. Production builds
// never read them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "buildconfig/buildconfig.h"

namespace orvek::monitoring {

// A default-constructed record is all zero; Defaults() gives the built-in settings.
struct ChannelEveryN {
  std::int64_t backend_every_n = 0;  // "backendEveryN"
  std::int64_t loki_every_n = 0;     // "lokiEveryN"
  friend bool operator==(const ChannelEveryN&, const ChannelEveryN&) = default;
};

struct HostSpikeConfig {
  bool enabled = false;
  double cpu_pct = 0;
  double mem_pct = 0;
  double gpu_pct = 0;
  std::int64_t cooldown_sec = 0;
  friend bool operator==(const HostSpikeConfig&, const HostSpikeConfig&) = default;
};

struct HostStatsConfig {
  bool enabled = false;
  std::int64_t interval_sec = 0;
  std::int64_t loki_every_n = 0;
  HostSpikeConfig spike;
  friend bool operator==(const HostStatsConfig&, const HostStatsConfig&) = default;
};

// JSON keys: enabled, mediaShow, statusWorking, logs, hostStats {enabled, intervalSec, lokiEveryN,
// spike {enabled, cpuPct, memPct, gpuPct, cooldownSec}}, written in this order.
struct Config {
  bool enabled = false;
  ChannelEveryN media_show;
  ChannelEveryN status_working;  // stored and served; no gate reads it
  ChannelEveryN logs;
  HostStatsConfig host_stats;
  friend bool operator==(const Config&, const Config&) = default;
};

enum class Metric : int { kMediaShow = 0, kStatusWorking = 1, kLogs = 2, kHostStats = 3 };
enum class Channel : int { kBackend = 0, kLoki = 1 };

// True in non-production builds: the monitoring routes, host statistics and the gates exist.
bool Available();

// enabled true; mediaShow {0, 1}; statusWorking {0, 1}; logs {1, 1}; hostStats {false, 60, 1,
// spike {true, 80, 80, 80, 300}}.
Config Defaults();

// The settings in force. The first call reads state/monitoring.json: a file that decodes counts
// with its missing keys as zero, normalised; a missing, unreadable or invalid file gives the
// defaults. Either is kept for the life of the process (until Save). Never fails.
Config Load();

// Normalises `config`, writes it (indented JSON plus a newline, mode 0600) to monitoring.json.tmp
// and renames that over monitoring.json, then puts it in force. On failure the settings in force
// stay. Saves are serialised; the every-N counters are left as they are.
base::Status Save(const Config& config);

// Every-N values clamped to 0..1000, intervalSec and cooldownSec to 0..86400, negative
// percentages raised to 0.
Config Normalize(Config config);

// The every-N gate of (metric, channel): N = 0 refuses, N = 1 passes, otherwise the event passes
// on every Nth call since the process started. Counts only when N > 1.
bool AllowEvent(Metric metric, Channel channel, const Config& config);
// "enabled", then the metric's backend gate, then its loki gate (not counted when the backend
// gate refused).
bool ShouldPostLog(Metric metric, const Config& config);
// "enabled" and the gate of (metric, channel).
bool ShouldSend(const Config& config, Metric metric, Channel channel);

std::filesystem::path ConfigPath();  // state/monitoring.json

// The file's text for `config`, and the strict decoding of a file or request body (keys missing
// from the text are zero; a member of the wrong type is an error). No normalisation.
std::string Encode(const Config& config);
base::Result<Config> Decode(std::string_view text);

namespace internal {
// The build configuration as the gates see it; tests replace it. Empty restores buildconfig::Load.
void SetBuildConfigLoader(std::function<buildconfig::File()> loader);
buildconfig::File BuildConfig();
// Forgets the cached settings and the counters.
void ResetForTest();
}  // namespace internal

}  // namespace orvek::monitoring
