// The audit hub: for each audited show it counts the show per media object (and newspaper post),
// decides whether a camera photo is due, writes the show to the show outbox and starts the photo.
// A flush uploads the whole outbox as one "audit.shows" package, then the stored photos.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "mediaaudit/camera.h"
#include "mediaaudit/counters.h"
#include "mediaaudit/outbox.h"
#include "mediaaudit/photos.h"
#include "mediaaudit/show.h"
#include "plan/audit.h"

namespace orvek::mediaaudit {

// Shows per photo when an item names no period; the least an item may name.
inline constexpr std::int64_t kDefaultPhotoEveryN = 25;
inline constexpr std::int64_t kMinPhotoEveryN = 10;

// Takes and stores the photo of one show after `offset`; its outcome is only logged.
using PhotoTask = std::function<void(std::chrono::milliseconds offset, const CameraSettings& camera,
                                     const ShowRecord& record)>;

struct HubOptions {
  base::Clock* clock = nullptr;  // the real clock when null
  CameraOptions camera;
  // Replaces the photo task (the camera request, fitting and storing); the hub still runs it on a
  // thread of its own and frees the camera after it.
  PhotoTask photo_task;
};

class Hub {
 public:
  explicit Hub(HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Records one show of an item with audit settings `audit`; `photos_enabled` is the plug-in's
  // switch. Returns the record written, or the zero record for an item whose audit is off; an
  // error only when writing the outbox failed (the count stays, a camera taken is freed and the
  // photo owed).
  base::Result<ShowRecord> Record(const plan::AuditConfig& audit, bool photos_enabled,
                                  const ShowEvent& event);

  // Uploads the outbox with `upload` (the ingest upload when empty), recording a failure in the
  // status file, then the stored photos. Nothing to do for an unlinked player.
  using Upload = std::function<base::Status(const base::Context&)>;
  base::Status Flush(const base::Context& ctx, const Upload& upload = {});
  // The "audit.shows" flusher: false without records; else the ingest upload's error or true.
  base::Result<bool> FlushIngestIfPending();
  // The ingest upload of the outbox: one gzip batch of every record read; only the lines it read
  // are removed afterwards. Nothing to do for an unlinked player or an empty outbox.
  base::Status FlushViaIngest(const base::Context& ctx);

  CameraGate& camera_gate() { return *shared_->gate; }
  // Waits until no photo task runs (tests, benchmarks). False on time-out.
  bool WaitPhotoTasks(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Shared {
    explicit Shared(base::Clock& clock) : gate(std::make_shared<CameraGate>(clock)) {}
    std::shared_ptr<CameraGate> gate;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  void StartPhoto(std::chrono::milliseconds offset, CameraSettings camera, ShowRecord record);

  base::Clock& clock_;
  HubOptions options_;
  std::shared_ptr<Shared> shared_;
  std::mutex mu_;
  ShowCounters counters_;  // Requires: mu_ held.
};

// The photo task as the hub runs it by default: waits `offset`, fetches the snapshot, fits it
// under the stored-photo limit and stores it with the record's metadata, logging the outcome.
void TakePhoto(std::chrono::milliseconds offset, const CameraSettings& camera, const ShowRecord& record,
               const CameraOptions& options, base::Clock& clock);

}  // namespace orvek::mediaaudit
