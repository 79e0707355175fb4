#include "mediaaudit/hub.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "apireach/apireach.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "ingest/ingest.h"
#include "playerapi/playerapi.h"

namespace orvek::mediaaudit {
namespace {

constexpr std::string_view kShowsPackage = "audit.shows";

std::string MetaValue(const std::map<std::string, std::string>& meta, const char* key, const char* alt) {
  if (auto it = meta.find(key); it != meta.end() && !it->second.empty()) return it->second;
  if (auto it = meta.find(alt); it != meta.end()) return it->second;
  return {};
}

}  // namespace

Hub::Hub(HubOptions options)
    : clock_(options.clock ? *options.clock : base::RealClock()),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>(clock_)) {}

Hub::~Hub() = default;

base::Result<ShowRecord> Hub::Record(const plan::AuditConfig& audit, bool photos_enabled,
                                     const ShowEvent& event) {
  if (!audit.enabled) return ShowRecord{};
  const SysTime now = clock_.Now();
  const SysTime show_at = event.show_at == SysTime{} ? now : event.show_at;
  const std::string zone = event.time_zone.empty() ? GuessIANATimezone(now) : event.time_zone;
  const std::string post_id = MetaValue(event.meta, "post_id", "postId");
  const std::string widget_id = MetaValue(event.meta, "widget_id", "widgetId");

  std::int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    count = counters_.Add(CounterKey(event.media_object_id, event.media_id, post_id));
  }
  const std::int64_t every =
      audit.photo_every_n <= 0 ? kDefaultPhotoEveryN : std::max(audit.photo_every_n, kMinPhotoEveryN);
  CameraGate& gate = *shared_->gate;
  if (!photos_enabled) gate.SetOwe(false);
  const bool item_photos = audit.photos_enabled.value_or(true);
  const bool due = photos_enabled && item_photos && (count % every == 0 || gate.HasOwe());

  bool camera_taken = false;
  if (due && event.camera.Ready()) {
    if (gate.TryBegin()) {
      gate.SetOwe(false);
      camera_taken = true;
    } else {
      gate.SetOwe(true);
      base::Logf("mediaaudit: defer photo to next show (camera busy/gap) media_object_id={}",
                 event.media_object_id);
    }
  }

  ShowRecord record{.client_event_id = NewUUID(),
                    .kind = event.kind,
                    .media_id = event.media_id,
                    .media_object_id = event.media_object_id,
                    .show_at = base::FormatRFC3339(show_at),
                    .time_zone = zone,
                    .post_id = post_id,
                    .widget_id = widget_id,
                    .wants_photo = camera_taken};
  if (auto st = AppendOutboxLine(EncodeShowRecord(record)); !st) {
    if (camera_taken) {
      gate.Release();
      gate.SetOwe(true);
    }
    return std::unexpected(st.error());
  }
  if (camera_taken)
    StartPhoto(std::chrono::milliseconds(std::max<std::int64_t>(audit.capture_offset_ms, 0)), event.camera,
               record);
  return record;
}

void Hub::StartPhoto(std::chrono::milliseconds offset, CameraSettings camera, ShowRecord record) {
  PhotoTask task = options_.photo_task;
  if (!task) {
    task = [options = options_.camera, &clock = clock_](std::chrono::milliseconds off,
                                                        const CameraSettings& cam, const ShowRecord& rec) {
      TakePhoto(off, cam, rec, options, clock);
    };
  }
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard lock(shared->mu);
    ++shared->running;
  }
  std::thread([shared, task = std::move(task), offset, camera = std::move(camera),
               record = std::move(record)] {
    try {
      task(offset, camera, record);
    } catch (const std::exception& e) {
      base::Logf("mediaaudit: photo task failed client_event_id={}: {}", record.client_event_id, e.what());
    }
    shared->gate->Release();
    std::lock_guard lock(shared->mu);
    --shared->running;
    shared->cv.notify_all();
  }).detach();
}

bool Hub::WaitPhotoTasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->running == 0; });
}

void TakePhoto(std::chrono::milliseconds offset, const CameraSettings& camera, const ShowRecord& record,
               const CameraOptions& options, base::Clock& clock) {
  if (offset.count() > 0) clock.SleepFor(base::Background(), offset);
  auto jpeg = FetchCameraJPEG(base::Background(), camera.url, camera.username, camera.password, options);
  if (!jpeg) {
    base::Logf("mediaaudit: camera snapshot failed client_event_id={}: {}", record.client_event_id,
               jpeg.error());
    return;
  }
  auto fitted = EnsureJPEGUnderLimit(std::move(*jpeg), kMaxPhotoBytes);
  if (!fitted) {
    base::Logf("mediaaudit: jpeg prepare failed client_event_id={}: {}", record.client_event_id,
               fitted.error());
    return;
  }
  PhotoMeta meta{.client_event_id = record.client_event_id,
                 .kind = record.kind,
                 .media_id = record.media_id,
                 .media_object_id = record.media_object_id,
                 .show_at = record.show_at,
                 .captured_at = base::FormatRFC3339(clock.Now()),
                 .time_zone = record.time_zone,
                 .post_id = record.post_id,
                 .widget_id = record.widget_id};
  if (auto st = SavePendingPhoto(*fitted, std::move(meta), clock); !st) {
    base::Logf("mediaaudit: save pending photo failed client_event_id={}: {}", record.client_event_id,
               st.error());
    return;
  }
  base::Logf("mediaaudit: pending photo saved client_event_id={} bytes={}", record.client_event_id,
             fitted->size());
}

base::Status Hub::FlushViaIngest(const base::Context&) {
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return {};
  const auto turn = TakeOutboxUploadTurn();
  auto lines = ReadOutboxLines();
  if (!lines) return std::unexpected(lines.error());
  std::vector<ShowRecord> records = DecodeOutboxRecords(*lines);
  if (records.empty()) return {};

  const std::string batch_id = NewUUID();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["batch_id"] = batch_id;
  body["shows"] = records;
  auto gz = ingest::internal::Gzip(base::DumpCompact(body));
  if (!gz) return std::unexpected(gz.error());

  ingest::Manifest m{.package = std::string(kShowsPackage),
                     .batch_id = batch_id,
                     .created_at = base::FormatRFC3339(clock_.Now())};
  m.stats = {{"lines", static_cast<std::int64_t>(records.size())},
             {"bytes", static_cast<std::int64_t>(gz->size())}};
  m.filename = ingest::BuildFilename(kShowsPackage, batch_id, "json.gz");
  m.content_type = "application/gzip";
  const playerapi::Client client = playerapi::New(cfg->player_api_base_url, cfg->token);
  // Not cut short by the job's time-out: the request has its own 60 s bound.
  if (auto st = ingest::Post(base::Background(), &client, cfg->player_id, *gz, m); !st) return st;

  if (auto st = RemoveOutboxLines(*lines); !st) return st;
  SaveRuntime(base::FormatRFC3339(clock_.Now()), "", batch_id);
  apireach::Mark();
  base::Logf("ingest audit.shows: uploaded batch {} ({} shows)", batch_id, records.size());
  return {};
}

base::Status Hub::Flush(const base::Context& ctx, const Upload& upload) {
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return {};
  // An outbox that can't be read goes the way of a failed upload: reported, not taken for empty.
  auto lines = ReadOutboxLines();
  if (!lines || !DecodeOutboxRecords(*lines).empty()) {
    base::Status st = upload ? upload(ctx) : FlushViaIngest(ctx);
    if (!st) {
      const RuntimeState prev = LoadRuntime();
      SaveRuntime(prev.last_flush_at, st.error().message(), prev.last_flush_batch_id);
      return st;
    }
  }
  PhotoFlush photos = FlushPhotosViaIngest(ctx, clock_);
  if (photos.error) return std::unexpected(*photos.error);
  return {};
}

base::Result<bool> Hub::FlushIngestIfPending() {
  auto lines = ReadOutboxLines();
  if (!lines) return std::unexpected(lines.error());
  if (DecodeOutboxRecords(*lines).empty()) return false;
  if (auto st = FlushViaIngest(base::Background()); !st) return std::unexpected(st.error());
  return true;
}

}  // namespace orvek::mediaaudit
