#include "base/log.h"

#include <unistd.h>

#include <ctime>

namespace orvek::base {
namespace {

// The slots are never destroyed: threads the process leaves running (job runs in flight at a stop)
// may log until the very end, after the exit handlers have run.
std::mutex& SinkMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::shared_ptr<const LogSink>& SinkSlot() {
  static auto* sink = new std::shared_ptr<const LogSink>;
  return *sink;
}

std::mutex& OffsetMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::shared_ptr<const std::function<int(SysTime)>>& OffsetSlot() {
  static auto* fn = new std::shared_ptr<const std::function<int(SysTime)>>;
  return *fn;
}

void StderrSink(SysTime when, std::string_view message) {
  std::string line = FormatLogPrefixSeconds(when);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::shared_ptr<const LogSink> next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(SinkMutex());
  auto previous = std::exchange(SinkSlot(), std::move(next));
  return previous ? *previous : LogSink();
}

void LogLine(std::string_view message) {
  const SysTime now = std::chrono::system_clock::now();
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = SinkSlot();
  }
  try {
    if (sink) {
      (*sink)(now, message);
    } else {
      StderrSink(now, message);
    }
  } catch (...) {
    // A failing sink loses the line; logging never ends the caller.
  }
}

void SetLocalOffsetFunction(std::function<int(SysTime)> offset_at) {
  auto next = offset_at ? std::make_shared<const std::function<int(SysTime)>>(std::move(offset_at)) : nullptr;
  std::lock_guard lock(OffsetMutex());
  OffsetSlot() = std::move(next);
}

int LocalOffsetAt(SysTime t) {
  std::shared_ptr<const std::function<int(SysTime)>> fn;
  {
    std::lock_guard lock(OffsetMutex());
    fn = OffsetSlot();
  }
  if (fn) return (*fn)(t);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatLogPrefixSeconds(SysTime t) {
  using namespace std::chrono;
  const auto local = floor<seconds>(t) + seconds(LocalOffsetAt(t));
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  previous_ = SetLogSink([state = state_](SysTime, std::string_view message) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::lock_guard lock(state->mu);
    state->lines.emplace_back(message);
  });
}

LogCapture::~LogCapture() { SetLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

std::size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& line : state_->lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace orvek::base
