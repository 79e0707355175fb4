// Cloud tasks: at most one pending task per sync cycle, run and acknowledged with a result and a
// detail object. "ingest.upload" runs the registered ingest package flushers by name;
// "update.canary" runs the canary update the self-updater registers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace orvek::playerapi {
struct Client;
}

namespace orvek::playertask {

// The packages "ingest.upload" knows, in the order it runs them.
inline constexpr std::string_view kKnownPackages[] = {"logs", "audit.shows", "audit.photos", "meter.energy"};

// Uploads one package's pending data; true when the producer reports it as sent (as a rule: at
// least one batch went out).
using Flusher = std::function<base::Result<bool>()>;

// Stores `flusher` under `package`, replacing an earlier one of that name. Called by the service
// wiring at start-up, before any task runs.
void RegisterIngestPackageFlusher(std::string package, Flusher flusher);
// The flusher registered under `package`, or an empty function.
Flusher IngestPackageFlusher(std::string_view package);

// What a canary update run gives: its result text and its detail as a JSON object text (empty: {}).
struct CanaryOutcome {
  std::string result;
  std::string detail;
};
using CanaryRunner = std::function<CanaryOutcome(const base::Context&, const config::File&)>;
// The canary update of "update.canary"; without one such a task is acknowledged as unsupported.
void RegisterCanaryRunner(CanaryRunner runner);

// The packages a task's payload (JSON object text, "" when none) asks for: its member "packages"
// when that is a non-empty list (its known, non-empty texts, each once, in its order); otherwise
// every known package.
std::vector<std::string> RequestedPackages(std::string_view payload);

// Claims the player's pending task, if any, runs it and acknowledges it. Without a client one is
// built from the configuration. Only the fetch ("get pending task: ...") and the acknowledgement
// ("ack <kind>: ...") fail it; a task whose trimmed id is empty is no task.
base::Status Sync(const base::Context& ctx, const playerapi::Client* client, const config::File& cfg);

}  // namespace orvek::playertask
