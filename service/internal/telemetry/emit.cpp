// Emitting lines: the caller only stamps the time and queues the line; one worker thread applies
// the link state and the monitoring gates and appends what is kept, in the order of the calls.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "monitoring/monitoring.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry.h"

namespace orvek::telemetry {
namespace {

using base::Lower;
using base::TrimView;
using base::Upper;
using playerapi::LogEntry;

enum class LineKind { kGeneral, kMediaShow, kHost };

struct Line {
  LineKind kind;
  std::string level;
  std::string message;
  std::string occurred_at;
};

std::atomic<base::Clock*>& ClockSlot() {
  static std::atomic<base::Clock*> clock{nullptr};
  return clock;
}

base::Clock& Clock() {
  base::Clock* c = ClockSlot().load();
  return c ? *c : base::RealClock();
}

// The gates of one line. In production builds everything but host lines passes and nothing is
// counted; otherwise the monitoring settings decide, each counter moving at most once per line.
class Gates {
 public:
  explicit Gates(bool non_production) : non_production_(non_production) {}
  bool NonProduction() const { return non_production_; }
  bool TelemetryEnabled() { return !non_production_ || Settings().enabled; }
  bool LogsGate() {
    return !non_production_ || monitoring::ShouldPostLog(monitoring::Metric::kLogs, Settings());
  }
  bool MediaShowLokiGate() {
    return !non_production_ ||
           monitoring::ShouldSend(Settings(), monitoring::Metric::kMediaShow, monitoring::Channel::kLoki);
  }
  bool MediaShowBackendGate() {
    return !non_production_ ||
           (Settings().enabled && monitoring::AllowEvent(monitoring::Metric::kMediaShow,
                                                         monitoring::Channel::kBackend, Settings()));
  }

 private:
  const monitoring::Config& Settings() {
    if (!settings_) settings_ = monitoring::Load();
    return *settings_;
  }
  bool non_production_;
  std::optional<monitoring::Config> settings_;
};

LogEntry BuildLogEntry(std::string_view level, std::string_view message, const std::string& occurred_at,
                       const config::File& cfg) {
  LogEntry e;
  e.level = internal::NormalizeLevel(level);
  e.message = std::string(message);
  if (!cfg.player_name.empty() && e.message.find("name:") == std::string::npos) {
    e.message = fmt::format("{}, name: {}", e.message, cfg.player_name);
  }
  e.environment = internal::MapEnvironment(cfg.environment);
  std::string player_id(TrimView(cfg.player_id));
  if (TrimView(cfg.mode) == "local") {
    e.environment = internal::MapEnvironment(monitoring::internal::BuildConfig().environment);
    player_id = "local";
  }
  e.metadata = {{"level", e.level}, {"player_id", player_id}};
  e.application = "player";
  e.occurred_at = occurred_at;
  return e;
}

void Keep(const Line& line) {
  auto cfg = config::Load();
  if (!cfg) return;
  Gates gates(monitoring::Available());
  if (line.kind == LineKind::kMediaShow && !gates.MediaShowLokiGate()) return;
  const std::string_view level = line.kind == LineKind::kGeneral ? std::string_view(line.level) : "INFO";
  LogEntry entry = BuildLogEntry(level, line.message, line.occurred_at, *cfg);

  if (config::Linked(*cfg)) {
    switch (line.kind) {
      case LineKind::kGeneral:
        if (!gates.TelemetryEnabled() || !gates.LogsGate()) return;
        break;
      case LineKind::kMediaShow:
        if (!gates.TelemetryEnabled() || !gates.MediaShowBackendGate()) return;
        break;
      case LineKind::kHost:
        break;
    }
    if (!gates.TelemetryEnabled()) return;
    entry = NormalizeLogEntry(std::move(entry));
    // The link may have changed while the gates ran: a line never goes out under another identity.
    auto again = config::Load();
    if (!again || !config::Linked(*again)) return;
    internal::AppendEntry(std::move(entry));
    return;
  }
  if (TrimView(cfg->mode) == "local") {
    const std::string message = entry.message;
    internal::AppendEntry(std::move(entry));
    base::Logf("telemetry local: {}", base::EscapeControl(message));
  }
}

// One thread for all lines, with a bounded queue: a stalled disk can't pile up threads or memory.
class Worker {
 public:
  // The end of the process: the worker stops after the line it is keeping, which is waited for
  // unless a drain has already given up on it. A disk that stopped answering then holds that line
  // for good, and must not hold the process's end too: the worker is left to end with the process.
  void Stop() {
    bool abandon = false;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      abandon = busy_ && gave_up_;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    if (abandon) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void Push(Line line) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      if (queue_.size() >= internal::kQueueLimit) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
  }

  // WaitIdle until `deadline`; the lines still queued then are dropped. How many lines were dropped
  // and not yet logged, those of a full queue included.
  std::size_t Drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (idle_.wait_until(lock, deadline, [this] { return stopping_ || (queue_.empty() && !busy_); }))
      return 0;
    gave_up_ = true;
    const std::size_t dropped = queue_.size() + std::exchange(dropped_, 0);
    queue_.clear();
    return dropped;
  }

 private:
  void Run() {
    for (;;) {
      Line line;
      std::size_t dropped = 0;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        line = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        dropped = std::exchange(dropped_, 0);
      }
      if (dropped > 0) base::Logf("telemetry: queue full, dropped {} lines", dropped);
      try {
        Keep(line);
      } catch (const std::exception& e) {
        base::Logf("telemetry: {}", e.what());
      }
      {
        std::lock_guard lock(mu_);
        busy_ = false;
        gave_up_ = false;
        if (queue_.empty()) idle_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Line> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool gave_up_ = false;  // a drain ran out of time while this line was being kept
  std::size_t dropped_ = 0;
  std::thread thread_;  // started by the first line; set under mu_ while not stopping_
};

Worker& TheWorker() {
  // Never freed: a worker that Stop leaves running still uses it.
  static Worker* const worker = new Worker;
  static const struct StopAtExit {
    ~StopAtExit() { worker->Stop(); }
  } stop_at_exit;
  return *worker;
}

void Emit(LineKind kind, std::string_view level, std::string_view message) {
  TheWorker().Push(Line{kind, std::string(level), std::string(message), base::FormatRFC3339(Clock().Now())});
}

void EmitTagged(std::string_view tag, std::string_view level, std::string_view message) {
  EmitLog(level, fmt::format("{}{}", tag, message));
}

std::mutex& FlushFlagMutex() {
  static std::mutex mu;
  return mu;
}

bool& FlushFlag() {
  static bool flag = false;
  return flag;
}

}  // namespace

void EmitLog(std::string_view level, std::string_view message) { Emit(LineKind::kGeneral, level, message); }
void EmitSchedule(std::string_view level, std::string_view message) {
  EmitTagged("[schedule] ", level, message);
}
void EmitUpdate(std::string_view level, std::string_view message) { EmitTagged("[update] ", level, message); }
void EmitDisplay(std::string_view level, std::string_view message) {
  EmitTagged("[display] ", level, message);
}
void EmitCapture(std::string_view level, std::string_view message) {
  EmitTagged("[media:capture] ", level, message);
}
void EmitNewspaper(std::string_view level, std::string_view message) {
  EmitTagged("[media:newspaper] ", level, message);
}

void EmitMediaLog(std::string_view kind, std::string_view level, std::string_view message) {
  kind = TrimView(kind);
  message = TrimView(message);
  if (message.empty()) return;
  std::string lvl = Upper(TrimView(level));
  if (lvl.empty()) lvl = "INFO";
  std::string tag;
  if (kind == "image" || kind == "video" || kind == "stream" || kind == "playlist" || kind == "newspaper" ||
      kind == "attraction") {
    tag = fmt::format("[media:{}]", kind);
  } else if (kind == "state") {
    tag = "[display:state]";
  } else if (kind == "playback") {
    tag = "[playback]";
  } else {
    tag = "[display]";
  }
  EmitLog(lvl, fmt::format("{} {}", tag, message));
}

void EmitAttraction(std::string_view level, std::string_view text) {
  std::string lvl = Upper(TrimView(level));
  if (lvl.empty()) lvl = "INFO";
  const std::string message = fmt::format("[media:attraction] {}", TrimView(text));
  // Both parts come from the attraction page.
  base::Logf("attraction {}: {}", base::EscapeControl(lvl), base::EscapeControl(message));
  EmitLog(lvl, message);
}

void EmitPlaylistShow(std::string_view message) { Emit(LineKind::kMediaShow, "INFO", message); }
void EmitHostStats(std::string_view line) { Emit(LineKind::kHost, "INFO", line); }

bool AllowHostStatsLoki() {
  if (!monitoring::Available()) return false;
  const monitoring::Config m = monitoring::Load();
  return m.enabled && m.host_stats.enabled &&
         monitoring::AllowEvent(monitoring::Metric::kHostStats, monitoring::Channel::kLoki, m);
}

void WaitIdle() { TheWorker().WaitIdle(); }

bool DrainBefore(std::chrono::steady_clock::time_point deadline) {
  const std::size_t dropped = TheWorker().Drain(deadline);
  if (dropped > 0) base::Logf("telemetry: stop: {} lines not written", dropped);
  return dropped == 0;
}

void FlushBuffered() {
  if (monitoring::Available() && !monitoring::Load().enabled) return;
  {
    std::lock_guard lock(FlushFlagMutex());
    if (FlushFlag()) return;
    FlushFlag() = true;
  }
  struct Clear {
    ~Clear() {
      std::lock_guard lock(FlushFlagMutex());
      FlushFlag() = false;
    }
  } clear;
  internal::FlushBufferLines();
}

LogEntry NormalizeLogEntry(LogEntry entry) {
  entry.level = internal::NormalizeLevel(entry.level);
  if (auto it = entry.metadata.find("level"); it != entry.metadata.end()) {
    it->second = internal::NormalizeLevel(it->second);
  }
  return entry;
}

namespace internal {

std::string NormalizeLevel(std::string_view level) {
  std::string l = Upper(TrimView(level));
  if (l.empty()) return "INFO";
  if (l == "WARN") return "WARNING";
  return l;
}

std::string MapEnvironment(std::string_view environment) {
  const std::string e = Lower(TrimView(environment));
  return e == "dev" || e == "develop" || e == "development" ? "develop" : "production";
}

void AppendEntry(LogEntry entry) {
  const base::SysTime now = Clock().Now();
  if (entry.occurred_at.empty()) entry.occurred_at = base::FormatRFC3339(now);
  BufferRecord record{.kind = "log", .buffered_at = base::FormatRFC3339Nano(now), .log = std::move(entry)};
  AppendRecordLine(EncodeBufferRecord(record));
}

void SetClock(base::Clock* clock) { ClockSlot().store(clock); }

}  // namespace internal
}  // namespace orvek::telemetry
