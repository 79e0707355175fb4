#include "cachegc/gc.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "cachegc/widget_folder.h"
#include "config/config.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace orvek::cachegc {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class PruneTest : public ::testing::Test {
 protected:
  void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // Everything left below `dir`, relative, sorted.
  Names Left(const fs::path& dir) {
    Names out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.push_back(e.path().lexically_relative(dir).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  const TempDir tmp_{"gc"};
  const fs::path root_ = tmp_.path(), media_ = root_ / "media", news_ = root_ / "newspaper";
};

TEST_F(PruneTest, EmptyKeepSetsEmptyBothCachesButDownloadsInProgressAndSubfoldersStay) {
  Touch(media_ / "a.jpg");
  Touch(media_ / "b.mp4");
  Touch(media_ / "c.mp4.part");
  Touch(media_ / "sub" / "inner.jpg");
  fs::create_symlink(root_ / "outside.jpg", media_ / "link");  // a link is never followed
  Touch(root_ / "outside.jpg");
  Touch(news_ / "w1" / "posts.json");
  Touch(news_ / "w1" / "img.jpg");
  Touch(news_ / "w2" / "posts.json");
  Touch(news_ / "stray-file");

  auto res = PruneInventoryAt(media_, news_, {}, {}, {});
  ASSERT_TRUE(res.status);
  EXPECT_EQ(res.report.media, (Names{"a.jpg", "b.mp4"}));
  EXPECT_EQ(res.report.widgets, (Names{"w1", "w2"}));
  EXPECT_TRUE(res.report.newspaper_files.empty());
  EXPECT_EQ(res.report.RemovedTotal(), 4u);
  EXPECT_EQ(Left(media_), (Names{"c.mp4.part", "link", "sub/", "sub/inner.jpg"}));
  EXPECT_EQ(Left(news_), (Names{"stray-file"}));
}

TEST_F(PruneTest, KeptWidgetsLoseOnlyUnkeptFiles) {
  Touch(media_ / "keep.jpg");
  Touch(media_ / "game.attraction");
  Touch(media_ / "old.jpg");
  Touch(news_ / "w1" / "posts.json");
  Touch(news_ / "w1" / "a.jpg");
  Touch(news_ / "w1" / "old.jpg");
  Touch(news_ / "w1" / "b.jpg.part");
  Touch(news_ / "w1" / "nested" / "x.jpg");
  Touch(news_ / "w2" / "posts.json");  // kept, but its files were not listed (no posts when keys were made)
  Touch(news_ / "w2" / "z.png");
  Touch(news_ / "gone" / "posts.json");

  auto res = PruneInventoryAt(media_, news_, {"keep.jpg", "game.attraction"}, {"w1", "w2"},
                              {"w1/posts.json", "w1/a.jpg"});
  ASSERT_TRUE(res.status);
  EXPECT_EQ(res.report.media, (Names{"old.jpg"}));
  EXPECT_EQ(res.report.widgets, (Names{"gone"}));
  EXPECT_EQ(res.report.newspaper_files, (Names{"w1/old.jpg", "w2/posts.json", "w2/z.png"}));
  EXPECT_EQ(Left(news_), (Names{"w1/", "w1/a.jpg", "w1/b.jpg.part", "w1/nested/", "w1/nested/x.jpg",
                                "w1/posts.json", "w2/"}));
}

TEST_F(PruneTest, MissingFoldersAreFineAndOtherListingErrorsStopTheRun) {
  auto res = PruneInventoryAt(media_, news_, {}, {}, {});
  EXPECT_TRUE(res.status);
  EXPECT_EQ(res.report.RemovedTotal(), 0u);

  // A media "folder" that is a file: the run ends before the newspaper cache is visited.
  Touch(media_);
  Touch(news_ / "w" / "posts.json");
  res = PruneInventoryAt(media_, news_, {}, {}, {});
  EXPECT_FALSE(res.status);
  EXPECT_EQ(res.report.RemovedTotal(), 0u);
  EXPECT_TRUE(fs::exists(news_ / "w"));

  // The newspaper folder's error keeps what the media folder gave.
  fs::remove(media_);
  Touch(media_ / "x.jpg");
  fs::remove_all(news_);
  Touch(news_);
  res = PruneInventoryAt(media_, news_, {}, {}, {});
  EXPECT_FALSE(res.status);
  EXPECT_EQ(res.report.media, (Names{"x.jpg"}));
}

TEST_F(PruneTest, TheSummaryLineGoesOutOnlyWhenSomethingWasRemoved) {
  ::setenv("ORVEK_PLAYER_DATA", root_.c_str(), 1);
  // Local mode: lines are kept without gates and echoed to the service log.
  ASSERT_TRUE(config::Save(config::File{.mode = "local"}));
  base::LogCapture logs;
  const fs::path media = root_ / "cache" / "media", news = root_ / "cache" / "newspaper";

  Report r = ReconcileInventory({}, {}, {});
  telemetry::WaitIdle();
  EXPECT_EQ(r.RemovedTotal(), 0u);
  EXPECT_EQ(logs.Count("[media:cache_gc]"), 0u);

  Touch(media / "a.jpg");
  Touch(media / "b.jpg.part");
  Touch(news / "w1" / "x.jpg");
  Touch(news / "w1" / "y.jpg");
  Touch(news / "w2" / "posts.json");
  r = ReconcileInventory({}, {"w1"}, {});
  telemetry::WaitIdle();
  EXPECT_EQ(r.RemovedTotal(), 4u);
  EXPECT_EQ(
      logs.Count("telemetry local: [media:cache_gc] removed media=1 newspaper_files=2 newspaper_dirs=1"), 1u);
  // The service log has it whether or not a cloud does.
  EXPECT_EQ(logs.Count(" [media:cache_gc] removed media=1 newspaper_files=2 newspaper_dirs=1"), 1u);

  // A listing failure goes to the service log only.
  fs::remove_all(media);
  Touch(media);
  r = ReconcileInventory({}, {}, {});
  telemetry::WaitIdle();
  EXPECT_EQ(logs.Count("cache gc: open "), 1u);
  EXPECT_EQ(logs.Count("[media:cache_gc]"), 2u);
  ::unsetenv("ORVEK_PLAYER_DATA");
}

TEST(WidgetFolderNameTest, SameRuleAsTheNewspaperCache) {
  struct Case {
    const char* id;
    const char* want;  // nullptr: refused
  } cases[] = {
      {" w-1 ", "w-1"}, {"a\\b", "a_b"}, {"a..b", "a_b"}, {"...", "_."},    {"..", "_"},
      {".", nullptr},   {"", nullptr},   {"  ", nullptr}, {"a/b", nullptr}, {"/etc", nullptr},
  };
  for (const auto& c : cases) {
    auto got = WidgetFolderName(c.id);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.id;
      if (!got) {
        EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalidArgument));
      }
    } else {
      ASSERT_TRUE(got) << c.id;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace orvek::cachegc
