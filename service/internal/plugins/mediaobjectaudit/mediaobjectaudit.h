// The media-object audit plug-in ("mediaobject_audit"): decides from the link state and the
// catalogue, read afresh on every call, whether audited shows are recorded, and hands them to the
// audit hub with the configured camera. Works only for a linked player in cloud mode.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "mediaaudit/hub.h"
#include "pluginhost/pluginhost.h"

namespace orvek::plugins::mediaobjectaudit {

struct CameraConfig {
  std::string url;       // trimmed
  std::string username;  // trimmed
  std::string password;  // as given

  friend bool operator==(const CameraConfig&, const CameraConfig&) = default;
};

// The catalogue entry's configuration: {"photos_enabled": bool, "camera": {"url", "username",
// "password"}}; other keys are ignored.
struct Config {
  bool photos_enabled = false;
  CameraConfig camera;

  friend bool operator==(const Config&, const Config&) = default;
};

// Empty text or "null": the zero configuration; anything else must be the object above.
base::Result<Config> ParseConfig(std::string_view raw);

// "unlinked" unless the player configuration reads, the player is linked and not in local mode.
std::string GateCloudLinked(const base::Context& ctx);
// GateCloudLinked's reason, else "inactive" unless the first "mediaobject_audit" entry is active.
std::string GateActive(const base::Context& ctx);

class Plugin final : public pluginhost::MediaObjectAudit {
 public:
  // `upload` replaces the hub's ingest upload of the outbox in every flush (tests).
  explicit Plugin(std::shared_ptr<mediaaudit::Hub> hub, base::Clock* clock = nullptr,
                  mediaaudit::Hub::Upload upload = {});

  // Records one show through the hub when the plug-in is active and its configuration parses,
  // with the camera when its photos are on. The zero record when nothing was recorded; an error
  // only when the outbox could not be written.
  base::Result<mediaaudit::ShowRecord> RecordShow(const plan::AuditConfig& audit,
                                                  mediaaudit::ShowEvent event);
  // The local API's form of the above.
  base::Status RecordShow(const plan::AuditConfig& audit, const pluginhost::AuditShow& show) override;

  // The hub's flush (shows, then photos) while the entry is usable; nothing otherwise.
  base::Status Flush(const base::Context& ctx);
  // The job "mediaobject_audit.flush": a flush, then one more on the first run of each local day;
  // errors are the hub's to record, the run always succeeds.
  void RunFlushJob(const base::Context& ctx) override;

  // The flushers of the packages "audit.shows" and "audit.photos" for the cloud task: false
  // without an active entry (the configuration need not parse); else whether something went up,
  // or the upload's error. No photo package starts once `ctx` has ended.
  base::Result<bool> FlushIngestIfPending();
  base::Result<bool> FlushPhotosIngestIfPending(const base::Context& ctx = base::Context());

 private:
  // The parsed configuration of a usable entry: linked, catalogue read, entry active and parsed.
  static std::optional<Config> LoadEntry();
  void MaybeDailyFlush(const base::Context& ctx);

  std::shared_ptr<mediaaudit::Hub> hub_;
  base::Clock& clock_;
  mediaaudit::Hub::Upload upload_;
  std::mutex daily_mu_;
  std::string last_daily_;  // "YYYY-MM-DD" of the last daily flush. Requires: daily_mu_ held.
};

}  // namespace orvek::plugins::mediaobjectaudit
