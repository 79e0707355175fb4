// The part of the cloud sync that the show schedule needs: the graph refresher every schedule
// reconcile runs first. It takes local mode from the stored configuration and, for a linked player,
// the schedule slots from the cloud's player record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "playerapi/playerapi.h"
#include "schedule/schedule.h"

namespace orvek::sync {

// How long one refresh of the show-schedule graph may wait for the cloud: the schedule loop and
// the start-up burst run it, and a cloud that never answers must not hold either for longer.
inline constexpr std::chrono::seconds kGraphRefreshBound{20};

class Runner {
 public:
  // Builds the player-API client of one operation; empty: playerapi::New.
  using ClientFactory = std::function<playerapi::Client(std::string_view base_url, std::string token)>;

  // `schedule` may be absent; it must outlive the runner. `refresh_bound` is kGraphRefreshBound
  // outside tests.
  explicit Runner(schedule::Runner* schedule, ClientFactory client = {},
                  std::chrono::nanoseconds refresh_bound = kGraphRefreshBound);

  // Nothing without a schedule runner. A configuration in local mode puts the engine in local
  // mode; otherwise the engine leaves it and, for a linked player, takes the slots of the cloud's
  // player record as its graph, asked for under `ctx` and at most the refresh bound. A
  // configuration or cloud error is returned ("context deadline exceeded" past the bound).
  base::Status RefreshShowSchedule(const base::Context& ctx) const;

 private:
  schedule::Runner* schedule_;
  ClientFactory client_;
  std::chrono::nanoseconds refresh_bound_;
};

}  // namespace orvek::sync
