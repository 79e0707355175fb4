#include "updater/canary.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "telemetry/telemetry.h"
#include "updater/install.h"
#include "updater/lock.h"

namespace orvek::updater {

CanaryResult RunCanaryUpdate(const base::Context& ctx, const config::File& cfg,
                             const CanaryOptions& options) {
  auto emit = [&](std::string_view level, const std::string& text) {
    if (options.emit) {
      options.emit(level, text);
    } else {
      telemetry::EmitUpdate(level, text);
    }
  };
  const Client client = options.client ? *options.client : NewClient();
  if (!client.UpdatesEnabled(cfg)) return {"failed", "updates disabled"};
  const std::string current = options.current_version ? options.current_version() : CurrentVersion();

  auto lock = internal::WaitForUpdaterLock(ctx);
  if (!lock) return {"failed", lock.error().message()};

  auto release = client.FetchLatestCanary(ctx, cfg);
  if (!release) {
    base::Logf("canary: feed: {}", release.error());
    emit("ERROR", "[canary] Ошибка проверки feed: " + release.error().message());
    return {"failed", release.error().message()};
  }
  const std::string& version = release->version;
  CanaryResult out{.current_version = current, .feed_version = version};
  auto finish = [&](std::string result, std::string message) {
    out.result = std::move(result);
    out.message = std::move(message);
    return out;
  };
  if (!IsNewerVersion(current, version)) {
    emit("INFO", FormatUpdateMessage("[canary] Пропуск: версия совпадает или новее", current, version));
    return finish("ignored", "already on canary feed version or newer");
  }

  emit("INFO", FormatUpdateMessage("[canary] Скачивание", current, version));
  auto file = client.DownloadCanary(ctx, *release, cfg);
  if (!file) {
    base::Logf("canary: download: {}", file.error());
    emit("ERROR",
         FormatUpdateMessage("[canary] Ошибка скачивания", current, version) + ": " + file.error().message());
    return finish("failed", file.error().message());
  }

  emit("INFO", FormatUpdateMessage("[canary] Установка", current, version));
  auto st = options.apply ? options.apply(file->string()) : ApplyPackage(file->string());
  if (!st) {
    base::Logf("canary: apply: {}", st.error());
    if (st.error().message().find("already in progress") != std::string::npos)
      return finish("failed", "install already in progress");
    emit("ERROR",
         FormatUpdateMessage("[canary] Ошибка установки", current, version) + ": " + st.error().message());
    return finish("failed", st.error().message());
  }
  emit("INFO", FormatUpdateMessage("[canary] Установка запущена", current, version));
  return finish("done", "install started");
}

nlohmann::json CanaryDetail(const CanaryResult& result) {
  nlohmann::json detail = {{"message", result.message}};
  if (result.current_version) detail["current_version"] = *result.current_version;
  if (result.feed_version) detail["feed_version"] = *result.feed_version;
  return detail;
}

}  // namespace orvek::updater
