// Display event routes: what the display reports about the screen (shown items, the newspaper
// carousel, audited shows, its log lines and the window position it was moved to), forwarded to
// the cloud event log, the on-air report, the audit plug-in, the capture and the configuration.
// Every sink answers 204 once its input is accepted; the forwarding is not waited for.
#include "server/display_events.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "plan/plan.h"
#include "pluginhost/pluginhost.h"
#include "server/body.h"
#include "server/http.h"
#include "server/on_air.h"
#include "server/server.h"
#include "server/tasks.h"
#include "telemetry/telemetry.h"
#include "windowlayout/windowlayout.h"

namespace orvek::server {
namespace {

using base::Trim;

constexpr std::string_view kInvalidJSON = "invalid json";

}  // namespace

std::string FormatNewspaperLog(const NewspaperEvent& e) {
  const std::string event = Trim(e.event);
  const std::string& id = e.media_object_id;
  if (event == "mo_start")
    return fmt::format("Старт MO id={} widgetId={} duration={}s postTimeSec={}s limit={} resumeIndex={}", id,
                       e.widget_id, e.duration_sec, e.post_time_sec, e.limit, e.resume_index);
  if (event == "mo_finish") {
    std::string text = fmt::format("Барабан остановлен MO id={}: индекс={}/{}", id, e.post_index + 1, e.posts_total);
    if (e.next_start_index > 0 || e.reason == "playlist_advance" || e.reason == "duration")
      text += fmt::format(", следующий старт={}/{}", e.next_start_index + 1, e.posts_total);
    if (!e.reason.empty()) text += fmt::format(", причина={}", e.reason);
    return text;
  }
  if (event == "post_show")
    return fmt::format("Барабан MO id={} {}/{}: postId={} postTimeSec={}s осталосьMO={}s", id, e.post_index + 1,
                       e.posts_total, e.post_id, e.post_time_sec, e.remaining_mo_sec);
  if (event == "post_skip")
    return fmt::format("Пропуск поста MO id={} index={}/{}: {}", id, e.post_index + 1, e.posts_total, e.reason);
  if (event == "fetch_error")
    return fmt::format("Ошибка загрузки постов MO id={} widgetId={}: {}", id, e.widget_id,
                       e.detail.empty() ? "unknown" : e.detail);
  if (event == "post_advance")
    return fmt::format("Переход барабана MO id={} {}→{}/{}", id, e.from_index + 1, e.to_index + 1, e.posts_total);
  if (event == "posts_loaded")
    return fmt::format("Загружены посты MO id={} widgetId={}: {} шт., index={}", id, e.widget_id, e.posts_total,
                       e.post_index);
  if (event == "posts_refetch") return fmt::format("Конец барабана MO id={} ({} постов) — обновление с API", id, e.posts_total);
  if (!e.detail.empty()) return e.detail;
  return fmt::format("MO id={} event={}", id, event);
}

void Server::MaybeCapture(const CaptureRequest& request) {
  if (!deps_.capture) return;
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return;
  CaptureRequest req = request;
  req.player_id = cfg->player_id;
  deps_.capture(req);
}

void Server::HandlePlaybackEvent(Call& call) {
  std::string media_object_id, type;
  std::int64_t index = 0;
  if (!body::Decode(call, [&](const nlohmann::json& j) {
        body::Text(j, "mediaObjectId", media_object_id);
        body::Text(j, "type", type);
        body::Int(j, "index", index);
      }))
    return WriteError(call.res, 400, kInvalidJSON);

  std::int64_t total = 0;
  if (auto doc = plan::Load()) total = static_cast<std::int64_t>(doc->Items().size());
  if (total == 0) total = 1;
  telemetry::EmitPlaylistShow(fmt::format("[media:playlist] Show {}/{}: {}", index + 1, total, type));
  MaybeCapture({.kind = "mo",
                .media_object_id = media_object_id,
                .media_type = type,
                .playlist_index = index,
                .playlist_total = total});
  tasks_->Start([reporter = on_air_, ctx = life_.ctx, media_object_id, type] {
    reporter->Report(ctx, media_object_id, type);
  });
  WriteEmpty(call.res, 204);
}

void Server::HandleNewspaperEvent(Call& call) {
  NewspaperEvent e;
  if (!body::Decode(call, [&](const nlohmann::json& j) {
        body::Text(j, "event", e.event);
        body::Text(j, "mediaObjectId", e.media_object_id);
        body::Text(j, "widgetId", e.widget_id);
        body::Text(j, "postId", e.post_id);
        body::Int(j, "postIndex", e.post_index);
        body::Int(j, "postsTotal", e.posts_total);
        body::Int(j, "fromIndex", e.from_index);
        body::Int(j, "toIndex", e.to_index);
        body::Int(j, "resumeIndex", e.resume_index);
        body::Int(j, "nextStartIndex", e.next_start_index);
        body::Int(j, "durationSec", e.duration_sec);
        body::Int(j, "postTimeSec", e.post_time_sec);
        body::Int(j, "limit", e.limit);
        body::Int(j, "remainingMoSec", e.remaining_mo_sec);
        body::Text(j, "reason", e.reason);
        body::Text(j, "detail", e.detail);
      }))
    return WriteError(call.res, 400, kInvalidJSON);
  e.event = Trim(e.event);
  e.media_object_id = Trim(e.media_object_id);
  if (e.event.empty() || e.media_object_id.empty())
    return WriteError(call.res, 400, "event and mediaObjectId required");

  telemetry::EmitNewspaper("INFO", FormatNewspaperLog(e));
  if (e.event == "post_show") {
    MaybeCapture({.kind = "newspaper_post",
                  .media_object_id = e.media_object_id,
                  .media_type = "newspaper",
                  .post_id = e.post_id,
                  .post_index = e.post_index,
                  .posts_total = e.posts_total});
  }
  WriteEmpty(call.res, 204);
}

void Server::HandleAuditEvent(Call& call) {
  const std::shared_ptr<pluginhost::Host> host = plugin_host();
  if (!host || !host->plugins().audit) return WriteEmpty(call.res, 204);

  pluginhost::AuditShow show;
  std::string show_at;
  if (!body::Decode(call, [&](const nlohmann::json& j) {
        body::Text(j, "kind", show.kind);
        body::Text(j, "mediaObjectId", show.media_object_id);
        body::Text(j, "mediaId", show.media_id);
        body::Text(j, "showAt", show_at);
        body::TextMap(j, "extensions", show.extensions);
      }))
    return WriteError(call.res, 400, kInvalidJSON);
  show.kind = Trim(show.kind);
  show.media_object_id = Trim(show.media_object_id);
  show.media_id = Trim(show.media_id);
  if (show.kind.empty() || show.media_object_id.empty())
    return WriteError(call.res, 400, "kind and mediaObjectId required");

  plan::Document doc;
  if (auto loaded = plan::Load()) doc = std::move(*loaded);
  const std::optional<plan::Item> item = plan::FindItem(doc, show.media_object_id);
  if (!item || !item->audit.enabled) return WriteEmpty(call.res, 204);

  if (show.media_id.empty()) show.media_id = item->media_id;
  show.show_at = clock().Now();
  if (!show_at.empty()) {
    if (auto at = base::ParseRFC3339(show_at); at && !at->IsZero()) show.show_at = at->time();
  }
  if (auto st = host->plugins().audit->RecordShow(item->audit, show); !st)
    return WriteError(call.res, 500, st.error().message());
  WriteEmpty(call.res, 204);
}

void Server::HandleDisplayLog(Call& call) {
  std::string level, tag, message;
  if (!body::Decode(call, [&](const nlohmann::json& j) {
        body::Text(j, "level", level);
        body::Text(j, "tag", tag);
        body::Text(j, "message", message);
      }))
    return WriteError(call.res, 400, kInvalidJSON);
  message = Trim(message);
  if (message.empty()) return WriteError(call.res, 400, "message required");
  telemetry::EmitMediaLog(tag, level, message);
  WriteEmpty(call.res, 204);
}

void Server::HandleDisplayWindowPosition(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!windowlayout::ParseResolution(cfg->screen_resolution))
    return WriteError(call.res, 400, "fixed window size not configured");
  int x = 0, y = 0;
  if (!body::Decode(call, [&](const nlohmann::json& j) {
        body::Int(j, "x", x);
        body::Int(j, "y", y);
      }))
    return WriteError(call.res, 400, kInvalidJSON);

  auto saved = config::Update([&](config::File& f) -> base::Status {
    f.window_position_x = x;
    f.window_position_y = y;
    return {};
  });
  if (!saved) return WriteError(call.res, 500, saved.error().message());
  telemetry::EmitLog("INFO", windowlayout::LogLine(windowlayout::FromConfig(*saved)));
  WriteEmpty(call.res, 204);
}

}  // namespace orvek::server
