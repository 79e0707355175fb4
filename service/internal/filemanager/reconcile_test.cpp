#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attraction/manifest.h"
#include "attraction/zip_for_test.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/media_server.h"
#include "filemanager/desired.h"
#include "filemanager/manager.h"
#include "filemanager/reconcile.h"
#include "local/local.h"
#include "pairing/pairing.h"
#include "paths/paths.h"
#include "plan/plan.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/written_bytes.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace orvek::filemanager {
namespace {

namespace fs = std::filesystem;
using fakecloud::MediaServer;
using nlohmann::json;
using namespace std::chrono_literals;

base::Timestamp At(int minute) {
  return base::Timestamp(base::SysTime(std::chrono::sys_days(std::chrono::year{2024} / 3 / 1)) +
                         std::chrono::minutes(minute));
}

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::EnsureLayout());
    telemetry::internal::ForgetBufferCache();
    ASSERT_TRUE(cloud_.Start());
    ASSERT_TRUE(media_.Start());
    ASSERT_TRUE(config::Save(config::File{.player_id = "p1",
                                          .token = "tok",
                                          .player_api_base_url = cloud_.PlayerAPIBase() + "/",
                                          .project_domain = "d.test",
                                          .environment = "prod"}));
    media_.AddFile("/m/img1", "image one");
    media_.AddFile("/m/img2", "image two");
    media_.AddFile("/m/img3", "image three");
    media_.AddFile("/m/vid1", std::string(300000, 'v'));
    media_.AddFile("/n/pic.png", "newspaper picture");
    cloud_.AddHandler("/v1/newspaper/", [this](const fakecloud::RecordedRequest&) {
      const json posts = {
          {"data",
           {{{"post",
              {{"media_list",
                {{{"id", "pic"}, {"mime_type", "image/png"}, {"minio_url", media_.URL("/n/pic.png")}}}}}}}}}};
      return fakecloud::Reply{.body = posts.dump()};
    });
    AddPackage("/m/att1", "game-1");
  }
  void TearDown() override {
    telemetry::WaitIdle();
    media_.Stop();
    cloud_.Stop();
    telemetry::internal::ForgetBufferCache();
  }

  void AddPackage(const std::string& path, const std::string& id, double slot = 45) {
    const fs::path file = root_ / (id + std::to_string(++packages_) + ".zip");
    ASSERT_TRUE(attraction::testing::WriteZip(
        file, attraction::testing::ValidEntries(attraction::testing::ManifestJSON(id, "", slot))));
    media_.AddDiskFile(path, file);
  }

  DesiredItem Media(std::string type, std::string moid, std::string media_id, std::string path,
                    std::string mime) {
    DesiredItem item;
    item.type = std::move(type);
    item.media_object_id = std::move(moid);
    item.media_id = std::move(media_id);
    item.minio_url = media_.URL(path);
    item.mime_type = std::move(mime);
    item.media_object_updated_at = At(1);
    item.media_updated_at = At(1);
    return item;
  }
  DesiredItem Image(std::string moid, std::string media_id, std::string path) {
    return Media("image", std::move(moid), std::move(media_id), std::move(path), "image/png");
  }
  static DesiredItem Stream(std::string moid, std::string url) {
    DesiredItem item;
    item.type = "stream";
    item.media_object_id = std::move(moid);
    item.stream_url = std::move(url);
    return item;
  }
  static DesiredItem Newspaper(std::string moid, std::string widget) {
    DesiredItem item;
    item.type = "newspaper";
    item.media_object_id = std::move(moid);
    item.widget_id = std::move(widget);
    item.media_object_updated_at = At(1);
    return item;
  }
  DesiredItem Attraction(std::string moid, std::string media_id, std::string path) {
    return Media("attraction", std::move(moid), std::move(media_id), std::move(path), "application/zip");
  }
  static DesiredItem Playlist(std::string moid, std::vector<DesiredItem> nested) {
    DesiredItem item;
    item.type = "playlist";
    item.media_object_id = std::move(moid);
    item.nested_items = std::move(nested);
    return item;
  }

  void SaveList(std::vector<DesiredItem> items, std::string player = "p1") {
    Desired list;
    list.player_id = std::move(player);
    list.playlist_id = "pl1";
    list.items = std::move(items);
    ASSERT_TRUE(SaveDesired(list));
  }
  // A playlist with one item of every kind: an image, a video, a stream, a nested playlist of three
  // images whose middle one can't be downloaded, a newspaper and an attraction.
  void SaveFullList() {
    SaveList({Image("mo-img", "img1", "/m/img1"), Media("video", "mo-vid", "vid1", "/m/vid1", "video/mp4"),
              Stream("mo-stream", "https://streams.example/live.m3u8"),
              Playlist("mo-pl", {Image("mo-n0", "img2", "/m/img2"), Image("mo-n1", "missing", "/m/missing"),
                                 Image("mo-n2", "img3", "/m/img3")}),
              Newspaper("mo-news", "w1"), Attraction("mo-att", "att1", "/m/att1")});
  }

  std::vector<std::string> Events() { return telemetry::testing::CloudLogMessages(); }
  std::size_t CountEvents(std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : Events()) n += e == text ? 1 : 0;
    return n;
  }
  plan::Document Plan() { return *plan::Load(); }
  Desired DesiredOnDisk() { return *LoadDesired(); }
  std::string Cache(std::string_view name) const { return (data_ / "cache" / "media" / name).string(); }
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      out.insert(fs::relative(e.path(), root_).string());
    return out;
  }

  telemetry::testing::DataRoot data_root_{"reconcile", "data"};
  const fs::path root_ = data_root_.dir();
  const fs::path data_ = data_root_.data();
  fakecloud::FakeCloud cloud_;
  MediaServer media_;
  RunnerOptions options_{.download = {.connect_timeout = 5s, .stall_timeout = 5s}};
  int packages_ = 0;
};

TEST_F(ReconcileTest, PlanHoldsExactlyTheReadyItems) {
  SaveFullList();
  Runner runner(nullptr, options_);
  base::LogCapture logs;
  runner.Reconcile(base::Background());

  const plan::Document doc = Plan();
  EXPECT_EQ(doc.version, 4);
  EXPECT_EQ(doc.player_id, "p1");
  EXPECT_EQ(doc.playlist_id, "pl1");
  ASSERT_EQ(doc.Items().size(), 5u);
  const auto& items = doc.Items();
  const std::string data = data_.string();
  EXPECT_EQ(items[0].type, "image");
  EXPECT_EQ(items[0].local_path, Cache("img1.png"));
  EXPECT_EQ(items[0].media_updated_at, "2024-03-01T00:01:00Z");
  EXPECT_EQ(items[1].local_path, Cache("vid1.mp4"));
  EXPECT_EQ(items[2].local_path, "https://streams.example/live.m3u8");
  EXPECT_EQ(items[2].stream_url, "https://streams.example/live.m3u8");
  EXPECT_EQ(items[3].type, "newspaper");
  EXPECT_EQ(items[3].local_path, data + "/cache/newspaper/w1");
  EXPECT_EQ(items[4].type, "attraction");
  EXPECT_EQ(items[4].local_path, data + "/cache/attractions/game-1");
  EXPECT_EQ(plan::ConfigString(items[4].config, "attractionId"), "game-1");
  EXPECT_EQ(plan::ConfigString(items[4].config, "sourceFile"), "att1.attraction");
  EXPECT_EQ(items[4].duration_sec, 45);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)].index, i);
  EXPECT_TRUE(plan::Valid(doc));
  EXPECT_TRUE(plan::InventoryOK(doc));

  // The failing nested item keeps the playlist out, but its neighbours are downloaded.
  EXPECT_TRUE(fs::exists(Cache("img2.png")));
  EXPECT_TRUE(fs::exists(Cache("img3.png")));
  EXPECT_TRUE(logs.Contains("file-manager: download mo-n1: media download failed"));
  EXPECT_EQ(runner.status().DesiredCount(), 6);
  EXPECT_EQ(runner.status().ReadyCount(), 5);
  EXPECT_FALSE(runner.status().InventoryOK());

  // The newspaper was asked for 10 posts, its image is local, the attraction points at this player.
  const auto news = cloud_.RequestsTo("GET", "/v1/newspaper/p1/posts/w1/");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].query, "size=10");
  EXPECT_TRUE(fs::exists(data_ / "cache" / "newspaper" / "w1" / "pic.png"));
  attraction::Manifest m;
  ASSERT_TRUE(attraction::LoadManifestFromDir(data_ / "cache" / "attractions" / "game-1", m));
  EXPECT_EQ(m.hub.url, "wss://devices.d.test/ws");
  EXPECT_EQ(m.hub.session_id, "player:p1");

  // What the pass learned is saved back.
  const Desired saved = DesiredOnDisk();
  EXPECT_EQ(saved.Items()[0].cached_media_updated_at, At(1));
  EXPECT_EQ(plan::ConfigString(saved.Items()[5].config, "attractionId"), "game-1");
  EXPECT_EQ(saved.Items()[5].duration_sec, 45);
  EXPECT_EQ(CountEvents("[media:attraction] package ready: id=game-1 source=att1.attraction"), 1u);
  EXPECT_EQ(CountEvents("[media:download] done: img1.png"), 1u);
  EXPECT_EQ(CountEvents("[media:download] error: missing.png \u2014 HTTP 404"), 1u);
  EXPECT_EQ(CountEvents("[inventory] ok=false ready=5/6"), 0u) << "completeness did not change";

  // The missing item arrives: the inventory line goes out once, on the change only.
  media_.AddFile("/m/missing", "late");
  runner.Reconcile(base::Background());
  EXPECT_EQ(Plan().Items().size(), 6u);
  EXPECT_EQ(Plan().Items()[3].nested_items.size(), 3u);
  runner.Reconcile(base::Background());
  EXPECT_EQ(CountEvents("[inventory] ok=true ready=6/6"), 1u);
  EXPECT_TRUE(runner.status().InventoryOK());
}

TEST_F(ReconcileTest, NestedItemsKeepTheirSourcePositions) {
  SaveList({Playlist("mo-pl", {Image("a", "img1", "/m/img1"), Image("b", "missing", "/m/missing"),
                               Image("c", "img2", "/m/img2")})});
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  EXPECT_EQ(Plan().items, std::nullopt) << "a pass with nothing ready writes items null";
  const Desired list = DesiredOnDisk();
  DesiredItem pl = list.Items()[0];
  pl.nested_items[1] = Image("b", "img3", "/m/img3");
  SaveList({pl});
  runner.Reconcile(base::Background());
  const plan::Document full = Plan();
  ASSERT_EQ(full.Items().size(), 1u);
  const auto& nested = full.Items()[0].nested_items;
  ASSERT_EQ(nested.size(), 3u);
  EXPECT_EQ(nested[2].index, 2);

  // A playlist nested in the playlist is passed over by readiness and left out, leaving a gap.
  Desired gap = DesiredOnDisk();
  (*gap.items)[0].nested_items[1] = Playlist("inner", {Image("d", "img1", "/m/img1")});
  const plan::Document doc = internal::BuildStrictPlan(gap);
  ASSERT_EQ(doc.Items().size(), 1u);
  ASSERT_EQ(doc.Items()[0].nested_items.size(), 2u);
  EXPECT_EQ(doc.Items()[0].nested_items[0].index, 0);
  EXPECT_EQ(doc.Items()[0].nested_items[1].index, 2);
}

TEST_F(ReconcileTest, UnchangedPassDownloadsNothingAndANewerStampRefetchesOneFile) {
  SaveFullList();
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  runner.Reconcile(base::Background());  // records the media-object stamps
  // The failing nested item is tried on every pass; everything else must stay put.
  media_.RemoveFile("/m/missing");
  auto fetches = [&] {
    std::size_t n = 0;
    for (const auto& h : media_.Hits()) n += h.path == "/m/missing" ? 0 : 1;
    return n;
  };
  const auto hits = fetches();
  const auto news = cloud_.RequestsTo("GET", "/v1/newspaper/p1/posts/w1/").size();
  const auto plan_before = base::IdentityOf(data_ / "state" / "plan.json");
  const auto desired_before = base::IdentityOf(data_ / "state" / "desired.json");
  ASSERT_TRUE(plan_before && desired_before);

  runner.Reconcile(base::Background());
  EXPECT_EQ(fetches(), hits) << "an unchanged pass downloaded something";
  EXPECT_EQ(cloud_.RequestsTo("GET", "/v1/newspaper/p1/posts/w1/").size(), news);
  EXPECT_EQ(base::IdentityOf(data_ / "state" / "plan.json"), plan_before) << "an unchanged pass wrote the plan";
  EXPECT_EQ(base::IdentityOf(data_ / "state" / "desired.json"), desired_before)
      << "an unchanged pass wrote the list";

  // The cloud changes the image: exactly that file comes again.
  media_.AddFile("/m/img1", "image one, second version");
  ASSERT_TRUE(UpdateDesired([](Desired& d) -> base::Status {
    (*d.items)[0].media_updated_at = At(5);
    return {};
  }));
  media_.ClearHits();
  runner.Reconcile(base::Background());
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(media_.HitCount("/m/img1"), 1u);
  EXPECT_EQ(*base::ReadFile(Cache("img1.png")), "image one, second version");
  EXPECT_EQ(DesiredOnDisk().Items()[0].cached_media_updated_at, At(5));
}

TEST_F(ReconcileTest, AStaleFileStaysUntilItsReplacementIsComplete) {
  SaveList({Image("mo", "img1", "/m/img1")});
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  ASSERT_TRUE(UpdateDesired([](Desired& d) -> base::Status {
    (*d.items)[0].media_updated_at = At(9);
    return {};
  }));
  MediaServer::Behaviour fail;
  fail.status = 500;
  media_.PushBehaviour("/m/img1", fail);
  runner.Reconcile(base::Background());
  EXPECT_EQ(*base::ReadFile(Cache("img1.png")), "image one") << "the old file still plays";
  EXPECT_EQ(DesiredOnDisk().Items()[0].cached_media_updated_at, At(1)) << "no stamp for a file not replaced";
  // Counted as the plan has it: the item plays (its old file), so the inventory is complete.
  EXPECT_EQ(Plan().Items().size(), 1u);
  EXPECT_EQ(runner.status().ReadyCount(), 1);
  EXPECT_TRUE(runner.status().InventoryOK());

  media_.AddFile("/m/img1", "new");
  runner.Reconcile(base::Background());
  EXPECT_EQ(*base::ReadFile(Cache("img1.png")), "new");
  EXPECT_EQ(DesiredOnDisk().Items()[0].cached_media_updated_at, At(9));
}

// A cached file whose size is no longer the length its download ended with (cut by a repair,
// overwritten, grown) is fetched again and said in the log; while that fails it is not played.
TEST_F(ReconcileTest, ACachedFileThatLostItsLengthIsFetchedAgain) {
  const std::string whole(300000, 'v');
  SaveList({Media("video", "mo-vid", "vid1", "/m/vid1", "video/mp4")});
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  ASSERT_EQ(*base::ReadFile(Cache("vid1.mp4")), whole);
  EXPECT_EQ(DesiredOnDisk().Items()[0].cached_media_bytes, 300000u);

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::uint64_t size;
  };
  const std::vector<Case> cases = {
      {"cut", [](const fs::path& p) { fs::resize_file(p, 1000); }, 1000},
      {"overwritten with other bytes",
       [](const fs::path& p) { ASSERT_TRUE(base::WriteFileAtomic(p, std::string(4321, '\x9c'))); }, 4321},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "tail"; }, 300004},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(Cache("vid1.mp4"));
    media_.ClearHits();
    base::LogCapture logs;
    runner.Reconcile(base::Background());
    EXPECT_EQ(media_.HitCount("/m/vid1"), 1u);
    EXPECT_EQ(*base::ReadFile(Cache("vid1.mp4")), whole);
    EXPECT_TRUE(logs.Contains(fmt::format(
        "file-manager: cached vid1.mp4 is {} bytes, its download ended with 300000: fetching it again",
        c.size)))
        << ::testing::PrintToString(logs.Lines());
    EXPECT_EQ(Plan().Items().size(), 1u);
    // A file in one piece is left alone.
    media_.ClearHits();
    runner.Reconcile(base::Background());
    EXPECT_EQ(media_.HitCount("/m/vid1"), 0u);
  }

  // The storage fails: the cut file is not played (nor counted), and the next pass mends it.
  fs::resize_file(Cache("vid1.mp4"), 1000);
  MediaServer::Behaviour fail;
  fail.status = 500;
  media_.PushBehaviour("/m/vid1", fail);
  runner.Reconcile(base::Background());
  EXPECT_EQ(Plan().items, std::nullopt);
  EXPECT_EQ(runner.status().ReadyCount(), 0);
  EXPECT_EQ(DesiredOnDisk().Items()[0].cached_media_bytes, 300000u) << "the length stays the download's";
  runner.Reconcile(base::Background());
  EXPECT_EQ(*base::ReadFile(Cache("vid1.mp4")), whole);
  EXPECT_EQ(Plan().Items().size(), 1u);
}

// An attraction package keeps its download's length the same way: a cut package is fetched again
// and installed, rather than failing to import on every pass.
TEST_F(ReconcileTest, ACutAttractionPackageIsFetchedAgain) {
  SaveList({Attraction("mo-att", "att1", "/m/att1")});
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  const std::string package = *base::ReadFile(Cache("att1.attraction"));
  EXPECT_EQ(DesiredOnDisk().Items()[0].cached_media_bytes, package.size());
  fs::resize_file(Cache("att1.attraction"), 100);
  media_.ClearHits();
  base::LogCapture logs;
  runner.Reconcile(base::Background());
  EXPECT_EQ(media_.HitCount("/m/att1"), 1u);
  EXPECT_EQ(*base::ReadFile(Cache("att1.attraction")), package);
  EXPECT_FALSE(logs.Contains("file-manager: attraction mo-att:")) << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(Plan().Items().size(), 1u);
}

// A file cached by a version that kept no lengths is not fetched again for want of one: its size
// now becomes its length, so damage from then on is seen.
TEST_F(ReconcileTest, AFileFromAnOlderVersionKeepsItsSizeAsItsLength) {
  SaveList({Image("mo", "img1", "/m/img1")});
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  ASSERT_TRUE(UpdateDesired([](Desired& d) -> base::Status {
    (*d.items)[0].cached_media_bytes.reset();
    return {};
  }));
  ASSERT_EQ(base::ReadFile(data_ / "state" / "desired.json")->find("cachedMediaBytes"), std::string::npos);
  media_.ClearHits();
  runner.Reconcile(base::Background());
  EXPECT_EQ(media_.HitCount("/m/img1"), 0u);
  EXPECT_EQ(DesiredOnDisk().Items()[0].cached_media_bytes, std::string("image one").size());
  EXPECT_EQ(Plan().Items().size(), 1u);

  fs::resize_file(Cache("img1.png"), 3);
  runner.Reconcile(base::Background());
  EXPECT_EQ(media_.HitCount("/m/img1"), 1u);
  EXPECT_EQ(*base::ReadFile(Cache("img1.png")), "image one");
}

TEST_F(ReconcileTest, ACutBodyIsCompletedFromItsPartOnTheNextPass) {
  struct Case {
    const char* name;
    bool honour_range;
    int want_status;
  } cases[] = {{"server honours Range: resumed", true, 206}, {"server ignores Range: restarted", false, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Cache("vid1.mp4"));
    SaveList({Media("video", "mo-vid", "vid1", "/m/vid1", "video/mp4")});
    MediaServer::Behaviour cut;
    cut.cut_after = 100000;
    media_.PushBehaviour("/m/vid1", cut);
    MediaServer::Behaviour next;
    next.honour_range = c.honour_range;
    media_.PushBehaviour("/m/vid1", next);
    media_.ClearHits();
    Runner runner(nullptr, options_);

    runner.Reconcile(base::Background());
    EXPECT_FALSE(fs::exists(Cache("vid1.mp4"))) << "a cut body became a final file";
    EXPECT_EQ(fs::file_size(Cache("vid1.mp4.part")), 100000u);
    EXPECT_EQ(Plan().items, std::nullopt);

    runner.Reconcile(base::Background());
    EXPECT_EQ(*base::ReadFile(Cache("vid1.mp4")), std::string(300000, 'v'));
    EXPECT_FALSE(fs::exists(Cache("vid1.mp4.part")));
    const auto hits = media_.Hits();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[1].range, "bytes=100000-");
    EXPECT_EQ(hits[1].status, c.want_status);
    EXPECT_EQ(Plan().Items().size(), 1u);
  }
}

TEST_F(ReconcileTest, HostileNamesAreRefusedAndNothingIsWrittenOutsideTheCache) {
  const fs::path hostile_pkg = root_ / "evil.zip";
  auto entries = attraction::testing::ValidEntries(attraction::testing::ManifestJSON("evil"));
  entries.push_back({"../evil", "x"});
  ASSERT_TRUE(attraction::testing::WriteZip(hostile_pkg, entries));
  media_.AddDiskFile("/m/evil", hostile_pkg);

  DesiredItem nul = Image("mo-nul", std::string("a\0b", 3), "/m/img1");
  DesiredItem mime = Image("mo-mime", "img1", "/m/img1");
  mime.mime_type = std::string("image/x\0y", 9);
  SaveList({Image("mo-dots", "../x", "/m/img1"), Image("mo-abs", "/tmp/x", "/m/img1"), nul, mime,
            Attraction("mo-att-abs", "/etc/x", "/m/att1"), Attraction("mo-evil", "evil", "/m/evil")});
  base::LogCapture logs;
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());

  for (const char* moid : {"mo-dots", "mo-abs", "mo-nul", "mo-mime"}) {
    EXPECT_TRUE(logs.Contains(fmt::format("file-manager: download {}: invalid media id", moid))) << moid;
  }
  EXPECT_TRUE(logs.Contains("file-manager: attraction mo-att-abs: invalid media id"));
  EXPECT_TRUE(logs.Contains("file-manager: attraction mo-evil: zip entry \"../evil\": unexpected zip entry"));
  EXPECT_EQ(media_.HitCount("/m/img1"), 0u) << "a refused name was still fetched";
  EXPECT_EQ(Plan().items, std::nullopt);
  for (const auto& p : Tree()) {
    EXPECT_TRUE(p == "evil.zip" || p.ends_with(".zip") || p == "data" || p.starts_with("data/")) << p;
    EXPECT_EQ(p.find("/x"), std::string::npos) << p;
    EXPECT_FALSE(p.ends_with("evil") && !p.ends_with("m/evil")) << p;
  }
  EXPECT_FALSE(fs::exists(data_ / "cache" / "attractions" / "evil"));
}

TEST_F(ReconcileTest, ATriggerDuringAPassGivesExactlyOneMorePass) {
  SaveList({Media("video", "mo-vid", "vid1", "/m/vid1", "video/mp4")});

  // The first pass is held open (as a long download would) until the triggers have come.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::vector<std::thread::id> pass_threads;
  RunnerOptions options = options_;
  options.on_pass_start = [&] {
    std::unique_lock lock(mu);
    pass_threads.push_back(std::this_thread::get_id());
    if (pass_threads.size() > 1) return;
    started = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return release; });
  };
  Runner runner(nullptr, options);
  std::thread::id runner_thread;
  std::jthread scheduled([&] {
    runner_thread = std::this_thread::get_id();
    runner.Reconcile(base::Background());
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started; }));
  }
  for (int i = 0; i < 3; ++i) runner.Reconcile(base::Background());  // triggers: each returns at once
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pass_threads.size(), 1u) << "a trigger ran a pass beside the one in progress";
    release = true;
  }
  cv.notify_all();
  scheduled.join();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(pass_threads.size(), 2u);
    for (const auto& id : pass_threads) EXPECT_EQ(id, runner_thread);
  }
  EXPECT_EQ(runner.PassesStarted(), 2u);
  EXPECT_TRUE(fs::exists(Cache("vid1.mp4")));

  // Without a trigger a pass is just one pass.
  runner.Reconcile(base::Background());
  EXPECT_EQ(runner.PassesStarted(), 3u);
}

// A failed replacement of an attraction package keeps the installed one playing, and counted.
TEST_F(ReconcileTest, AFailedPackageReplacementKeepsTheInstalledOneCounted) {
  SaveList({Attraction("mo-att", "att1", "/m/att1")});
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  ASSERT_EQ(runner.status().ReadyCount(), 1);
  ASSERT_TRUE(UpdateDesired([](Desired& d) -> base::Status {
    (*d.items)[0].media_updated_at = At(9);
    return {};
  }));
  media_.PushBehaviour("/m/att1", MediaServer::Behaviour{.status = 500});
  runner.Reconcile(base::Background());
  EXPECT_EQ(Plan().Items().size(), 1u);
  EXPECT_EQ(runner.status().ReadyCount(), 1);
  EXPECT_TRUE(fs::exists(data_ / "cache" / "attractions" / "game-1" / "manifest.json"));
}

// A package that fails to install is unpacked once, however many passes it stays in the playlist,
// and its failure is logged on each; another time on its file, or a new download, tries it again.
TEST_F(ReconcileTest, AFailedPackageIsNotUnpackedAgainUntilItsFileChanges) {
  constexpr std::uint64_t kBackground = 16u << 20;
  auto entries =
      attraction::testing::ValidEntries(attraction::testing::ManifestJSON("bad", std::string(64, 'a')));
  entries[2].data = std::string(kBackground, '\0');
  const fs::path bad = root_ / "bad.zip";
  ASSERT_TRUE(attraction::testing::WriteZip(bad, entries));
  media_.AddDiskFile("/m/bad", bad);
  SaveList({Attraction("mo-bad", "bad", "/m/bad"), Image("mo-img", "img1", "/m/img1")});
  Runner runner(nullptr, options_);
  base::LogCapture logs;
  const std::string failure = "file-manager: attraction mo-bad: checksum mismatch for assets/bg.mp4";
  // The cloud's line, as of a failed download: once for each package file.
  const std::string told = "[media:attraction] error: bad.attraction \u2014 checksum mismatch for assets/bg.mp4";
  // What a pass wrote: the background alone is 16 MiB, everything else a few KiB.
  const auto pass_writes = [&] {
    const std::uint64_t before = orvek::testing::BytesWritten().value_or(0);
    runner.Reconcile(base::Background());
    return orvek::testing::BytesWritten().value_or(0) - before;
  };

  EXPECT_GE(pass_writes(), kBackground) << "the first pass unpacks it";
  for (int pass = 2; pass <= 4; ++pass) {
    EXPECT_LT(pass_writes(), kBackground / 4) << "pass " << pass << " unpacked it again";
  }
  EXPECT_EQ(logs.Count(failure), 4u) << "the failure stays shown";
  EXPECT_EQ(CountEvents(told), 1u);
  EXPECT_EQ(Plan().Items().size(), 1u);
  EXPECT_EQ(runner.status().ReadyCount(), 1);
  EXPECT_EQ(media_.HitCount("/m/bad"), 1u);

  // The same file with another time is tried again, once.
  const fs::path package = Cache("bad.attraction");
  fs::last_write_time(package, fs::last_write_time(package) + 1s);
  EXPECT_GE(pass_writes(), kBackground);
  EXPECT_LT(pass_writes(), kBackground / 4);
  EXPECT_EQ(logs.Count(failure), 6u);
  EXPECT_EQ(CountEvents(told), 2u);

  // A mended package from the cloud (changed after the file here was fetched) is downloaded and
  // installed.
  ASSERT_TRUE(attraction::testing::WriteZip(
      bad, attraction::testing::ValidEntries(attraction::testing::ManifestJSON("bad"))));
  media_.AddDiskFile("/m/bad", bad);
  ASSERT_TRUE(UpdateDesired([](Desired& d) -> base::Status {
    (*d.items)[0].media_updated_at = base::Timestamp(std::chrono::system_clock::now() + 1min);
    return {};
  }));
  runner.Reconcile(base::Background());
  EXPECT_EQ(media_.HitCount("/m/bad"), 2u);
  EXPECT_EQ(logs.Count(failure), 6u);
  EXPECT_TRUE(fs::exists(data_ / "cache" / "attractions" / "bad" / "manifest.json"));
  EXPECT_EQ(Plan().Items().size(), 2u);
}

// A package that can't be unpacked for lack of disk space is the disk's trouble: it is tried on
// every pass, and installs as soon as there is room, but the cloud hears of it once for its file.
TEST_F(ReconcileTest, APackageShortOfDiskSpaceIsTriedEachPassAndToldOnce) {
  const fs::path cache = data_ / "cache";
  SmallDisk disk(cache, "size=80m,mode=0755");
  if (disk.refused()) GTEST_SKIP() << "needs to mount a small file system (root): " << disk.error();
  ASSERT_TRUE(disk.mounted()) << "mount: " << disk.error();
  ASSERT_TRUE(paths::EnsureLayout());
  // 40 MiB declared as they are: with the 64 MiB floor, an 80 MiB disk can't take them.
  const fs::path zeros = root_ / "zeros";
  std::ofstream(zeros).close();
  fs::resize_file(zeros, 40u << 20);
  auto entries = attraction::testing::ValidEntries(attraction::testing::ManifestJSON("big"));
  entries.push_back({.name = "assets/zeros.bin", .from_file = zeros});
  const fs::path big = root_ / "big.zip";
  ASSERT_TRUE(attraction::testing::WriteZip(big, entries));
  media_.AddDiskFile("/m/big", big);
  SaveList({Attraction("mo-big", "big", "/m/big")});
  Runner runner(nullptr, options_);
  base::LogCapture logs;

  for (int pass = 1; pass <= 3; ++pass) runner.Reconcile(base::Background());
  EXPECT_EQ(logs.Count("file-manager: attraction mo-big: not enough disk space: package unpacks to "), 3u);
  std::size_t told = 0;
  for (const auto& e : Events()) {
    told += e.starts_with("[media:attraction] error: big.attraction \u2014 not enough disk space: ") ? 1 : 0;
  }
  EXPECT_EQ(told, 1u);

  ASSERT_TRUE(disk.Remount("size=200m")) << disk.remount_error();
  runner.Reconcile(base::Background());
  EXPECT_TRUE(fs::exists(cache / "attractions" / "big" / "manifest.json"));
  EXPECT_EQ(Plan().Items().size(), 1u);
  EXPECT_EQ(media_.HitCount("/m/big"), 1u);
}

// A newspaper plays once its posts are cached, whatever became of their pictures: a picture whose
// address is dead or not an address is left out, the others are local, nothing half-written stays,
// and the missing one is tried again with the posts on later passes until it comes.
TEST_F(ReconcileTest, ANewspaperPlaysWhileSomeOfItsPicturesCantBeFetched) {
  media_.AddFile("/n/late.png", "late picture");
  MediaServer::Behaviour down;
  down.status = 503;
  media_.SetBehaviour("/n/late.png", down);
  const json posts = {
      {"data",
       {{{"post",
          {{"media_list",
            {{{"id", "pic"}, {"mime_type", "image/png"}, {"minio_url", media_.URL("/n/pic.png")}}}}}}},
        {{"post",
          {{"media_list",
            {{{"id", "dead"}, {"mime_type", "image/png"}, {"remote_url", "http://127.0.0.1:1/dead.png"}}}}}}},
        {{"post",
          {{"media_list",
            {{{"id", "bad"}, {"mime_type", "image/png"}, {"minio_url", "http://[::1/broken.png"}}}}}}},
        {{"post",
          {{"media_list",
            {{{"id", "late"}, {"mime_type", "image/png"}, {"minio_url", media_.URL("/n/late.png")}}}}}}}}}};
  cloud_.AddHandler("/v1/newspaper/", [body = posts.dump()](const fakecloud::RecordedRequest&) {
    return fakecloud::Reply{.body = body};
  });
  SaveList({Newspaper("mo-news", "w1")});
  Runner runner(nullptr, options_);
  base::LogCapture logs;
  runner.Reconcile(base::Background());

  ASSERT_EQ(Plan().Items().size(), 1u);
  EXPECT_EQ(Plan().Items()[0].type, "newspaper");
  EXPECT_TRUE(runner.status().InventoryOK());
  const fs::path widget = data_ / "cache" / "newspaper" / "w1";
  EXPECT_EQ(base::ReadFile(widget / "pic.png").value_or(""), "newspaper picture");
  EXPECT_TRUE(logs.Contains("newspaper cache: download dead.png: "));
  EXPECT_TRUE(logs.Contains("newspaper cache: download bad.png: "));
  for (const auto& e : fs::recursive_directory_iterator(data_ / "cache"))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();

  const auto asked = [&] { return cloud_.RequestsTo("GET", "/v1/newspaper/p1/posts/w1/").size(); };
  ASSERT_EQ(asked(), 1u);
  media_.SetBehaviour("/n/late.png", MediaServer::Behaviour{});
  runner.Reconcile(base::Background());
  EXPECT_EQ(asked(), 2u) << "a missing picture is tried again with the posts";
  EXPECT_EQ(base::ReadFile(widget / "late.png").value_or(""), "late picture");
  EXPECT_EQ(Plan().Items().size(), 1u);
}

// Switching to local mode, or unlinking, while a pass waits on a slow download: the switch stops
// the pass and waits for it, so nothing the pass would write lands on the operator's new state.
TEST_F(ReconcileTest, AModeSwitchOrUnlinkNeverMeetsAPassHalfWay) {
  MediaServer::Behaviour slow;
  slow.chunk_bytes = 1000;
  slow.chunk_delay = 200ms;  // a minute for the whole video
  media_.SetBehaviour("/m/vid1", slow);
  Runner runner(nullptr, options_);
  auto start_slow_pass = [&] {
    media_.ClearHits();
    std::jthread pass([&] { runner.Reconcile(base::Background()); });
    for (int i = 0; i < 3000 && media_.HitCount("/m/vid1") == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(media_.HitCount("/m/vid1"), 1u);
    return pass;
  };

  SaveList({Image("mo-img", "img1", "/m/img1"), Media("video", "mo-vid", "vid1", "/m/vid1", "video/mp4")});
  {
    std::jthread pass = start_slow_pass();
    ASSERT_TRUE(local::EnableLocalMode({}));
    // The operator's upload and playlist, right after the switch.
    ASSERT_TRUE(local::ImportUploadedMedia(
        [done = false](char* buf, std::size_t n) mutable -> long {
          if (done || n < 2) return 0;
          done = true;
          buf[0] = 'o';
          buf[1] = 'p';
          return 2;
        },
        "op.jpg"));
    local::EditorItem row;
    row.type = "image";
    row.filename = "op.jpg";
    ASSERT_TRUE(local::SaveLocalPlaylist({row}));
  }
  ASSERT_TRUE(config::IsLocal(*config::Load()));
  ASSERT_EQ(Plan().Items().size(), 1u);
  EXPECT_EQ(Plan().Items()[0].local_path, Cache("op.jpg"));
  EXPECT_EQ(*base::ReadFile(Cache("op.jpg")), "op");
  EXPECT_FALSE(fs::exists(Cache("img1.png")));
  EXPECT_FALSE(fs::exists(Cache("vid1.mp4")));

  // Linked again; an unlink during a pass leaves the cleared state as it made it.
  ASSERT_TRUE(local::DisableLocalMode());
  ASSERT_TRUE(config::Save(
      config::File{.player_id = "p1", .token = "tok", .player_api_base_url = cloud_.PlayerAPIBase()}));
  SaveList({Image("mo-img", "img1", "/m/img1"), Media("video", "mo-vid", "vid1", "/m/vid1", "video/mp4")});
  {
    std::jthread pass = start_slow_pass();
    ASSERT_TRUE(pairing::ClearCloudLink());
  }
  EXPECT_FALSE(config::Linked(*config::Load()));
  EXPECT_TRUE(Plan().Items().empty());
  EXPECT_TRUE(DesiredOnDisk().Items().empty());
  EXPECT_FALSE(fs::exists(Cache("img1.png")));
  EXPECT_EQ(runner.status().DesiredCount(), 0);
}

TEST_F(ReconcileTest, APassThatThrowsDoesNotStopLaterPasses) {
  SaveList({Image("mo", "img1", "/m/img1")});
  RunnerOptions options = options_;
  int calls = 0;
  options.on_pass_start = [&] {
    if (++calls == 1) throw std::runtime_error("boom");
  };
  Runner runner(nullptr, options);
  EXPECT_THROW(runner.Reconcile(base::Background()), std::runtime_error);
  runner.Reconcile(base::Background());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Plan().Items().size(), 1u);
}

TEST_F(ReconcileTest, WakeUpCallback) {
  Runner runner(nullptr, options_);
  runner.NotifyDesired();  // nothing set: nothing happens
  int woken = 0;
  runner.SetOnWake([&] { ++woken; });
  runner.NotifyDesired();
  EXPECT_EQ(woken, 1);
}

TEST_F(ReconcileTest, AttractionIsRefreshedNotReimportedAndReplacedWhenTheCloudChangesIt) {
  DesiredItem att = Attraction("mo-att", "att1", "/m/att1");
  SaveList({att, Playlist("mo-pl", {Attraction("mo-nested", "att2", "/m/att2")})});
  AddPackage("/m/att2", "nested-game");
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  const fs::path folder = data_ / "cache" / "attractions" / "game-1";
  ASSERT_TRUE(fs::exists(folder / "manifest.json"));
  std::ofstream(folder / "assets" / "marker") << "survives a refresh";
  fs::create_directories(data_ / "cache" / "attractions" / ".keep-me");
  fs::create_directories(data_ / "cache" / "attractions" / "unused");

  // The player's environment changes: the manifest follows, the package is not unpacked again.
  ASSERT_TRUE(config::Update([](config::File& f) -> base::Status {
    f.environment = "stage";
    return {};
  }));
  runner.Reconcile(base::Background());
  attraction::Manifest m;
  ASSERT_TRUE(attraction::LoadManifestFromDir(folder, m));
  EXPECT_EQ(m.hub.url, "wss://devices-stage.d.test/ws");
  EXPECT_TRUE(fs::exists(folder / "assets" / "marker"));
  EXPECT_EQ(media_.HitCount("/m/att1"), 1u);
  EXPECT_TRUE(fs::exists(data_ / "cache" / "attractions" / "nested-game" / "manifest.json"));
  EXPECT_TRUE(fs::exists(data_ / "cache" / "attractions" / ".keep-me"));
  EXPECT_FALSE(fs::exists(data_ / "cache" / "attractions" / "unused"));
  EXPECT_EQ(CountEvents("[media:cache_gc] removed attraction dir=unused"), 1u);

  // A new package version: downloaded and unpacked again, with the new duration left as recorded.
  AddPackage("/m/att1", "game-2", 30);
  ASSERT_TRUE(UpdateDesired([](Desired& d) -> base::Status {
    (*d.items)[0].media_updated_at = At(7);
    return {};
  }));
  runner.Reconcile(base::Background());
  EXPECT_EQ(media_.HitCount("/m/att1"), 2u);
  EXPECT_TRUE(fs::exists(data_ / "cache" / "attractions" / "game-2" / "manifest.json"));
  EXPECT_FALSE(fs::exists(folder)) << "the old folder is pruned once no item names it";
  EXPECT_EQ(plan::ConfigString(DesiredOnDisk().Items()[0].config, "attractionId"), "game-2");
  EXPECT_EQ(Plan().Items()[0].local_path, (data_ / "cache" / "attractions" / "game-2").string());
}

// The installed package is what plays, whatever a list rebuilt from the cloud lacks: a list that
// no longer names its id (another playlist with the same item) finds it without unpacking it again,
// and a newer package under another media id that can't be had leaves it planned and kept.
TEST_F(ReconcileTest, AnInstalledAttractionOutlivesAListThatLostItsIdAndANewerPackageThatFails) {
  SaveList({Attraction("mo-att", "att1", "/m/att1")});
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  const fs::path folder = data_ / "cache" / "attractions" / "game-1";
  const auto installed = base::IdentityOf(folder / "manifest.json");
  ASSERT_TRUE(installed);
  EXPECT_EQ(DesiredOnDisk().Items()[0].cached_attraction_id, "game-1");

  Desired other = DesiredOnDisk();
  other.playlist_id = "pl-2";
  (*other.items)[0].config.Erase("attractionId");
  (*other.items)[0].cached_attraction_id.clear();
  ASSERT_TRUE(SaveDesired(other));
  runner.Reconcile(base::Background());
  EXPECT_EQ(base::IdentityOf(folder / "manifest.json"), installed) << "unpacked again";
  EXPECT_EQ(plan::ConfigString(DesiredOnDisk().Items()[0].config, "attractionId"), "game-1");
  ASSERT_EQ(Plan().Items().size(), 1u);

  ASSERT_TRUE(UpdateDesired([&](Desired& d) -> base::Status {
    DesiredItem& item = (*d.items)[0];
    item.media_id = "att9";
    item.minio_url = media_.URL("/m/gone");
    item.config.Erase("attractionId");
    item.cached_media_bytes.reset();
    return {};
  }));
  base::LogCapture logs;
  for (int pass = 0; pass < 2; ++pass) runner.Reconcile(base::Background());
  EXPECT_EQ(logs.Count("file-manager: attraction mo-att: attraction package download failed"), 2u);
  ASSERT_EQ(Plan().Items().size(), 1u);
  EXPECT_EQ(Plan().Items()[0].local_path, folder.string());
  EXPECT_EQ(base::IdentityOf(folder / "manifest.json"), installed);
  EXPECT_EQ(runner.status().ReadyCount(), 1);
}

TEST_F(ReconcileTest, ListsWithoutIdsAndUnlinkedPlayersLeaveThingsAlone) {
  SaveList({Image("mo", "img1", "/m/img1")});
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  ASSERT_EQ(runner.status().ReadyCount(), 1);
  const std::string plan_before = *base::ReadFile(data_ / "state" / "plan.json");

  SaveList({Image("mo", "img1", "/m/img1")}, /*player=*/"");
  runner.Reconcile(base::Background());
  EXPECT_EQ(runner.status().DesiredCount(), 0);
  EXPECT_EQ(runner.status().ReadyCount(), 0);
  EXPECT_EQ(*base::ReadFile(data_ / "state" / "plan.json"), plan_before);

  SaveList({Image("mo", "img1", "/m/img1"), Image("mo2", "img2", "/m/img2")});
  runner.status().SetCounts(1, 1);
  ASSERT_TRUE(config::Update([](config::File& f) -> base::Status {
    f.token.clear();
    return {};
  }));
  runner.Reconcile(base::Background());
  EXPECT_EQ(runner.status().DesiredCount(), 1) << "an unlinked player changes nothing, not even the counts";
  EXPECT_EQ(*base::ReadFile(data_ / "state" / "plan.json"), plan_before);
  EXPECT_FALSE(fs::exists(Cache("img2.png")));
}

TEST_F(ReconcileTest, SaveBackNeverUndoesANewerListFromTheSync) {
  SaveList({Image("mo", "img1", "/m/img1")});
  RunnerOptions options = options_;
  bool once = false;
  options.on_pass_start = [&] {
    if (once) return;
    once = true;
    // The sync cycle saves a new list while the pass runs.
    Desired newer;
    newer.player_id = "p1";
    newer.playlist_id = "pl1";
    newer.items = {Image("mo", "img1", "/m/img1"), Stream("mo-new", "https://s.example/x")};
    ASSERT_TRUE(SaveDesired(newer));
  };
  Runner runner(nullptr, options);
  runner.Reconcile(base::Background());
  const Desired saved = DesiredOnDisk();
  ASSERT_EQ(saved.Items().size(), 2u) << "the pass put its older list back";
  EXPECT_EQ(saved.Items()[0].cached_media_updated_at, At(1)) << "what the pass cached was lost";
}

TEST_F(ReconcileTest, PartsOfItemsThatLeftThePlaylistAreRemoved) {
  SaveList({Media("video", "mo-vid", "vid1", "/m/vid1", "video/mp4")});
  MediaServer::Behaviour cut;
  cut.cut_after = 1000;
  media_.PushBehaviour("/m/vid1", cut);
  Runner runner(nullptr, options_);
  runner.Reconcile(base::Background());
  ASSERT_TRUE(fs::exists(Cache("vid1.mp4.part")));
  SaveList({Stream("mo-stream", "https://s.example/x")});
  runner.Reconcile(base::Background());
  EXPECT_FALSE(fs::exists(Cache("vid1.mp4.part")));
}

// A slow or dead file never keeps the items after it from their turn: a trickle fails under the
// download client's rate floor inside the pass's deadline, and the next pass takes the items that
// failed after the others. An item that the pass's end kept from its turn keeps its place.
TEST_F(ReconcileTest, ASlowOrFailingItemNeverStarvesTheItemsAfterIt) {
  media_.AddFile("/m/slow", std::string(100000, 's'));
  MediaServer::Behaviour trickle;
  trickle.chunk_bytes = 1;
  trickle.chunk_delay = 100ms;
  media_.SetBehaviour("/m/slow", trickle);
  RunnerOptions options = options_;
  options.download.stall_timeout = 60s;
  options.download.min_bytes_per_second = 1024;
  options.download.min_rate_window = 1s;
  Runner runner(nullptr, options);

  SaveList({Image("mo-slow", "slow", "/m/slow"), Image("mo-1", "img1", "/m/img1")});
  {
    // The job's deadline, far longer than the rate window.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    runner.Reconcile(ctx);
  }
  EXPECT_EQ(base::ReadFile(Cache("img1.png")).value_or(""), "image one");
  EXPECT_FALSE(fs::exists(Cache("slow.png")));
  ASSERT_EQ(Plan().Items().size(), 1u);
  EXPECT_EQ(Plan().Items()[0].media_object_id, "mo-1");

  // A pass whose time is up before it starts fetches nothing and counts no new failure.
  SaveList({Image("mo-slow", "slow", "/m/slow"), Image("mo-1", "img1", "/m/img1"),
            Image("mo-2", "img2", "/m/img2")});
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    runner.Reconcile(ctx);
  }
  EXPECT_FALSE(fs::exists(Cache("img2.png")));

  MediaServer::Behaviour missing;
  missing.status = 404;
  media_.SetBehaviour("/m/slow", missing);
  media_.ClearHits();
  runner.Reconcile(base::Background());
  std::vector<std::string> order;
  for (const auto& hit : media_.Hits()) order.push_back(hit.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/m/img2", "/m/slow"}));
  EXPECT_EQ(Plan().Items().size(), 2u);
}

TEST(MediaNamesTest, ExtensionsAndNames) {
  struct Case {
    const char* media_id;
    const char* mime;
    const char* want;
  } cases[] = {
      {" m1 ", "image/svg+xml", "m1.svgxml"},
      {"m1", "", "m1.bin"},
      {"m1", " IMAGE/JPEG", "m1.jpg"},
      {"m1", "video/quicktime", "m1.quicktime"},
      {"m1", "application/x-mp4-fragment", "m1.mp4"},
      {"m1", "a/b/c", "m1.bin"},
      {"m1", "image/../../evil", "m1.bin"},
      {"m1", "image/..", "m1..."},
      {"../x", "image/png", ""},
      {"/etc/passwd", "", ""},
      {"..", "", "...bin"},
      {"   ", "image/png", ""},
  };
  for (const auto& c : cases) {
    DesiredItem item;
    item.media_id = c.media_id;
    item.mime_type = c.mime;
    EXPECT_EQ(internal::MediaFileName(item), c.want) << c.media_id << " " << c.mime;
  }
}

TEST(StalenessTest, StampsAndFileTimes) {
  const TempDir tmp("stale");
  const fs::path file = tmp.path() / "f";
  std::ofstream(file) << "x";
  fs::last_write_time(file, std::chrono::file_clock::from_sys(At(10).time()));

  DesiredItem item;
  item.media_id = "m";
  EXPECT_FALSE(internal::MediaIsStale(item, file)) << "no cloud stamp: never stale";
  item.media_updated_at = At(11);
  EXPECT_TRUE(internal::MediaIsStale(item, file)) << "file older than the cloud's change";
  item.media_updated_at = At(9);
  EXPECT_FALSE(internal::MediaIsStale(item, file));
  EXPECT_TRUE(internal::MediaIsStale(item, tmp.path() / "missing"));
  item.cached_media_updated_at = At(9);
  EXPECT_FALSE(internal::MediaIsStale(item, tmp.path() / "missing")) << "a recorded stamp decides";
  item.media_updated_at = At(12);
  EXPECT_TRUE(internal::MediaIsStale(item, file));

  EXPECT_TRUE(internal::MarkMediaCached(item));
  EXPECT_FALSE(internal::MarkMediaCached(item));
  item.media_object_updated_at = base::Timestamp(At(3).time(), 3 * 3600);  // same instant, other offset
  item.cached_media_object_updated_at = At(3);
  EXPECT_FALSE(internal::MarkMediaObjectCached(item));
}

}  // namespace
}  // namespace orvek::filemanager
