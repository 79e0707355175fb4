// The on-air report: each item the display starts is told to the cloud, so the cloud knows what is
// on screen. Never the same item twice in a row, at most two reports in flight (a third is skipped,
// not queued), nothing during the player API's rate-limit cooldown; a report that fails or is
// skipped can be made again by the item's next show.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "playerapi/playerapi.h"

namespace orvek::server {

class OnAirReporter {
 public:
  struct Options {
    base::Clock* clock = nullptr;  // the skip-log window; the real clock when null
    std::function<bool()> cooldown_active;
    // A player-API client for the configuration's address and token.
    std::function<playerapi::Client(std::string_view base_url, std::string token)> client;
  };

  explicit OnAirReporter(Options options);

  // One report, run in a task of its own per shown item; blocks on the cloud call (5 s at most).
  // Reads the player configuration; does nothing for a player that is not linked.
  void Report(const base::Context& ctx, std::string_view media_object_id, std::string_view media_type);

 private:
  // Puts the last reported id back to `previous`, unless a newer report has taken over.
  void RollBack(const std::string& id, const std::string& previous);
  // Writes `line` to the service log unless a line went out less than 30 s ago.
  void LogSkip(std::string_view line);

  Options options_;
  std::counting_semaphore<2> slots_{2};
  std::mutex last_mu_;
  std::string last_id_;  // Requires: last_mu_ held.
  std::mutex skip_mu_;
  std::optional<base::SteadyTime> last_skip_;  // Requires: skip_mu_ held.
};

}  // namespace orvek::server
