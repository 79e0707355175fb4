#include "sync/playlist.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "filemanager/manager.h"
#include "paths/paths.h"
#include "plugins/alerts/alerts.h"
#include "sync/sync.h"
#include "telemetry/testing.h"

namespace orvek::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kTestData = fs::path(ORVEK_SYNC_TESTDATA);

std::string Read(const fs::path& p) { return base::ReadFile(p).value_or(""); }

// Every item type, one level of nesting and the edge values, against the reviewed list. With
// ORVEK_UPDATE_GOLDEN=1 the golden file is written from the result instead.
TEST(PlaylistMapping, AllItemTypesGiveTheGoldenDesiredList) {
  auto playlist = playerapi::DecodePlaylist(Read(kTestData / "playlist_all_types.json"));
  ASSERT_TRUE(playlist) << playlist.error().message();
  base::LogCapture log;
  filemanager::Desired doc = DesiredFromPlaylist("p1", *playlist);
  doc.updated_at = base::Timestamp(base::SysTime{} + std::chrono::seconds(1767225600));
  const std::string got = filemanager::EncodeDesired(doc);
  const fs::path golden = kTestData / "desired_all_types.golden.json";
  if (const char* update = std::getenv("ORVEK_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::ofstream(golden) << got;
  }
  EXPECT_EQ(got, Read(golden));

  // Skipped newspapers, attractions and nested playlists say so; dropped images, videos, streams
  // and unknown types don't.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "sync: skip newspaper np-none: missing widget_id in config",
                             "sync: skip attraction att-none: missing media minio_url",
                             "[media:playlist] skip nested playlist in source (v1): n-pl",
                         }));
}

TEST(PlaylistMapping, TypesAndLimits) {
  EXPECT_EQ(MapMOType("Video"), "video");
  EXPECT_EQ(MapMOType("ATTRACTION"), "attraction");
  EXPECT_EQ(MapMOType(" video"), "");
  EXPECT_EQ(MapMOType("html"), "");

  // No usable object: the list is null, and the playlist item in a list of its own stays.
  playerapi::Playlist empty{.id = "E", .media_objects = {{.id = "a", .type = "image"}}};
  EXPECT_FALSE(DesiredFromPlaylist("p1", empty).items.has_value());
  playerapi::Playlist only_nested{.id = "N", .media_objects = {{.id = "pl", .type = "playlist"}}};
  auto doc = DesiredFromPlaylist("p1", only_nested);
  ASSERT_TRUE(doc.items);
  ASSERT_EQ(doc.items->size(), 1u);
  EXPECT_TRUE((*doc.items)[0].nested_items.empty());
  EXPECT_EQ((*doc.items)[0].config.Compact(), R"({"items_count":1})");
}

class PlaylistStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::EnsureLayout());
    ASSERT_TRUE(cloud_.Start());
    files_.SetOnWake([this] { ++wakes_; });
    ASSERT_TRUE(config::Save(
        {.mode = "cloud", .player_id = "p1", .token = "tok", .player_api_base_url = cloud_.PlayerAPIBase()}));
  }
  void TearDown() override { cloud_.Stop(); }

  static json Playlist(const std::string& id, const std::string& media_id) {
    return {
        {"id", id},
        {"media_objects",
         {{{"id", "mo-1"},
           {"type", "image"},
           {"updated_at", "2026-01-02T00:00:00Z"},
           {"media",
            {{"id", media_id},
             {"minio_url", "http://m/" + media_id},
             {"updated_at", "2026-01-01T00:00:00Z"}}}},
          {{"id", "mo-2"},
           {"type", "playlist"},
           {"media_objects",
            {{{"id", "mo-3"}, {"type", "video"}, {"media", {{"id", "v"}, {"minio_url", "http://m/v"}}}}}}}}}};
  }

  // The stored list with every item's cached stamps set.
  static void StoreCached(const std::string& player, const std::string& playlist,
                          const std::string& media_id) {
    const base::Timestamp t(base::SysTime{} + std::chrono::seconds(1767225600));
    filemanager::DesiredItem nested{.media_object_id = "mo-3", .media_id = "v", .type = "video"};
    nested.cached_media_object_updated_at = t;
    nested.cached_media_updated_at = t;
    filemanager::DesiredItem item{.media_object_id = "mo-1", .media_id = media_id, .type = "image"};
    item.cached_media_object_updated_at = t;
    item.cached_media_updated_at = t;
    filemanager::DesiredItem pl{.media_object_id = "mo-2", .type = "playlist", .nested_items = {nested}};
    filemanager::Desired d{.player_id = player, .playlist_id = playlist, .items = std::vector{item, pl}};
    ASSERT_TRUE(filemanager::SaveDesired(d));
  }

  telemetry::testing::DataRoot data_root_{"sync-playlist"};
  fakecloud::FakeCloud cloud_;
  filemanager::Runner files_;
  std::atomic<int> wakes_{0};
};

TEST_F(PlaylistStepTest, CachedStampsSurviveOnlyForTheSamePlayerAndPlaylist) {
  Runner sync(nullptr, nullptr, &files_, {});
  config::File cfg = config::Load().value();
  struct Case {
    const char* name;
    std::string stored_player, stored_playlist, stored_media;
    bool keep_object_stamp, keep_media_stamp;
  };
  const std::vector<Case> cases = {
      {"same player and playlist", "p1", "L", "a", true, true},
      {"media replaced", "p1", "L", "old", true, false},
      {"other playlist", "p1", "K", "a", false, false},
      {"other player", "p0", "L", "a", false, false},
  };
  cloud_.SetPlaylist("", Playlist("L", "a").dump());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCached(c.stored_player, c.stored_playlist, c.stored_media);
    const int wakes = wakes_;
    ASSERT_TRUE(sync.SyncPlaylist(base::Background(), cfg));
    auto got = filemanager::LoadDesired();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->player_id, "p1");
    EXPECT_EQ(got->playlist_id, "L");
    ASSERT_EQ(got->Items().size(), 2u);
    const auto& item = got->Items()[0];
    const auto& nested = got->Items()[1].nested_items.at(0);
    EXPECT_EQ(!item.cached_media_object_updated_at.IsZero(), c.keep_object_stamp);
    EXPECT_EQ(!item.cached_media_updated_at.IsZero(), c.keep_media_stamp);
    EXPECT_EQ(!nested.cached_media_updated_at.IsZero(), c.keep_object_stamp) << "nested items merge too";
    EXPECT_EQ(wakes_, wakes + 1) << "the content store is told";
  }

  // A corrupt stored list is set aside and the new one written; a failed fetch writes nothing.
  ASSERT_TRUE(base::WriteFileAtomic(paths::DesiredPath(), "{not json"));
  ASSERT_TRUE(sync.SyncPlaylist(base::Background(), cfg));
  EXPECT_EQ(filemanager::LoadDesired().value().playlist_id, "L");
  const std::string before = Read(paths::DesiredPath());
  cloud_.Script("GET", cloud_.Api("/playlists/p1/"), {.status = 404, .body = R"({"detail": "Not found."})"});
  auto st = sync.SyncPlaylist(base::Background(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Not found.");
  EXPECT_EQ(Read(paths::DesiredPath()), before);

  // A reply that fails to decode after items were made of its first objects leaves nothing: no
  // list, and no skip line for an object of it.
  base::LogCapture log;
  cloud_.SetPlaylist("", R"({"id": "L", "media_objects": [{"id": "n-1", "type": "newspaper"},
      {"id": "mo-1", "type": "image", "media": {"id": "a", "minio_url": "http://m/a"}}, {"id": "x", "updated_at": "soon"}]})");
  ASSERT_FALSE(sync.SyncPlaylist(base::Background(), cfg));
  EXPECT_EQ(Read(paths::DesiredPath()), before);
  EXPECT_EQ(log.Count("sync: skip newspaper n-1"), 0u);
  cloud_.SetPlaylist("", R"({"id": "L", "media_objects": [{"id": "n-1", "type": "newspaper"}]})");
  ASSERT_TRUE(sync.SyncPlaylist(base::Background(), cfg));
  EXPECT_EQ(log.Count("sync: skip newspaper n-1: missing widget_id in config"), 1u);
}

TEST(Report, PayloadShapesAndScheduleWindow) {
  EXPECT_EQ(ScheduleWindow({.start_time = " 09:00 ", .end_time = "21:00"}), "09:00-21:00");
  EXPECT_EQ(ScheduleWindow({.start_time = "09:00"}), "09:00");
  EXPECT_EQ(ScheduleWindow({.end_time = "21:00 "}), "21:00");
  EXPECT_EQ(ScheduleWindow({}), "");

  telemetry::testing::DataRoot root{"sync-report"};
  ASSERT_TRUE(paths::EnsureLayout());
  Runner sync(nullptr, nullptr, nullptr, {});
  // Without the schedule, the file manager and the callbacks; no plan and no list on disk.
  ReportPayload p = sync.BuildReport({.player_id = "p1", .token = "t", .start_time = "08:00"});
  nlohmann::ordered_json oj = p;
  std::vector<std::string> order;
  for (const auto& [k, v] : oj.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"reported_at", "service_version", "health", "errors"}));
  EXPECT_EQ(
      oj["health"].dump(),
      R"({"linked":true,"playback_active":false,"plan_ok":true,"inventory_ok":false,"display_alive":false,)"
      R"("schedule_window":"08:00"})");

  // An active plug-in error goes into both lists; a known hub socket state is reported.
  plugins::alerts::Set("meter_energy", "read_error", "no answer", json::object());
  sync.SetCallbacks({.hub_screen_ws_open_report = [](std::chrono::nanoseconds w) -> std::optional<bool> {
    return w == 120s;
  }});
  oj = sync.BuildReport({});
  plugins::alerts::Clear("meter_energy", "read_error");
  ASSERT_EQ(oj["errors"].size(), 1u);
  EXPECT_EQ(oj["errors"][0]["code"], "read_error");
  EXPECT_EQ(oj["errors_since_last"], oj["errors"]);
  EXPECT_EQ(oj["health"]["hub_screen_ws_open"], true);
  EXPECT_EQ(oj["health"]["linked"], false);
}

}  // namespace
}  // namespace orvek::sync
