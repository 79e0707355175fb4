#include "capture/capture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "apireach/apireach.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "capture/names.h"
#include "paths/paths.h"
#include "screencap/screencap.h"
#include "telemetry/telemetry.h"

namespace orvek::capture {
namespace {

namespace fs = std::filesystem;
using internal::kQueueFull;

// Failures of a request that never completed, as error texts from other layers word them.
constexpr std::string_view kNetworkTexts[] = {
    "dial tcp",     "lookup",      "connection refused",    "connection reset",
    "no such host", "i/o timeout", "network is unreachable"};

bool IsNetworkError(const DiskError& err) {
  if (err.transport) return true;
  std::string lower = err.error.message();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(std::begin(kNetworkTexts), std::end(kNetworkTexts),
                     [&](std::string_view t) { return lower.find(t) != std::string::npos; });
}

// Worth keeping for a later try: the request never completed, or the disk reported a passing state.
bool Passing(const DiskError& err) { return IsNetworkError(err) || IsYandexRetryable(err.error.message()); }

bool IsQueueFull(const base::Status& st) { return !st && st.error().message() == kQueueFull; }

base::Status MakeQueueDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(base::Error::FromErrno("mkdir", dir.string(), errno));
  return {};
}

}  // namespace

// Tasks started by the uploader, counted so tests can wait for them.
class DevUploader::TaskCount {
 public:
  // Runs `fn` on a thread of its own; false (nothing runs) when no thread could be made.
  bool Start(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          base::Logf("dev capture: task: {}", e.what());
        }
        Done();
      }).detach();
      return true;
    } catch (const std::exception& e) {
      base::Logf("dev capture: start task: {}", e.what());
      Done();
      return false;
    }
  }
  bool WaitIdle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

 private:
  void Done() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  int running_ = 0;
};

DevUploader::DevUploader(const buildconfig::File& cfg, Options options)
    : cfg_(cfg),
      capture_(cfg.capture_upload.value_or(buildconfig::CaptureUpload{})),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      disk_([&] {
        DiskOptions d = options_.disk ? *options_.disk : DiskOptionsFor(cfg);
        if (!d.clock) d.clock = &clock_;
        return d;
      }()),
      tasks_(std::make_shared<TaskCount>()) {
  if (capture_.every_nth_mo < 1) capture_.every_nth_mo = 1;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  life_ = ctx;
  cancel_ = cancel;
}

DevUploader::~DevUploader() { cancel_(); }

std::shared_ptr<DevUploader> NewDevUploader(const buildconfig::File& cfg, Options options) {
  if (!cfg.CaptureEnabled()) return nullptr;
  return std::make_shared<DevUploader>(cfg, std::move(options));
}

void FlushPending(DevUploader* uploader, const base::Context& ctx) {
  if (uploader) uploader->FlushPending(ctx);
}

std::function<void()> ReachableHook(std::shared_ptr<DevUploader> uploader) {
  if (!uploader) return {};
  return [uploader] { uploader->FlushPendingAsync(); };
}

fs::path DevUploader::PendingDir() const {
  return options_.pending_dir.empty() ? paths::PendingCaptureDir() : options_.pending_dir;
}

bool DevUploader::Reachable() const {
  return options_.api_reachable ? options_.api_reachable() : apireach::Recently();
}

void DevUploader::Emit(std::string_view level, std::string_view message) const {
  if (options_.emit) {
    options_.emit(level, message);
  } else {
    telemetry::EmitLog(level, message);
  }
}

void DevUploader::Cancel() { cancel_(); }

bool DevUploader::WaitIdle(std::chrono::milliseconds limit) const { return tasks_->WaitIdle(limit); }

void DevUploader::Handle(const Request& request) {
  if (base::TrimView(request.player_id).empty() || base::TrimView(request.media_object_id).empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!ShouldCapture(request)) return;
    if (capture_tasks_ >= options_.max_tasks) {
      base::Logf("dev capture: busy ({} captures at work), dropped id={}", capture_tasks_,
                 request.media_object_id);
      return;
    }
    ++capture_tasks_;
  }
  auto self = shared_from_this();
  auto finish = [self] {
    std::lock_guard lock(self->mu_);
    --self->capture_tasks_;
  };
  if (!tasks_->Start([self, request, finish] {
        self->Upload(request);
        finish();
      })) {
    finish();
  }
}

// Requires: mu_ held.
bool DevUploader::ShouldCapture(const Request& r) {
  const auto now = clock_.Steady();
  if (!Reachable()) {
    // Offline, a capture can only be queued: none while the queue would refuse it, and the show is
    // not counted.
    auto stats = internal::PendingQueueStats(PendingDir());
    if (!stats || !internal::CanQueueOffline(last_offline_queued_at_, now, *stats, 0)) return false;
  }
  if (r.kind == kKindNewspaperPost) {
    if (!capture_.newspaper_every_post || base::TrimView(r.post_id).empty()) return false;
    auto it = last_newspaper_post_key_.find(r.media_object_id);
    return it == last_newspaper_post_key_.end() || it->second != r.media_object_id + ":" + r.post_id;
  }
  const std::int64_t k = mo_show_counts_[r.media_object_id]++;
  bool interval_met = true;
  if (capture_.min_interval_sec > 0) {
    auto it = last_capture_at_by_mo_.find(r.media_object_id);
    interval_met = it == last_capture_at_by_mo_.end() ||
                   now - it->second >= std::chrono::seconds(capture_.min_interval_sec);
  }
  return interval_met && (k == 0 || (k + 1) % capture_.every_nth_mo == 0);
}

void DevUploader::MarkCompleted(const Request& r) {
  std::lock_guard lock(mu_);
  if (r.kind == kKindNewspaperPost && !r.post_id.empty()) {
    last_newspaper_post_key_[r.media_object_id] = r.media_object_id + ":" + r.post_id;
  } else {
    last_capture_at_by_mo_[r.media_object_id] = clock_.Steady();
  }
}

void DevUploader::EmitCaptureSuccess(const Request& r, std::string_view disk_path) {
  const std::string what =
      r.kind == kKindNewspaperPost
          ? fmt::format("post={}/{} postId={}", Ordinal(r.post_index), r.posts_total, r.post_id)
          : fmt::format("mo={}/{} type={}", Ordinal(r.playlist_index), r.playlist_total, r.media_type);
  Emit("INFO",
       fmt::format("[media:capture] {} source=desktop id={} path={}", what, r.media_object_id, disk_path));
}

DiskStatus DevUploader::UploadJPEG(const base::Context& ctx, std::string_view disk_path,
                                   std::string_view jpeg) {
  const buildconfig::YandexDisk& y = capture_.yandex_disk;
  auto token = disk_.YandexAccessToken(ctx, y.client_id, y.client_secret, y.refresh_token);
  if (!token) return std::unexpected(token.error());
  return disk_.UploadToYandexDisk(ctx, *token, disk_path, jpeg);
}

void DevUploader::Upload(const Request& r) {
  auto jpeg = options_.screenshot ? options_.screenshot() : screencap::PrimaryJPEG();
  if (!jpeg) {
    base::Logf("dev capture: screen: {}", jpeg.error());
    Emit("ERROR", fmt::format("[media:capture] ошибка screen id={}: {}", r.media_object_id, jpeg.error()));
    return;
  }
  const base::SysTime at = clock_.Now();
  const std::string disk_path =
      BuildDiskPath(capture_.yandex_disk.root_path, r.player_id, at, BuildCaptureFileName(r, at));

  if (!Reachable()) {
    if (auto st = EnqueuePending(r, disk_path, *jpeg); !st && !IsQueueFull(st))
      base::Logf("dev capture: enqueue: {}", st.error());
    return;
  }
  auto up = UploadJPEG(life_, disk_path, *jpeg);
  if (up) {
    MarkCompleted(r);
    EmitCaptureSuccess(r, disk_path);
  } else if (Passing(up.error())) {
    if (auto st = EnqueuePending(r, disk_path, *jpeg); !st && !IsQueueFull(st))
      base::Logf("dev capture: enqueue after retryable error: {}", st.error());
  } else {
    base::Logf("dev capture: upload: {}", up.error().error);
    Emit("ERROR",
         fmt::format("[media:capture] ошибка upload id={}: {}", r.media_object_id, up.error().error));
  }
}

base::Status DevUploader::EnqueuePending(const Request& r, std::string_view disk_path,
                                         std::string_view jpeg) {
  const fs::path dir = PendingDir();
  std::optional<base::SteadyTime> previous;
  base::SteadyTime reserved;
  {
    std::lock_guard lock(mu_);
    auto stats = internal::PendingQueueStats(dir);
    if (!stats) return std::unexpected(stats.error());
    reserved = clock_.Steady();
    if (!internal::CanQueueOffline(last_offline_queued_at_, reserved, *stats, jpeg.size()))
      return std::unexpected(base::Error(std::string(kQueueFull)));
    // Taken now, so two captures at once can't both pass the one-per-interval rule.
    previous = last_offline_queued_at_;
    last_offline_queued_at_ = reserved;
  }
  auto release = [&] {
    std::lock_guard lock(mu_);
    if (last_offline_queued_at_ == reserved) last_offline_queued_at_ = previous;
  };

  if (auto st = MakeQueueDir(dir); !st) {
    release();
    return st;
  }
  const base::SysTime now = clock_.Now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::error_code ec;
  while (fs::exists(dir / fmt::format("{}.jpg", ns), ec) ||
         fs::exists(dir / fmt::format("{}.meta.json", ns), ec))
    ++ns;
  const std::string id = std::to_string(ns);
  const fs::path jpg = dir / (id + ".jpg");
  const fs::path meta = dir / (id + ".meta.json");

  if (auto st = base::WriteFileAtomic(jpg, jpeg, {.mode = 0644}); !st) {
    release();
    return st;
  }
  const std::string text = internal::EncodePendingCapture(
      {.id = id, .request = r, .disk_path = std::string(disk_path), .queued_at = base::FormatRFC3339(now)});
  if (auto st = base::WriteFileAtomic(meta, text, {.mode = 0644}); !st) {
    fs::remove(jpg, ec);
    release();
    return st;
  }
  Emit("INFO", fmt::format("[media:capture] queued id={} path={}", r.media_object_id, disk_path));
  std::lock_guard lock(mu_);
  last_offline_queued_at_ = clock_.Steady();
  return {};
}

void DevUploader::FlushPending(const base::Context& ctx) {
  if (!Reachable()) return;
  auto flush = base::LockWhileLive(flush_mu_, ctx);
  if (!flush || ctx.Done()) return;
  FlushLocked(ctx);
}

void DevUploader::FlushPendingAsync() {
  {
    std::lock_guard lock(mu_);
    if (flush_requested_) return;
    flush_requested_ = true;
  }
  auto self = shared_from_this();
  auto taken = [self] {
    std::lock_guard lock(self->mu_);
    self->flush_requested_ = false;
  };
  const bool started = tasks_->Start([self, taken] {
    if (!self->Reachable()) return taken();
    auto [ctx, cancel] = base::WithTimeout(self->life_, kFlushBound, self->clock_);
    auto flush = base::LockWhileLive(self->flush_mu_, ctx);
    taken();
    if (flush) self->FlushLocked(ctx);
    cancel();
  });
  if (!started) taken();
}

// Requires: flush_mu_ held.
void DevUploader::FlushLocked(const base::Context& ctx) {
  const fs::path dir = PendingDir();
  auto list = internal::ListPendingCaptures(dir);
  if (!list) {
    base::Logf("dev capture: list pending: {}", list.error());
    return;
  }
  auto remove_pair = [&](const std::string& id) {
    std::error_code ec;
    fs::remove(dir / (id + ".jpg"), ec);
    fs::remove(dir / (id + ".meta.json"), ec);
  };
  int uploaded = 0;
  for (const auto& item : *list) {
    if (ctx.Done()) break;
    auto jpeg = base::ReadFile(dir / (item.id + ".jpg"));
    if (!jpeg || jpeg->empty()) {
      remove_pair(item.id);
      continue;
    }
    auto up = UploadJPEG(ctx, item.disk_path, *jpeg);
    if (up) {
      MarkCompleted(item.request);
      EmitCaptureSuccess(item.request, item.disk_path);
      remove_pair(item.id);
      ++uploaded;
    } else if (!Passing(up.error())) {
      base::Logf("dev capture: pending upload id={}: {}", item.id, up.error().error);
      remove_pair(item.id);
    }
  }
  if (uploaded > 0) base::Logf("dev capture: flushed {}/{} pending", uploaded, list->size());
}

}  // namespace orvek::capture
