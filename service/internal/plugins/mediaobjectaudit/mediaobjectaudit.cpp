#include "plugins/mediaobjectaudit/mediaobjectaudit.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "localtime/localtime.h"
#include "plugincatalog/plugincatalog.h"

namespace orvek::plugins::mediaobjectaudit {
namespace {

bool PluginActive() { return GateActive(base::Background()).empty(); }

}  // namespace

base::Result<Config> ParseConfig(std::string_view raw) {
  if (raw.empty() || raw == "null") return Config{};
  auto parsed = base::ParseJson(raw);
  if (!parsed) return std::unexpected(parsed.error());
  Config c;
  try {
    if (parsed->is_null()) return c;
    base::ReadMember(*parsed, "photos_enabled", c.photos_enabled);
    if (auto it = parsed->find("camera"); it != parsed->end() && !it->is_null()) {
      base::ReadMember(*it, "url", c.camera.url);
      base::ReadMember(*it, "username", c.camera.username);
      base::ReadMember(*it, "password", c.camera.password);
    }
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
  c.camera.url = base::Trim(c.camera.url);
  c.camera.username = base::Trim(c.camera.username);
  return c;
}

std::string GateCloudLinked(const base::Context& ctx) { return pluginhost::GateCloudLinked(ctx); }

std::string GateActive(const base::Context& ctx) { return pluginhost::GateAuditActive(ctx); }

Plugin::Plugin(std::shared_ptr<mediaaudit::Hub> hub, base::Clock* clock, mediaaudit::Hub::Upload upload)
    : hub_(std::move(hub)), clock_(clock ? *clock : base::RealClock()), upload_(std::move(upload)) {}

std::optional<Config> Plugin::LoadEntry() {
  if (!GateCloudLinked(base::Background()).empty()) return std::nullopt;
  auto entries = plugins::LoadSnapshot();
  if (!entries) return std::nullopt;
  auto entry = plugins::Find(*entries, plugins::kMediaObjectAudit);
  if (!entry || !entry->is_active) return std::nullopt;
  auto cfg = ParseConfig(entry->config);
  if (!cfg) return std::nullopt;
  return *cfg;
}

base::Result<mediaaudit::ShowRecord> Plugin::RecordShow(const plan::AuditConfig& audit,
                                                        mediaaudit::ShowEvent event) {
  if (!hub_) return mediaaudit::ShowRecord{};
  const std::optional<Config> cfg = LoadEntry();
  if (!cfg) return mediaaudit::ShowRecord{};
  event.camera = {};
  if (cfg->photos_enabled)
    event.camera = {
        .url = cfg->camera.url, .username = cfg->camera.username, .password = cfg->camera.password};
  return hub_->Record(audit, cfg->photos_enabled, event);
}

base::Status Plugin::RecordShow(const plan::AuditConfig& audit, const pluginhost::AuditShow& show) {
  auto r = RecordShow(audit, mediaaudit::ShowEvent{.kind = show.kind,
                                                   .media_object_id = show.media_object_id,
                                                   .media_id = show.media_id,
                                                   .show_at = show.show_at,
                                                   .time_zone = show.time_zone,
                                                   .meta = show.extensions});
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status Plugin::Flush(const base::Context& ctx) {
  if (!hub_ || !LoadEntry()) return {};
  return hub_->Flush(ctx, upload_);
}

void Plugin::MaybeDailyFlush(const base::Context& ctx) {
  if (!LoadEntry()) return;
  const auto local = localtime::ToLocal(clock_.Now()).time;
  const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(local));
  const std::string today = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                                        static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  {
    // Two overlapping runs must not both take the day's flush.
    std::lock_guard lock(daily_mu_);
    if (today == last_daily_) return;
    last_daily_ = today;
  }
  (void)Flush(ctx);
}

void Plugin::RunFlushJob(const base::Context& ctx) {
  (void)Flush(ctx);
  MaybeDailyFlush(ctx);
}

base::Result<bool> Plugin::FlushIngestIfPending() {
  if (!hub_ || !PluginActive()) return false;
  return hub_->FlushIngestIfPending();
}

base::Result<bool> Plugin::FlushPhotosIngestIfPending(const base::Context& ctx) {
  if (!PluginActive()) return false;
  mediaaudit::PhotoFlush result = mediaaudit::FlushPhotosViaIngest(ctx, clock_);
  // The cloud task reports a package with an error as failed, whatever went up before it.
  if (result.error) return std::unexpected(*result.error);
  return result.packages > 0;
}

}  // namespace orvek::plugins::mediaobjectaudit
