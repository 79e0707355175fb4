// State, plan and configuration routes: what the display polls to know how the service is doing.
#include <cmath>

#include "base/json.h"
#include "base/log.h"
#include "base/timestamp.h"
#include "buildconfig/buildconfig.h"
#include "config/config.h"
#include "deviceid/deviceid.h"
#include "fieldstamp/fieldstamp.h"
#include "hoststats/hoststats.h"
#include "local/local.h"
#include "manifest/manifest.h"
#include "monitoring/monitoring.h"
#include "plan/plan.h"
#include "schedule/schedule.h"
#include "server/http.h"
#include "server/server.h"
#include "statejson/statejson.h"
#include "version/version.h"
#include "windowlayout/windowlayout.h"

namespace orvek::server {
namespace {

using namespace std::chrono_literals;

// The display counts as alive while its heartbeat, in whole seconds, is younger than this.
constexpr std::int64_t kAliveSeconds = 90;
// The remote-control hub flag counts while it is at most this old.
constexpr auto kHubFlagWindow = 120s;

std::string Rfc3339Local(base::SysTime t) { return base::FormatRFC3339Nano(t, base::LocalOffsetAt(t)); }

}  // namespace

void Server::HandleState(Call& call) {
  // Asked before the lock, so a slow answer never holds up a heartbeat.
  const bool hung = DisplayHung();
  std::lock_guard lock(mu_);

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

  bool plan_ok = false, inventory_ok = false;
  if (auto doc = plan::Load()) {
    plan_ok = local_mode ? plan::ValidLocal(*doc) : plan::Valid(*doc);
    if (plan_ok) inventory_ok = plan::InventoryOK(*doc);
  }
  if (cfg && !local_mode && deps_.file_status) {
    const FileCounts counts = deps_.file_status();
    inventory_ok = counts.desired > 0 && counts.ready >= counts.desired;
  }

  nlohmann::ordered_json last_contact = nullptr, malfunction = nullptr;
  if (deps_.sync_status) {
    const SyncSnapshot sync = deps_.sync_status();
    if (sync.last_api_contact) last_contact = Rfc3339Local(*sync.last_api_contact);
    if (!sync.last_sync_error.empty()) malfunction = sync.last_sync_error;
  }
  if (malfunction.is_null() && !plan_ok) {
    if (std::string notice = statejson::PeekHealNotice(); !notice.empty()) malfunction = notice;
  }
  if (plan_ok) statejson::ClearHealNotice();

  bool display_alive = false;
  nlohmann::ordered_json heartbeat_age = nullptr;
  const base::SteadyTime now = clock().Steady();
  if (last_heartbeat_) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *last_heartbeat_).count();
    heartbeat_age = age;
    display_alive = age < kAliveSeconds && !hung;
  }
  const bool hub_open =
      last_pult_status_ && now - *last_pult_status_ <= kHubFlagWindow && last_pult_hub_ws_open_;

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
