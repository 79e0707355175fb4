#include "filemanager/desired.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/file_identity.h"
#include "base/json.h"
#include "support/data_root.h"

namespace orvek::filemanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Timestamp TS(std::string_view text) { return *base::ParseRFC3339(text); }

class DesiredTest : public ::testing::Test {
 protected:
  fs::path File() const { return root_ / "state" / "desired.json"; }
  TempDataRoot data_root_{"desired"};
  const fs::path root_ = data_root_.dir();
};

TEST_F(DesiredTest, UnsetStampsAreWrittenAsTheZeroTimeAndReadBackUnset) {
  base::FakeClock clock(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min + 9s + 120ms);
  Desired list{.player_id = "p1",
               .playlist_id = "pl1",
               .items = std::vector<DesiredItem>{
                   {.media_object_id = "mo1", .type = "stream", .stream_url = "https://s/x.m3u8"}}};
  ASSERT_TRUE(SaveDesired(list, clock));
  // The caller's record shows the filled-in version and time.
  EXPECT_EQ(list.version, 4);
  EXPECT_EQ(list.updated_at.ToString(), "2024-05-06T07:08:09.12Z");
  EXPECT_EQ(*base::ReadFile(File()),
            R"({
  "version": 4,
  "playerId": "p1",
  "playlistId": "pl1",
  "updatedAt": "2024-05-06T07:08:09.12Z",
  "items": [
    {
      "mediaObjectId": "mo1",
      "type": "stream",
      "streamUrl": "https://s/x.m3u8",
      "mediaObjectUpdatedAt": "0001-01-01T00:00:00Z",
      "mediaUpdatedAt": "0001-01-01T00:00:00Z",
      "cachedMediaObjectUpdatedAt": "0001-01-01T00:00:00Z",
      "cachedMediaUpdatedAt": "0001-01-01T00:00:00Z",
      "audit": {}
    }
  ]
}
)");
  auto back = LoadDesired(clock);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, list);
  EXPECT_TRUE(back->Items()[0].media_updated_at.IsZero());
  EXPECT_TRUE(back->Items()[0].cached_media_updated_at.IsZero());

  // A stamp that is already set is kept; so is an empty item list, written as [].
  Desired unlinked{
      .version = 4, .updated_at = TS("2024-01-01T00:00:00Z"), .items = std::vector<DesiredItem>{}};
  ASSERT_TRUE(SaveDesired(unlinked, clock));
  auto j = nlohmann::json::parse(*base::ReadFile(File()));
  EXPECT_EQ(j["updatedAt"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(j["items"], nlohmann::json::array());
  Desired none{.version = 4};
  ASSERT_TRUE(SaveDesired(none, clock));
  EXPECT_TRUE(nlohmann::json::parse(*base::ReadFile(File()))["items"].is_null());
}

TEST_F(DesiredTest, StampsKeepTheirOffsetAndFraction) {
  DesiredItem item{.media_object_id = "mo",
                   .media_id = "m",
                   .type = "video",
                   .duration_sec = 30,
                   .config = plan::Config(nlohmann::json::parse(R"({"b":1,"a":"x"})")),
                   .show_ranges = {{"2024-01-01", "2024-01-31"}},
                   .minio_url = "https://minio/v.mp4",
                   .mime_type = "video/mp4",
                   .media_object_updated_at = TS("2024-03-01T12:00:00.123456789+03:00"),
                   .media_updated_at = TS("2024-03-01T09:00:00.500Z"),
                   .audit = {.enabled = true, .photo_every_n = 5}};
  Desired list{.version = 4, .player_id = "p", .playlist_id = "pl", .items = std::vector{item}};
  ASSERT_TRUE(SaveDesired(list));
  auto j = nlohmann::json::parse(*base::ReadFile(File()));
  const auto& ji = j["items"][0];
  EXPECT_EQ(ji["mediaObjectUpdatedAt"], "2024-03-01T12:00:00.123456789+03:00");
  EXPECT_EQ(ji["mediaUpdatedAt"], "2024-03-01T09:00:00.5Z");
  EXPECT_EQ(ji["durationSec"].dump(), "30");
  EXPECT_EQ(ji["config"].dump(), R"({"a":"x","b":1})");
  auto back = LoadDesired();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  EXPECT_EQ(back->Items()[0].media_object_updated_at.offset_seconds(), 3 * 3600);
}

TEST_F(DesiredTest, AnUnparsableStampSetsTheWholeFileAside) {
  fs::create_directories(root_ / "state");
  std::ofstream(File())
      << R"({"version":4,"playerId":"p","playlistId":"pl","updatedAt":"yesterday","items":[]})";
  auto list = LoadDesired();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, Desired{});
  EXPECT_FALSE(fs::exists(File()));
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator(root_ / "state")) {
    set_aside |= e.path().filename().string().starts_with("desired.json.corrupt-");
  }
  EXPECT_TRUE(set_aside);
}

TEST(MergeCachedTimestampsTest, Table) {
  const auto t1 = TS("2024-01-01T00:00:00Z"), t2 = TS("2024-02-02T00:00:00Z");
  const auto t3 = TS("2024-03-03T00:00:00Z"), t9 = TS("2024-09-09T00:00:00Z");
  auto old_item = [&](std::string id, std::string media, base::Timestamp obj, base::Timestamp med) {
    return DesiredItem{.media_object_id = std::move(id),
                       .media_id = std::move(media),
                       .cached_media_object_updated_at = obj,
                       .cached_media_updated_at = med};
  };
  auto new_item = [&](std::string id, std::string media) {
    // Starts with stamps of its own, so a copy of an unset stamp is visible.
    return DesiredItem{.media_object_id = std::move(id),
                       .media_id = std::move(media),
                       .cached_media_object_updated_at = t9,
                       .cached_media_updated_at = t9};
  };
  struct Case {
    const char* name;
    std::vector<DesiredItem> old_items;
    DesiredItem fresh;
    bool nested;  // the new item sits inside a playlist
    base::Timestamp want_obj, want_media;
  } cases[] = {
      {"same media id copies both", {old_item("a", "m1", t1, t2)}, new_item("a", "m1"), false, t1, t2},
      {"other media id copies the object stamp only",
       {old_item("a", "m1", t1, t2)},
       new_item("a", "m2"),
       false,
       t1,
       t9},
      {"empty old media id copies the object stamp only",
       {old_item("a", "", t1, t2)},
       new_item("a", ""),
       false,
       t1,
       t9},
      {"unset object stamp is copied too", {old_item("a", "m1", {}, t2)}, new_item("a", "m1"), false, {}, t2},
      {"unknown id keeps its own", {old_item("b", "m1", t1, t2)}, new_item("a", "m1"), false, t9, t9},
      {"nested new item finds a top-level old one",
       {old_item("a", "m1", t1, t2)},
       new_item("a", "m1"),
       true,
       t1,
       t2},
      {"the old item visited last wins",
       {old_item("a", "m1", t1, t1),
        DesiredItem{.media_object_id = "pl", .nested_items = {old_item("a", "m1", t3, t3)}}},
       new_item("a", "m1"),
       false,
       t3,
       t3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desired old_list{.items = c.old_items};
    Desired fresh;
    if (c.nested) {
      fresh.items =
          std::vector<DesiredItem>{DesiredItem{.media_object_id = "outer", .nested_items = {c.fresh}}};
    } else {
      fresh.items = std::vector<DesiredItem>{c.fresh};
    }
    MergeCachedTimestamps(&fresh, old_list);
    const auto& got = c.nested ? fresh.Items()[0].nested_items[0] : fresh.Items()[0];
    EXPECT_EQ(got.cached_media_object_updated_at, c.want_obj);
    EXPECT_EQ(got.cached_media_updated_at, c.want_media);
    EXPECT_EQ(got.media_id, c.fresh.media_id);
  }
  MergeCachedTimestamps(nullptr, Desired{});  // nothing to do, no crash
}

// The id and source file an attraction's install recorded come over with its package file only:
// a list rebuilt from the cloud never carries them, and without them the package is installed
// again. The installed id that plays until a newer package installs comes over whatever the
// package.
TEST(MergeCachedTimestampsTest, AnInstalledAttractionKeepsWhatItsInstallRecorded) {
  auto item = [](std::string type, std::string media, std::string config, std::string installed = "") {
    return DesiredItem{.media_object_id = "a",
                       .media_id = std::move(media),
                       .type = std::move(type),
                       .config = plan::Config::FromText(config),
                       .cached_attraction_id = std::move(installed)};
  };
  struct Case {
    const char* name;
    DesiredItem old_item, fresh;
    std::string want_config, want_installed;
  } cases[] = {
      {"same package: its id and source",
       item("attraction", "m1", R"({"attractionId":"game","sourceFile":"m1.attraction"})", "game"),
       item("attraction", "m1", ""), R"({"attractionId":"game","sourceFile":"m1.attraction"})", "game"},
      {"the installed id over the cloud's, the cloud's source file over the old",
       item("attraction", "m1", R"({"attractionId":"game","sourceFile":"old.zip"})"),
       item("attraction", "m1", R"({"attractionId":"cloud","sourceFile":"new.zip"})"),
       R"({"attractionId":"game","sourceFile":"new.zip"})", ""},
      {"another package: only what plays until it installs",
       item("attraction", "m1", R"({"attractionId":"game"})", "game"),
       item("attraction", "m2", R"({"sourceFile":"m2.zip"})"), R"({"sourceFile":"m2.zip"})", "game"},
      {"an image: nothing", item("image", "m1", R"({"attractionId":"game"})", "game"), item("image", "m1", ""),
       "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desired fresh{.items = std::vector<DesiredItem>{c.fresh}};
    MergeCachedTimestamps(&fresh, Desired{.items = std::vector<DesiredItem>{c.old_item}});
    EXPECT_EQ(fresh.Items()[0].config.Compact(), c.want_config);
    EXPECT_EQ(fresh.Items()[0].cached_attraction_id, c.want_installed);
  }
}

// The same list is not written again: a save that finds it on disk leaves the file as it is and
// takes the stored time; any change, or another stored time, writes it with a new one.
TEST_F(DesiredTest, AnUnchangedListIsNotWrittenAgain) {
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1'700'000'000)));
  auto list = [] {
    return Desired{.version = 4,
                   .player_id = "p",
                   .playlist_id = "pl",
                   .items = std::vector<DesiredItem>{{.media_object_id = "a", .media_id = "m1", .type = "image"}}};
  };
  Desired first = list();
  ASSERT_TRUE(SaveDesired(first, clock));
  const auto written = base::IdentityOf(File());
  clock.Advance(10s);

  Desired same = list();
  auto saved = SaveDesiredIfChanged(same, first.updated_at, clock);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  EXPECT_EQ(base::IdentityOf(File()), written);
  EXPECT_EQ(same.updated_at, first.updated_at);

  ASSERT_TRUE(UpdateDesired([](Desired&) -> base::Status { return {}; }));
  EXPECT_EQ(base::IdentityOf(File()), written) << "an update that changed nothing wrote the list";

  Desired other_time = list();
  saved = SaveDesiredIfChanged(other_time, base::Timestamp(clock.Now()), clock);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  EXPECT_EQ(other_time.updated_at, base::Timestamp(clock.Now()));

  clock.Advance(10s);
  Desired changed = list();
  (*changed.items)[0].media_id = "m2";
  saved = SaveDesiredIfChanged(changed, other_time.updated_at, clock);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  EXPECT_EQ(*LoadDesired(), changed);
  EXPECT_EQ(changed.updated_at, base::Timestamp(clock.Now()));
}

TEST_F(DesiredTest, UpdatesFromManyWritersAreAllKept) {
  constexpr int kThreads = 6, kRounds = 15;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        auto st = UpdateDesired([](Desired& list) -> base::Status {
          if (!list.items) list.items.emplace();
          list.items->push_back(DesiredItem{.media_object_id = std::to_string(list.items->size())});
          list.updated_at = {};  // each save stamps it afresh
          return {};
        });
        ASSERT_TRUE(st) << st.error().message();
      }
    });
  }
  threads.clear();
  auto list = LoadDesired();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Items().size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(list->version, 4);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root_ / "state")) {
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"desired.json"});
}

}  // namespace
}  // namespace orvek::filemanager

namespace orvek::filemanager {
namespace {

// The stored list's cached stamps, read without its items, merge as the whole list does; and the
// list written item by item is the whole document's text.
TEST_F(DesiredTest, StampsReadAloneMergeAsTheWholeListDoes) {
  const auto t1 = TS("2024-01-01T00:00:00Z"), t2 = TS("2024-02-02T00:00:00Z");
  Desired stored{.player_id = "p",
                 .playlist_id = "pl",
                 .items = std::vector<DesiredItem>{{.media_object_id = "a",
                                                    .media_id = "m1",
                                                    .type = "image",
                                                    .cached_media_object_updated_at = t1,
                                                    .cached_media_updated_at = t2,
                                                    .cached_media_bytes = 3000000},
                                                   {.media_object_id = "list",
                                                    .type = "playlist",
                                                    .cached_media_object_updated_at = t2,
                                                    .nested_items = {{.media_object_id = "n",
                                                                      .media_id = "m2",
                                                                      .cached_media_updated_at = t1,
                                                                      .cached_media_bytes = 0}}},
                                                   {.media_object_id = "g",
                                                    .media_id = "m3",
                                                    .type = "attraction",
                                                    .config = plan::Config::FromText(R"({"attractionId":"game"})"),
                                                    .cached_attraction_id = "game"}}};
  ASSERT_TRUE(SaveDesired(stored));
  EXPECT_EQ(*base::ReadFile(File()), base::DumpIndented(nlohmann::ordered_json(stored)));
  // The lengths the downloads ended with are kept, a zero one too; an item without one has no key.
  EXPECT_EQ(*LoadDesired(), stored);
  const auto on_disk = nlohmann::json::parse(*base::ReadFile(File()));
  EXPECT_EQ(on_disk["items"][0]["cachedMediaBytes"], 3000000);
  EXPECT_EQ(on_disk["items"][1]["nestedItems"][0]["cachedMediaBytes"], 0);
  EXPECT_FALSE(on_disk["items"][1].contains("cachedMediaBytes"));
  EXPECT_EQ(on_disk["items"][2]["cachedAttractionId"], "game");
  EXPECT_FALSE(on_disk["items"][0].contains("cachedAttractionId"));

  const Desired fresh{.player_id = "p",
                      .playlist_id = "pl",
                      .items = std::vector<DesiredItem>{{.media_object_id = "a", .media_id = "m1"},
                                                        {.media_object_id = "n", .media_id = "other"},
                                                        {.media_object_id = "list", .type = "playlist"},
                                                        {.media_object_id = "g", .media_id = "m3", .type = "attraction"}}};
  Desired whole = fresh, alone = fresh;
  MergeCachedTimestamps(&whole, *LoadDesired());
  auto stamps = LoadDesiredStamps();
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->player_id, "p");
  EXPECT_EQ(stamps->playlist_id, "pl");
  EXPECT_EQ(stamps->stamps.size(), 4u);
  stamps->stamps.MergeInto(&alone);
  EXPECT_EQ(alone, whole);
  EXPECT_EQ(alone.Items()[0].cached_media_updated_at, t2);
  EXPECT_EQ(alone.Items()[0].cached_media_bytes, 3000000u);
  EXPECT_EQ(alone.Items()[1].cached_media_bytes, std::nullopt) << "another media's length";
  EXPECT_EQ(alone.Items()[2].cached_media_object_updated_at, t2);
  EXPECT_EQ(alone.Items()[3].cached_attraction_id, "game");
  EXPECT_EQ(plan::ConfigString(alone.Items()[3].config, "attractionId"), "game");

  // A list that does not decode leaves no stamps behind.
  std::ofstream(File()) << R"({"playerId": "p", "playlistId": "pl", "items": [{"mediaObjectId": "a"}, 5]})";
  stamps = LoadDesiredStamps();
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->stamps.size(), 0u);
  EXPECT_EQ(stamps->player_id, "");
}

}  // namespace
}  // namespace orvek::filemanager
