// Development capture of non-production builds: screenshots of what the screen shows, taken when
// the display reports a shown playlist item or newspaper post and uploaded to the cloud disk under
// a path of player, date and time. While the cloud API has been silent, or the disk fails for a
// passing reason, a screenshot waits in a small queue in the state folder until a later flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "buildconfig/buildconfig.h"
#include "capture/disk.h"
#include "capture/request.h"

namespace orvek::capture {

// Queue limits: files, bytes of the ".jpg" files, and the least time between two queued captures.
inline constexpr std::size_t kQueueMaxFiles = 24;
inline constexpr std::uint64_t kQueueMaxBytes = 52428800;
inline constexpr std::chrono::seconds kQueueEvery{300};
// Capture tasks at work at once (screenshot and upload); a request beyond them is dropped.
inline constexpr int kMaxCaptureTasks = 4;
// How long a flush of the queue started by the sync runner may take: as long as the flush job's
// run, whose deadline bounds it in the same way.
inline constexpr std::chrono::seconds kFlushBound{120};

struct Options {
  // Wall time for names, steady time for intervals; the real clock when null. Must outlive the
  // uploader.
  base::Clock* clock = nullptr;
  // The JPEG of the primary screen; screencap::PrimaryJPEG when empty.
  std::function<base::Result<std::string>()> screenshot;
  // Whether the cloud API answered lately; apireach::Recently when empty.
  std::function<bool()> api_reachable;
  // A cloud event log line (level, message); telemetry::EmitLog when empty.
  std::function<void(std::string_view level, std::string_view message)> emit;
  // The offline queue's folder; paths::PendingCaptureDir() (worked out at each use) when empty.
  std::filesystem::path pending_dir;
  // The cloud disk; DiskOptionsFor(the build configuration) when absent.
  std::optional<DiskOptions> disk;
  int max_tasks = kMaxCaptureTasks;
};

class DevUploader : public std::enable_shared_from_this<DevUploader> {
 public:
  // Use NewDevUploader.
  DevUploader(const buildconfig::File& cfg, Options options);
  ~DevUploader();
  DevUploader(const DevUploader&) = delete;
  DevUploader& operator=(const DevUploader&) = delete;

  // Decides on the caller's thread and returns at once: nothing for a blank player or media object
  // id, or when the capture rules decline this show; otherwise the screenshot and its upload (or
  // queueing) run on a task of their own. With kMaxCaptureTasks already at work the request is
  // dropped with a service-log line.
  void Handle(const Request& request);

  // Uploads the offline queue, oldest first, when the cloud API answered lately; one flush at a
  // time (a second waits for the first, then runs over what is left). Stops once `ctx` ends, the
  // wait for another flush, for the disk's token and for its upload turn included.
  void FlushPending(const base::Context& ctx);
  // FlushPending on a task of its own within kFlushBound, returning at once; while one such flush
  // waits for its turn, another request adds nothing.
  void FlushPendingAsync();

  // Ends the uploads in progress at their next request or wait (the service never needs this).
  void Cancel();
  // Waits (in real time, up to `limit`) until no capture or flush task is at work. For tests.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  const buildconfig::CaptureUpload& settings() const { return capture_; }

 private:
  class TaskCount;

  // Requires: mu_ held.
  bool ShouldCapture(const Request& request);
  void MarkCompleted(const Request& request);
  // The capture task: screenshot, then upload or queue.
  void Upload(const Request& request);
  DiskStatus UploadJPEG(const base::Context& ctx, std::string_view disk_path, std::string_view jpeg);
  base::Status EnqueuePending(const Request& request, std::string_view disk_path, std::string_view jpeg);
  // Requires: flush_mu_ held.
  void FlushLocked(const base::Context& ctx);
  void EmitCaptureSuccess(const Request& request, std::string_view disk_path);
  std::filesystem::path PendingDir() const;
  bool Reachable() const;
  void Emit(std::string_view level, std::string_view message) const;

  buildconfig::File cfg_;
  buildconfig::CaptureUpload capture_;
  Options options_;
  base::Clock& clock_;
  DiskClient disk_;
  base::Context life_;
  base::CancelFunc cancel_;
  std::shared_ptr<TaskCount> tasks_;

  std::mutex mu_;  // guards the fields below and the queue admission
  std::map<std::string, std::int64_t> mo_show_counts_;
  std::map<std::string, base::SteadyTime> last_capture_at_by_mo_;
  std::map<std::string, std::string> last_newspaper_post_key_;
  std::optional<base::SteadyTime> last_offline_queued_at_;
  int capture_tasks_ = 0;
  bool flush_requested_ = false;

  base::ContextMutex flush_mu_;  // held by FlushPending for its whole run
};

// The uploader for a build configuration, or null unless it enables capture (debug on,
// non-production, capture settings present and enabled, all four disk settings given). An
// every-Nth value below 1 counts as 1. The configuration is not read again.
std::shared_ptr<DevUploader> NewDevUploader(const buildconfig::File& cfg, Options options = {});

// FlushPending of `uploader`; nothing without one.
void FlushPending(DevUploader* uploader, const base::Context& ctx);

// What to run once the cloud API has been reached (after each successful sync cycle): a flush of
// the queue on a task of its own; returns at once. An empty function without an uploader.
std::function<void()> ReachableHook(std::shared_ptr<DevUploader> uploader);

namespace internal {

// The queue's ".jpg" files and their bytes. A missing folder is an empty queue; any other failure
// to list or stat is an error.
struct QueueStats {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};
base::Result<QueueStats> PendingQueueStats(const std::filesystem::path& dir);

// Queue admission: refused within kQueueEvery of the last queued capture and at kQueueMaxFiles
// files; then, with no added size, while the bytes are below kQueueMaxBytes, and with an added size
// when bytes plus that size are at most kQueueMaxBytes.
bool CanQueueOffline(std::optional<base::SteadyTime> last_queued, base::SteadyTime now, QueueStats stats,
                     std::uint64_t added);

// The error of a capture the queue refused; callers drop the capture without a line.
inline constexpr std::string_view kQueueFull = "pending capture queue full";

// A queued capture as its ".meta.json" holds it (compact JSON: id, request with the keys PlayerID,
// Kind, MediaObjectID, MediaType, PlaylistIndex, PlaylistTotal, PostID, PostIndex, PostsTotal,
// diskPath, queuedAt in UTC without fractional seconds).
struct PendingCapture {
  std::string id;
  Request request;
  std::string disk_path;
  std::string queued_at;
};
std::string EncodePendingCapture(const PendingCapture& p);
base::Result<PendingCapture> DecodePendingCapture(std::string_view text);

// The queued captures in name order (oldest first): every non-folder entry ending in ".meta.json"
// that reads and decodes with a non-empty id that is a safe file name. A missing folder gives an
// empty list.
base::Result<std::vector<PendingCapture>> ListPendingCaptures(const std::filesystem::path& dir);

}  // namespace internal

}  // namespace orvek::capture
