// The canary update: on the cloud's request (the cloud task "update.canary"), the version that the
// canary feed offers is checked, downloaded and its installation started at once, whatever plays
// and whatever the environment. The task handler acknowledges the task with the result and detail.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "updater/feed.h"

namespace orvek::updater {

struct CanaryResult {
  std::string result;   // "done", "failed" or "ignored"
  std::string message;  // what happened
  // Both set once the canary feed was read.
  std::optional<std::string> current_version;
  std::optional<std::string> feed_version;

  friend bool operator==(const CanaryResult&, const CanaryResult&) = default;
};

struct CanaryOptions {
  // The release client; NewClient when absent.
  std::optional<Client> client;
  // Cloud event log lines (level, text); EmitUpdate of telemetry, which tags them "[update] ".
  std::function<void(std::string_view level, std::string_view text)> emit;
  // Starts an installation; ApplyPackage.
  std::function<base::Status(std::string_view path)> apply;
  // The running version; CurrentVersion.
  std::function<std::string()> current_version;
};

// Runs the canary update for `cfg` on the caller's task and returns once the installation was
// started or failed; never fails itself. It waits for a running update check to finish first (as
// long as `ctx` allows), so the two never share a package download.
CanaryResult RunCanaryUpdate(const base::Context& ctx, const config::File& cfg,
                             const CanaryOptions& options = {});

// The task acknowledgement's detail: {"message", "current_version", "feed_version"}, the versions
// only once the feed was read.
nlohmann::json CanaryDetail(const CanaryResult& result);

}  // namespace orvek::updater
