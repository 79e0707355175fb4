#include <atomic>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/write_health.h"
#include "plan/plan.h"
#include "schedule/schedule.h"
#include "server/server_fixture.h"
#include "showschedule/named_zone_for_test.h"
#include "statejson/statejson.h"
#include "support/file_size_limit.h"

namespace orvek::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class StateTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    statejson::ClearHealNotice();
  }
  void StartWith(Deps deps) {
    deps.clock = &clock_;
    deps.display_hung = [this] { return hung_.load(); };
    Start(std::move(deps));
  }
  json State() {
    auto res = Client()->Get("/state");
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body);
  }
  void Post(const std::string& path, const std::string& body) {
    auto res = Client()->Post(path, body, "application/json");
    EXPECT_EQ(res->status, 204) << path << ": " << res->body;
  }
  // A plan that is valid for a linked player, with its one image in place.
  void SaveValidPlan() {
    plan::Document doc;
    doc.version = 4;
    doc.player_id = "p1";
    doc.playlist_id = "pl1";
    plan::Item item;
    item.media_object_id = "mo1";
    item.type = "image";
    item.local_path = (root_ / "a.jpg").string();
    item.duration_sec = 10;
    doc.items = std::vector<plan::Item>{item};
    ASSERT_TRUE(plan::Save(doc));
    ASSERT_TRUE(base::WriteFileAtomic(root_ / "a.jpg", "jpg"));
  }

  base::FakeClock clock_;
  std::atomic<bool> hung_{false};
};

TEST_F(StateTest, HeartbeatCountsInWholeSecondsBelowNinety) {
  StartWith({});
  json s = State();
  EXPECT_TRUE(s["heartbeatAgeSec"].is_null());
  EXPECT_FALSE(s["displayAlive"]);
  EXPECT_FALSE(server_->DisplayHeartbeatAlive(90s));

  // A malformed body still counts.
  Post("/display/heartbeat", "{not json");
  s = State();
  EXPECT_EQ(s["heartbeatAgeSec"], 0);
  EXPECT_TRUE(s["displayAlive"]);

  clock_.Advance(89s + 999ms);
  s = State();
  EXPECT_EQ(s["heartbeatAgeSec"], 89);
  EXPECT_TRUE(s["displayAlive"]);
  EXPECT_TRUE(server_->DisplayHeartbeatAlive(90s));
  EXPECT_TRUE(server_->DisplayAlive(90s));

  hung_ = true;
  EXPECT_FALSE(State()["displayAlive"]);
  EXPECT_FALSE(server_->DisplayAlive(120s));
  EXPECT_TRUE(server_->DisplayHeartbeatAlive(90s)) << "the supervisor's own test ignores the window";
  hung_ = false;

  clock_.Advance(1ms);
  s = State();
  EXPECT_EQ(s["heartbeatAgeSec"], 90);
  EXPECT_FALSE(s["displayAlive"]);
  EXPECT_FALSE(server_->DisplayHeartbeatAlive(90s)) << "strictly younger than the limit";
  EXPECT_TRUE(server_->DisplayAlive(120s));
}

TEST_F(StateTest, HubFlagCountsForOneHundredTwentySecondsInclusive) {
  StartWith({});
  EXPECT_FALSE(State()["hubScreenWsOpen"]);
  EXPECT_EQ(server_->HubScreenWsOpenReport(120s), std::nullopt);

  Post("/display/pult-status", R"({"hubScreenWsOpen": true})");
  EXPECT_TRUE(State()["hubScreenWsOpen"]);
  clock_.Advance(120s);
  EXPECT_TRUE(State()["hubScreenWsOpen"]);
  EXPECT_EQ(server_->HubScreenWsOpenReport(120s), true);
  clock_.Advance(1s);
  EXPECT_FALSE(State()["hubScreenWsOpen"]);
  EXPECT_EQ(server_->HubScreenWsOpenReport(120s), std::nullopt);

  Post("/display/pult-status", R"({"hubScreenWsOpen": false})");
  EXPECT_EQ(server_->HubScreenWsOpenReport(120s), false);
  for (const char* bad : {"{", R"({"hubScreenWsOpen": "yes"})", ""}) {
    auto res = Client()->Post("/display/pult-status", bad, "application/json");
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_EQ(res->body, "{\"error\":\"invalid json\"}\n");
  }
  EXPECT_EQ(server_->HubScreenWsOpenReport(120s), false) << "a refused report changes nothing";
}

TEST_F(StateTest, PlaybackAndScreenFollowTheScheduleForALinkedOrLocalPlayer) {
  StartWith({});
  json s = State();
  EXPECT_TRUE(s["playbackActive"]) << "no schedule runner";
  EXPECT_TRUE(s["wantDisplayOn"]);
  EXPECT_FALSE(s.contains("scheduleWindow"));
  EXPECT_FALSE(s.contains("brightnessFilter"));
  Stop();

  clock_.SetWall(showschedule::testing::Berlin().At(2024, 5, 15, 4, 15));
  auto runner = std::make_unique<schedule::Runner>(std::make_unique<showschedule::Engine>(
      showschedule::EngineOptions{.clock = &clock_,
                                  .zone = &showschedule::testing::Berlin(),
                                  .graph_path = root_ / "graph.json",
                                  .emit = [](auto, auto) {}}));
  StartWith({.schedule = runner.get()});
  s = State();
  EXPECT_FALSE(s["playbackActive"]);
  EXPECT_TRUE(s["wantDisplayOn"]) << "an unlinked player keeps its screen on";
  config::File linked;
  linked.player_id = "p1";
  linked.token = "t1";
  SaveConfig(linked);
  EXPECT_FALSE(State()["wantDisplayOn"]);
  linked.mode = "local";
  SaveConfig(linked);

  // Local mode plays within its hours only; outside them the state and the screen say so as for a
  // linked player outside its slots.
  struct Case {
    std::string start, end;
    bool on;
  };
  for (const Case& c : {Case{"21:30", "22:00", false}, Case{"04:00", "04:30", true}, Case{"", "", true},
                        Case{"22:00", "08:00", true}}) {
    runner->SetLocalMode(true, {c.start, c.end});
    runner->ReconcileNow("config");
    s = State();
    EXPECT_EQ(s["playbackActive"], c.on) << c.start << "-" << c.end;
    EXPECT_EQ(s["wantDisplayOn"], c.on) << c.start << "-" << c.end;
    EXPECT_EQ(s.value("scheduleWindow", ""), c.on ? "local" : "") << c.start << "-" << c.end;
  }
}

TEST_F(StateTest, InventoryOfACloudPlayerComesFromTheFileCounts) {
  std::atomic<int> desired{3}, ready{3};
  StartWith({.file_status = [&] { return FileCounts{desired, ready}; }});
  json s = State();
  EXPECT_FALSE(s["planOk"]) << "no plan file";
  EXPECT_TRUE(s["inventoryOk"]);
  ready = 2;
  EXPECT_FALSE(State()["inventoryOk"]);
  desired = 0;
  ready = 0;
  EXPECT_FALSE(State()["inventoryOk"]);

  // In local mode the plan decides.
  config::File local;
  local.mode = "local";
  SaveConfig(local);
  desired = ready = 5;
  EXPECT_FALSE(State()["inventoryOk"]);
}

TEST_F(StateTest, MalfunctionPrefersTheSyncErrorAndAValidPlanClearsTheHealNotice) {
  std::string sync_error;
  const base::SysTime contact = base::SysTime(std::chrono::seconds(1704164645));
  StartWith({.sync_status = [&] { return SyncSnapshot{contact, sync_error.empty(), sync_error}; }});
  std::filesystem::create_directories(root_ / "state");
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "state" / "plan.json", "\x01\x02garbage"));

  json s = State();
  EXPECT_FALSE(s["planOk"]);
  EXPECT_EQ(s["malfunction"], "corrupt plan.json, rebuilding");
  EXPECT_TRUE(s["lastApiContact"].is_string());
  EXPECT_EQ(s["lastApiContact"].get<std::string>().substr(0, 4), "2024");

  sync_error = "player api error 500";
  EXPECT_EQ(State()["malfunction"], "player api error 500");

  SaveValidPlan();
  s = State();
  EXPECT_TRUE(s["planOk"]);
  EXPECT_TRUE(s["inventoryOk"]);
  EXPECT_EQ(s["malfunction"], "player api error 500");
  EXPECT_EQ(statejson::PeekHealNotice(), "") << "cleared although not shown";
  sync_error.clear();
  EXPECT_TRUE(State()["malfunction"].is_null());
}

// A plan this process could not save (here for want of room) leaves the older one playing, so planOk
// holds (the display would stop on it), and the failure is named at once: after a sync error, before
// the heal notice.
TEST_F(StateTest, AFailedPlanSaveIsNamedWhileTheOlderPlanPlays) {
  std::string sync_error;
  StartWith({.sync_status = [&] { return SyncSnapshot{std::nullopt, sync_error.empty(), sync_error}; }});
  SaveValidPlan();
  EXPECT_TRUE(State()["malfunction"].is_null());
  plan::Document next = *plan::Load();
  next.items->push_back(next.items->front());
  {
    FileSizeLimit full(64);
    ASSERT_FALSE(plan::Save(next));
  }
  json s = State();
  EXPECT_TRUE(s["planOk"]);
  EXPECT_TRUE(s["inventoryOk"]);
  ASSERT_TRUE(s["malfunction"].is_string());
  const std::string text = s["malfunction"];
  EXPECT_TRUE(text.starts_with("save plan: ")) << text;
  EXPECT_NE(text.find("file too large"), std::string::npos) << text;
  sync_error = "player api error 500";
  EXPECT_EQ(State()["malfunction"], "player api error 500");
  sync_error.clear();
  ASSERT_TRUE(plan::Save(next));
  EXPECT_TRUE(State()["malfunction"].is_null());
}

// While the data folder refuses the player's writes, /state says so as the sync report does:
// inventoryOk false and the failed write as the malfunction (after a sync error or a failed plan
// save), until a write there succeeds. planOk stays: the stored plan still plays, and the display
// would stop on it.
TEST_F(StateTest, WritesThatFailAreNamedUntilOneSucceeds) {
  struct Unwatch {
    ~Unwatch() { base::WatchWritesBelow({}); }
  } unwatch;
  base::WatchWritesBelow(root_);
  std::string sync_error;
  StartWith({.sync_status = [&] { return SyncSnapshot{std::nullopt, sync_error.empty(), sync_error}; },
             .file_status = [] { return FileCounts{1, 1}; }});
  SaveValidPlan();
  json s = State();
  ASSERT_TRUE(s["planOk"]);
  ASSERT_TRUE(s["inventoryOk"]);
  ASSERT_TRUE(s["malfunction"].is_null());

  const std::filesystem::path runtime = root_ / "state" / "service-runtime.json";
  {
    FileSizeLimit full(0);
    ASSERT_FALSE(base::WriteFileAtomic(runtime, "{}"));
  }
  s = State();
  EXPECT_TRUE(s["planOk"]);
  EXPECT_FALSE(s["inventoryOk"]);
  ASSERT_TRUE(s["malfunction"].is_string());
  const std::string text = s["malfunction"];
  EXPECT_TRUE(text.starts_with("write " + runtime.string() + ": ")) << text;
  EXPECT_NE(text.find("file too large"), std::string::npos) << text;
  sync_error = "player api error 500";
  EXPECT_EQ(State()["malfunction"], "player api error 500");
  sync_error.clear();

  ASSERT_TRUE(base::WriteFileAtomic(runtime, "{}"));
  s = State();
  EXPECT_TRUE(s["inventoryOk"]);
  EXPECT_TRUE(s["malfunction"].is_null());
}

// Back-dates a file or folder by an hour, as if it had been written long ago.
void Age(const std::filesystem::path& path) {
  const auto then = std::filesystem::last_write_time(path) - 1h;
  std::filesystem::last_write_time(path, then);
}

TEST_F(StateTest, PlanChecksFollowThePlanAndItsFilesAsTheyChange) {
  StartWith({});
  SaveValidPlan();
  // Settled files, whose conclusions may be kept between requests.
  Age(root_ / "state" / "plan.json");
  Age(root_ / "a.jpg");
  Age(root_);
  json s = State();
  EXPECT_TRUE(s["planOk"]);
  EXPECT_TRUE(s["inventoryOk"]);
  EXPECT_TRUE(State()["inventoryOk"]);

  // A file gone is seen at once.
  std::filesystem::remove(root_ / "a.jpg");
  EXPECT_FALSE(State()["inventoryOk"]);
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "a.jpg", "jpg"));
  EXPECT_TRUE(State()["inventoryOk"]);

  // So is a plan replaced.
  Age(root_);
  plan::Document empty;
  empty.version = 4;
  ASSERT_TRUE(plan::Save(empty));
  s = State();
  EXPECT_FALSE(s["planOk"]);
  EXPECT_FALSE(s["inventoryOk"]);
}

TEST_F(StateTest, BrightnessAndJobsComeFromTheirSources) {
  StartWith({});
  EXPECT_EQ(Client()->Get("/debug/jobs")->body, "[]\n");
  server_->SetBrightnessFilter([] { return std::pair<bool, double>{true, 42.5}; });
  server_->SetJobRecords([] { return std::string(R"([{"name":"files.reconcile","inFlight":true}])"); });
  json s = State();
  EXPECT_EQ(s["brightnessFilter"], json::parse(R"({"active":true,"dimPercent":42.5})"));
  EXPECT_EQ(json::parse(Client()->Get("/debug/jobs")->body)[0]["name"], "files.reconcile");
  // The keys come in the record's order.
  const std::string body = Client()->Get("/state")->body;
  EXPECT_LT(body.find("serviceVersion"), body.find("displayAlive"));
  EXPECT_LT(body.find("malfunction"), body.find("brightnessFilter"));
}

}  // namespace
}  // namespace orvek::server
