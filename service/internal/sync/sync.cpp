#include "sync/sync.h"

#include "config/config.h"
#include "showschedule/graph.h"

namespace orvek::sync {

Runner::Runner(schedule::Runner* schedule, ClientFactory client, std::chrono::nanoseconds refresh_bound)
    : schedule_(schedule), client_(std::move(client)), refresh_bound_(refresh_bound) {
  if (!client_)
    client_ = [](std::string_view base_url, std::string token) {
      return playerapi::New(base_url, std::move(token));
    };
}

base::Status Runner::RefreshShowSchedule(const base::Context& ctx) const {
  if (!schedule_) return {};
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (config::IsLocal(*cfg)) {
    schedule_->SetLocalMode(true);
    return {};
  }
  schedule_->SetLocalMode(false);
  if (!config::Linked(*cfg)) return {};

  auto [bounded, cancel] = base::WithTimeout(ctx, refresh_bound_);
  auto player = client_(cfg->player_api_base_url, cfg->token).GetPlayer(bounded, cfg->player_id);
  cancel();
  if (!player) return std::unexpected(player.error());
  std::vector<showschedule::APISlot> slots;
  slots.reserve(player->schedule_slots.size());
  for (const auto& s : player->schedule_slots) {
    slots.push_back({.id = s.id,
                     .playlist_id = s.playlist_id,
                     .effective_from_date = s.effective_from_date,
                     .effective_to_date = s.effective_to_date.value_or(""),
                     .start_time = s.start_time,
                     .end_time = s.end_time,
                     .recurrence = s.recurrence,
                     .days_of_week = s.days_of_week,
                     .z = s.z});
  }
  schedule_->ApplyGraph(showschedule::GraphFromAPISlots(slots));
  return {};
}

}  // namespace orvek::sync
