// State, plan and configuration routes: what the display polls to know how the service is doing.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/timestamp.h"
#include "base/write_health.h"
#include "buildconfig/buildconfig.h"
#include "config/config.h"
#include "deviceid/deviceid.h"
#include "fieldstamp/fieldstamp.h"
#include "hoststats/hoststats.h"
#include "local/local.h"
#include "manifest/manifest.h"
#include "monitoring/monitoring.h"
#include "paths/paths.h"
#include "plan/plan.h"
#include "schedule/schedule.h"
#include "server/http.h"
#include "server/server.h"
#include "statejson/statejson.h"
#include "version/version.h"
#include "windowlayout/windowlayout.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The display counts as alive while its heartbeat, in whole seconds, is younger than this.
constexpr std::int64_t kAliveSeconds = 90;
// The remote-control hub flag counts while it is at most this old.
constexpr auto kHubFlagWindow = 120s;

std::string Rfc3339Local(base::SysTime t) { return base::FormatRFC3339Nano(t, base::LocalOffsetAt(t)); }

// What identifies one version of a file or folder: a replaced file has another inode, a folder
// whose entries changed another modification time.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

std::int64_t Nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<Stamp> StampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

// A change within the file system's clock step of the moment it was stamped may leave the stamp as
// it was; such stamps are not trusted.
bool Settled(const Stamp& stamp) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::max(stamp.mtime_ns, stamp.ctime_ns) <
         std::chrono::duration_cast<std::chrono::nanoseconds>(now - 1s).count();
}

// The state route's conclusions about the stored plan, kept while plan.json and the folders of the
// files it names stay as they were: a plan of thousands of items costs far more to read and check
// than the rest of the answer, and the display asks every few seconds.
class PlanHealth {
 public:
  struct Flags {
    bool plan_ok = false;
    bool inventory_ok = false;
  };

  // planOk (with local-mode tolerance when asked) and, when it holds and `inventory` is asked for,
  // whether the plan's files are in place.
  Flags Check(bool local_mode, bool inventory) {
    std::shared_ptr<const Entry> entry = Current();
    Flags flags;
    if (!entry) return flags;
    flags.plan_ok = local_mode ? entry->valid_local : entry->valid;
    if (flags.plan_ok && inventory) flags.inventory_ok = InventoryOK(*entry);
    return flags;
  }

 private:
  struct Entry {
    Stamp stamp;
    bool valid = false;
    bool valid_local = false;
    std::optional<std::vector<fs::path>> files;
    std::vector<fs::path> folders;
    // The last inventory check, with the folders' stamps it was made against.
    mutable std::mutex mu;
    mutable std::optional<std::vector<std::optional<Stamp>>> checked_folders;
    mutable bool inventory_ok = false;
  };

  // The entry for plan.json as it is now; null when the plan does not load.
  std::shared_ptr<const Entry> Current() {
    const auto before = StampOf(paths::PlanPath());
    {
      std::lock_guard lock(mu_);
      if (before && entry_ && entry_->stamp == *before) return entry_;
    }
    // The plan this process wrote last is known without reading it, and its stamp was taken by
    // its writer, so it can be trusted at once.
    std::shared_ptr<const plan::Summary> summary = plan::SavedSummary();
    const bool own = summary != nullptr;
    if (!summary) {
      auto doc = plan::Load();
      if (!doc) return nullptr;
      summary = std::make_shared<const plan::Summary>(plan::Summarize(*doc));
    }
    auto entry = std::make_shared<Entry>();
    entry->valid = summary->valid;
    entry->valid_local = summary->valid_local;
    entry->files = summary->inventory_files;
    if (entry->files) {
      for (const fs::path& f : *entry->files) entry->folders.push_back(f.parent_path());
      std::sort(entry->folders.begin(), entry->folders.end());
      entry->folders.erase(std::unique(entry->folders.begin(), entry->folders.end()), entry->folders.end());
    }
    // Kept only when the file read is the one stamped, and stamped safely.
    if (before && (own || Settled(*before)) && StampOf(paths::PlanPath()) == before) {
      entry->stamp = *before;
      std::lock_guard lock(mu_);
      entry_ = entry;
    }
    return entry;
  }

  static bool InventoryOK(const Entry& entry) {
    if (!entry.files) return false;
    std::vector<std::optional<Stamp>> folders;
    bool settled = true;
    for (const fs::path& folder : entry.folders) {
      folders.push_back(StampOf(folder));
      if (folders.back() && !Settled(*folders.back())) settled = false;
    }
    std::lock_guard lock(entry.mu);
    if (settled && entry.checked_folders == folders) return entry.inventory_ok;
    bool ok = true;
    std::error_code ec;
    for (const fs::path& f : *entry.files) {
      if (!fs::exists(f, ec)) {
        ok = false;
        break;
      }
    }
    entry.inventory_ok = ok;
    if (settled) {
      entry.checked_folders = std::move(folders);
    } else {
      entry.checked_folders.reset();
    }
    return ok;
  }

  std::mutex mu_;
  std::shared_ptr<const Entry> entry_;  // Requires: mu_ held.
};

PlanHealth& SharedPlanHealth() {
  static PlanHealth health;
  return health;
}

}  // namespace

void Server::HandleState(Call& call) {
  // Nothing here holds the server lock while it reads files or asks other parts: it guards only the
  // display's liveness, which is read at the end.
  const bool hung = DisplayHung();

  nlohmann::ordered_json j;
  j["serviceVersion"] = version::String();
  bool playback_active = true;
  std::string window;
  auto cfg = config::Load();
  if (deps_.schedule) {
    playback_active = deps_.schedule->PlaybackActive();
    window = deps_.schedule->Label();
  }
  const bool want_display_on = cfg ? config::WantDisplayOn(playback_active, *cfg) : playback_active;
  const bool local_mode = cfg && config::IsLocal(*cfg);

  // The file counts replace the plan's own inventory check for a player that is not in local mode.
  const bool counts_decide = cfg && !local_mode && deps_.file_status;
  const PlanHealth::Flags plan = SharedPlanHealth().Check(local_mode, !counts_decide);
  const bool plan_ok = plan.plan_ok;
  bool inventory_ok = plan.inventory_ok;
  if (counts_decide) {
    const FileCounts counts = deps_.file_status();
    inventory_ok = counts.desired > 0 && counts.ready >= counts.desired;
  }
  // While the player's own files can't be written, no new content can be kept: said as the sync
  // report says it. planOk stays the stored plan's, which still plays: the display stops on it.
  const std::optional<base::Error> write_failure = base::WriteFailure();
  if (write_failure) inventory_ok = false;

  nlohmann::ordered_json last_contact = nullptr, malfunction = nullptr;
  if (deps_.sync_status) {
    const SyncSnapshot sync = deps_.sync_status();
    if (sync.last_api_contact) last_contact = Rfc3339Local(*sync.last_api_contact);
    if (!sync.last_sync_error.empty()) malfunction = sync.last_sync_error;
  }
  // A plan that could not be saved leaves the older one playing (planOk holds) but is named.
  if (malfunction.is_null()) {
    if (std::string failure = plan::SaveFailure(); !failure.empty()) malfunction = "save plan: " + failure;
  }
  if (malfunction.is_null() && write_failure) malfunction = write_failure->message();
  if (malfunction.is_null() && !plan_ok) {
    if (std::string notice = statejson::PeekHealNotice(); !notice.empty()) malfunction = notice;
  }
  if (plan_ok) statejson::ClearHealNotice();

  std::optional<base::SteadyTime> last_heartbeat, last_pult_status;
  bool last_pult_hub_ws_open = false;
  {
    std::lock_guard lock(mu_);
    last_heartbeat = last_heartbeat_;
    last_pult_status = last_pult_status_;
    last_pult_hub_ws_open = last_pult_hub_ws_open_;
  }
  bool display_alive = false;
  nlohmann::ordered_json heartbeat_age = nullptr;
  const base::SteadyTime now = clock().Steady();
  if (last_heartbeat) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *last_heartbeat).count();
    heartbeat_age = age;
    display_alive = age < kAliveSeconds && !hung;
  }
  const bool hub_open =
      last_pult_status && now - *last_pult_status <= kHubFlagWindow && last_pult_hub_ws_open;

  j["displayAlive"] = display_alive;
  j["hubScreenWsOpen"] = hub_open;
  j["playbackActive"] = playback_active;
  j["wantDisplayOn"] = want_display_on;
  if (!window.empty()) j["scheduleWindow"] = window;
  j["planOk"] = plan_ok;
  j["inventoryOk"] = inventory_ok;
  j["lastApiContact"] = last_contact;
  j["heartbeatAgeSec"] = heartbeat_age;
  j["malfunction"] = malfunction;
  std::function<std::pair<bool, double>()> brightness;
  {
    std::lock_guard sources(sources_mu_);
    brightness = brightness_;
  }
  if (brightness) {
    const auto [active, dim] = brightness();
    j["brightnessFilter"] = {{"active", active}, {"dimPercent", dim}};
  }
  WriteJSON(call.res, j);
}

void Server::SetJobRecords(std::function<std::string()> records_json) {
  std::lock_guard lock(sources_mu_);
  job_records_ = std::move(records_json);
}

void Server::SetBrightnessFilter(std::function<std::pair<bool, double>()> state) {
  std::lock_guard lock(sources_mu_);
  brightness_ = std::move(state);
}

void Server::HandleDebugJobs(Call& call) {
  std::function<std::string()> records;
  {
    std::lock_guard lock(sources_mu_);
    records = job_records_;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (records) {
    auto parsed = base::ParseOrderedJson(records());
    if (!parsed) return WriteError(call.res, 500, parsed.error().message());
    list = std::move(*parsed);
  }
  WriteJSON(call.res, list);
}

void Server::HandleDebugHostStats(Call& call) {
  if (!monitoring::Available()) return WriteNotFound(call.res);
  auto latest = hoststats::Latest();
  if (!latest) return WriteJSON(call.res, nlohmann::ordered_json{{"status", "no_sample"}});
  auto parsed = base::ParseOrderedJson(hoststats::EncodeSnapshot(*latest));
  if (!parsed) return WriteError(call.res, 500, parsed.error().message());
  WriteJSON(call.res, *parsed);
}

void Server::HandlePlan(Call& call) {
  auto doc = plan::Load();
  if (!doc) return WriteError(call.res, 500, doc.error().message());
  WriteJSON(call.res, nlohmann::ordered_json(*doc));
}

void Server::HandleConfigPublic(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  const buildconfig::File build = buildconfig::Load();
  const fieldstamp::File& stamp = fieldstamp::Load();
  config::PublicExtras extras;
  extras.product_version = version::ProductString();
  extras.build_label = version::BuildLabel();
  extras.display_version = manifest::ReadDisplayVersion();
  extras.service_version = version::String();
  extras.build_environment = build.environment;
  extras.debug = build.debug;
  extras.monitoring_available = monitoring::Available();
  extras.local_attraction_available = local::AttractionUploadAvailable();
  if (auto token = deviceid::Token()) extras.device_token = *token;
  extras.apps_display_name = stamp.apps_display_name;
  extras.stamp_system_name = stamp.system_name;
  extras.stamp_project_domain = stamp.project_domain;
  extras.allow_domain_override = stamp.DomainOverrideAllowed();
  WriteJSON(call.res, nlohmann::ordered_json(config::ToPublic(*cfg, extras)));
}

void Server::HandleMonitoringGet(Call& call) {
  if (!monitoring::Available()) return WriteNotFound(call.res);
  auto j = base::ParseOrderedJson(monitoring::Encode(monitoring::Load()));
  if (!j) return WriteError(call.res, 500, j.error().message());
  WriteJSON(call.res, *j);
}

void Server::HandleMonitoringPut(Call& call) {
  if (!monitoring::Available()) return WriteNotFound(call.res);
  auto body = ReadJSON(call);
  if (!body) return WriteError(call.res, 400, "invalid json");
  auto settings = monitoring::Decode(base::DumpCompact(*body));
  if (!settings) return WriteError(call.res, 400, "invalid json");
  if (auto st = monitoring::Save(*settings); !st) return WriteError(call.res, 500, st.error().message());
  // Answered as loaded again, so the normalisation shows.
  auto j = base::ParseOrderedJson(monitoring::Encode(monitoring::Load()));
  if (!j) return WriteError(call.res, 500, j.error().message());
  WriteJSON(call.res, *j);
}

void Server::HandleComponentManifest(Call& call) {
  auto data = manifest::ReadComponentManifest();
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound))
      return WriteError(call.res, 404, "component manifest not ready");
    return WriteError(call.res, 500, data.error().message());
  }
  call.res.status = 200;
  call.res.set_content(*data, "application/json");
}

void Server::HandleWindowLayout(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  WriteJSON(call.res, nlohmann::ordered_json(windowlayout::FromConfig(*cfg)));
}

void Server::HandleAuditDebug(Call& call) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  AuditSnapshot audit;
  if (deps_.audit_snapshot) audit = deps_.audit_snapshot();
  if (audit.last_flush_at) j["lastFlushAt"] = Rfc3339Local(*audit.last_flush_at);
  if (!audit.last_flush_error.empty()) j["lastFlushError"] = audit.last_flush_error;
  if (!audit.last_flush_batch_id.empty()) j["lastFlushBatchId"] = audit.last_flush_batch_id;
  j["pendingCount"] = audit.pending_count;
  WriteJSON(call.res, j);
}

}  // namespace orvek::server
