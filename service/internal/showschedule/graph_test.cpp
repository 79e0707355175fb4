#include "showschedule/graph.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "support/temp_dir.h"

namespace orvek::showschedule {
namespace {

namespace fs = std::filesystem;

TEST(GraphFromAPISlotsTest, TrimsTextAndDropsSlotsWithoutPlaylist) {
  const std::vector<APISlot> in = {
      {.id = " s1 ",
       .playlist_id = " P1 ",
       .effective_from_date = " 2024-01-01 ",
       .effective_to_date = "",
       .start_time = " 08:00",
       .end_time = "22:00 ",
       .recurrence = " weekly ",
       .days_of_week = {0, 4},
       .z = 3},
      {.id = "s2", .playlist_id = " \t ", .z = 9},
      {.id = "s3", .playlist_id = "P3"},
  };
  const Graph g = GraphFromAPISlots(in);
  EXPECT_EQ(g.version, 2);
  EXPECT_EQ(g.source, "graph");
  ASSERT_EQ(g.slots.size(), 2u);
  EXPECT_EQ(g.slots[0], (Slot{.id = "s1",
                              .playlist_id = "P1",
                              .effective_from_date = "2024-01-01",
                              .start_time = "08:00",
                              .end_time = "22:00",
                              .recurrence = "weekly",
                              .days_of_week = {0, 4},
                              .z = 3}));
  EXPECT_EQ(g.slots[1], (Slot{.id = "s3", .playlist_id = "P3"}));
}

TEST(GraphFileTest, ExactTextWithoutTrailingNewline) {
  TempDir dir{"showschedule"};
  const fs::path path = dir.path() / "show-schedule.json";
  const Graph g{.version = 0,
                .slots = {Slot{.id = "s1",
                               .playlist_id = "P1",
                               .start_time = "08:00",
                               .end_time = "22:00",
                               .days_of_week = {0, 1},
                               .z = 5},
                          Slot{.playlist_id = "", .effective_to_date = "2024-12-31"}}};
  ASSERT_TRUE(SaveGraph(g, path));
  const auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 2,\n"
            "  \"source\": \"graph\",\n"
            "  \"slots\": [\n"
            "    {\n"
            "      \"id\": \"s1\",\n"
            "      \"playlistId\": \"P1\",\n"
            "      \"startTime\": \"08:00\",\n"
            "      \"endTime\": \"22:00\",\n"
            "      \"daysOfWeek\": [\n"
            "        0,\n"
            "        1\n"
            "      ],\n"
            "      \"z\": 5\n"
            "    },\n"
            "    {\n"
            "      \"playlistId\": \"\",\n"
            "      \"effectiveToDate\": \"2024-12-31\",\n"
            "      \"z\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(dir.path() / "show-schedule.json.tmp"));

  const auto back = LoadGraph(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->version, 2);
  EXPECT_EQ(back->slots, g.slots);
}

TEST(GraphFileTest, ReadBackEqualsTheSameGraphBuiltFromTheCloud) {
  TempDir dir{"showschedule"};
  const fs::path path = dir.path() / "g.json";
  const std::vector<APISlot> api = {{.id = "a",
                                     .playlist_id = "P",
                                     .start_time = "08:00",
                                     .end_time = "24:00",
                                     .recurrence = "r",
                                     .days_of_week = {2},
                                     .z = 1},
                                    {.id = "b", .playlist_id = "Q", .effective_from_date = "2024-01-01"}};
  ASSERT_TRUE(SaveGraph(GraphFromAPISlots(api), path));
  const auto back = LoadGraph(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, GraphFromAPISlots(api));
}

TEST(GraphFileTest, MissingKeysReadEmptyAndUnknownKeysAreIgnored) {
  TempDir dir{"showschedule"};
  const fs::path path = dir.path() / "g.json";
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"slots":[{"playlistId":"P","extra":1}],"other":true})"));
  const auto g = LoadGraph(path);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->version, 0);
  EXPECT_EQ(g->source, "");
  EXPECT_EQ(g->slots, (std::vector<Slot>{Slot{.playlist_id = "P"}}));
}

TEST(GraphFileTest, ReadAndDecodeErrorsAreReturned) {
  TempDir dir{"showschedule"};
  const auto missing = LoadGraph(dir.path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));

  for (const char* bad : {"{", R"({"slots":{"a":1}})", R"({"slots":[{"z":"high"}]})", R"({"version":"2"})"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "bad.json", bad));
    EXPECT_FALSE(LoadGraph(dir.path() / "bad.json")) << bad;
  }
}

TEST(GraphFileTest, FailedMoveKeepsTheTempFileAndTheTarget) {
  TempDir dir{"showschedule"};
  // A non-empty folder at the target's name can't be replaced by a file.
  const fs::path path = dir.path() / "show-schedule.json";
  fs::create_directories(path / "inside");
  const auto st = SaveGraph(Graph{.slots = {Slot{.playlist_id = "P"}}}, path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  const auto tmp = base::ReadFile(dir.path() / "show-schedule.json.tmp");
  ASSERT_TRUE(tmp);
  EXPECT_NE(tmp->find("\"playlistId\": \"P\""), std::string::npos);
}

TEST(GraphFileTest, DefaultPathIsInTheStateFolder) {
  TempDir dir{"showschedule"};
  ::setenv("ORVEK_PLAYER_DATA", dir.path().c_str(), 1);
  EXPECT_EQ(GraphPath(), dir.path() / "state" / "show-schedule.json");
  fs::create_directories(dir.path() / "state");
  ASSERT_TRUE(SaveGraph(Graph{}));
  EXPECT_TRUE(LoadGraph());
  ::unsetenv("ORVEK_PLAYER_DATA");
}

TEST(GraphEqualTest, StructuralAndOrderSensitive) {
  const Slot a{.id = "a", .playlist_id = "P", .days_of_week = {0, 1}};
  const Slot b{.id = "b", .playlist_id = "Q"};
  EXPECT_EQ((Graph{.slots = {a, b}}), (Graph{.slots = {a, b}}));
  EXPECT_NE((Graph{.slots = {a, b}}), (Graph{.slots = {b, a}}));
  Slot a_swapped = a;
  a_swapped.days_of_week = {1, 0};
  EXPECT_NE((Graph{.slots = {a}}), (Graph{.slots = {a_swapped}}));
  Slot a_blank = a;
  a_blank.playlist_id = "P ";  // no trimming here
  EXPECT_NE((Graph{.slots = {a}}), (Graph{.slots = {a_blank}}));
  Slot a_recurrence = a;
  a_recurrence.recurrence = "x";
  EXPECT_NE((Graph{.slots = {a}}), (Graph{.slots = {a_recurrence}}));
  EXPECT_NE((Graph{.version = 2}), (Graph{.version = 3}));
  EXPECT_NE((Graph{.source = "graph"}), (Graph{.source = "other"}));
}

}  // namespace
}  // namespace orvek::showschedule
