#include "filemanager/manager.h"

#include <fmt/format.h>

#include "base/log.h"
#include "config/config.h"
#include "filemanager/desired.h"
#include "filemanager/reconcile.h"
#include "nestedplaylistcursors/cursors.h"
#include "plan/plan.h"
#include "playerapi/playerapi.h"
#include "telemetry/telemetry.h"

namespace orvek::filemanager {
namespace {

bool Complete(int desired, int ready) { return desired > 0 && ready >= desired; }

}  // namespace

void Status::SetCounts(int desired, int ready) {
  bool before = false;
  {
    std::unique_lock lock(mu_);
    before = Complete(desired_, ready_);
    desired_ = desired;
    ready_ = ready;
  }
  const bool after = Complete(desired, ready);
  if (before != after) {
    telemetry::EmitLog("INFO", fmt::format("[inventory] ok={} ready={}/{}", after, ready, desired));
  }
}

bool Status::InventoryOK() const {
  std::shared_lock lock(mu_);
  return Complete(desired_, ready_);
}

int Status::DesiredCount() const {
  std::shared_lock lock(mu_);
  return desired_;
}

int Status::ReadyCount() const {
  std::shared_lock lock(mu_);
  return ready_;
}

Runner::Runner(std::shared_ptr<Status> status, RunnerOptions options)
    : status_(status ? std::move(status) : std::make_shared<Status>()),
      options_(std::move(options)),
      download_(options_.download) {}

void Runner::SetOnWake(std::function<void()> on_wake) {
  std::lock_guard lock(mu_);
  on_wake_ = std::move(on_wake);
}

void Runner::NotifyDesired() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = on_wake_;
  }
  if (wake) wake();
}

std::uint64_t Runner::PassesStarted() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void Runner::Reconcile(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      pending_ = true;
      return;
    }
    running_ = true;
  }
  while (true) {
    {
      std::lock_guard lock(mu_);
      pending_ = false;  // this pass serves every call that came before it
      ++passes_;
    }
    RunPass(ctx);
    std::lock_guard lock(mu_);
    // A pass that was asked for during this one and could not run here (the context ended) is the
    // next caller's: it finds pending_ set and runs a pass anyway.
    if (!pending_ || ctx.Done()) {
      running_ = false;
      return;
    }
  }
}

void Runner::RunPass(const base::Context& ctx) {
  if (options_.on_pass_start) options_.on_pass_start();

  auto loaded = LoadDesired();
  if (!loaded) {
    base::Logf("file-manager: load desired: {}", loaded.error());
    return;
  }
  Desired& list = *loaded;
  if (list.player_id.empty() || list.playlist_id.empty()) {
    status_->SetCounts(0, 0);
    return;
  }
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return;

  const playerapi::Client api = playerapi::New(cfg->player_api_base_url, cfg->token);
  const internal::Pass pass{ctx, download_, api, *cfg, options_};

  int ready = 0;
  bool changed = false;
  std::vector<DesiredItem> empty;
  std::vector<DesiredItem>& items = list.items ? *list.items : empty;
  for (auto& item : items) {
    const auto r = internal::ReconcileDesiredItem(pass, item);
    if (r.ready) ++ready;
    changed = changed || r.changed;
  }

  if (changed) {
    // The sync cycle may have saved a newer list while this pass ran: then this pass's stamps go
    // into that list instead of putting the old one back.
    auto saved = UpdateDesired([&](Desired& on_disk) -> base::Status {
      if (on_disk.player_id == list.player_id && on_disk.playlist_id == list.playlist_id &&
          on_disk.updated_at == list.updated_at) {
        on_disk = list;
      } else {
        MergeCachedTimestamps(&on_disk, list);
      }
      return {};
    });
    if (!saved) base::Logf("file-manager: save desired: {}", saved.error());
  }

  status_->SetCounts(static_cast<int>(items.size()), ready);

  plan::Document previous;
  if (auto prev = plan::Load()) previous = std::move(*prev);
  const plan::Document next = internal::BuildStrictPlan(list);
  if (auto st = plan::Save(next); !st) {
    base::Logf("file-manager: save plan: {}", st.error());
    return;
  }
  if (auto st = nestedplaylistcursors::SyncWithPlan(previous, next); !st) {
    base::Logf("file-manager: nested playlist cursors: {}", st.error());
  }
  const internal::KeepSets keep = internal::KeepInventory(list);
  cachegc::ReconcileInventory(keep.media, keep.widgets, keep.newspaper_files);
  internal::RemoveOrphanParts(keep.media);
  internal::ReconcileAttractionCache(list);
}

}  // namespace orvek::filemanager
