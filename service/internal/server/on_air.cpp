#include "server/on_air.h"

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

namespace orvek::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kSkipLogWindow = 30s;

using base::Trim;

}  // namespace

OnAirReporter::OnAirReporter(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &base::RealClock();
}

void OnAirReporter::RollBack(const std::string& id, const std::string& previous) {
  std::lock_guard lock(last_mu_);
  if (last_id_ == id) last_id_ = previous;
}

void OnAirReporter::LogSkip(std::string_view line) {
  {
    std::lock_guard lock(skip_mu_);
    const base::SteadyTime now = options_.clock->Steady();
    if (last_skip_ && now - *last_skip_ < kSkipLogWindow) return;
    last_skip_ = now;
  }
  base::LogLine(line);
}

void OnAirReporter::Report(const base::Context& ctx, std::string_view media_object_id,
                           std::string_view media_type) {
  const std::string id = Trim(media_object_id);
  if (id.empty()) return;
  std::string previous;
  {
    std::lock_guard lock(last_mu_);
    if (last_id_ == id) return;
    previous = std::exchange(last_id_, id);
  }
  if (options_.cooldown_active && options_.cooldown_active()) {
    RollBack(id, previous);
    LogSkip("playback: on-air: skipped (player api rate-limit cooldown)");
    return;
  }
  if (!slots_.try_acquire()) {
    RollBack(id, previous);
    base::LogLine("playback: on-air: skipped (in-flight limit)");
    return;
  }
  struct Slot {
    std::counting_semaphore<2>& slots;
    ~Slot() { slots.release(); }
  } slot{slots_};

  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg) || Trim(cfg->token).empty() || Trim(cfg->player_id).empty()) {
    RollBack(id, previous);
    return;
  }
  const playerapi::Client client = options_.client(cfg->player_api_base_url, cfg->token);
  auto st = client.PostOnAir(ctx, Trim(cfg->player_id), id, media_type);
  if (st) return;
  RollBack(id, previous);
  if (auto api = playerapi::AsAPIError(st.error()); api && api->status == 429) {
    LogSkip("playback: on-air: rate limited: " + st.error().message());
  } else {
    base::Logf("playback: on-air: {}", st.error());
  }
}

}  // namespace orvek::server
