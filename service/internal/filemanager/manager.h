// The content reconcile: brings the caches in line with the desired-content list and writes the
// playback plan with only the items that are ready to play. One pass downloads image and video files,
// fetches newspaper posts, downloads and installs attraction packages, counts desired and ready
// items, saves back what it cached, writes the plan, resynchronises the nested-playlist cursors and
// prunes the caches. It is the body of the job "files.reconcile".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "filemanager/desired.h"
#include "filemanager/import_failures.h"
#include "httpclient/httpclient.h"
#include "plan/plan.h"

namespace orvek::filemanager {

// Size caps of downloads.
inline constexpr std::uint64_t kMaxMediaBytes = 4ull << 30;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

// The inventory counts, shared with the local API and the sync report.
class Status {
 public:
  // Stores both counts. When the inventory's completeness changes, sends the cloud event log line
  // "[inventory] ok=<true|false> ready=<ready>/<desired>" (after the lock is released).
  void SetCounts(int desired, int ready);
  // Desired above 0 and ready at least desired.
  bool InventoryOK() const;
  int DesiredCount() const;
  int ReadyCount() const;

 private:
  mutable std::shared_mutex mu_;
  int desired_ = 0;
  int ready_ = 0;
};

struct RunnerOptions {
  // Downloads of media, packages and newspaper images: no overall time-out, so a large file over a
  // slow line can finish, but one that moves under 16 KiB/s for a minute fails (a dead or trickling
  // peer would otherwise hold the whole pass).
  httpclient::Options download{.connect_timeout = std::chrono::seconds(30),
                               .stall_timeout = std::chrono::seconds(120),
                               .min_bytes_per_second = 16 * 1024,
                               .min_rate_window = std::chrono::seconds(60)};
  std::uint64_t max_media_bytes = kMaxMediaBytes;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // Test seam: called at the start of every pass, on the pass's thread.
  std::function<void()> on_pass_start;
};

class Runner {
 public:
  // A null status is replaced by a new one.
  explicit Runner(std::shared_ptr<Status> status = nullptr, RunnerOptions options = {});

  Status& status() const { return *status_; }
  std::shared_ptr<Status> shared_status() const { return status_; }

  // The job wiring sets a callback that triggers "files.reconcile".
  void SetOnWake(std::function<void()> on_wake);
  // Calls the wake-up callback when one is set; the sync cycle calls it after saving a new desired
  // list.
  void NotifyDesired();

  // One pass. Passes never overlap: a call that arrives while a pass runs returns at once and has
  // the running pass followed by exactly one more (however many calls arrived meanwhile), run by the
  // caller that ran the first. Blocks for the pass; downloads follow `ctx`.
  void Reconcile(const base::Context& ctx);

  // Passes started so far.
  std::uint64_t PassesStarted() const;

 private:
  void RunPass(const base::Context& ctx);

  // The last desired list read and the playlist items of the last plan written, with the identity
  // (inode, size, times) of the file they match: a pass over 1,000 items spends most of its time
  // parsing those two files, and they rarely change. Used only while the file on disk is still that
  // same file. The list is the pass's own while a pass runs, never a second copy of it.
  using FileIdentity = internal::FileIdentity;
  struct LoadedDesired {
    Desired list;
    std::optional<FileIdentity> id;  // the file it was read from, when that is known for sure
  };
  base::Result<LoadedDesired> LoadDesiredList();
  // Keeps `list` for the next pass while desired.json is still the file it was read from.
  void KeepDesiredList(LoadedDesired loaded);
  // The previous plan's playlist items: all the nested playlists' cursors are judged by.
  plan::Document LoadPreviousPlaylists();
  // Requires: `doc` holds only the playlist items of the plan just written.
  void RememberPlan(const plan::Document& doc);
  std::optional<FileIdentity> desired_id_;
  std::optional<Desired> desired_copy_;
  std::optional<FileIdentity> plan_id_;
  plan::Document plan_copy_;
  // Top-level items (by ItemKey) that failed in the last pass: the next pass takes them after the
  // others, so a slow or dead one can't keep the rest from their turn pass after pass.
  std::set<std::string> failed_last_pass_;
  internal::ImportFailures import_failures_;

  std::shared_ptr<Status> status_;
  RunnerOptions options_;
  httpclient::Client download_;

  mutable std::mutex mu_;
  std::function<void()> on_wake_;
  bool running_ = false;
  bool pending_ = false;
  std::uint64_t passes_ = 0;
};

}  // namespace orvek::filemanager
