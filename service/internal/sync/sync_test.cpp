#include "sync/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/write_health.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "filemanager/desired.h"
#include "filemanager/manager.h"
#include "paths/paths.h"
#include "plan/plan.h"
#include "plugincatalog/plugincatalog.h"
#include "plugins/alerts/alerts.h"
#include "showschedule/graph.h"
#include "statejson/statejson.h"
#include "support/black_hole.h"
#include "support/file_size_limit.h"
#include "telemetry/testing.h"

namespace orvek::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::EnsureLayout());
    ASSERT_TRUE(cloud_.Start());
    schedule_ = schedule::NewRunner();
  }
  void TearDown() override { cloud_.Stop(); }
  config::File Linked() const {
    return {
        .mode = "cloud", .player_id = "p1", .token = "tok", .player_api_base_url = cloud_.PlayerAPIBase()};
  }

  telemetry::testing::DataRoot data_root_{"sync"};
  const fs::path root_ = data_root_.dir();
  fakecloud::FakeCloud cloud_;
  std::unique_ptr<schedule::Runner> schedule_;
};

TEST_F(RefreshTest, LocalModeComesFromTheStoredConfigurationWithoutTheCloud) {
  Runner sync(schedule_.get());
  ASSERT_TRUE(config::Save({.mode = " local "}));
  ASSERT_TRUE(sync.RefreshShowSchedule(base::Background()));
  schedule_->ReconcileNow("config");
  EXPECT_TRUE(schedule_->PlaybackActive());
  EXPECT_EQ(schedule_->Label(), "local");

  // Leaving local mode without a link: the engine goes back to its (empty) graph.
  ASSERT_TRUE(config::Save({}));
  ASSERT_TRUE(sync.RefreshShowSchedule(base::Background()));
  schedule_->ReconcileNow("config");
  EXPECT_FALSE(schedule_->PlaybackActive());
  EXPECT_EQ(cloud_.RequestCount(), 0u);
}

TEST_F(RefreshTest, ALinkedPlayerTakesItsSlotsFromThePlayerRecord) {
  ASSERT_TRUE(config::Save(Linked()));
  cloud_.SetToken("tok");
  cloud_.SetPlayer(R"({"id": "p1", "schedule_slots": [
      {"id": "a", "playlist_id": " P ", "effective_from_date": "", "effective_to_date": null,
       "start_time": "", "end_time": "", "recurrence": "", "days_of_week": [], "z": 1},
      {"id": "b", "playlist_id": "  ", "effective_from_date": "", "effective_to_date": "2030-01-01",
       "start_time": "09:00", "end_time": "10:00", "recurrence": "", "days_of_week": [], "z": 2}]})");
  Runner sync(schedule_.get());
  schedule_->SetGraphRefresher([&](const base::Context& ctx) { return sync.RefreshShowSchedule(ctx); });
  schedule_->ReconcileNow("startup");

  EXPECT_TRUE(schedule_->PlaybackActive());
  EXPECT_EQ(schedule_->ActivePlaylistID(), "P");
  auto graph = showschedule::LoadGraph();
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->slots.size(), 1u);  // the slot without a playlist never takes part
  EXPECT_EQ(graph->slots[0].effective_to_date, "");
  EXPECT_EQ(cloud_.RequestsTo("GET", cloud_.Api("/players/p1/")).size(), 1u);
}

TEST_F(RefreshTest, ACloudErrorIsReturnedAndTheGraphHeldStays) {
  ASSERT_TRUE(config::Save(Linked()));
  ASSERT_TRUE(showschedule::SaveGraph(showschedule::Graph{.slots = {{.id = "s", .playlist_id = "Q"}}}));
  schedule_ = schedule::NewRunner();
  cloud_.Script("GET", cloud_.Api("/players/p1/"), {.status = 500, .body = R"({"detail": "down"})"});
  Runner sync(schedule_.get());
  auto st = sync.RefreshShowSchedule(base::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("down"), std::string::npos) << st.error().message();
  schedule_->ReconcileNow("watchdog");
  EXPECT_EQ(schedule_->ActivePlaylistID(), "Q");
}

// However long the caller would wait, the cloud gets the refresh bound and no more.
TEST_F(RefreshTest, ACloudThatNeverAnswersIsGivenUpAtTheBound) {
  BlackHole cloud;
  config::File linked = Linked();
  linked.player_api_base_url = cloud.URL() + "/v1";
  ASSERT_TRUE(config::Save(linked));
  Runner sync(schedule_.get(), {}, std::chrono::milliseconds(300));
  auto st = sync.RefreshShowSchedule(base::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("context deadline exceeded"), std::string::npos)
      << st.error().message();
}

TEST_F(RefreshTest, AnUnreadableConfigurationIsAnErrorAndChangesNothing) {
  ASSERT_TRUE(config::Save({.mode = "local"}));
  schedule_ = schedule::NewRunner();  // in local mode from the stored configuration
  schedule_->ReconcileNow("startup");
  ASSERT_TRUE(schedule_->PlaybackActive());
  fs::remove(paths::ConfigGoodCopyPath());  // nothing to come back from
  std::ofstream(root_ / "config.json") << "{";
  Runner sync(schedule_.get());
  EXPECT_FALSE(sync.RefreshShowSchedule(base::Background()));
  EXPECT_TRUE(schedule_->PlaybackActive());
  EXPECT_TRUE(Runner(nullptr).RefreshShowSchedule(base::Background()));
}

// A linked player against the fake cloud: the real schedule runner, content store runner and
// state files in a temporary data root; the cooldown on a fake clock of the test's own.
class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::EnsureLayout());
    ASSERT_TRUE(cloud_.Start());
    cloud_.SetToken("tok");
    cloud_.SetPlayer(kPlayer);
    schedule_ = schedule::NewRunner();
    files_ = std::make_unique<filemanager::Runner>();
    files_->SetOnWake([this] { ++desired_wakes_; });
    MakeRunner();
    ASSERT_TRUE(config::Save(Linked()));
  }
  void TearDown() override { cloud_.Stop(); }

  void MakeRunner() {
    sync_ =
        std::make_unique<Runner>(nullptr, schedule_.get(), files_.get(),
                                 Runner::Options{.client = [this](std::string_view base, std::string token) {
                                   playerapi::Client c = playerapi::New(base, std::move(token));
                                   c.cooldown = &cooldown_;
                                   return c;
                                 }});
    schedule_->SetGraphRefresher(
        [s = sync_.get()](const base::Context& ctx) { return s->RefreshShowSchedule(ctx); });
    sync_->SetCallbacks(
        {.display_alive = [](std::chrono::nanoseconds w) { return w == 120s; },
         .on_cloud_revoked = [this](std::string_view token) { revoked_.emplace_back(token); }});
  }

  config::File Linked() const {
    return {.mode = "cloud",
            .player_id = "p1",
            .token = "tok",
            .player_api_base_url = cloud_.PlayerAPIBase(),
            .player_name = "Hall",
            .screen_resolution = "1920x1080",
            .window_position_x = 10,
            .window_position_y = 20};
  }

  // The player record that matches Linked(); `patch` is merged into it.
  std::string PlayerWith(const json& patch) const {
    json p = json::parse(kPlayer);
    p.merge_patch(patch);
    return p.dump();
  }

  // What another writer may store while a cycle waits for the cloud: an unlink, or a new link.
  struct LinkChange {
    const char* name;
    std::function<void(config::File&)> change;
  };
  static std::vector<LinkChange> LinkChanges() {
    return {{"unlink",
             [](config::File& f) {
               f.mode.clear();
               f.player_id.clear();
               f.token.clear();
               f.player_name.clear();
             }},
            {"new link", [](config::File& f) {
               f.player_id = "p2";
               f.token = "tok2";
             }}};
  }

  Status::Snap Snap() const { return sync_->status()->Snapshot(); }
  std::size_t Count(const char* method, const std::string& path) const {
    return cloud_.RequestsTo(method, cloud_.Api(path)).size();
  }
  std::vector<json> Reports() const {
    std::vector<json> out;
    for (const auto& r : cloud_.RequestsTo("POST", cloud_.Api("/players/p1/sync-report/")))
      out.push_back(json::parse(r.body));
    return out;
  }
  static ino_t Inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static constexpr const char* kPlayer =
      R"({"id": "p1", "name": "Hall", "screen_resolution": "1920x1080", "window_position_x": 10,
          "window_position_y": 20, "pult_enabled": false, "schedule_slots": []})";

  telemetry::testing::DataRoot data_root_{"sync-cycle"};
  const fs::path root_ = data_root_.dir();
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_;
  playerapi::Cooldown cooldown_{clock_};
  std::unique_ptr<schedule::Runner> schedule_;
  std::unique_ptr<filemanager::Runner> files_;
  std::unique_ptr<Runner> sync_;
  std::atomic<int> desired_wakes_{0};
  std::vector<std::string> revoked_;
};

TEST_F(CycleTest, ACycleWritesTheConfigurationAndCatalogueOnlyOnChangeAndReports) {
  cloud_.SetPlugins(R"([{"system_name": "meter_energy", "name": "Meter", "is_active": false,
                         "player_hours_only": true, "config": {"host": "10.0.0.5", "port": 4059}}])");
  const fs::path cfg_file = root_ / "config.json", desired = root_ / "state" / "desired.json",
                 catalogue = root_ / "state" / "plugins.json";
  const ino_t cfg_inode = Inode(cfg_file);

  sync_->RunOnce(base::Background());
  EXPECT_EQ(Snap().last_sync_ok, true);
  EXPECT_EQ(Snap().last_sync_error, "");
  EXPECT_TRUE(Snap().last_api_contact.has_value());
  EXPECT_EQ(Inode(cfg_file), cfg_inode) << "an unchanged configuration was rewritten";
  ASSERT_TRUE(fs::exists(desired));
  auto entries = plugins::LoadSnapshot();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE((*entries)[0].is_active) << "stored active whatever the cloud said";
  EXPECT_EQ(json::parse((*entries)[0].config), json({{"host", "10.0.0.5"}, {"port", 4059}}));
  struct stat st {};
  ASSERT_EQ(::stat(catalogue.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GE(desired_wakes_.load(), 1);

  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const json& r = reports[0];
  EXPECT_EQ(r["errors"], json::array());
  EXPECT_FALSE(r.contains("errors_since_last"));
  EXPECT_EQ(r["health"], json({{"linked", true},
                               {"playback_active", false},
                               {"plan_ok", true},
                               {"inventory_ok", false},
                               {"display_alive", true},
                               {"schedule_window", ""}}));
  EXPECT_TRUE(r["reported_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(r["reported_at"].get<std::string>().size(), 20u) << "whole seconds";

  // The same answers again: nothing is written, the desired list included.
  const ino_t catalogue_inode = Inode(catalogue), desired_inode = Inode(desired);
  sync_->RunOnce(base::Background());
  EXPECT_EQ(Inode(cfg_file), cfg_inode);
  EXPECT_EQ(Inode(catalogue), catalogue_inode);
  EXPECT_EQ(Inode(desired), desired_inode) << "an unchanged playlist was written again";
  EXPECT_EQ(Reports().size(), 2u);

  // Request order of a full cycle with no task: settings, refresh, the reconcile's refresh,
  // playlist, task, plug-ins, report.
  std::vector<std::string> seen;
  cloud_.ClearJournal();
  sync_->RunOnce(base::Background());
  for (const auto& req : cloud_.Requests()) seen.push_back(req.method + " " + req.path);
  const std::string p = cloud_.Api("/players/p1/");
  // The reconcile's own graph read is cut short when a wake-up is pending: two or three reads.
  const auto reads = std::count(seen.begin(), seen.end(), "GET " + p);
  EXPECT_TRUE(reads == 2 || reads == 3) << reads;
  seen.erase(seen.begin(), seen.begin() + reads);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"GET " + cloud_.Api("/playlists/p1/"), "GET " + p + "tasks/pending/",
                                      "GET " + p + "plugins/", "POST " + p + "sync-report/"}));
}

TEST_F(CycleTest, PlayerSettingsChangeOnlyTheirFields) {
  struct Case {
    const char* name;
    json patch;
    config::File want;  // from Linked()
    std::vector<std::string> lines;
  };
  config::File base = Linked();
  auto with = [&](auto&& f) {
    config::File c = base;
    f(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"blank name", {{"name", "  "}}, base, {}},
      {"one position only", {{"window_position_y", nullptr}}, base, {}},
      {"pult only",
       {{"pult_enabled", true}},
       with([](config::File& c) { c.pult_enabled = true; }),
       {"sync: pult_enabled from API → true"}},
      {"resolution cleared",
       {{"screen_resolution", " "}},
       with([](config::File& c) {
         c.screen_resolution.clear();
         c.window_position_x.reset();
         c.window_position_y.reset();
       }),
       {"sync: screen resolution from API → \"\""}},
      {"moved and renamed",
       {{"window_position_x", 0}, {"name", " Lobby "}},
       with([](config::File& c) {
         c.window_position_x = 0;
         c.player_name = "Lobby";
       }),
       {"sync: window position from API → 0,20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::Save(base));
    const ino_t before = Inode(root_ / "config.json");
    cloud_.SetPlayer(PlayerWith(c.patch));
    base::LogCapture log;
    sync_->RunOnce(base::Background());
    EXPECT_EQ(config::Load().value_or(config::File{}), c.want);
    if (c.want == base) {
      EXPECT_EQ(Inode(root_ / "config.json"), before);
    }
    for (const auto& line : c.lines) EXPECT_EQ(log.Count(line), 1u) << line;
    EXPECT_EQ(log.Count("from API"), c.lines.size());
    EXPECT_TRUE(Snap().last_sync_ok);
  }
}

TEST_F(CycleTest, A401InAnyStepRevokesOnceAndPostsNoReport) {
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"GET", "/players/p1/"},
      {"GET", "/playlists/p1/"},
      {"GET", "/players/p1/tasks/pending/"},
      {"GET", "/players/p1/plugins/"},
  };
  for (const auto& [method, path] : steps) {
    SCOPED_TRACE(path);
    revoked_.clear();
    cloud_.ClearJournal();
    cloud_.Script(method, cloud_.Api(path), {.status = 401, .body = R"({"detail": "Invalid token."})"});
    sync_->RunOnce(base::Background());
    EXPECT_EQ(revoked_, std::vector<std::string>{"tok"});
    EXPECT_TRUE(Snap().last_sync_ok);
    EXPECT_EQ(Snap().last_sync_error, "");
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(Count("POST", "/players/p1/sync-report/"), 0u);
  }
}

// The task runs on after its cycle, but a 401 to its acknowledgement still means a revoked token.
TEST_F(CycleTest, A401ToATasksAcknowledgementRevokesWhenTheTaskEnds) {
  cloud_.PushTask(R"({"id": "t1", "kind": "no.such.kind"})");
  cloud_.Script("POST", cloud_.Api("/players/p1/tasks/t1/ack/"),
                {.status = 401, .body = R"({"detail": "Invalid token."})"});
  sync_->RunOnce(base::Background());
  ASSERT_TRUE(sync_->tasks().WaitIdle());
  EXPECT_EQ(revoked_, std::vector<std::string>{"tok"});
  EXPECT_TRUE(Snap().last_sync_ok);
}

TEST_F(CycleTest, RateLimitsStopTheCycleAndTheCooldownHoldsTheNext) {
  cloud_.Script("GET", cloud_.Api("/players/p1/"),
                {.status = 429, .body = R"({"detail": "slow down"})", .headers = {{"Retry-After", "60"}}});
  base::LogCapture log;
  sync_->RunOnce(base::Background());
  EXPECT_EQ(cloud_.RequestCount(), 1u) << "nothing after the refused settings request";
  EXPECT_FALSE(Snap().last_sync_ok);
  EXPECT_EQ(Snap().last_sync_error, "slow down");
  EXPECT_EQ(log.Count("sync: player settings: rate limited, skip rest of cycle: slow down"), 1u);

  sync_->RunOnce(base::Background());
  EXPECT_EQ(cloud_.RequestCount(), 1u) << "nothing leaves during the cooldown";
  EXPECT_EQ(Snap().last_sync_error, "rate limited (client cooldown)");
  EXPECT_EQ(log.Count("sync: skipped (player api rate-limit cooldown)"), 1u);

  // A 429 on the task step ends the cycle there too.
  clock_.Advance(61s);
  cloud_.ClearJournal();
  cloud_.Script("GET", cloud_.Api("/players/p1/tasks/pending/"),
                {.status = 429, .body = R"({"detail": "later"})"});
  sync_->RunOnce(base::Background());
  EXPECT_EQ(Snap().last_sync_error, "get pending task: later");
  EXPECT_EQ(Count("GET", "/players/p1/plugins/"), 0u);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CycleTest, OtherErrorsOfSettingsTasksAndPluginsStillEndWithAReport) {
  cloud_.Script("GET", cloud_.Api("/players/p1/plugins/"),
                {.status = 500, .body = R"({"detail": "db down"})"});
  cloud_.Script("GET", cloud_.Api("/players/p1/tasks/pending/"),
                {.status = 502, .body = "<html>bad gateway</html>"});
  base::LogCapture log;
  sync_->RunOnce(base::Background());
  EXPECT_TRUE(Snap().last_sync_ok);
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(log.Count("sync: plugins: db down"), 1u);
  EXPECT_EQ(log.Count("sync: player tasks: get pending task:"), 1u);

  // A playlist error fails the cycle: no task, no report, the stored list untouched.
  const auto before = base::ReadFile(root_ / "state" / "desired.json");
  ASSERT_TRUE(before);
  cloud_.ClearJournal();
  cloud_.Script("GET", cloud_.Api("/playlists/p1/"), {.status = 500, .body = R"({"detail": "no playlist"})"});
  sync_->RunOnce(base::Background());
  EXPECT_FALSE(Snap().last_sync_ok);
  EXPECT_EQ(Snap().last_sync_error, "no playlist");
  EXPECT_EQ(Count("GET", "/players/p1/tasks/pending/"), 0u);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(base::ReadFile(root_ / "state" / "desired.json").value_or(""), *before);
}

TEST_F(CycleTest, UnlinkedOrUnreadableConfigurationsMakeNoRequest) {
  ASSERT_TRUE(config::Save({.screen_resolution = "800x600"}));
  sync_->RunOnce(base::Background());
  EXPECT_TRUE(Snap().last_sync_ok);
  fs::remove(paths::ConfigGoodCopyPath());  // nothing to come back from
  std::ofstream(root_ / "config.json") << "{";
  sync_->RunOnce(base::Background());
  EXPECT_FALSE(Snap().last_sync_ok);
  EXPECT_NE(Snap().last_sync_error, "");
  EXPECT_EQ(cloud_.RequestCount(), 0u);
}

// A stored catalogue that does not decode is set aside and the cloud's list takes its place at the
// next cycle, instead of every cycle failing on it; nothing of the damaged file reaches the log.
TEST_F(CycleTest, AStoredCatalogueThatDoesNotDecodeIsReplacedByTheCloudsList) {
  std::string random(300, ' ');
  std::uint32_t x = 12345;
  for (char& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  struct Case {
    const char* name;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"random bytes", random},
      {"too deep", std::string(100, '[') + std::string(100, ']')},
      {"not a list", R"({"system_name": "meter_energy"})"},
      {"cut", R"([{"system_name": "meter_energy", "config": {"password": "hunter)"},
      {"wrong shape", R"([{"system_name": 5}])"},
  };
  const fs::path catalogue = root_ / "state" / "plugins.json";
  auto set_aside = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_ / "state"))
      if (e.path().filename().string().starts_with("plugins.json.corrupt-")) out.push_back(e.path());
    return out;
  };
  std::mutex mu;
  std::vector<std::string> events;
  statejson::SetEventEmitter([&](std::string_view, std::string_view message) {
    std::lock_guard lock(mu);
    events.emplace_back(message);
  });
  cloud_.SetPlugins(R"([{"system_name": "brightness_filter", "config": {"level": 3}}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& old : set_aside()) fs::remove(old);
    ASSERT_TRUE(base::WriteFileAtomic(catalogue, c.stored));
    base::LogCapture log;
    sync_->RunOnce(base::Background());
    auto entries = plugins::LoadSnapshot();
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].system_name, "brightness_filter");
    EXPECT_EQ(log.Count("sync: plugins updated (1 active)"), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("sync: plugins: "), 0u) << ::testing::PrintToString(log.Lines());
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(base::ReadFile(aside[0]).value_or(""), c.stored);
    EXPECT_TRUE(Snap().last_sync_ok);
  }
  // An empty list from the cloud: the damaged copy still goes, and nothing needs writing.
  cloud_.SetPlugins("[]");
  ASSERT_TRUE(base::WriteFileAtomic(catalogue, random));
  sync_->RunOnce(base::Background());
  EXPECT_FALSE(fs::exists(catalogue));
  EXPECT_TRUE(plugins::ListActive());
  statejson::SetEventEmitter(nullptr);
  ASSERT_EQ(events.size(), cases.size() + 1);
  for (const auto& e : events) {
    EXPECT_NE(e.find("corrupt state file quarantined path=" + catalogue.string()), std::string::npos) << e;
    EXPECT_EQ(e.find("hunter"), std::string::npos) << "a secret of the damaged file: " << e;
  }
}

// A plan save that failed shows in the very next report, though the older plan still reads.
TEST_F(CycleTest, AFailedPlanSaveShowsInTheNextReport) {
  plan::Document doc{
      .version = 4, .player_id = "p1", .playlist_id = "pl1", .items = std::vector<plan::Item>(1)};
  ASSERT_TRUE(plan::Save(doc));
  sync_->RunOnce(base::Background());
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0]["health"]["plan_ok"], true);
  {
    FileSizeLimit full(64);
    ASSERT_FALSE(plan::Save(doc));
  }
  sync_->RunOnce(base::Background());
  ASSERT_EQ(Reports().size(), 2u);
  EXPECT_EQ(Reports()[1]["health"]["plan_ok"], false);
  ASSERT_TRUE(plan::Save(doc));
  sync_->RunOnce(base::Background());
  ASSERT_EQ(Reports().size(), 3u);
  EXPECT_EQ(Reports()[2]["health"]["plan_ok"], true);
}

// With the playlist unchanged the cycle itself writes nothing, yet a data folder that refuses the
// player's writes shows in its report as a playlist that can't be stored does, until a write there
// succeeds again.
TEST_F(CycleTest, WritesThatFailShowInTheReportUntilOneSucceeds) {
  struct Unwatch {
    ~Unwatch() { base::WatchWritesBelow({}); }
  } unwatch;
  base::WatchWritesBelow(paths::Root());
  files_->status().SetCounts(1, 1);
  sync_->RunOnce(base::Background());
  const ino_t desired = Inode(root_ / "state" / "desired.json");
  ASSERT_NE(desired, 0u);
  const fs::path runtime = paths::StateDir() / "service-runtime.json";
  {
    FileSizeLimit full(0);
    ASSERT_FALSE(base::WriteFileAtomic(runtime, "{}"));
  }
  sync_->RunOnce(base::Background());
  EXPECT_TRUE(Snap().last_sync_ok);
  ASSERT_TRUE(base::WriteFileAtomic(runtime, "{}"));
  sync_->RunOnce(base::Background());

  ASSERT_EQ(Reports().size(), 3u);
  const bool want[] = {true, false, true};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Reports()[i]["health"]["plan_ok"], want[i]) << i << ": " << Reports()[i].dump();
    EXPECT_EQ(Reports()[i]["health"]["inventory_ok"], want[i]) << i << ": " << Reports()[i].dump();
  }
  EXPECT_EQ(Inode(root_ / "state" / "desired.json"), desired) << "the unchanged list was written";
}

// A playlist this player cannot store (its disk refuses the write) still ends in a report, which
// says that the plan and the content are not in step; a failure of the cloud's ends the cycle
// without one. Either way the cycle fails and claims no task.
TEST_F(CycleTest, APlaylistThatCannotBeStoredStillEndsWithAReportThatSaysSo) {
  files_->status().SetCounts(1, 1);  // the content of the stored list is all in place
  sync_->RunOnce(base::Background());
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0]["health"]["plan_ok"], true);
  EXPECT_EQ(Reports()[0]["health"]["inventory_ok"], true);
  const auto stored = base::ReadFile(root_ / "state" / "desired.json");
  ASSERT_TRUE(stored);

  // The cloud's failures: an error reply, a reply too deep to take, and the cooldown after a 429.
  struct Cloud {
    const char* name;
    fakecloud::Reply reply;
  };
  const std::vector<Cloud> cloud_failures = {
      {"error reply", {.status = 500, .body = R"({"detail": "no playlist"})"}},
      {"too deep", {.body = R"({"id": "L", "media_objects": [)" + std::string(70000, '[')}},
      {"rate limited", {.status = 429, .body = R"({"detail": "slow down"})"}},
  };
  for (const auto& c : cloud_failures) {
    SCOPED_TRACE(c.name);
    clock_.Advance(301s);  // past any cooldown
    cloud_.ClearJournal();
    cloud_.Script("GET", cloud_.Api("/playlists/p1/"), c.reply);
    sync_->RunOnce(base::Background());
    EXPECT_FALSE(Snap().last_sync_ok);
    EXPECT_EQ(Count("POST", "/players/p1/sync-report/"), 0u);
    EXPECT_EQ(Count("GET", "/players/p1/tasks/pending/"), 0u);
  }

  // A new playlist that the disk refuses to store.
  clock_.Advance(301s);
  cloud_.SetPlaylist("", R"({"id": "L2", "media_objects": [{"id": "m1", "type": "image",
      "media": {"id": "a", "minio_url": "http://127.0.0.1:9/a.png"}}]})");
  cloud_.ClearJournal();
  {
    FileSizeLimit full(16);
    base::LogCapture log;
    sync_->RunOnce(base::Background());
    EXPECT_EQ(log.Count("sync: playlist: "), 1u) << ::testing::PrintToString(log.Lines());
  }
  EXPECT_FALSE(Snap().last_sync_ok);
  EXPECT_NE(Snap().last_sync_error, "");
  EXPECT_EQ(Count("GET", "/players/p1/tasks/pending/"), 0u);
  EXPECT_EQ(base::ReadFile(root_ / "state" / "desired.json").value_or(""), *stored);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0]["health"]["plan_ok"], false) << Reports()[0].dump();
  EXPECT_EQ(Reports()[0]["health"]["inventory_ok"], false) << Reports()[0].dump();
  EXPECT_EQ(Reports()[0]["health"]["linked"], true);

  // Room again: the list is stored and the report is what it was.
  cloud_.ClearJournal();
  sync_->RunOnce(base::Background());
  EXPECT_TRUE(Snap().last_sync_ok);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0]["health"]["plan_ok"], true);
  EXPECT_EQ(filemanager::LoadDesired().value_or(filemanager::Desired{}).playlist_id, "L2");
}

// An unlink or a new link saved while the cloud takes 3 s over the settings request stands: the
// cycle neither brings the old link back nor writes the old player's content list over it.
TEST_F(CycleTest, ALinkChangeDuringASlowSettingsCallIsNeverUndone) {
  for (const auto& c : LinkChanges()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::Save(Linked()));
    filemanager::Desired empty;
    ASSERT_TRUE(filemanager::SaveDesired(empty));
    cloud_.Script("GET", cloud_.Api("/players/p1/"),
                  {.body = PlayerWith({{"screen_resolution", "1280x720"}, {"name", "Old"}}), .delay = 3s});
    std::thread cycle([&] { sync_->RunOnce(base::Background()); });
    ASSERT_TRUE(cloud_.WaitForRequests(1));
    EXPECT_TRUE(sync_->Busy());
    auto saved = config::Update([&](config::File& f) -> base::Status {
      c.change(f);
      return {};
    });
    ASSERT_TRUE(saved);
    cycle.join();
    EXPECT_EQ(config::Load().value_or(config::File{}), *saved);
    auto desired = filemanager::LoadDesired();
    ASSERT_TRUE(desired);
    EXPECT_EQ(desired->player_id, "") << "the old player's list was written over the change";
    EXPECT_TRUE(Reports().empty());
    cloud_.ClearJournal();
  }
}

// A catalogue the cloud sends for a link that has since been removed or replaced is never stored:
// the old player's plug-ins and their secrets don't come back after an unlink or a new link.
TEST_F(CycleTest, ALateCatalogueOfAnEarlierLinkIsNeverStored) {
  cloud_.SetPlugins(R"([{"system_name": "meter_energy", "config": {"meter": {"password": "site-1"}}}])");
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, answer = false;
  // The plug-in list is answered only once the test has changed the link.
  cloud_.AddHandler(cloud_.Api("/players/p1/plugins/"), [&](const fakecloud::RecordedRequest&) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });
    return std::optional<fakecloud::Reply>();
  });
  for (const auto& c : LinkChanges()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::Save(Linked()));
    ASSERT_TRUE(plugins::ClearSnapshot());
    {
      std::lock_guard lock(mu);
      asked = answer = false;
    }
    std::thread cycle([&] { sync_->RunOnce(base::Background()); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return asked; }));
    }
    ASSERT_TRUE(config::Update([&](config::File& f) -> base::Status {
      c.change(f);
      return {};
    }));
    {
      std::lock_guard lock(mu);
      answer = true;
      cv.notify_all();
    }
    cycle.join();
    auto entries = plugins::LoadSnapshot();
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty()) << "the earlier link's catalogue was stored";
    EXPECT_FALSE(fs::exists(root_ / "state" / "plugins.json"));
    EXPECT_TRUE(Reports().empty());
    cloud_.ClearJournal();
  }
}

// A cloud task that takes long (a canary download) runs on by itself: the cycle that claimed it
// takes the plug-in list and posts its report at once, and the task is acknowledged when it ends.
TEST_F(CycleTest, ALongTaskHoldsUpNoneOfTheCyclesOtherSteps) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  playertask::RegisterCanaryRunner([&](const base::Context& ctx, const config::File&) {
    std::unique_lock lock(mu);
    std::stop_callback wake(ctx.token(), [&] { cv.notify_all(); });
    cv.wait(lock, [&] { return done || ctx.Done(); });
    return playertask::CanaryOutcome{.result = ctx.Done() ? "failed" : "done"};
  });
  cloud_.SetPlugins(R"([{"system_name": "brightness_filter"}])");
  cloud_.PushTask(R"({"id": "t-c", "kind": "update.canary"})");
  auto [bounded, cancel] = base::WithTimeout(base::Background(), 60s);
  sync_->RunOnce(bounded);
  cancel();  // the cycle's context ends as a job's does
  EXPECT_TRUE(sync_->tasks().Busy());
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(plugins::LoadSnapshot().value_or(std::vector<plugins::Entry>{}).size(), 1u);
  EXPECT_TRUE(cloud_.Acks().empty());
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  ASSERT_TRUE(sync_->tasks().WaitIdle());
  playertask::RegisterCanaryRunner(nullptr);
  ASSERT_EQ(cloud_.Acks().size(), 1u);
  EXPECT_EQ(json::parse(cloud_.Acks()[0].body), json({{"detail", json::object()}, {"result", "done"}}));
}

TEST_F(CycleTest, OverlappingCyclesAndWritersLeaveDecodableStateFiles) {
  cloud_.SetPlugins(R"([{"system_name": "brightness_filter", "config": {"level": 3}}])");
  cloud_.SetPlaylist("", R"({"id": "L", "media_objects": [{"id": "m1", "type": "image",
      "media": {"id": "a", "minio_url": "http://127.0.0.1:9/a.png"}}]})");
  std::atomic<int> max_running{0}, running{0};
  cloud_.SetRequestHook([&](const fakecloud::RecordedRequest& r) {
    if (r.path != cloud_.Api("/players/p1/tasks/pending/")) return;
    const int now = ++running;
    for (int m = max_running; now > m && !max_running.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(5ms);
    --running;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { sync_->RunOnce(base::Background()); });
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        (void)config::Update([&](config::File& f) -> base::Status {
          f.local_media_last_dir = "/media/" + std::to_string(w) + "/" + std::to_string(i);
          return {};
        });
        (void)filemanager::UpdateDesired([](filemanager::Desired&) -> base::Status { return {}; });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_running.load(), 1) << "cycles overlapped";
  EXPECT_EQ(cloud_.RequestsTo("POST", cloud_.Api("/players/p1/sync-report/")).size(), 8u);
  EXPECT_TRUE(config::Load());
  auto desired = filemanager::LoadDesired();
  ASSERT_TRUE(desired);
  EXPECT_EQ(desired->playlist_id, "L");
  EXPECT_TRUE(plugins::LoadSnapshot());
  for (const auto& e : fs::directory_iterator(root_ / "state"))
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace orvek::sync
