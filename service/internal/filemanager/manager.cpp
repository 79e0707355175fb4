#include "filemanager/manager.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/memory.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/mode_gate.h"
#include "filemanager/desired.h"
#include "filemanager/reconcile.h"
#include "nestedplaylistcursors/cursors.h"
#include "paths/paths.h"
#include "plan/plan.h"
#include "playerapi/playerapi.h"
#include "telemetry/telemetry.h"

namespace orvek::filemanager {
namespace {

bool Complete(int desired, int ready) { return desired > 0 && ready >= desired; }

// Tells top-level items apart from one pass to the next.
std::string ItemKey(const DesiredItem& item) {
  return fmt::format("{}\n{}\n{}\n{}", item.type, item.media_object_id, item.media_id, item.widget_id);
}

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
  // A pass that ends in an exception (the job registry catches it) must not leave the runner
  // believing a pass is still running, which would turn every later call away.
  struct Release {
    Runner* self;
    ~Release() {
      std::lock_guard lock(self->mu_);
      self->running_ = false;
    }
  } release{this};
  while (true) {
    {
      std::lock_guard lock(mu_);
      pending_ = false;  // this pass serves every call that came before it
      ++passes_;
    }
    RunPass(ctx);
    base::ReleaseFreeMemory();
    std::lock_guard lock(mu_);
    // A pass that was asked for during this one and could not run here (the context ended) is the
    // next caller's: it finds pending_ set and runs a pass anyway.
    if (!pending_ || ctx.Done()) return;
  }
}

base::Result<Runner::LoadedDesired> Runner::LoadDesiredList() {
  const auto path = paths::DesiredPath();
  const auto before = base::IdentityOf(path);
  if (before && desired_id_ == before && desired_copy_) {
    LoadedDesired kept{std::move(*desired_copy_), before};
    desired_copy_.reset();
    desired_id_.reset();
    return kept;
  }
  desired_copy_.reset();
  desired_id_.reset();
  auto list = LoadDesired();
  if (!list) return std::unexpected(list.error());
  // Writers replace the file by renaming a new one over it, so the same identity before and after
  // the read means the bytes read are that file's.
  const auto after = base::IdentityOf(path);
  LoadedDesired loaded{std::move(*list), std::nullopt};
  if (before && after == before) loaded.id = before;
  return loaded;
}

void Runner::KeepDesiredList(LoadedDesired loaded) {
  // A long list is read again rather than held between passes: the sync cycle builds the next one
  // beside it.
  constexpr long long kKeptDesiredBytes = 2 << 20;
  if (!loaded.id || loaded.id->size > kKeptDesiredBytes ||
      base::IdentityOf(paths::DesiredPath()) != loaded.id)
    return;
  desired_id_ = loaded.id;
  desired_copy_ = std::move(loaded.list);
}

namespace {

bool IsPlaylist(const plan::Item& item) { return item.type == "playlist"; }

}  // namespace

plan::Document Runner::LoadPreviousPlaylists() {
  if (plan_id_ && base::IdentityOf(paths::PlanPath()) == plan_id_) return plan_copy_;
  auto prev = plan::LoadWhere(IsPlaylist);
  return prev ? std::move(*prev) : plan::Document{};
}

void Runner::RememberPlan(const plan::Document& doc) {
  plan_id_ = base::IdentityOf(paths::PlanPath());
  if (plan_id_) plan_copy_ = doc;
}

void Runner::RunPass(const base::Context& outer) {
  if (options_.on_pass_start) options_.on_pass_start();
  // A switch of local mode, a new link or an unlink cancels the pass and waits for it: what the
  // pass would write after that belongs to a link that is gone.
  const base::ChangeGate::Hold hold = config::ModeGate().Enter(outer);
  const base::Context& ctx = hold.ctx();
  auto abandoned = [&] {
    if (!hold.Changed()) return false;
    base::LogLine("file-manager: pass stopped: the player's mode or link changed");
    return true;
  };

  auto loaded = LoadDesiredList();
  if (!loaded) {
    base::Logf("file-manager: load desired: {}", base::EscapeControl(loaded.error().message()));
    return;
  }
  Desired& list = loaded->list;
  if (list.player_id.empty() || list.playlist_id.empty()) {
    if (!abandoned()) status_->SetCounts(0, 0);
    return;
  }
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return;

  const playerapi::Client api = playerapi::New(cfg->player_api_base_url, cfg->token);
  const internal::Dirs dirs = internal::Dirs::Current();
  const internal::Pass pass{ctx, download_, api, *cfg, options_, dirs, import_failures_};

  bool changed = false;
  std::vector<DesiredItem> empty;
  std::vector<DesiredItem>& items = list.items ? *list.items : empty;
  // Items that failed last time go after the others; each group keeps the list's order.
  std::vector<DesiredItem*> order;
  order.reserve(items.size());
  for (bool failed_before : {false, true}) {
    for (auto& item : items) {
      if (failed_last_pass_.contains(ItemKey(item)) == failed_before) order.push_back(&item);
    }
  }
  std::set<std::string> failed;
  for (DesiredItem* item : order) {
    if (abandoned()) return;
    const std::string key = ItemKey(*item);
    const bool had_its_turn = !ctx.Done();
    const internal::ItemResult r = internal::ReconcileDesiredItem(pass, *item);
    changed = r.changed || changed;
    // An item that the pass's end kept from its turn did not fail: it keeps its place.
    if (!r.ready && (had_its_turn || failed_last_pass_.contains(key))) failed.insert(key);
  }
  failed_last_pass_ = std::move(failed);
  if (abandoned()) return;
  // Counted by the plan's own rule: an item whose replacement failed still plays its old file, so
  // it is ready, and an item the plan leaves out is not.
  int ready = 0;
  for (const auto& item : items) ready += internal::ItemReady(item, dirs) ? 1 : 0;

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
    if (!saved) base::Logf("file-manager: save desired: {}", base::EscapeControl(saved.error().message()));
  }

  status_->SetCounts(static_cast<int>(items.size()), ready);

  const plan::Document previous = LoadPreviousPlaylists();
  {
    // Written item by item; of the new plan only its playlists are kept, all the cursors need.
    // A plan the same as the one on disk is not written again.
    plan::Document next = internal::StrictPlanHead(list);
    std::optional<internal::StrictPlanItems> items;
    auto st = plan::SaveEachIfChanged(next, [&]() -> plan::ItemSource {
      next.items.emplace();
      items.emplace(list, dirs);
      return [&]() -> std::optional<plan::Item> {
        auto item = items->Next();
        if (item && IsPlaylist(*item)) next.items->push_back(*item);
        return item;
      };
    });
    if (!st) {
      plan_id_.reset();
      base::Logf("file-manager: save plan: {}", base::EscapeControl(st.error().message()));
      return;
    }
    RememberPlan(next);
    if (auto st = nestedplaylistcursors::SyncWithPlan(previous, next); !st) {
      base::Logf("file-manager: nested playlist cursors: {}", base::EscapeControl(st.error().message()));
    }
  }
  const internal::KeepSets keep = internal::KeepInventory(list, dirs);
  cachegc::ReconcileInventory(keep.media, keep.widgets, keep.newspaper_files);
  internal::RemoveOrphanParts(keep.media, dirs);
  import_failures_.Retain(keep.media);
  internal::ReconcileAttractionCache(list, dirs);
  if (!changed) KeepDesiredList(std::move(*loaded));
}

}  // namespace orvek::filemanager
