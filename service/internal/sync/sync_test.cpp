#include "sync/sync.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "paths/paths.h"
#include "showschedule/graph.h"
#include "support/black_hole.h"
#include "telemetry/testing.h"

namespace orvek::sync {
namespace {

namespace fs = std::filesystem;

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
  std::ofstream(root_ / "config.json") << "{";
  Runner sync(schedule_.get());
  EXPECT_FALSE(sync.RefreshShowSchedule(base::Background()));
  EXPECT_TRUE(schedule_->PlaybackActive());
  EXPECT_TRUE(Runner(nullptr).RefreshShowSchedule(base::Background()));
}

}  // namespace
}  // namespace orvek::sync
