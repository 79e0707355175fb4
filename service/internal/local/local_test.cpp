#include "local/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attraction/manifest.h"
#include "attraction/zip_for_test.h"
#include "base/atomic_file.h"
#include "deviceshub/deviceshub.h"
#include "local/internal.h"
#include "paths/paths.h"
#include "plan/plan.h"
#include "support/data_root.h"
#include "telemetry/testing.h"
#include "usersession/session.h"

namespace orvek::local {
namespace {

namespace fs = std::filesystem;

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::EnsureLayout());
    // Files join the media cache in local mode only.
    ASSERT_TRUE(config::Save({.mode = "local"}));
    internal::SetIdentityForTest([] { return internal::Identity{}; });
  }
  void TearDown() override { internal::SetIdentityForTest(nullptr); }
  fs::path Media() const { return paths::CacheDir(); }
  void Put(const fs::path& p, std::string_view data = "x") {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(p, data));
  }
  static EditorItem Row(std::string type, std::string filename = "", std::string stream = "",
                        std::string attraction = "") {
    EditorItem r;
    r.type = std::move(type);
    r.filename = std::move(filename);
    r.stream_url = std::move(stream);
    r.attraction_id = std::move(attraction);
    return r;
  }
  telemetry::testing::DataRoot data_root_{"local"};
  const fs::path root_ = data_root_.dir();
};

TEST_F(LocalTest, RowsThatCannotBePlayedFailTheBuildWithTheirIndex) {
  Put(Media() / "a.jpg");
  const std::pair<EditorItem, std::string> cases[] = {
      {Row("  "), "item 1: type required"},
      {Row("image", "  "), "item 1: filename required"},
      {Row("video", "clips/."), "item 1: filename required"},
      {Row("image", ".."), "item 1: invalid filename"},
      {Row("image", "a\\b.jpg"), "item 1: invalid filename"},
      {Row("image", "missing.jpg"), "item 1: file not found: missing.jpg"},
      {Row("stream"), "item 1: stream url required"},
      {Row("stream", "", "http://cdn.test/a.m3u8"), "item 1: only https streams are allowed"},
      {Row("playlist"), "item 1: nested playlists are not supported in local mode"},
      {Row("attraction"), "item 1: attractionId required"},
      {Row("attraction", "", "", "game-1"), "item 1: attraction package not found: game-1"},
      {Row("Image", "a.jpg"), "item 1: unsupported type \"Image\""},
  };
  for (const auto& [row, want] : cases) {
    auto doc = BuildDocument({Row("image", "a.jpg"), row}, "8:00", "22:00");
    ASSERT_FALSE(doc) << want;
    EXPECT_EQ(doc.error().message(), want);
  }
}

TEST_F(LocalTest, ALocalPlanCarriesFixedIdsTheHoursAndOneItemPerRow) {
  Put(Media() / "a.jpg");
  Put(Media() / "clip.mp4");
  fs::path package = paths::AttractionsDir() / "Game-1";
  Put(package / "manifest.json", "{}");
  const std::string long_url = "https://cdn.test/" + std::string(43, 'x');  // 60 characters
  std::vector<EditorItem> rows = {Row(" image ", "/elsewhere/a.jpg"), Row("video", "clip.mp4"),
                                  Row("stream", "", "  " + long_url + " "),
                                  Row("attraction", "", "", " Game 1! ")};
  rows[0].name = " Афиша ";
  rows[0].media_object_id = " keep-me ";
  rows[1].duration_sec = 7.5;
  auto doc = BuildDocument(rows, "8:00", "late");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->version, 4);
  EXPECT_EQ(doc->player_id, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(doc->playlist_id, "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(doc->schedule, (plan::Schedule{"08:00", "", true}));
  const auto& items = doc->Items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].media_object_id, "keep-me");
  EXPECT_EQ(items[0].media_id, "Афиша");
  EXPECT_EQ(items[0].local_path, (fs::absolute(Media()) / "a.jpg").lexically_normal().string());
  EXPECT_EQ(items[0].duration_sec, 10);
  EXPECT_EQ(items[1].duration_sec, 7.5);
  EXPECT_EQ(items[1].media_id, "");
  EXPECT_EQ(items[2].media_id, long_url.substr(0, 45) + "...");
  EXPECT_EQ(items[2].local_path, long_url);
  EXPECT_EQ(items[2].stream_url, long_url);
  EXPECT_EQ(plan::ConfigString(items[2].config, "stream"), long_url);
  EXPECT_EQ(items[2].duration_sec, 60);
  EXPECT_EQ(items[3].local_path, package.string());
  EXPECT_EQ(items[3].media_id, "Game 1!");
  EXPECT_EQ(plan::ConfigString(items[3].config, "attractionId"), "Game 1!");
  EXPECT_EQ(plan::ConfigString(items[3].config, "sourceFile"), "Game 1!.attraction");
  EXPECT_EQ(items[3].duration_sec, 60);
  // Fresh row ids are version 4 UUIDs.
  EXPECT_EQ(items[1].media_object_id.size(), 36u);
  EXPECT_EQ(items[1].media_object_id[14], '4');
  EXPECT_NE(std::string("89ab").find(items[1].media_object_id[19]), std::string::npos);

  auto empty = BuildDocument({}, "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->items, std::vector<plan::Item>{}) << "written as an empty list, not null";
}

TEST_F(LocalTest, TheEditorShowsTheStoredPlanAsRows) {
  plan::Document doc;
  doc.version = 4;
  doc.items = std::vector<plan::Item>{
      {.media_object_id = "i1", .type = "image", .local_path = (Media() / "a.jpg").string()},
      {.media_object_id = "n1", .type = "newspaper", .local_path = "/x"},
      {.media_object_id = "s1",
       .type = "stream",
       .local_path = "https://cdn.test/x.m3u8",
       .duration_sec = 30},
      {.media_object_id = " ", .type = "attraction", .local_path = "/cache/attractions/game"},
      {.media_object_id = "p1", .type = "playlist"},
      {.media_object_id = "v1", .type = "video", .local_path = ""},
  };
  ASSERT_TRUE(plan::Save(doc));
  Put(Media() / "a.jpg");
  Put(Media() / ".hidden.upload");
  fs::create_directories(Media() / "folder");

  auto state = LoadEditor("local", "08:00", "22:00", " /home/op ");
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(state->items.size(), 3u);
  EXPECT_EQ(state->items[0].name, "a.jpg");
  EXPECT_EQ(state->items[0].duration_sec, 10);
  EXPECT_EQ(state->items[1].filename, "https://cdn.test/x.m3u8");
  EXPECT_EQ(state->items[1].stream_url, "https://cdn.test/x.m3u8");
  EXPECT_EQ(state->items[1].duration_sec, 30);
  EXPECT_EQ(state->items[2].attraction_id, "game");
  EXPECT_EQ(state->items[2].filename, "game.attraction");
  EXPECT_FALSE(state->items[2].media_object_id.empty());
  EXPECT_EQ(state->media_files, std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(state->media_last_dir, "/home/op");

  // Outside local mode nothing is read: a damaged plan stays where it is.
  ASSERT_TRUE(base::WriteFileAtomic(paths::PlanPath(), "garbage"));
  state = LoadEditor("cloud", "", "", "");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->items.empty());
  EXPECT_EQ(state->media_files, std::vector<std::string>{});
  EXPECT_FALSE(state->plan_ok);
  EXPECT_TRUE(fs::exists(paths::PlanPath()));
}

TEST(MediaTypeFromName, ByTheFinalElementsExtensionInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"PHOTO.JPG", "image"},
      {"a.jpeg", "image"},
      {"b.webp", "image"},
      {"clip.MOV", "video"},
      {"c.m4v", "video"},
      {"game.Attraction", "attraction"},
      {"archive.tar.gz", ""},
      {"noext", ""},
      {"dir.d/file", ""},
      {"dir.d\\file", ""},
      {"", ""},
      {".mp4", "video"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(MediaTypeFromName(name), type) << name;
}

TEST(ApplyScreenResolution, BlankClearsTheWindowAndItsPlace) {
  config::File f;
  f.screen_resolution = "1280:720";
  f.window_position_x = 1;
  f.window_position_y = 2;
  config::File bad = f;
  EXPECT_FALSE(ApplyScreenResolution(bad, "1280x720"));
  EXPECT_EQ(bad, f);
  ASSERT_TRUE(ApplyScreenResolution(f, " 1920:1080 "));
  EXPECT_EQ(f.screen_resolution, "1920:1080");
  EXPECT_EQ(f.window_position_x, 1);
  ASSERT_TRUE(ApplyScreenResolution(f, "  "));
  EXPECT_EQ(f.screen_resolution, "");
  EXPECT_EQ(f.window_position_x, std::nullopt);
  EXPECT_EQ(f.window_position_y, std::nullopt);
}

TEST_F(LocalTest, ClearingKeepsAttractionPackagesAndRemovesUploadLeftovers) {
  Put(Media() / "a.jpg");
  Put(Media() / "b.mp4.upload");
  Put(Media() / ".c.mp4.1234.upload");
  Put(paths::NewspaperCacheDir() / "w1" / "p.jpg");
  Put(paths::AttractionsDir() / "game" / "manifest.json", "{}");
  ASSERT_TRUE(ClearPlaybackState());
  EXPECT_TRUE(fs::is_empty(Media()));
  EXPECT_TRUE(fs::is_empty(paths::NewspaperCacheDir()));
  EXPECT_TRUE(fs::exists(paths::AttractionsDir() / "game" / "manifest.json"));
  auto doc = plan::Load();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version, 4);
  EXPECT_EQ(doc->items, std::vector<plan::Item>{});
  EXPECT_FALSE(doc->schedule);
}

TEST_F(LocalTest, ImportByPathRefusesWhatIsNotAPlainMediaFile) {
  Put(root_ / "in" / "notes.txt");
  fs::create_directories(root_ / "in" / "folder.mp4");
  ASSERT_EQ(::mkfifo((root_ / "in" / "pipe.mp4").c_str(), 0644), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {root_ / "in" / "missing.mp4", "file not found"},
      {root_ / "in" / "notes.txt" / "x.mp4", "file not found"},
      {root_ / "in" / "folder.mp4", "path is a directory"},
      {root_ / "in" / "pipe.mp4", "not a regular file"},
      {root_ / "in" / "notes.txt", "unsupported file type"},
  };
  for (const auto& [path, want] : cases) {
    auto got = ImportMediaFromPath(path.string());
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), want) << path;
  }
  EXPECT_TRUE(fs::is_empty(Media()));
}

TEST_F(LocalTest, ImportByPathTakesUpToTheLimitExactly) {
  const fs::path big = root_ / "in" / "big.mp4";
  fs::create_directories(big.parent_path());
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxImportBytes) + 1), 0);
    ::close(fd);
  }
  auto got = ImportMediaFromPath(big.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "file too large");

  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxImportBytes)), 0);
  // A relative path would be taken from the service's working folder, which the operator can't
  // know: it is refused.
  const fs::path cwd = fs::current_path();
  fs::current_path(big.parent_path());
  got = ImportMediaFromPath(" ./big.mp4 ");
  fs::current_path(cwd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "path must be absolute");
  got = ImportMediaFromPath(" " + big.string() + " ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->filename, "big.mp4");
  EXPECT_EQ(got->type, "video");
  EXPECT_EQ(fs::file_size(Media() / "big.mp4"), kMaxImportBytes);
  EXPECT_EQ(ListMediaFiles().value(), std::vector<std::string>{"big.mp4"});
}

TEST_F(LocalTest, FilesAreOpenedWithTheSessionUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  Put(root_ / "in" / "private.jpg", "root only");
  Put(root_ / "in" / "shared.jpg", "anyone");
  fs::permissions(root_ / "in" / "private.jpg", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root_ / "in", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  internal::SetIdentityForTest([] { return internal::Identity{.own = false, .uid = 65534, .gid = 65534}; });

  auto got = ImportMediaFromPath((root_ / "in" / "private.jpg").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot read file");
  got = ImportMediaFromPath((root_ / "in" / "shared.jpg").string());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(fs::exists(Media() / "shared.jpg"));
  // The service's own thread keeps its rights.
  EXPECT_TRUE(base::ReadFile(root_ / "in" / "private.jpg"));
}

TEST_F(LocalTest, ASymlinkIsFollowedWithTheSessionUsersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  Put(root_ / "shadow", "root:secret");
  fs::permissions(root_ / "shadow", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root_ / "in");
  fs::permissions(root_ / "in", fs::perms::all);
  fs::create_symlink(root_ / "shadow", root_ / "in" / "x.mp4");
  internal::SetIdentityForTest([] { return internal::Identity{.own = false, .uid = 65534, .gid = 65534}; });

  auto got = ImportMediaFromPath((root_ / "in" / "x.mp4").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot read file");
  EXPECT_FALSE(fs::exists(Media() / "x.mp4"));

  // A root service with nobody at the screen to act for opens nothing, and says why.
  internal::SetIdentityForTest([] {
    return base::Result<internal::Identity>(
        std::unexpected(base::Error(std::string(usersession::kNoFileUser))));
  });
  got = ImportMediaFromPath((root_ / "in" / "x.mp4").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), usersession::kNoFileUser);
}

TEST_F(LocalTest, ACopyIsNoMoreReadableByOthersThanItsSource) {
  Put(root_ / "in" / "mine.jpg", "private");
  Put(root_ / "in" / "ours.jpg", "shared");
  fs::permissions(root_ / "in" / "mine.jpg", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root_ / "in" / "ours.jpg", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(ImportMediaFromPath((root_ / "in" / "mine.jpg").string()));
  ASSERT_TRUE(ImportMediaFromPath((root_ / "in" / "ours.jpg").string()));
  EXPECT_EQ(fs::status(Media() / "mine.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(Media() / "ours.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(LocalTest, UploadsOfOneNameNeverMixAndAbandonedOnesVanish) {
  auto first = MediaUpload::Begin("clip.mp4");
  auto second = MediaUpload::Begin("clip.mp4");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->temp_path(), second->temp_path());
  ASSERT_TRUE(first->Write("first"));
  ASSERT_TRUE(second->Write("second"));
  EXPECT_EQ(ListMediaFiles().value(), std::vector<std::string>{}) << "uploads in progress are not listed";
  ASSERT_TRUE(second->Commit());
  const fs::path abandoned = first->temp_path();
  { MediaUpload dropped = std::move(*first); }
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_EQ(base::ReadFile(Media() / "clip.mp4").value(), "second");
  EXPECT_FALSE(MediaUpload::Begin("../x.mp4"));
  EXPECT_FALSE(MediaUpload::Begin(std::string("a\0.mp4", 6)));
}

TEST_F(LocalTest, OutsideLocalModeNothingJoinsTheCache) {
  ASSERT_TRUE(config::Save({.player_id = "p1", .token = "t1"}));
  auto upload = MediaUpload::Begin("clip.mp4");
  ASSERT_TRUE(upload);
  ASSERT_TRUE(upload->Write("late"));
  const fs::path temp = upload->temp_path();
  auto st = upload->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local mode is not enabled");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::is_empty(Media()));
  EXPECT_EQ(SaveLocalPlaylist({Row("stream", "", "https://cdn.test/a.m3u8")}).error().message(),
            "local mode is not enabled");
  EXPECT_EQ(SetPlayingHours({.start_time = "08:00", .end_time = "20:00"}).error().message(),
            "local mode is not enabled");
}

// A switch clears the cache and the uploads in progress with it: an upload that overlapped one is
// told what happened, and one begun afterwards goes in.
TEST_F(LocalTest, AnUploadOverlappingASwitchIsToldSo) {
  auto upload = MediaUpload::Begin("clip.mp4");
  ASSERT_TRUE(upload);
  ASSERT_TRUE(upload->Write("before"));
  ASSERT_TRUE(EnableLocalMode({}));
  ASSERT_TRUE(upload->Write("after"));
  auto st = upload->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kSwitchedDuringUpload);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kInvalidArgument));
  EXPECT_EQ(ListMediaFiles().value(), std::vector<std::string>{});

  auto next = MediaUpload::Begin("clip.mp4");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Write("next"));
  ASSERT_TRUE(next->Commit());
  EXPECT_EQ(base::ReadFile(Media() / "clip.mp4").value(), "next");
}

// The hours are kept in the configuration and in the plan; saves of the hours and of the playlist
// that arrive together leave both with the same hours.
TEST_F(LocalTest, HoursAndPlaylistSavesAtOnceLeaveOneSetOfHours) {
  Put(Media() / "a.jpg");
  const std::vector<EditorItem> rows{Row("image", "a.jpg")};
  ASSERT_TRUE(SaveLocalPlaylist(rows));
  const std::pair<std::string, std::string> hours[] = {
      {"08:45", "19:30"}, {"10:00", "18:15"}, {"07:00", "21:00"}, {"09:15", "17:45"}};
  constexpr int kPlaylistWriters = 20;
  for (int round = 0; round < 40; ++round) {
    {
      std::latch go(std::size(hours) + kPlaylistWriters);  // all at once
      std::vector<std::jthread> writers;
      for (const auto& [start, end] : hours) {
        writers.emplace_back([&, start, end] {
          go.arrive_and_wait();
          EXPECT_TRUE(SetPlayingHours({.start_time = start, .end_time = end}));
        });
      }
      for (int i = 0; i < kPlaylistWriters; ++i) {
        writers.emplace_back([&] {
          go.arrive_and_wait();
          EXPECT_TRUE(SaveLocalPlaylist(rows));
        });
      }
    }
    auto cfg = config::Load();
    auto doc = plan::Load();
    ASSERT_TRUE(cfg && doc);
    ASSERT_TRUE(doc->schedule);
    ASSERT_EQ(std::pair(doc->schedule->start_time, doc->schedule->end_time),
              std::pair(cfg->start_time, cfg->end_time))
        << "round " << round;
  }
}

TEST_F(LocalTest, AnImportedPackageIsInstalledWithThisPlayersHubAndPlaysFromTheEditor) {
  ASSERT_TRUE(config::Save({.mode = "local"}));
  const fs::path package = root_ / "in" / "game.attraction";
  fs::create_directories(package.parent_path());
  ASSERT_TRUE(attraction::testing::WriteZip(
      package, attraction::testing::ValidEntries(attraction::testing::ManifestJSON("Game 2.0!"))));

  auto row = ImportAttractionPackage(package, "  my game.attraction ");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->type, "attraction");
  EXPECT_EQ(row->media_id, "Game");
  EXPECT_EQ(row->name, "Game");
  EXPECT_EQ(row->filename, "my game.attraction");
  EXPECT_EQ(row->attraction_id, "Game 2.0!");
  EXPECT_EQ(row->duration_sec, 45);
  EXPECT_EQ(row->media_object_id.size(), 36u);

  // Installed under its folder name, with the hub of a local player and this installation's session.
  const fs::path dir = paths::AttractionsDir() / "Game-2-0";
  attraction::Manifest saved;
  ASSERT_TRUE(attraction::LoadManifestFromDir(dir, saved));
  const std::string session = deviceshub::EnsureInstallSessionID().value();
  EXPECT_EQ(saved.hub.session_id, session);
  EXPECT_EQ(saved.hub.url, "wss://" + deviceshub::FromConfig({.mode = "local"}).FQDN() + "/ws");
  EXPECT_TRUE(fs::exists(dir / "script" / "main.js"));

  // The row goes straight into a playlist.
  auto doc = BuildDocument({*row}, "08:00", "22:00");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Items()[0].local_path, dir.string());

  // Without a source name the file name is the id's.
  row = ImportAttractionPackage(package, " ");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->filename, "Game 2.0!.attraction");
}

TEST_F(LocalTest, ImportByPathTakesOnlyAttractionPackages) {
  ASSERT_TRUE(config::Save({.mode = "local"}));
  const fs::path in = root_ / "in";
  fs::create_directories(in / "folder.attraction");
  ASSERT_TRUE(attraction::testing::WriteZip(
      in / "GAME.Attraction", attraction::testing::ValidEntries(attraction::testing::ManifestJSON("g1"))));
  Put(in / "game.zip", "x");
  Put(in / "broken.attraction", "not a zip");
  ASSERT_EQ(::mkfifo((in / "pipe.attraction").c_str(), 0644), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {in / "game.zip", "expected .attraction file"},
      {in / "missing.attraction", "file not found"},
      {in / "game.zip" / "x.attraction", "file not found"},
      {in / "folder.attraction", "path is a directory"},
      {in / "pipe.attraction", "not a regular file"},
      {in / "broken.attraction", "invalid attraction package (not zip): Not a zip archive"},
  };
  for (const auto& [path, want] : cases) {
    auto got = ImportAttractionFromPath(path.string());
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), want) << path;
  }
  EXPECT_TRUE(fs::is_empty(paths::AttractionsDir()));

  auto row = ImportAttractionFromPath(" " + (in / "sub" / ".." / "GAME.Attraction").string() + " ");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->filename, "GAME.Attraction");
  EXPECT_TRUE(fs::exists(paths::AttractionsDir() / "g1" / "manifest.json"));
}

TEST_F(LocalTest, PackagesByPathAreReadWithTheSessionUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(config::Save({.mode = "local"}));
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path in = root_ / "in";
  fs::create_directories(in);
  fs::permissions(in, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(attraction::testing::WriteZip(
      in / "private.attraction", attraction::testing::ValidEntries(attraction::testing::ManifestJSON("p"))));
  fs::permissions(in / "private.attraction", fs::perms::owner_read | fs::perms::owner_write);
  fs::copy_file(in / "private.attraction", in / "shared.attraction");
  fs::permissions(in / "shared.attraction", fs::perms::owner_read | fs::perms::others_read);
  internal::SetIdentityForTest([] { return internal::Identity{.own = false, .uid = 65534, .gid = 65534}; });

  auto got = ImportAttractionFromPath((in / "private.attraction").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot read file");
  EXPECT_FALSE(fs::exists(paths::AttractionsDir() / "p"));
  got = ImportAttractionFromPath((in / "shared.attraction").string());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(fs::exists(paths::AttractionsDir() / "p" / "manifest.json"));
}

}  // namespace
}  // namespace orvek::local
