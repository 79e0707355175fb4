#include "playertask/playertask.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/log.h"
#include "base/text.h"
#include "playerapi/playerapi.h"
#include "telemetry/telemetry.h"

namespace orvek::playertask {
namespace {

using nlohmann::json;

struct Registry {
  std::mutex mu;
  std::map<std::string, Flusher, std::less<>> flushers;
  CanaryRunner canary;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

CanaryRunner Canary() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return r.canary;
}

void LogAck(std::string_view id, std::string_view result, std::string_view line) {
  base::LogLine(line);
  telemetry::EmitLog("INFO", fmt::format("[playertask] Ack {}: {}", id, result));
}

base::Status Ack(const base::Context& ctx, const playerapi::Client& client, const config::File& cfg,
                 std::string_view task_id, std::string_view result, const json& detail) {
  auto acked = client.AckTask(ctx, cfg.player_id, task_id, result, detail);
  if (!acked) return std::unexpected(acked.error());
  return {};
}

base::Status RunUpload(const base::Context& ctx, const playerapi::Client& client, const config::File& cfg,
                       const playerapi::PlayerTask& task) {
  const std::vector<std::string> packages = RequestedPackages(task.payload);
  json sent = json::array(), failed = json::array();
  for (const auto& package : packages) {
    Flusher flush = IngestPackageFlusher(package);
    if (!flush) continue;
    auto r = flush();
    if (!r) {
      failed.push_back({{"package", package}, {"error", r.error().message()}});
    } else if (*r) {
      sent.push_back({{"package", package}});
    }
  }
  std::string result = "ignored";
  if (!sent.empty())
    result = failed.empty() ? "done" : "partial";
  else if (!failed.empty())
    result = "failed";
  json detail = json::object();
  if (!sent.empty()) detail["packages_sent"] = sent;
  if (!failed.empty()) detail["packages_failed"] = failed;

  if (auto st = Ack(ctx, client, cfg, task.id, result, detail); !st)
    return std::unexpected(base::Wrap("ack ingest.upload", st.error()));
  LogAck(task.id, result,
         fmt::format("playertask: ack {} result={} sent={} failed={} packages=[{}]", task.id, result,
                     sent.size(), failed.size(), fmt::join(packages, " ")));
  return {};
}

base::Status RunCanary(const base::Context& ctx, const playerapi::Client& client, const config::File& cfg,
                       const playerapi::PlayerTask& task, const CanaryRunner& canary) {
  CanaryOutcome outcome = canary(ctx, cfg);
  json detail = outcome.detail.empty() ? json::object() : json::parse(outcome.detail, nullptr, false);
  if (!detail.is_object()) detail = json::object();
  if (auto st = Ack(ctx, client, cfg, task.id, outcome.result, detail); !st)
    return std::unexpected(base::Wrap("ack update.canary", st.error()));
  LogAck(task.id, outcome.result, fmt::format("playertask: ack {} result={}", task.id, outcome.result));
  return {};
}

}  // namespace

void RegisterIngestPackageFlusher(std::string package, Flusher flusher) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.flushers[std::move(package)] = std::move(flusher);
}

Flusher IngestPackageFlusher(std::string_view package) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.flushers.find(package);
  return it == r.flushers.end() ? Flusher() : it->second;
}

void RegisterCanaryRunner(CanaryRunner runner) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.canary = std::move(runner);
}

std::vector<std::string> RequestedPackages(std::string_view payload) {
  std::vector<std::string> all(std::begin(kKnownPackages), std::end(kKnownPackages));
  if (payload.empty()) return all;
  json j = json::parse(payload, nullptr, false);
  if (!j.is_object()) return all;
  auto it = j.find("packages");
  if (it == j.end() || !it->is_array() || it->empty()) return all;
  std::vector<std::string> out;
  for (const json& el : *it) {
    if (!el.is_string()) continue;
    const auto& name = el.get_ref<const std::string&>();
    if (name.empty() || std::find(all.begin(), all.end(), name) == all.end()) continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

base::Status Sync(const base::Context& ctx, const playerapi::Client* client, const config::File& cfg) {
  std::optional<playerapi::Client> own;
  if (!client) client = &own.emplace(playerapi::New(cfg.player_api_base_url, cfg.token));

  auto pending = client->GetPendingTask(ctx, cfg.player_id);
  if (!pending) return std::unexpected(base::Wrap("get pending task", pending.error()));
  // A reply without a task id (a JSON null included) names nothing to run or acknowledge.
  if (!*pending || base::Trim((*pending)->id).empty()) return {};
  const playerapi::PlayerTask& task = **pending;

  base::Logf("playertask: claimed {} kind={}", task.id, task.kind);
  telemetry::EmitLog("INFO", fmt::format("[playertask] Задача {}: {}", task.id, task.kind));

  if (task.kind == "ingest.upload") return RunUpload(ctx, *client, cfg, task);
  if (task.kind == "update.canary") {
    if (CanaryRunner canary = Canary()) return RunCanary(ctx, *client, cfg, task, canary);
  }
  base::Logf("playertask: unsupported kind {}", base::Quote(task.kind));
  return Ack(ctx, *client, cfg, task.id, "failed", json{{"message", "unsupported task kind: " + task.kind}});
}

}  // namespace orvek::playertask
