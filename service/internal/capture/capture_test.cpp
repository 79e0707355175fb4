#include "capture/capture.h"

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "capture/names.h"
#include "clouddisk/clouddisk.h"
#include "support/temp_dir.h"

namespace orvek::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecloud::Reply;

using clouddisk::kUploadMetaPath;

buildconfig::File DevBuild(int every_nth = 1, int min_interval = 0, bool posts = true) {
  return buildconfig::File{
      .debug = true,
      .environment = "dev",
      .capture_upload = buildconfig::CaptureUpload{.enabled = true,
                                                   .every_nth_mo = every_nth,
                                                   .min_interval_sec = min_interval,
                                                   .newspaper_every_post = posts,
                                                   .yandex_disk = {.root_path = "\\dev\\caps//",
                                                                   .client_id = "dev-client",
                                                                   .client_secret = "dev-secret",
                                                                   .refresh_token = "dev-refresh"}}};
}

Request Show(std::string mo, std::string type = "image", std::int64_t index = 0, std::int64_t total = 3) {
  return Request{.player_id = "p1",
                 .kind = std::string(kKindMO),
                 .media_object_id = std::move(mo),
                 .media_type = std::move(type),
                 .playlist_index = index,
                 .playlist_total = total};
}

Request Post(std::string mo, std::string post) {
  return Request{.player_id = "p1",
                 .kind = std::string(kKindNewspaperPost),
                 .media_object_id = std::move(mo),
                 .media_type = "newspaper",
                 .post_id = std::move(post),
                 .post_index = 1,
                 .posts_total = 5};
}

// An uploader on a fake clock whose screenshots, reachability and cloud lines are the test's, with
// the loopback cloud disk as its disk.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(disk_.Start()); }
  void TearDown() override {
    if (uploader_) EXPECT_TRUE(uploader_->WaitIdle());
  }

  std::shared_ptr<DevUploader> Make(const buildconfig::File& build) {
    uploader_ = NewDevUploader(
        build, Options{.clock = &clock_,
                       .screenshot = [this]() -> base::Result<std::string> {
                         ++shots_;
                         if (screen_fails_) return std::unexpected(base::Error("no display"));
                         return "JPEG-" + std::to_string(shots_.load()) + std::string(2000, 'x');
                       },
                       .api_reachable = [this] { return reachable_.load(); },
                       .emit =
                           [this](std::string_view level, std::string_view message) {
                             std::lock_guard lock(mu_);
                             lines_.push_back(std::string(level) + " " + std::string(message));
                           },
                       .pending_dir = queue_.path() / "state" / "pending-capture",
                       .disk = DiskOptions{.oauth_base = disk_.BaseURL(),
                                           .disk_base = disk_.BaseURL(),
                                           .allow_loopback_http = true,
                                           .request_timeout = request_timeout_,
                                           .wait = [this](const base::Context&, std::chrono::nanoseconds d) {
                                             clock_.Advance(d);
                                             return true;
                                           }}});
    return uploader_;
  }

  // Hands the show over and waits for its capture task, so the next show sees its outcome.
  void Handle(const Request& r) {
    uploader_->Handle(r);
    ASSERT_TRUE(uploader_->WaitIdle());
  }

  fs::path QueueDir() const { return queue_.path() / "state" / "pending-capture"; }
  std::set<std::string> QueueFiles() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(QueueDir(), ec)) out.insert(e.path().filename().string());
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  clouddisk::CloudDisk disk_;
  base::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + 23h + 59min + 58s};
  TempDir queue_{"capture"};
  std::atomic<int> shots_{0};
  std::atomic<bool> screen_fails_{false};
  std::atomic<bool> reachable_{true};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<DevUploader> uploader_;
  std::chrono::milliseconds request_timeout_ = 30s;
};

TEST_F(CaptureTest, OnlyANonProductionBuildWithFullSettingsCaptures) {
  EXPECT_TRUE(NewDevUploader(DevBuild()));
  auto without = [](auto change) {
    buildconfig::File b = DevBuild();
    change(b);
    return b;
  };
  const buildconfig::File off[] = {
      buildconfig::File{},  // no build configuration: production
      without([](auto& b) { b.environment = " Production "; }),
      without([](auto& b) { b.environment = "prod"; }),
      without([](auto& b) { b.debug = false; }),
      without([](auto& b) { b.capture_upload->enabled = false; }),
      without([](auto& b) { b.capture_upload.reset(); }),
      without([](auto& b) { b.capture_upload->yandex_disk.root_path = ""; }),
      without([](auto& b) { b.capture_upload->yandex_disk.refresh_token = ""; }),
  };
  for (const auto& b : off) EXPECT_FALSE(NewDevUploader(b)) << b.environment;
  EXPECT_TRUE(NewDevUploader(without([](auto& b) { b.environment = ""; })))
      << "no environment: non-production";
  // Nothing to do for a missing uploader.
  FlushPending(nullptr, base::Background());
  EXPECT_FALSE(ReachableHook(nullptr));
}

TEST_F(CaptureTest, EveryNthShowOfAMediaObjectIsCaptured) {
  screen_fails_ = true;  // only the decisions count here
  const std::pair<int, std::vector<int>> cases[] = {
      {3, {1, 3, 6, 9}},
      {1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(n);
    Make(DevBuild(n));
    std::vector<int> captured;
    for (int show = 1; show <= 9; ++show) {
      const int before = shots_;
      Handle(Show("mo-a"));
      if (shots_ > before) captured.push_back(show);
      Handle(Show("mo-b", "video", 1));  // counted apart
    }
    EXPECT_EQ(captured, want);
    shots_ = 0;
  }
  // Blank ids are not shows.
  Make(DevBuild(1));
  Handle(Request{.player_id = " ", .kind = "mo", .media_object_id = "x"});
  Handle(Request{.player_id = "p1", .kind = "mo", .media_object_id = ""});
  EXPECT_EQ(shots_, 0);
  EXPECT_TRUE(Lines().back().starts_with("ERROR [media:capture] ошибка screen id=mo-b: no display"))
      << Lines().back();
}

TEST_F(CaptureTest, MinimumIntervalCountsFromTheLastCompletedUpload) {
  Make(DevBuild(1, 60));
  for (int i = 0; i < 7; ++i) {  // a show every 20 s
    Handle(Show("mo-a"));
    clock_.Advance(20s);
  }
  const auto files = disk_.Files();
  ASSERT_EQ(files.size(), 3u) << "at 0, 60 and 120 s";
  EXPECT_EQ(files[0].path, "/dev/caps/p1/2024-03-09/23-59-58_mo-1-3_image_mo-a.jpg");
  EXPECT_TRUE(files[1].path.starts_with("/dev/caps/p1/2024-03-10/00-00-58_")) << files[1].path;
  EXPECT_TRUE(files[0].bytes.starts_with("JPEG-1"));

  // A failed upload completes nothing: the next show is captured again.
  Make(DevBuild(1, 60));
  disk_.http().Script("GET", std::string(kUploadMetaPath), Reply{.status = 400, .body = "bad"});
  Handle(Show("mo-a"));
  clock_.Advance(20s);
  Handle(Show("mo-a"));
  EXPECT_EQ(disk_.Files().size(), 4u);
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR [media:capture] ошибка upload id=mo-a: yandex upload meta 400: bad"),
            lines.end());
  EXPECT_EQ(lines.back(),
            "INFO [media:capture] mo=1/3 type=image source=desktop id=mo-a "
            "path=/dev/caps/p1/2024-03-10/00-02-38_mo-1-3_image_mo-a.jpg");
  EXPECT_TRUE(QueueFiles().empty()) << "a refused upload is not queued";
}

TEST_F(CaptureTest, ANewspaperPostIsCapturedOnceUntilAnotherFollows) {
  Make(DevBuild());
  for (const char* post : {"A", "A", "B", "A", " "}) Handle(Post("mo-n", post));
  const auto files = disk_.Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "/dev/caps/p1/2024-03-09/23-59-58_post-2-5_newspaper_mo-n_A.jpg");
  EXPECT_TRUE(
      Lines().back().starts_with("INFO [media:capture] post=2/5 postId=A source=desktop id=mo-n path=/dev/"))
      << Lines().back();

  Make(DevBuild(1, 0, false));
  Handle(Post("mo-n", "C"));
  EXPECT_EQ(disk_.Files().size(), 3u);
}

TEST_F(CaptureTest, OfflineTheQueueTakesOneCaptureEveryFiveMinutes) {
  reachable_ = false;
  Make(DevBuild(1));
  Handle(Show("mo-a"));
  ASSERT_EQ(shots_, 1);
  std::set<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  const std::string id = files.begin()->substr(0, files.begin()->find('.'));
  EXPECT_EQ(files, (std::set<std::string>{id + ".jpg", id + ".meta.json"}));
  auto meta = nlohmann::json::parse(*base::ReadFile(QueueDir() / (id + ".meta.json")));
  EXPECT_EQ(meta.dump(),
            nlohmann::json::parse(R"({"id":")" + id + R"(","request":{"PlayerID":"p1","Kind":"mo",
              "MediaObjectID":"mo-a","MediaType":"image","PlaylistIndex":0,"PlaylistTotal":3,"PostID":"",
              "PostIndex":0,"PostsTotal":0},"diskPath":"/dev/caps/p1/2024-03-09/23-59-58_mo-1-3_image_mo-a.jpg",
              "queuedAt":"2024-03-09T23:59:58Z"})")
                .dump());
  EXPECT_EQ(
      Lines().back(),
      "INFO [media:capture] queued id=mo-a path=/dev/caps/p1/2024-03-09/23-59-58_mo-1-3_image_mo-a.jpg");
  EXPECT_TRUE(disk_.http().Requests().empty()) << "nothing is sent while the cloud API is silent";

  // Within 300 s nothing more is taken, and the shows are not counted.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(50s);
    Handle(Show("mo-a"));
  }
  EXPECT_EQ(shots_, 1);
  clock_.Advance(60s);
  Handle(Show("mo-b"));
  EXPECT_EQ(shots_, 2);
  EXPECT_EQ(QueueFiles().size(), 4u);
}

TEST_F(CaptureTest, AFullQueueTakesNoCapture) {
  reachable_ = false;
  fs::create_directories(QueueDir());
  for (int i = 0; i < 24; ++i) std::ofstream(QueueDir() / (std::to_string(1000 + i) + ".jpg")) << "x";
  Make(DevBuild(1));
  Handle(Show("mo-a"));
  EXPECT_EQ(shots_, 0);
  EXPECT_EQ(QueueFiles().size(), 24u);

  // 50 MiB of screenshots fill it as well, and a capture that would pass the limit is dropped.
  const std::uint64_t mib = 1 << 20;
  for (const auto& [bytes, added, want] :
       std::initializer_list<std::tuple<std::uint64_t, std::uint64_t, bool>>{{50 * mib, 0, false},
                                                                             {50 * mib - 1, 0, true},
                                                                             {50 * mib - 10, 10, true},
                                                                             {50 * mib - 10, 11, false}}) {
    EXPECT_EQ(
        internal::CanQueueOffline(std::nullopt, base::SteadyTime{}, {.files = 1, .bytes = bytes}, added),
        want)
        << bytes << " + " << added;
  }
  const base::SteadyTime t0{};
  EXPECT_FALSE(internal::CanQueueOffline(t0, t0 + 299s, {}, 1));
  EXPECT_TRUE(internal::CanQueueOffline(t0, t0 + 300s, {}, 1));
  EXPECT_FALSE(internal::CanQueueOffline(std::nullopt, t0, {.files = 24}, 0));
}

TEST_F(CaptureTest, AFailureWorthRetryingWhileOnlineQueuesTheCapture) {
  Make(DevBuild(1));
  disk_.http().Script("GET", std::string(kUploadMetaPath), Reply{.status = 429, .body = "Too Many Requests"},
                      8);
  Handle(Show("mo-a"));
  EXPECT_EQ(disk_.http().RequestsTo("GET", std::string(kUploadMetaPath)).size(), 4u);
  EXPECT_EQ(QueueFiles().size(), 2u);
  EXPECT_TRUE(Lines().back().starts_with("INFO [media:capture] queued id=mo-a")) << Lines().back();

  // A queued capture does not count as done: the next show is captured (and the queue, having just
  // taken one, refuses it silently).
  Handle(Show("mo-a"));
  EXPECT_EQ(shots_, 2);
  EXPECT_EQ(disk_.http().RequestsTo("GET", std::string(kUploadMetaPath)).size(), 8u);
  EXPECT_EQ(QueueFiles().size(), 2u);
  EXPECT_TRUE(disk_.Files().empty());
}

TEST_F(CaptureTest, FlushUploadsTheQueueToThePathsOfItsCaptures) {
  reachable_ = false;
  Make(DevBuild(1));
  Handle(Show("mo-a"));
  clock_.Advance(300s);
  Handle(Show("mo-b", "video", 1));
  clock_.Advance(300s);
  Handle(Post("mo-n", "P"));
  fs::create_directories(QueueDir() / "9.meta.json");                  // a folder: passed over
  std::ofstream(QueueDir() / "1.meta.json") << "{not json";            // undecodable: stays
  std::ofstream(QueueDir() / "2.meta.json") << R"({"id":"../../x"})";  // not its own id: stays
  std::ofstream(QueueDir() / "3.jpg") << "orphan";                     // no metadata: stays
  ASSERT_EQ(QueueFiles().size(), 10u);

  // While the cloud API is silent the flush does nothing.
  uploader_->FlushPending(base::Background());
  EXPECT_TRUE(disk_.Files().empty());

  clock_.Advance(24h);
  reachable_ = true;
  // The first fails for a passing reason and stays; the others go up under their own times.
  disk_.http().Script("GET", std::string(kUploadMetaPath), Reply{.status = 503, .body = "later"}, 4);
  base::LogCapture log;
  uploader_->FlushPending(base::Background());
  auto files = disk_.Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "/dev/caps/p1/2024-03-10/00-04-58_mo-2-3_video_mo-b.jpg") << "the capture's time";
  EXPECT_EQ(files[1].path, "/dev/caps/p1/2024-03-10/00-09-58_post-2-5_newspaper_mo-n_P.jpg");
  EXPECT_TRUE(log.Contains("dev capture: flushed 2/3 pending"));
  EXPECT_EQ(QueueFiles().size(), 6u);
  EXPECT_TRUE(Lines().back().starts_with("INFO [media:capture] post=2/5 postId=P source=desktop"))
      << Lines().back();

  // Next time the one left goes up.
  uploader_->FlushPending(base::Background());
  ASSERT_EQ(disk_.Files().size(), 3u);
  EXPECT_EQ(disk_.Files()[2].path, "/dev/caps/p1/2024-03-09/23-59-58_mo-1-3_image_mo-a.jpg");
  EXPECT_TRUE(log.Contains("dev capture: flushed 1/1 pending"));

  // One the disk refuses for good is dropped.
  clock_.Advance(300s);
  reachable_ = false;
  Handle(Show("mo-c"));
  reachable_ = true;
  disk_.http().Script("GET", std::string(kUploadMetaPath), Reply{.status = 403, .body = "forbidden"});
  uploader_->FlushPending(base::Background());
  EXPECT_EQ(log.Count("dev capture: pending upload id="), 1u) << "a refused capture is deleted";
  EXPECT_EQ(QueueFiles(), (std::set<std::string>{"1.meta.json", "2.meta.json", "3.jpg", "9.meta.json"}));

  // An empty screenshot is deleted with its metadata, unsent.
  clock_.Advance(300s);
  reachable_ = false;
  Handle(Show("mo-d"));
  for (const auto& f : QueueFiles())
    if (f.ends_with(".jpg") && f != "3.jpg") std::ofstream(QueueDir() / f, std::ios::trunc);
  reachable_ = true;
  uploader_->FlushPending(base::Background());
  EXPECT_EQ(disk_.Files().size(), 3u);
  EXPECT_EQ(QueueFiles().size(), 4u);
}

TEST_F(CaptureTest, TheReachableHookFlushesTheQueue) {
  reachable_ = false;
  Make(DevBuild(1));
  Handle(Show("mo-a"));
  ASSERT_EQ(QueueFiles().size(), 2u);
  reachable_ = true;
  std::function<void()> hook = ReachableHook(uploader_);
  ASSERT_TRUE(hook);
  hook();
  hook();  // a second request while one is pending adds nothing
  ASSERT_TRUE(uploader_->WaitIdle());
  EXPECT_EQ(disk_.Files().size(), 1u);
  EXPECT_TRUE(QueueFiles().empty());
}

// A disk that takes requests and never answers: every flush ends at its deadline, the wait for
// another flush included, so a flush never holds its job's slot longer than the job may run. What
// was queued stays for a later flush.
TEST_F(CaptureTest, FlushesEndAtTheirDeadlines) {
  request_timeout_ = 10min;  // only the deadlines end the requests
  reachable_ = false;
  Make(DevBuild(1));
  Handle(Show("mo-a"));
  clock_.Advance(300s);
  Handle(Show("mo-b"));
  ASSERT_EQ(QueueFiles().size(), 4u);
  reachable_ = true;
  disk_.http().Script("POST", "/token", Reply{.delay = 10min}, 100);
  std::future<void> job;
  // However this test ends, the hung requests end with it (before `job` is waited for).
  struct Unstick {
    clouddisk::CloudDisk& disk;
    ~Unstick() { disk.Stop(); }
  } unstick{disk_};
  auto flush_in_task = [&](std::chrono::seconds deadline) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), deadline, clock_);
    return std::async(std::launch::async, [this, ctx, cancel] {
      uploader_->FlushPending(ctx);
      cancel();
    });
  };

  // The sync runner's flush hangs on the token...
  ReachableHook(uploader_)();
  ASSERT_TRUE(disk_.http().WaitForRequests(1));
  // ...and the job's flush waits for it only until its own deadline.
  job = flush_in_task(60s);
  clock_.Advance(60s);
  ASSERT_EQ(job.wait_for(20s), std::future_status::ready) << "the job's flush waited past its deadline";
  EXPECT_EQ(disk_.http().RequestCount(), 1u);
  // The sync runner's flush ends at its own bound.
  clock_.Advance(kFlushBound - 60s);
  ASSERT_TRUE(uploader_->WaitIdle(20s)) << "the reachable hook's flush ran past its bound";
  EXPECT_EQ(QueueFiles().size(), 4u);
}

TEST_F(CaptureTest, CaptureTasksAreBounded) {
  // Screenshots that take a while: the tasks pile up behind them.
  std::atomic<bool> release{false};
  uploader_ = NewDevUploader(DevBuild(1), Options{.clock = &clock_,
                                                  .screenshot = [&]() -> base::Result<std::string> {
                                                    ++shots_;
                                                    while (!release) std::this_thread::sleep_for(1ms);
                                                    return std::unexpected(base::Error("late"));
                                                  },
                                                  .api_reachable = [] { return true; },
                                                  .emit = [](std::string_view, std::string_view) {},
                                                  .pending_dir = QueueDir()});
  base::LogCapture log;
  for (int i = 0; i < kMaxCaptureTasks + 2; ++i) uploader_->Handle(Show("mo-" + std::to_string(i)));
  EXPECT_EQ(log.Count("dev capture: busy"), 2u);
  release = true;
  ASSERT_TRUE(uploader_->WaitIdle());
  EXPECT_EQ(shots_, kMaxCaptureTasks);
}

// Names come from what the display reported: whatever it sends, the file stays one name inside
// the player's folder of the day, and no character is cut in half.
TEST(CaptureNameTest, HostileReportsStayInsideThePlayersFolder) {
  const base::SysTime at = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    std::string type;
    std::string mo;
    std::string file;  // the file name wanted
  };
  const Case cases[] = {
      {"image", "12345", "03-04-05_mo-2-7_image_12345.jpg"},
      {"video", "0123456789abcdef", "03-04-05_mo-2-7_video_01234567.jpg"},
      {"../..", "mo", "03-04-05_mo-2-7_.._.._mo.jpg"},
      {"/", "../../x", "03-04-05_mo-2-7___.._.._x.jpg"},
      {"a/../../b", "mo", "03-04-05_mo-2-7_a_.._.._b_mo.jpg"},
      {"..\\..\\etc", "mo", "03-04-05_mo-2-7_.._.._etc_mo.jpg"},
      {"x\n\r\t\x01y", "mo", "03-04-05_mo-2-7_x____y_mo.jpg"},
      {"видео", "мед\xD0", "03-04-05_mo-2-7___________.jpg"},
      {"", "абвгдеёжз", "03-04-05_mo-2-7__________.jpg"},
      {std::string("a\0b", 3), "mo", "03-04-05_mo-2-7_a_b_mo.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Request r = Show(c.mo, c.type, 1, 7);
    const std::string file = BuildCaptureFileName(r, at);
    const std::string path = BuildDiskPath("/dev/caps", "p1", at, file);
    EXPECT_EQ(path, "/dev/caps/p1/2024-01-02/" + c.file);
    EXPECT_EQ(NormalizeDiskPath(path), path);
  }

  // Cut by characters: the eighth character of an id is kept whole.
  Request post = Post("ééééééééé", "12345678901");
  EXPECT_EQ(BuildCaptureFileName(post, at), "03-04-05_post-2-5_newspaper__________12345678.jpg");

  // The player id is one folder too, never "." or "..".
  const std::pair<const char*, const char*> players[] = {
      {"..", "__"}, {".", "_"}, {"a/b", "a_b"}, {"", "_"}, {" p 1 ", "p_1"}};
  for (const auto& [player, folder] : players)
    EXPECT_EQ(BuildDiskPath("r", player, at, "f.jpg"), std::string("/r/") + folder + "/2024-01-02/f.jpg")
        << player;
  EXPECT_EQ(BuildDiskPath("\\\\dev\\\\caps//x", "p", at, "f.jpg"), "/dev/caps/x/p/2024-01-02/f.jpg");
  EXPECT_EQ(BuildDiskPath("", "p", at, "f.jpg"), "/p/2024-01-02/f.jpg");
}

}  // namespace
}  // namespace orvek::capture
