#include "nestedplaylistcursors/cursors.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "support/data_root.h"

namespace orvek::nestedplaylistcursors {
namespace {

namespace fs = std::filesystem;

class CursorsTest : public ::testing::Test {
 protected:
  fs::path File() const { return root_ / "state" / "nested-playlist-cursors.json"; }
  TempDataRoot data_root_{"cursors"};
  const fs::path root_ = data_root_.dir();
};

plan::Item Nested(std::string id, std::string media_updated_at = "2024-01-01T00:00:00Z") {
  return plan::Item{.media_object_id = std::move(id),
                    .type = "image",
                    .local_path = "/x",
                    .media_updated_at = std::move(media_updated_at)};
}

plan::Item Playlist(std::string id, std::string source = "") {
  plan::Item item{.media_object_id = std::move(id),
                  .type = "playlist",
                  .duration_sec = 30,
                  .nested_items = {Nested("n1"), Nested("n2")}};
  if (!source.empty()) item.config.SetString("sourcePlaylistId", source);
  return item;
}

plan::Document Plan(std::vector<plan::Item> items) {
  return plan::Document{.version = 4, .player_id = "p", .playlist_id = "pl", .items = std::move(items)};
}

TEST_F(CursorsTest, FileFormatAndKeys) {
  ASSERT_TRUE(SetIndex("b", 2));
  ASSERT_TRUE(SetIndex("a", 0));
  EXPECT_EQ(*base::ReadFile(File()),
            "{\n  \"a\": {\n    \"index\": 0\n  },\n  \"b\": {\n    \"index\": 2\n  }\n}\n");
  ASSERT_TRUE(Save({}));
  EXPECT_EQ(*base::ReadFile(File()), "{}\n");
  std::ofstream(File()) << "null";
  EXPECT_EQ(*Load(), Document{});

  EXPECT_EQ(CursorKey(Playlist(" mo1 ")), "mo1");
  EXPECT_EQ(CursorKey(Playlist("mo1", "src")), "src");
  plan::Item snake = Playlist("mo1");
  snake.config.SetString("source_playlist_id", " s2 ");
  EXPECT_EQ(CursorKey(snake), "s2");
}

TEST_F(CursorsTest, PlansWithoutPlaylistsLeaveTheFileAlone) {
  plan::Document plain = Plan({Nested("img")});
  ASSERT_TRUE(SyncWithPlan(plain, plain));
  EXPECT_FALSE(fs::exists(File()));
  // Not even read: a damaged file stays where it is.
  fs::create_directories(File().parent_path());
  std::ofstream(File()) << "garbage";
  ASSERT_TRUE(SyncWithPlan(plan::Document{}, plain));
  EXPECT_EQ(*base::ReadFile(File()), "garbage");
}

TEST_F(CursorsTest, SyncForgetsChangedAndVanishedPlaylists) {
  const plan::Document previous = Plan({Playlist("mo1", "src1"), Playlist("mo2")});
  struct Case {
    const char* name;
    plan::Document next;
    Document want;
  } cases[] = {
      {"unchanged plan keeps every cursor", previous, {{"src1", {3}}, {"mo2", {1}}}},
      {"duration change keeps the cursor",
       [&] {
         auto d = previous;
         (*d.items)[0].duration_sec = 90;
         return d;
       }(),
       {{"src1", {3}}, {"mo2", {1}}}},
      {"nested media stamp change forgets it",
       [&] {
         auto d = previous;
         (*d.items)[0].nested_items[1].media_updated_at = "2024-06-01T00:00:00Z";
         return d;
       }(),
       {{"mo2", {1}}}},
      {"config change forgets it",
       [&] {
         auto d = previous;
         (*d.items)[1].config.SetInt("items_count", 1);
         return d;
       }(),
       {{"src1", {3}}}},
      {"playlist gone forgets it", Plan({Playlist("mo1", "src1")}), {{"src1", {3}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Save({{"src1", {3}}, {"mo2", {1}}, {"stray", {7}}}));
    ASSERT_TRUE(SyncWithPlan(previous, c.next));
    // "stray" was in neither plan and goes every time.
    EXPECT_EQ(*Load(), c.want);
  }

  // A cursor set after a pass survives the next pass with the same plan.
  ASSERT_TRUE(SetIndex("mo2", 4));
  ASSERT_TRUE(SyncWithPlan(previous, previous));
  EXPECT_EQ(Load()->at("mo2").index, 4);
  // A key new in the plan has nothing to keep: its old cursor goes.
  ASSERT_TRUE(SetIndex("mo3", 2));
  ASSERT_TRUE(SyncWithPlan(previous, Plan({Playlist("mo1", "src1"), Playlist("mo2"), Playlist("mo3")})));
  EXPECT_FALSE(Load()->contains("mo3"));
}

TEST_F(CursorsTest, DamagedFileIsSetAsideAndCursorsWorkAgain) {
  fs::create_directories(File().parent_path());
  std::ofstream(File()) << "{\"a\": {\"index\": \"x\"}";
  ASSERT_TRUE(SetIndex("k", 5));
  EXPECT_EQ(*Load(), (Document{{"k", {5}}}));
  int set_aside = 0;
  for (const auto& e : fs::directory_iterator(File().parent_path())) {
    set_aside += e.path().filename().string().starts_with("nested-playlist-cursors.json.corrupt-");
  }
  EXPECT_EQ(set_aside, 1);

  std::ofstream(File()) << "[1,2]";
  ASSERT_TRUE(SyncWithPlan(Plan({}), Plan({Playlist("k")})));
  EXPECT_EQ(*Load(), Document{});
}

TEST_F(CursorsTest, ConcurrentSetIndexLosesNoCursor) {
  constexpr int kThreads = 8;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(SetIndex("k" + std::to_string(t), i));
    });
  }
  threads.clear();
  auto doc = Load();
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), static_cast<std::size_t>(kThreads));
  for (const auto& [key, entry] : *doc) EXPECT_EQ(entry.index, 9) << key;
}

}  // namespace
}  // namespace orvek::nestedplaylistcursors
