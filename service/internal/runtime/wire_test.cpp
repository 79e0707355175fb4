#include "runtime/wire.h"

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/release_feed.h"
#include "showschedule/engine.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"
#include "tlscert/tlscert.h"
#include "updater/runner.h"

namespace orvek::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// One ordered log of what the wiring touched: monitor switching, policy reports, listeners, runs.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Note(std::string what) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schedule_ = std::make_shared<schedule::Runner>(std::make_unique<showschedule::Engine>(
        showschedule::EngineOptions{.clock = &clock,
                                    .graph_path = dir_ / "graph.json",
                                    .emit = [](std::string_view, std::string_view) {}}));
  }
  void TearDown() override {
    if (registry_) {
      EXPECT_TRUE(registry_->WaitIdle());
    }
  }

  Registry& Build(buildconfig::File build = {}, std::shared_ptr<updater::Runner> updates = nullptr) {
    registry_ = Wire(
        {.schedule = schedule_,
         .files = files_,
         .updater = std::move(updates),
         .sync_cycle = sync_cycle_,
         .sync_busy = sync_busy_},
        {.registry = {.clock = &clock,
                      .emit = [this](std::string_view,
                                     std::string_view msg) { journal.Note("cloud " + std::string(msg)); },
                      .debug = [this] { return debug; }},
         .screen = {.clock = &clock,
                    .monitors = {
                        .turn_on =
                            [this] {
                              journal.Note("monitors on");
                              return true;
                            },
                        .schedule_off = [this](std::function<void()>) { journal.Note("monitors off"); }},
                    .report = [this](std::string_view msg) { journal.Note("display " + std::string(msg)); }},
         .build_config = [build] { return build; }});
    return *registry_;
  }
  void Link(std::string base_url = "") {
    ASSERT_TRUE(config::Save({.player_id = "p1", .token = "t1", .player_api_base_url = base_url}));
  }
  // Playback on (an untimed slot applies at all hours) or off (no slot), announced as "startup".
  void Playback(bool on) {
    showschedule::Graph g;
    if (on) g.slots.push_back({.id = "s", .playlist_id = "P"});
    schedule_->ApplyGraph(g);
    schedule_->ReconcileNow("startup");
  }
  Record Find(std::string_view name) {
    for (auto& r : registry_->JobsSnapshot())
      if (r.name == name) return r;
    ADD_FAILURE() << "no job " << name;
    return {};
  }

  telemetry::testing::DataRoot data_root_{"wire"};
  const fs::path dir_ = data_root_.dir();
  base::FakeClock clock;
  Journal journal;
  bool debug = false;
  std::shared_ptr<schedule::Runner> schedule_;
  std::atomic<int> passes_{0};
  std::shared_ptr<filemanager::Runner> files_ = std::make_shared<filemanager::Runner>(
      nullptr, filemanager::RunnerOptions{.on_pass_start = [this] { ++passes_; }});
  std::shared_ptr<Registry> registry_;
  std::function<void(const base::Context&)> sync_cycle_;
  std::function<bool()> sync_busy_;
};

TEST_F(WireTest, UnlinkedPlayerSkipsCloudJobsWhileTheScreenPolicyRuns) {
  Registry& reg = Build();
  std::vector<std::string> names;
  for (auto& r : reg.JobsSnapshot()) names.push_back(r.name);
  // A production build has no host statistics job.
  EXPECT_THAT(names, ElementsAre("device.info", "files.reconcile", "ingest.flush.logs", "screen.power",
                                 "telemetry.flush"));

  reg.RunPass(base::Context());
  ASSERT_TRUE(reg.WaitIdle());
  clock.Advance(1s);
  reg.RunPass(base::Context());
  ASSERT_TRUE(reg.WaitIdle());
  for (const char* job : {"device.info", "files.reconcile", "ingest.flush.logs", "telemetry.flush"})
    EXPECT_EQ(Find(job).last_skip_reason, "unlinked") << job;
  const Record screen = Find("screen.power");
  EXPECT_EQ(screen.last_skip_reason, "");
  EXPECT_EQ(screen.next_run_at, clock.Now() - 1s + 600s);
  // Unlinked: the screen stays on.
  EXPECT_THAT(journal.Take(), ElementsAre("monitors on", "display screen-on source=runtime reason=periodic"));
}

// The sync cycle runs every 60 s while linked; a run due while another cycle (a new link's, the
// start-up burst's) is still going is skipped and says why.
TEST_F(WireTest, SyncCycleSkipsWhileUnlinkedOrWhileACycleRuns) {
  std::atomic<int> cycles{0};
  std::atomic<bool> busy{false};
  sync_cycle_ = [&](const base::Context&) { ++cycles; };
  sync_busy_ = [&] { return busy.load(); };
  Registry& reg = Build();
  // Passes a minute apart until `done` (three at most).
  auto passes_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 3 && !done(); ++i) {
      clock.Advance(60s);
      reg.RunPass(base::Context());
      EXPECT_TRUE(reg.WaitIdle());
    }
    return done();
  };
  EXPECT_TRUE(passes_until([&] { return Find("sync.cycle").last_skip_reason == "unlinked"; }));
  EXPECT_EQ(cycles, 0);
  Link();
  EXPECT_TRUE(passes_until([&] { return cycles == 1; }));
  busy = true;
  EXPECT_TRUE(passes_until([&] { return Find("sync.cycle").last_skip_reason == "sync running"; }));
  EXPECT_FALSE(passes_until([&] { return cycles > 1; }));
  busy = false;
  EXPECT_TRUE(passes_until([&] { return cycles == 2; }));
}

TEST_F(WireTest, HostStatisticsOnlyInANonProductionBuild) {
  Registry& reg = Build({.environment = "dev"});
  std::vector<std::string> names;
  for (auto& r : reg.JobsSnapshot()) names.push_back(r.name);
  EXPECT_THAT(names, ElementsAre("device.info", "files.reconcile", "host.stats", "ingest.flush.logs",
                                 "screen.power", "telemetry.flush"));
  // Its gate reads the build configuration afresh: this test program has none, so it is a
  // production build by now.
  reg.RunPass(base::Context());
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_EQ(Find("host.stats").last_skip_reason, "monitoring_unavailable");
}

TEST_F(WireTest, ScheduleTransitionsReachTheListenersInOrder) {
  Link();
  Registry& reg = Build();
  // Stand-ins for the jobs whose trigger the transition causes, and for a plug-in's listener.
  for (std::string_view name : {"ingest.flush.logs", "updater.check"}) {
    reg.Register({.name = std::string(name),
                  .run = [this, name](const base::Context&) -> base::Status {
                    journal.Note("run " + std::string(name));
                    return {};
                  },
                  .lane = Lane::kIO});
  }
  reg.AddScheduleListener(
      [this](const schedule::Transition& t) { journal.Note(fmt::format("plugin {}", t.active)); });

  Playback(true);
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_THAT(journal.Take(),
              ElementsAre("monitors on", "display screen-on source=runtime reason=schedule-start",
                          "display schedule-start status=running", "plugin true"));

  Playback(false);
  ASSERT_TRUE(reg.WaitIdle());
  auto seen = journal.Take();
  ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
  // The listeners in order on the announcing thread; the triggered runs on threads of their own.
  const std::vector<std::string> listeners = {
      "monitors off", "display screen-off-scheduled source=runtime reason=schedule-stop",
      "display schedule-stop status=sleeping", "plugin false"};
  std::vector<std::string> in_order;
  for (auto& s : seen)
    if (!s.starts_with("run ")) in_order.push_back(s);
  EXPECT_EQ(in_order, listeners);
  EXPECT_THAT(seen, ::testing::IsSupersetOf({"run ingest.flush.logs", "run updater.check"}));
}

// A sync cycle of the burst that saves a new desired list starts a reconcile before the burst ends.
TEST_F(WireTest, NewDesiredListStartsAReconcileAtOnce) {
  Link();
  Registry& reg = Build();
  std::atomic<bool> reconciled_during_burst = false;
  reg.StartupBurst(base::Context(), schedule_.get(), [&](const base::Context&) {
    files_->NotifyDesired();
    for (int i = 0; i < 2000 && passes_ == 0; ++i) std::this_thread::sleep_for(5ms);
    reconciled_during_burst = passes_ > 0;
  });
  EXPECT_TRUE(reconciled_during_burst);
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_EQ(Find("files.reconcile").last_error, "");
  EXPECT_TRUE(Find("files.reconcile").last_run_at.has_value());
}

TEST_F(WireTest, StartupBurstOrderAndBound) {
  Link();
  Registry& reg = Build();
  // The burst's cloud work shares one deadline, 20 s after the burst began.
  std::optional<base::SteadyTime> burst_end;
  auto bound = [&](const base::Context& ctx) {
    return ctx.Deadline() && ctx.Deadline() == burst_end ? "bounded" : "unbounded";
  };
  schedule_->SetGraphRefresher([&](const base::Context& ctx) -> base::Status {
    journal.Note(std::string("reconcile ") + bound(ctx));
    clock.Advance(5s);
    return {};
  });
  for (bool dbg : {false, true}) {
    debug = dbg;
    burst_end = clock.Steady() + 20s;
    reg.StartupBurst(base::Context(), schedule_.get(),
                     [&](const base::Context& ctx) { journal.Note(std::string("sync ") + bound(ctx)); });
    clock.Advance(601s);  // the next assertion is not held back by the last off
    auto seen = journal.Take();
    std::vector<std::string> want = {"reconcile bounded", "sync bounded", "reconcile bounded", "monitors off",
                                     "display screen-off-scheduled source=runtime reason=startup-assert"};
    if (dbg) want.push_back("cloud [runtime] job=startup burst complete");
    EXPECT_EQ(seen, want);
  }
  // Without a schedule and a sync cycle only the assertion and the report remain.
  reg.StartupBurst(base::Context(), nullptr, nullptr);
  EXPECT_THAT(journal.Take(),
              ElementsAre("monitors off", "display screen-off-scheduled source=runtime reason=startup-assert",
                          "cloud [runtime] job=startup burst complete"));
}

// A graph refresher that hangs (a cloud that does not answer) holds the burst at its first
// reconcile, at most until the burst's bound; when the bound passes the rest of the burst's cloud
// work sees it at once, and when the service stops instead, the rest of the burst sees the stop.
// Each way the refresher's failure is logged and every step still runs.
TEST_F(WireTest, StartupBurstWaitsOutAHangingRefresher) {
  Link();
  Registry& reg = Build();
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the service stops" : "the bound passes");
    base::LogCapture log;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::mutex mu;
    std::condition_variable_any cv;
    int calls = 0;
    schedule_->SetGraphRefresher([&](const base::Context& c) -> base::Status {
      journal.Note("refresh");
      if (calls++ > 0) return {};
      std::unique_lock lock(mu);
      cv.wait(lock, c.token(), [] { return false; });
      if (auto err = c.Err()) return std::unexpected(*err);
      return std::unexpected(base::Error("player api: timed out"));
    });
    auto burst = std::async(std::launch::async, [&, c = ctx] {
      reg.StartupBurst(c, schedule_.get(), [this](const base::Context& sync) {
        if (auto err = sync.Err()) return journal.Note("sync sees " + err->message());
        journal.Note("sync in time");
      });
    });

    // Nothing after the first reconcile runs while its refresher hangs.
    EXPECT_EQ(burst.wait_for(300ms), std::future_status::timeout);
    EXPECT_THAT(journal.Take(), ElementsAre("refresh"));
    if (stop) {
      cancel();
    } else {
      clock.Advance(20s);  // the burst's bound
    }
    burst.get();
    const std::string seen = stop ? "context canceled" : "context deadline exceeded";
    EXPECT_THAT(journal.Take(),
                ElementsAre("sync sees " + seen, "refresh", "monitors off",
                            "display screen-off-scheduled source=runtime reason=startup-assert"));
    EXPECT_EQ(log.Count("showschedule: graph refresh: " + seen), 1u);
    schedule_->SetGraphRefresher(nullptr);  // it refers to this pass's locals
    clock.Advance(601s);                    // the next assertion is not held back by this one's off
    cancel();
  }
}

// The update check: a job of the IO lane behind the updates gate, and one check inside Wire,
// before it returns, that a feed which never answers holds up for 20 s at most.
TEST_F(WireTest, UpdateCheckJobAndTheStartUpCheck) {
  const auto tls = orvek::testing::MakeSelfSigned(dir_, {"*.example.test"});
  fakecloud::ReleaseFeed feed({tls.cert.string(), tls.key.string()});
  ASSERT_TRUE(feed.Start());
  feed.AddFile("releases.example.test", "/player/linux/latest.yml", "version: 9.9.9\npath: p.zip\n");
  feed.SetBehaviour("releases.example.test", "/player/linux/latest.yml", {.delay = 60s});
  std::vector<std::string> lines;
  auto updates = std::make_shared<updater::Runner>(
      updater::Client({.ca_file = tls.cert.string(),
                       .connect_to = {"releases.example.test:443:127.0.0.1:" + std::to_string(feed.port())}}),
      nullptr, updater::RunnerOptions{.emit = [&](std::string_view, std::string_view text) {
        lines.emplace_back(text);
      }});

  // A linked player: the check in Wire reaches the feed and gives up after 20 s of the clock.
  ASSERT_TRUE(config::Save({.player_id = "p1", .token = "t1", .project_domain = "example.test"}));
  std::thread wiring([&] { Build({}, updates); });
  for (int i = 0; i < 1000 && feed.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(feed.Requests().size(), 1u);
  EXPECT_TRUE(updates->ColdStart()) << "Wire waits for its check";
  clock.Advance(kStartupUpdateCheckBound);
  wiring.join();
  EXPECT_FALSE(updates->ColdStart());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Ошибка проверки обновлений: ")) << lines[0];
  EXPECT_NE(lines[0].find("context deadline exceeded"), std::string::npos) << lines[0];
  feed.Stop();

  // Unlinked in a production build: the job is skipped by its gate.
  ASSERT_TRUE(config::Save({}));
  clock.Advance(updater::kCheckIntervalProd);
  registry_->RunPass(base::Background());
  ASSERT_TRUE(registry_->WaitIdle());
  EXPECT_EQ(Find("updater.check").last_skip_reason, "updates_disabled");
}

// The check inside Wire is the start's one look at the feed: the scheduler's first pass does not
// read it again, the next scheduled check comes one interval later, and an end of playback still
// checks at once.
TEST_F(WireTest, TheFeedIsReadOnceAtStart) {
  const auto tls = orvek::testing::MakeSelfSigned(dir_, {"*.example.test"});
  fakecloud::ReleaseFeed feed({tls.cert.string(), tls.key.string()});
  ASSERT_TRUE(feed.Start());
  feed.AddFile("releases.example.test", "/player/linux/latest.yml", "version: 1.0.0\npath: p.zip\n");
  auto runner = [&] {
    return std::make_shared<updater::Runner>(
        updater::Client(
            {.ca_file = tls.cert.string(),
             .connect_to = {"releases.example.test:443:127.0.0.1:" + std::to_string(feed.port())}}),
        nullptr,
        updater::RunnerOptions{.emit = [](std::string_view, std::string_view) {},
                               .current_version = [] { return std::string("1.0.0"); }});
  };
  auto feed_reads = [&] { return feed.Requests().size(); };
  // Five passes a second apart: time for a job that the IO limit holds back to get its turn.
  auto passes = [&] {
    for (int i = 0; i < 5; ++i) {
      registry_->RunPass(base::Background());
      ASSERT_TRUE(registry_->WaitIdle());
      clock.Advance(1s);
    }
  };
  const config::File linked{.player_id = "p1", .token = "t1", .project_domain = "example.test"};

  ASSERT_TRUE(config::Save(linked));
  const SysTime start = clock.Now();
  Build({}, runner());
  EXPECT_EQ(feed_reads(), 1u) << "the check inside Wire";
  passes();
  EXPECT_EQ(feed_reads(), 1u) << "the scheduler's first passes read the feed again";
  const Record first = Find("updater.check");
  ASSERT_TRUE(first.next_run_at);
  EXPECT_EQ(*first.next_run_at, start + updater::kCheckIntervalOther);

  clock.Advance(start + updater::kCheckIntervalOther - 1s - clock.Now());
  registry_->RunPass(base::Background());
  ASSERT_TRUE(registry_->WaitIdle());
  EXPECT_EQ(feed_reads(), 1u);
  clock.Advance(1s);
  passes();
  EXPECT_EQ(feed_reads(), 2u) << "one interval after the start";

  Playback(true);
  Playback(false);  // an end of playback checks at once
  ASSERT_TRUE(registry_->WaitIdle());
  EXPECT_EQ(feed_reads(), 3u);

  // A player that could not check at start (updates disabled then) checks as soon as it may.
  ASSERT_TRUE(config::Save({}));
  Build({}, runner());
  ASSERT_TRUE(config::Save(linked));
  passes();
  EXPECT_EQ(feed_reads(), 4u) << RecordsJSON(registry_->JobsSnapshot());
  feed.Stop();
}

// At an end of playback the log buffer is uploaded by the job and by one more upload beside it;
// the two take turns, so every line reaches the cloud exactly once.
TEST_F(WireTest, EndOfPlaybackUploadsEachLogLineOnce) {
  fakecloud::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  cloud.SetRequestHook([](const fakecloud::RecordedRequest&) { std::this_thread::sleep_for(100ms); });
  Link(cloud.PlayerAPIBase());
  Registry& reg = Build();
  Playback(true);
  ASSERT_TRUE(reg.WaitIdle());

  for (int i = 0; i < 20; ++i) telemetry::EmitLog("INFO", fmt::format("[test] line {}", i));
  telemetry::WaitIdle();
  Playback(false);
  ASSERT_TRUE(reg.WaitIdle());

  std::multiset<std::string> messages;
  for (auto& batch : cloud.IngestBatches()) {
    for (auto& line : batch.lines) {
      auto pos = line.find("[test] line ");
      if (pos != std::string::npos) messages.insert(line.substr(pos, line.find('"', pos) - pos));
    }
  }
  EXPECT_EQ(messages.size(), 20u);
  EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()).size(), 20u);
  EXPECT_TRUE(telemetry::ReadLogBufferRecords().empty());
}

TEST(WantDisplayOn, FollowsLinkStateAndPlayback) {
  std::string tmpl = (fs::temp_directory_path() / "orvek-wire-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  ::setenv("ORVEK_PLAYER_DATA", tmpl.c_str(), 1);
  base::FakeClock clock;
  schedule::Runner runner(std::make_unique<showschedule::Engine>(showschedule::EngineOptions{
      .clock = &clock, .graph_path = fs::path(tmpl) / "graph.json", .emit = [](auto, auto) {}}));
  EXPECT_TRUE(WantDisplayOn(&runner));  // unlinked
  EXPECT_TRUE(WantDisplayOn(nullptr));
  ASSERT_TRUE(config::Save({.player_id = "p", .token = "t"}));
  EXPECT_FALSE(WantDisplayOn(&runner));  // linked, idle
  runner.ApplyGraph({.slots = {{.id = "s", .playlist_id = "P"}}});
  runner.ReconcileNow("startup");
  EXPECT_TRUE(WantDisplayOn(&runner));
  ASSERT_TRUE(config::Save({.mode = "local"}));
  EXPECT_FALSE(WantDisplayOn(nullptr));  // local: the playback flag, which the playing hours decide
  EXPECT_TRUE(WantDisplayOn(&runner));
  fs::remove(fs::path(tmpl) / "config.json.last-good");  // nothing to come back from
  base::WriteFileAtomic(fs::path(tmpl) / "config.json", "{broken");
  EXPECT_FALSE(WantDisplayOn(nullptr));  // unreadable: the playback flag alone
  EXPECT_TRUE(WantDisplayOn(&runner));
  ::unsetenv("ORVEK_PLAYER_DATA");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace orvek::runtime
