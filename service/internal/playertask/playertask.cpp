#include "playertask/playertask.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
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

// Sent under a context of its own: the task's may have ended, and its outcome is still owed.
base::Status Ack(std::chrono::nanoseconds bound, const playerapi::Client& client, const config::File& cfg,
                 std::string_view task_id, std::string_view result, const json& detail) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), bound);
  auto acked = client.AckTask(ctx, cfg.player_id, task_id, result, detail);
  cancel();
  if (!acked) return std::unexpected(acked.error());
  return {};
}

base::Status RunUpload(const base::Context& ctx, std::chrono::nanoseconds ack_bound,
                       const playerapi::Client& client, const config::File& cfg,
                       const playerapi::PlayerTask& task) {
  const std::vector<std::string> packages = RequestedPackages(task.payload);
  json sent = json::array(), failed = json::array();
  for (const auto& package : packages) {
    Flusher flush = IngestPackageFlusher(package);
    if (!flush) continue;
    // Past the task's bound the packages left are reported failed, not started.
    base::Result<bool> r = false;
    if (auto err = ctx.Err()) {
      r = std::unexpected(*err);
    } else {
      r = flush(ctx);
    }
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

  if (auto st = Ack(ack_bound, client, cfg, task.id, result, detail); !st)
    return std::unexpected(base::Wrap("ack ingest.upload", st.error()));
  LogAck(task.id, result,
         fmt::format("playertask: ack {} result={} sent={} failed={} packages=[{}]", task.id, result,
                     sent.size(), failed.size(), fmt::join(packages, " ")));
  return {};
}

base::Status RunCanary(const base::Context& ctx, std::chrono::nanoseconds ack_bound,
                       const playerapi::Client& client, const config::File& cfg,
                       const playerapi::PlayerTask& task, const CanaryRunner& canary) {
  CanaryOutcome outcome = canary(ctx, cfg);
  auto parsed = base::ParseJson(outcome.detail);
  json detail = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
  if (auto st = Ack(ack_bound, client, cfg, task.id, outcome.result, detail); !st)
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
  auto parsed = base::ParseJson(payload);
  if (!parsed || !parsed->is_object()) return all;
  const json& j = *parsed;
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

base::Status RunTask(const base::Context& ctx, const playerapi::Client& client, const config::File& cfg,
                     const playerapi::PlayerTask& task, std::chrono::nanoseconds ack_bound) {
  if (task.kind == "ingest.upload") return RunUpload(ctx, ack_bound, client, cfg, task);
  if (task.kind == "update.canary") {
    if (CanaryRunner canary = Canary()) return RunCanary(ctx, ack_bound, client, cfg, task, canary);
  }
  base::Logf("playertask: unsupported kind {}", base::Quote(task.kind));
  return Ack(ack_bound, client, cfg, task.id, "failed",
             json{{"message", "unsupported task kind: " + task.kind}});
}

struct Runner::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool busy = false;        // Requires: mu held.
  std::string running;      // the id of the task that runs; Requires: mu held.
};

Runner::Runner(RunnerOptions options) : options_(std::move(options)), state_(std::make_shared<State>()) {}

bool Runner::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

bool Runner::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return !state_->busy; });
}

base::Status Runner::Sync(const base::Context& ctx, const playerapi::Client* client, const config::File& cfg,
                          Failed failed) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->busy) {
      if (!state_->running.empty())
        base::Logf("playertask: {} still running, no other task claimed", state_->running);
      return {};
    }
    state_->busy = true;
  }
  auto idle = [state = state_] {
    std::lock_guard lock(state->mu);
    state->busy = false;
    state->running.clear();
    state->cv.notify_all();
  };
  std::optional<playerapi::Client> own;
  if (!client) client = &own.emplace(playerapi::New(cfg.player_api_base_url, cfg.token));

  auto pending = client->GetPendingTask(ctx, cfg.player_id);
  if (!pending) {
    idle();
    return std::unexpected(base::Wrap("get pending task", pending.error()));
  }
  if (!*pending) {
    idle();
    return {};
  }
  // A reply without a task id (a JSON null included) names nothing to run or acknowledge.
  if (base::Trim((*pending)->id).empty()) {
    base::Logf("playertask: pending task without an id dropped, kind={}", base::Quote((*pending)->kind));
    idle();
    return {};
  }
  playerapi::PlayerTask task = std::move(**pending);
  base::Logf("playertask: claimed {} kind={}", task.id, task.kind);
  telemetry::EmitLog("INFO", fmt::format("[playertask] Задача {}: {}", task.id, task.kind));
  {
    std::lock_guard lock(state_->mu);
    state_->running = task.id;
  }
  // The task's bound starts now and does not depend on the cycle that claimed it.
  base::ContextWithCancel bounded = base::WithTimeout(options_.life, options_.task_bound);
  std::thread([bounded, idle, client = *client, cfg, task = std::move(task), ack_bound = options_.ack_bound,
               failed = std::move(failed)] {
    try {
      if (auto st = RunTask(bounded.ctx, client, cfg, task, ack_bound); !st) {
        base::Logf("playertask: {}", st.error());
        if (failed) failed(st.error());
      }
    } catch (const std::exception& e) {
      base::Logf("playertask: task {} ended with an exception: {}", task.id, e.what());
    } catch (...) {
      base::Logf("playertask: task {} ended with an exception", task.id);
    }
    bounded.cancel();
    idle();
  }).detach();
  return {};
}

}  // namespace orvek::playertask
