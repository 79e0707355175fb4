#include "monitoring/monitoring.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "base/atomic_file.h"
#include "base/json.h"
#include "paths/paths.h"

namespace orvek::monitoring {
namespace {

using nlohmann::ordered_json;

struct Cache {
  std::mutex mu;
  std::optional<Config> settings;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

struct Counters {
  std::mutex mu;
  std::map<std::pair<int, int>, std::int64_t> counts;
};

Counters& TheCounters() {
  static Counters counters;
  return counters;
}

std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

struct Loader {
  std::mutex mu;
  std::function<buildconfig::File()> fn;
};

Loader& TheLoader() {
  static Loader loader;
  return loader;
}

std::int64_t Clamp(std::int64_t v, std::int64_t hi) { return std::clamp<std::int64_t>(v, 0, hi); }

// Whole-valued percentages are written without a fraction ("80", not "80.0").
ordered_json Number(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

ordered_json ChannelJson(const ChannelEveryN& c) {
  ordered_json j;
  j["backendEveryN"] = c.backend_every_n;
  j["lokiEveryN"] = c.loki_every_n;
  return j;
}

// A member of the wrong shape, reported as the decode error.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const ordered_json* Member(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) throw DecodeError("monitoring settings must be a JSON object");
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

void ReadBool(const ordered_json& obj, const char* key, bool& out) {
  if (const auto* v = Member(obj, key)) {
    if (!v->is_boolean()) throw DecodeError(std::string(key) + ": expected a boolean");
    out = v->get<bool>();
  }
}

void ReadInt(const ordered_json& obj, const char* key, std::int64_t& out) {
  if (const auto* v = Member(obj, key)) {
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      throw DecodeError(std::string(key) + ": expected an integer");
    }
    out = v->get<std::int64_t>();
  }
}

void ReadNumber(const ordered_json& obj, const char* key, double& out) {
  if (const auto* v = Member(obj, key)) {
    if (!v->is_number()) throw DecodeError(std::string(key) + ": expected a number");
    out = v->get<double>();
  }
}

void ReadChannel(const ordered_json& obj, const char* key, ChannelEveryN& out) {
  if (const auto* v = Member(obj, key)) {
    ReadInt(*v, "backendEveryN", out.backend_every_n);
    ReadInt(*v, "lokiEveryN", out.loki_every_n);
  }
}

std::int64_t EveryN(Metric metric, Channel channel, const Config& c) {
  const bool backend = channel == Channel::kBackend;
  switch (metric) {
    case Metric::kMediaShow:
      return backend ? c.media_show.backend_every_n : c.media_show.loki_every_n;
    case Metric::kStatusWorking:
      return backend ? c.status_working.backend_every_n : c.status_working.loki_every_n;
    case Metric::kLogs:
      return backend ? c.logs.backend_every_n : c.logs.loki_every_n;
    case Metric::kHostStats:
      return channel == Channel::kLoki ? c.host_stats.loki_every_n : 0;
  }
  return 1;
}

}  // namespace

bool Available() { return internal::BuildConfig().IsNonProd(); }

Config Defaults() {
  Config c;
  c.enabled = true;
  c.media_show = {0, 1};
  c.status_working = {0, 1};
  c.logs = {1, 1};
  c.host_stats = {
      .enabled = false,
      .interval_sec = 60,
      .loki_every_n = 1,
      .spike = {.enabled = true, .cpu_pct = 80, .mem_pct = 80, .gpu_pct = 80, .cooldown_sec = 300}};
  return c;
}

Config Normalize(Config c) {
  for (ChannelEveryN* ch : {&c.media_show, &c.status_working, &c.logs}) {
    ch->backend_every_n = Clamp(ch->backend_every_n, 1000);
    ch->loki_every_n = Clamp(ch->loki_every_n, 1000);
  }
  c.host_stats.loki_every_n = Clamp(c.host_stats.loki_every_n, 1000);
  c.host_stats.interval_sec = Clamp(c.host_stats.interval_sec, 86400);
  c.host_stats.spike.cooldown_sec = Clamp(c.host_stats.spike.cooldown_sec, 86400);
  for (double* pct :
       {&c.host_stats.spike.cpu_pct, &c.host_stats.spike.mem_pct, &c.host_stats.spike.gpu_pct}) {
    if (*pct < 0) *pct = 0;
  }
  return c;
}

std::string Encode(const Config& c) {
  ordered_json j;
  j["enabled"] = c.enabled;
  j["mediaShow"] = ChannelJson(c.media_show);
  j["statusWorking"] = ChannelJson(c.status_working);
  j["logs"] = ChannelJson(c.logs);
  ordered_json host;
  host["enabled"] = c.host_stats.enabled;
  host["intervalSec"] = c.host_stats.interval_sec;
  host["lokiEveryN"] = c.host_stats.loki_every_n;
  ordered_json spike;
  spike["enabled"] = c.host_stats.spike.enabled;
  spike["cpuPct"] = Number(c.host_stats.spike.cpu_pct);
  spike["memPct"] = Number(c.host_stats.spike.mem_pct);
  spike["gpuPct"] = Number(c.host_stats.spike.gpu_pct);
  spike["cooldownSec"] = c.host_stats.spike.cooldown_sec;
  host["spike"] = spike;
  j["hostStats"] = host;
  return base::DumpIndented(j);
}

base::Result<Config> Decode(std::string_view text) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  Config c;
  if (parsed->is_null()) return c;
  try {
    const ordered_json& j = *parsed;
    ReadBool(j, "enabled", c.enabled);
    ReadChannel(j, "mediaShow", c.media_show);
    ReadChannel(j, "statusWorking", c.status_working);
    ReadChannel(j, "logs", c.logs);
    if (const auto* host = Member(j, "hostStats")) {
      ReadBool(*host, "enabled", c.host_stats.enabled);
      ReadInt(*host, "intervalSec", c.host_stats.interval_sec);
      ReadInt(*host, "lokiEveryN", c.host_stats.loki_every_n);
      if (const auto* spike = Member(*host, "spike")) {
        ReadBool(*spike, "enabled", c.host_stats.spike.enabled);
        ReadNumber(*spike, "cpuPct", c.host_stats.spike.cpu_pct);
        ReadNumber(*spike, "memPct", c.host_stats.spike.mem_pct);
        ReadNumber(*spike, "gpuPct", c.host_stats.spike.gpu_pct);
        ReadInt(*spike, "cooldownSec", c.host_stats.spike.cooldown_sec);
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
  return c;
}

std::filesystem::path ConfigPath() { return paths::MonitoringConfigPath(); }

Config Load() {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  if (cache.settings) return *cache.settings;
  Config result = Defaults();
  if (auto text = base::ReadFile(ConfigPath())) {
    if (auto decoded = Decode(*text)) result = Normalize(*decoded);
  }
  cache.settings = result;
  return result;
}

base::Status Save(const Config& config) {
  std::lock_guard save_lock(SaveMutex());
  const Config normalized = Normalize(config);
  if (auto st = paths::EnsureLayout(); !st) return st;
  if (auto st = base::WriteFileAtomic(ConfigPath(), Encode(normalized), {.mode = 0600, .dot_tmp_name = true});
      !st) {
    return st;
  }
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  cache.settings = normalized;
  return {};
}

bool AllowEvent(Metric metric, Channel channel, const Config& config) {
  const std::int64_t n = EveryN(metric, channel, config);
  if (n <= 0) return false;
  if (n == 1) return true;
  Counters& counters = TheCounters();
  std::lock_guard lock(counters.mu);
  const std::int64_t count = ++counters.counts[{static_cast<int>(metric), static_cast<int>(channel)}];
  return count % n == 0;
}

bool ShouldPostLog(Metric metric, const Config& config) {
  if (!config.enabled) return false;
  if (!AllowEvent(metric, Channel::kBackend, config)) return false;
  return AllowEvent(metric, Channel::kLoki, config);
}

bool ShouldSend(const Config& config, Metric metric, Channel channel) {
  return config.enabled && AllowEvent(metric, channel, config);
}

namespace internal {

void SetBuildConfigLoader(std::function<buildconfig::File()> loader) {
  Loader& l = TheLoader();
  std::lock_guard lock(l.mu);
  l.fn = std::move(loader);
}

buildconfig::File BuildConfig() {
  std::function<buildconfig::File()> fn;
  {
    Loader& l = TheLoader();
    std::lock_guard lock(l.mu);
    fn = l.fn;
  }
  return fn ? fn() : buildconfig::Load();
}

void ResetForTest() {
  {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mu);
    cache.settings.reset();
  }
  Counters& counters = TheCounters();
  std::lock_guard lock(counters.mu);
  counters.counts.clear();
}

}  // namespace internal
}  // namespace orvek::monitoring
