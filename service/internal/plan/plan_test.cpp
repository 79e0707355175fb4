#include "plan/plan.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "support/data_root.h"
#include "support/file_size_limit.h"

namespace orvek::plan {
namespace {

namespace fs = std::filesystem;

class PlanTest : public ::testing::Test {
 protected:
  fs::path PlanFile() const { return root_ / "state" / "plan.json"; }
  void WriteRaw(const std::string& text) {
    fs::create_directories(root_ / "state");
    std::ofstream(PlanFile()) << text;
  }
  std::vector<std::string> StateFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "state", ec)) {
      if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  bool StateFilesHaveNoCorrupt() const {
    for (const auto& name : StateFiles()) {
      if (name.find("corrupt") != std::string::npos) return false;
    }
    return true;
  }
  TempDataRoot data_root_{"plan"};
  const fs::path root_ = data_root_.dir();
};

Item Image(std::string id, std::string path) {
  return Item{.media_object_id = std::move(id), .type = "image", .local_path = std::move(path)};
}

Document CloudDoc(std::vector<Item> items) {
  return Document{.version = 4, .player_id = "p", .playlist_id = "pl", .items = std::move(items)};
}

TEST_F(PlanTest, ReconcilePlanWithNothingReadyWritesNullAndClearedLocalPlanAnEmptyList) {
  ASSERT_TRUE(Save(Document{.version = 4, .player_id = "p1", .playlist_id = "pl1"}));
  EXPECT_EQ(
      *base::ReadFile(PlanFile()),
      "{\n  \"version\": 4,\n  \"playerId\": \"p1\",\n  \"playlistId\": \"pl1\",\n  \"items\": null\n}\n");
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->items.has_value());
  EXPECT_FALSE(Valid(*loaded));

  ASSERT_TRUE(Save(Document{.version = 4, .items = std::vector<Item>{}}));
  EXPECT_EQ(*base::ReadFile(PlanFile()),
            "{\n  \"version\": 4,\n  \"playerId\": \"\",\n  \"playlistId\": \"\",\n  \"items\": []\n}\n");
  loaded = Load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->items.has_value());
  EXPECT_TRUE(loaded->items->empty());
  EXPECT_FALSE(ValidLocal(*loaded));
}

TEST_F(PlanTest, ItemKeysInOrderWithOmissionsAndAuditAlwaysPresent) {
  Item playlist{.index = 1,
                .media_object_id = "mo-pl",
                .type = "playlist",
                .local_path = "",
                .duration_sec = 60,
                .config = Config(nlohmann::json::parse(R"({"sourcePlaylistId": "np", "items_count": 1})")),
                .show_ranges = {{"2024-01-01", "2024-12-31"}},
                .media_object_updated_at = "2024-05-01T10:00:00.5Z",
                .audit = {.enabled = true, .photos_enabled = false, .photo_every_n = 3},
                .nested_items = {Item{.index = 2,
                                      .media_object_id = "mo-v",
                                      .media_id = "m1",
                                      .type = "video",
                                      .local_path = "/c/m1.mp4",
                                      .duration_sec = 12.5,
                                      .media_updated_at = "2024-05-01T10:00:00Z"}}};
  Document doc = CloudDoc({playlist});
  doc.schedule = Schedule{.start_time = "08:00", .active = true};
  auto j = nlohmann::ordered_json::parse(Encode(doc));

  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "playerId", "playlistId", "schedule", "items"}));
  EXPECT_EQ(j["schedule"].dump(), R"({"startTime":"08:00","active":true})");

  const auto& top = j["items"][0];
  keys.clear();
  for (auto it = top.begin(); it != top.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"index", "mediaObjectId", "type", "localPath", "durationSec", "config",
                                      "showRanges", "mediaObjectUpdatedAt", "audit", "nestedItems"}));
  EXPECT_EQ(top["durationSec"].dump(), "60");  // whole seconds without a fraction
  EXPECT_EQ(top["config"].dump(), R"({"items_count":1,"sourcePlaylistId":"np"})");
  EXPECT_EQ(top["audit"].dump(), R"({"enabled":true,"photosEnabled":false,"photoEveryN":3})");

  const auto& nested = top["nestedItems"][0];
  EXPECT_EQ(nested["durationSec"].dump(), "12.5");
  EXPECT_EQ(nested["audit"].dump(), "{}");
  EXPECT_FALSE(nested.contains("config"));
  EXPECT_FALSE(nested.contains("nestedItems"));
  EXPECT_FALSE(nested.contains("mediaObjectUpdatedAt"));

  auto back = Decode(Encode(doc));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, doc);
}

// Files written before the configuration was kept as text carry it indented; it reads as the same
// configuration, at the top and in nested items, and is written back on one line.
TEST_F(PlanTest, AConfigurationIndentedByAnEarlierWriterReadsTheSame) {
  const std::string old_file = R"({
  "version": 4,
  "playerId": "p",
  "playlistId": "PL",
  "items": [
    {
      "index": 1,
      "mediaObjectId": "mo-pl",
      "type": "playlist",
      "localPath": "",
      "config": {
        "sourcePlaylistId": "np",
        "items_count": 1,
        "layout": [
          [
            1,
            {
              "b": "x y",
              "a": []
            }
          ]
        ]
      },
      "audit": {},
      "nestedItems": [
        {
          "index": 2,
          "mediaObjectId": "mo-s",
          "type": "stream",
          "localPath": "",
          "config": {
            "stream": " rtsp://cam/1 "
          },
          "audit": {}
        }
      ]
    }
  ]
}
)";
  auto doc = Decode(old_file);
  ASSERT_TRUE(doc) << doc.error().message();
  const Item& item = doc->Items().at(0);
  EXPECT_EQ(item.config.Compact(), R"({"items_count":1,"layout":[[1,{"a":[],"b":"x y"}]],"sourcePlaylistId":"np"})");
  EXPECT_EQ(ConfigString(item.config, "sourcePlaylistId"), "np");
  EXPECT_EQ(ConfigString(item.nested_items.at(0).config, "stream"), "rtsp://cam/1");
  EXPECT_TRUE(Valid(*doc));

  const std::string again = Encode(*doc);
  EXPECT_NE(again.find(R"(      "config": {"items_count":1,"layout":[[1,{"a":[],"b":"x y"}]],"sourcePlaylistId":"np"},)"),
            std::string::npos)
      << again;
  EXPECT_EQ(nlohmann::json::parse(again), nlohmann::json::parse(old_file));
}

TEST_F(PlanTest, LoadSetsAsideDamagedFilesAndReadsThemAsEmpty) {
  EXPECT_EQ(*Load(), Document{});  // missing

  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"html", "<html>oops</html>"},
      {"truncated", "{\"version\": 4, \"items\": ["},
      {"wrong shape", "{\"version\": 4, \"items\": 7}"},
      {"bad config", "{\"version\": 4, \"items\": [{\"type\": \"image\", \"config\": [1]}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(c.text);
    auto doc = Load();
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(*doc, Document{});
    EXPECT_FALSE(fs::exists(PlanFile()));
    bool set_aside = false;
    for (const auto& name : StateFiles()) {
      if (name.starts_with("plan.json.corrupt-")) {
        set_aside = true;
        fs::remove(root_ / "state" / name);
      }
    }
    EXPECT_TRUE(set_aside);
  }
}

TEST_F(PlanTest, DocumentValidity) {
  Item stream_in_config{.media_object_id = "s",
                        .type = "stream",
                        .config = Config(nlohmann::json::parse(R"({"stream":"https://x/s.m3u8"})"))};
  Item blank_stream{.media_object_id = "s", .type = "stream", .stream_url = "   "};
  Item news{.media_object_id = "n",
            .type = "newspaper",
            .config = Config(nlohmann::json::parse(R"({"widget_id":"w1"})"))};
  Item attraction{.media_object_id = "a", .type = "attraction", .local_path = " /x "};
  Item playlist{.media_object_id = "pl", .type = "playlist", .nested_items = {Image("i", "/f")}};
  Item empty_playlist{.media_object_id = "pl", .type = "playlist"};
  Item nested_playlist{.media_object_id = "pl", .type = "playlist", .nested_items = {playlist}};
  Item unknown{.media_object_id = "u", .type = "gif", .local_path = "/f"};

  struct Case {
    const char* name;
    Document doc;
    bool valid, valid_local;
  } cases[] = {
      {"stream address only in config", CloudDoc({stream_in_config}), true, true},
      {"blank stream address", CloudDoc({blank_stream}), false, false},
      {"newspaper, attraction, playlist", CloudDoc({news, attraction, playlist}), true, true},
      {"image without path", CloudDoc({Image("i", "")}), false, false},
      {"empty playlist", CloudDoc({Image("i", "/f"), empty_playlist}), false, false},
      {"nested playlist", CloudDoc({nested_playlist}), false, false},
      {"unknown type", CloudDoc({unknown}), false, false},
      {"version 3",
       Document{.version = 3, .player_id = "p", .playlist_id = "pl", .items = {{Image("i", "/f")}}}, false,
       false},
      {"local ids empty", Document{.version = 4, .items = {{Image("i", "/f")}}}, false, true},
      {"no items", CloudDoc({}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Valid(c.doc), c.valid) << c.name;
    EXPECT_EQ(ValidLocal(c.doc), c.valid_local) << c.name;
  }
}

TEST_F(PlanTest, InventoryLooksForFilesOnDisk) {
  Item stream{.media_object_id = "s", .type = "stream", .stream_url = "https://x/s"};
  Item news{.media_object_id = "n", .type = "newspaper", .local_path = "/nowhere/w1"};
  // Streams and newspapers need nothing on disk.
  EXPECT_TRUE(InventoryOK(CloudDoc({stream, news})));

  fs::path img = root_ / "img.jpg";
  Document doc = CloudDoc({stream, Image("i", img.string())});
  EXPECT_FALSE(InventoryOK(doc));
  std::ofstream(img) << "x";
  EXPECT_TRUE(InventoryOK(doc));

  // A playlist passes when each nested item does.
  Item playlist{.media_object_id = "pl",
                .type = "playlist",
                .nested_items = {Image("a", img.string()), Image("b", (root_ / "gone.jpg").string())}};
  EXPECT_FALSE(InventoryOK(CloudDoc({playlist})));

  // An attraction needs manifest.json in its folder: the local path, else the folder of its id.
  Item by_id{.media_object_id = "a",
             .type = "attraction",
             .config = Config(nlohmann::json::parse(R"({"attractionId":"game1"})"))};
  EXPECT_FALSE(InventoryOK(CloudDoc({by_id})));
  fs::create_directories(root_ / "cache" / "attractions" / "game1");
  std::ofstream(root_ / "cache" / "attractions" / "game1" / "manifest.json") << "{}";
  EXPECT_TRUE(InventoryOK(CloudDoc({by_id})));
  Item by_path{.media_object_id = "a",
               .type = "attraction",
               .local_path = (root_ / "cache" / "attractions" / "game1").string()};
  EXPECT_TRUE(InventoryOK(CloudDoc({by_path})));
  Item escaping{.media_object_id = "a",
                .type = "attraction",
                .config = Config(nlohmann::json::parse(R"({"attractionId":".."})"))};
  EXPECT_FALSE(InventoryOK(CloudDoc({escaping})));
  // The folder of an id is that of its sanitised form, as the importer made it.
  Item spaced{.media_object_id = "a",
              .type = "attraction",
              .config = Config(nlohmann::json::parse(R"({"attractionId":"Game 2.0!"})"))};
  EXPECT_FALSE(InventoryOK(CloudDoc({spaced})));
  fs::create_directories(root_ / "cache" / "attractions" / "Game-2-0");
  std::ofstream(root_ / "cache" / "attractions" / "Game-2-0" / "manifest.json") << "{}";
  EXPECT_TRUE(InventoryOK(CloudDoc({spaced})));

  // Local documents (empty ids) are checked too; invalid documents never pass.
  EXPECT_TRUE(InventoryOK(Document{.version = 4, .items = {{stream}}}));
  EXPECT_FALSE(InventoryOK(Document{.version = 3, .items = {{stream}}}));
}

TEST_F(PlanTest, FindItemTrimsTheWantedIdOnly) {
  Item playlist{.media_object_id = "pl",
                .media_id = "m-pl",
                .type = "playlist",
                .nested_items = {Image("n1", "/a"), Image("dup", "/nested")}};
  Item padded = Image(" sp", "/p");
  Item dup = Image("dup", "/top");
  dup.media_id = "m-top";
  Document doc = CloudDoc({playlist, padded, dup});

  EXPECT_EQ(FindItem(doc, "  n1 ")->local_path, "/a");
  EXPECT_FALSE(FindItem(doc, "sp"));  // the stored id itself has a blank
  EXPECT_FALSE(FindItem(doc, "   "));
  EXPECT_EQ(FindItem(doc, "dup")->local_path, "/nested");  // nested items come before later top-level ones
  EXPECT_EQ(MediaIDForObject(doc, "pl"), "m-pl");
  EXPECT_EQ(MediaIDForObject(doc, "nope"), "");
}

TEST_F(PlanTest, ConcurrentUpdatesLoseNothingAndReadersSeeWholeFiles) {
  constexpr int kThreads = 8, kRounds = 20;
  ASSERT_TRUE(Save(Document{}));
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::jthread reader([&] {
    while (!stop) {
      auto doc = Load();
      if (!doc || !StateFilesHaveNoCorrupt()) ++bad_reads;
    }
  });
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        auto st = Update([](Document& doc) -> base::Status {
          doc.version = 4;
          doc.player_id = std::to_string(doc.player_id.empty() ? 1 : std::stoi(doc.player_id) + 1);
          return {};
        });
        ASSERT_TRUE(st);
      }
    });
  }
  threads.clear();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(Load()->player_id, std::to_string(kThreads * kRounds));
  EXPECT_EQ(StateFiles(), std::vector<std::string>{"plan.json"});  // no temporary file left

  // A refused change saves nothing.
  auto refused = Update([](Document& doc) -> base::Status {
    doc.player_id = "x";
    return std::unexpected(base::Error("no"));
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(Load()->player_id, std::to_string(kThreads * kRounds));
}

}  // namespace
}  // namespace orvek::plan

namespace orvek::plan {
namespace {

bool SameSummary(const Summary& a, const Summary& b) {
  return a.valid == b.valid && a.valid_local == b.valid_local && a.inventory_files == b.inventory_files;
}

// Items handed out one at a time give the file that the whole document gives, and the saved
// summary is the one a reader would work out from the file.
TEST_F(PlanTest, SavingItemByItemWritesTheSameFileAndLeavesItsSummary) {
  Item playlist{.media_object_id = "pl", .type = "playlist", .nested_items = {Image("n", "/m/n.png")}};
  playlist.config.SetString("sourcePlaylistId", "src");
  const Document docs[] = {
      CloudDoc({Image("a", "/m/a.png"),
                Item{.media_object_id = "s", .type = "stream", .stream_url = "rtsp://x"}, playlist,
                Image("b", "/m/a.png")}),
      CloudDoc({Image("bad", "")}),
      Document{.version = 4, .items = std::vector<Item>{Image("local", "/m/l.png")}},
      Document{.version = 4, .player_id = "p", .playlist_id = "pl"},
  };
  for (const Document& doc : docs) {
    ASSERT_TRUE(Save(doc));
    const std::string whole = *base::ReadFile(PlanFile());
    auto summary = SavedSummary();
    ASSERT_TRUE(summary);
    EXPECT_TRUE(SameSummary(*summary, Summarize(*Load()))) << whole;

    std::size_t i = 0;
    ASSERT_TRUE(SaveEach(doc, [&]() -> std::optional<Item> {
      if (i == doc.Items().size()) return std::nullopt;
      return doc.Items()[i++];
    }));
    EXPECT_EQ(*base::ReadFile(PlanFile()), whole);
    summary = SavedSummary();
    ASSERT_TRUE(summary);
    EXPECT_TRUE(SameSummary(*summary, Summarize(*Load()))) << whole;
  }
}

TEST_F(PlanTest, NoSavedSummaryOnceAnotherWriterReplacedTheFile) {
  ASSERT_TRUE(Save(CloudDoc({Image("a", "/m/a.png")})));
  ASSERT_TRUE(SavedSummary());
  const std::string text = *base::ReadFile(PlanFile());
  ASSERT_TRUE(base::WriteFileAtomic(PlanFile(), text));
  EXPECT_FALSE(SavedSummary());
  fs::remove(PlanFile());
  EXPECT_FALSE(SavedSummary());
}

TEST_F(PlanTest, LoadWhereKeepsOnlyTheItemsAskedFor) {
  ASSERT_TRUE(Save(CloudDoc({Image("a", "/m/a.png"), Image("b", "/m/b.png"), Image("c", "/m/c.png")})));
  auto doc = LoadWhere([](const Item& item) { return item.media_object_id != "b"; });
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->Items().size(), 2u);
  EXPECT_EQ(doc->Items()[1].media_object_id, "c");
  EXPECT_EQ(doc->player_id, "p");
  WriteRaw(R"({"version": 4, "items": [{"type": 5}]})");
  doc = LoadWhere([](const Item&) { return false; });
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->items.has_value()) << "an item that does not decode sets the file aside";
  EXPECT_FALSE(StateFilesHaveNoCorrupt());
}

// A save that fails (here for want of room) is remembered until a save of any writer succeeds: the
// older plan still on disk is not the one this process meant to write.
TEST_F(PlanTest, AFailedSaveIsNotedUntilASaveSucceeds) {
  const Document doc = CloudDoc({Image("a", "/m/a.png"), Image("b", "/m/b.png")});
  ASSERT_TRUE(Save(doc));
  EXPECT_EQ(SaveFailure(), "");
  const std::string before = *base::ReadFile(PlanFile());
  for (const auto& save : std::vector<std::function<base::Status()>>{
           [&] { return Save(doc); },
           [&] {
             std::size_t i = 0;
             return SaveEach(doc, [&]() -> std::optional<Item> {
               if (i == doc.Items().size()) return std::nullopt;
               return doc.Items()[i++];
             });
           },
           [&]() -> base::Status {
             auto updated = Update([](Document&) -> base::Status { return {}; });
             if (!updated) return std::unexpected(updated.error());
             return {};
           }}) {
    {
      FileSizeLimit full(64);
      ASSERT_FALSE(save());
    }
    EXPECT_NE(SaveFailure().find("file too large"), std::string::npos) << SaveFailure();
    EXPECT_EQ(*base::ReadFile(PlanFile()), before) << "the older plan stays";
    ASSERT_TRUE(save());
    EXPECT_EQ(SaveFailure(), "");
  }
  // A change refused is no failed save.
  ASSERT_FALSE(Update([](Document&) -> base::Status { return std::unexpected(base::Error("no")); }));
  EXPECT_EQ(SaveFailure(), "");
}

}  // namespace
}  // namespace orvek::plan
