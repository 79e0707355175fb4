#include "updater/runner.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/timestamp.h"
#include "updater/canary.h"
#include "updater/feed_fixture.h"
#include "updater/running_installer.h"

namespace orvek::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecloud::ReleaseFeed;
using testing::FeedTest;
using testing::Linked;

constexpr const char* kPackage = "orvek-player-1.1.0.zip";

class RunnerTest : public FeedTest {
 protected:
  void SetUp() override {
    FeedTest::SetUp();
    ASSERT_TRUE(config::Save(Linked("prod")));
    package_ = std::string(64 * 1024, 'z');
  }

  std::unique_ptr<Runner> Make(std::string current = "1.0.0") {
    RunnerOptions o;
    o.clock = &clock_;
    o.emit = [this](std::string_view level, std::string_view text) {
      Event(std::string(level) + " " + std::string(text));
    };
    o.flush_logs = [this](const base::Context&) { Event("flush"); };
    o.apply = [this](std::string_view path) -> base::Status {
      Event("apply " + std::string(path));
      if (apply_error_.empty()) return {};
      return std::unexpected(base::Error(apply_error_));
    };
    o.current_version = [current] { return current; };
    return std::make_unique<Runner>(
        MakeClient(), [this] { return playing_.load(); }, o);
  }

  // A canary update against the fake feed, its installation start noted as an event.
  CanaryResult Canary() {
    return RunCanaryUpdate(base::Background(), Linked("prod"),
                           {.client = MakeClient(),
                            .emit = [](std::string_view, std::string_view) {},
                            .apply = [this](std::string_view p) -> base::Status {
                              Event("canary apply " + std::string(p));
                              return {};
                            },
                            .current_version = [] { return std::string("1.0.0"); }});
  }

  void Event(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  void Offer(std::string_view version, std::string_view channel = "linux") {
    feed_->Publish(testing::kProdHost, channel, version, kPackage, package_);
  }
  std::size_t PackageRequests(std::string_view channel = "linux") const {
    std::size_t n = 0;
    for (const auto& r : feed_->Requests()) n += r.path == "/player/" + std::string(channel) + "/" + kPackage;
    return n;
  }
  fs::path PendingFile() const { return root_->data() / "state" / "pending-update.json"; }
  nlohmann::json PendingJson() const { return nlohmann::json::parse(testing::ReadAll(PendingFile())); }
  std::string Apply() const { return "apply " + (Updates() / kPackage).string(); }

  base::FakeClock clock_;
  std::atomic<bool> playing_{false};
  std::string apply_error_;
  std::string package_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(RunnerTest, ProductionDefersDuringPlaybackAndInstallsAfterWithoutASecondDownload) {
  auto runner = Make();
  Offer("1.0.0");
  runner->CheckNow(base::Background());  // the cold start ends with nothing to do
  EXPECT_FALSE(runner->ColdStart());
  EXPECT_TRUE(TakeEvents().empty());

  Offer("1.1.0");
  playing_ = true;
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{
                              "INFO Скачивание обновления 1.0.0 → 1.1.0",
                              "INFO Обновление скачано 1.0.0 → 1.1.0",
                              "INFO Установка обновления отложена (окно обслуживания) 1.0.0 → 1.1.0",
                          }));
  const nlohmann::json pending = PendingJson();
  EXPECT_EQ(pending.dump(), nlohmann::json({{"filePath", (Updates() / kPackage).string()},
                                            {"lastInstallAttempt", "0001-01-01T00:00:00Z"},
                                            {"version", "1.1.0"}})
                                .dump());
  EXPECT_TRUE(testing::ReadAll(PendingFile()).starts_with("{\n  \"version\": \"1.1.0\",\n  \"filePath\""));

  runner->CheckNow(base::Background());  // still playing: silence
  EXPECT_TRUE(TakeEvents().empty());

  playing_ = false;
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"INFO Установка обновления 1.0.0 → 1.1.0", "flush", Apply(),
                                      "INFO Установка обновления запущена 1.0.0 → 1.1.0"}));
  EXPECT_EQ(PackageRequests(), 1u) << "the package was downloaded once";
  auto attempt = base::ParseRFC3339(PendingJson()["lastInstallAttempt"].get<std::string>());
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->time(), clock_.Now());

  // At least ten minutes between two starts of one pending update.
  clock_.Advance(9min);
  runner->CheckNow(base::Background());
  EXPECT_TRUE(TakeEvents().empty());
  clock_.Advance(1min);
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents().size(), 4u);
}

TEST_F(RunnerTest, StagingInstallsRightAfterTheDownloadEvenDuringPlayback) {
  ASSERT_TRUE(config::Save(Linked("staging")));
  feed_->Publish(testing::kStageHost, "linux", "1.1.0", kPackage, package_);
  playing_ = true;
  auto runner = Make();
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"INFO Скачивание обновления 1.0.0 → 1.1.0",
                                      "INFO Обновление скачано 1.0.0 → 1.1.0",
                                      "INFO Установка обновления 1.0.0 → 1.1.0", "flush", Apply(),
                                      "INFO Установка обновления запущена 1.0.0 → 1.1.0"}));
  EXPECT_EQ(runner->CheckInterval(), kCheckIntervalOther);
}

TEST_F(RunnerTest, TheStartUpCheckInstallsDuringPlayback) {
  // A package an earlier run downloaded and left pending.
  fs::create_directories(Updates());
  { std::ofstream(Updates() / kPackage) << package_; }
  {
    std::ofstream(PendingFile())
        << nlohmann::json({{"version", "1.1.0"}, {"filePath", (Updates() / kPackage).string()}}).dump();
  }
  Offer("1.1.0");
  playing_ = true;
  auto runner = Make();
  runner->LoadPending();
  ASSERT_TRUE(runner->Pending());
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"INFO Установка отложенного обновления при перезапуске 1.0.0 → 1.1.0",
                                      "INFO Установка обновления 1.0.0 → 1.1.0", "flush", Apply(),
                                      "INFO Установка обновления запущена 1.0.0 → 1.1.0"}));
  EXPECT_EQ(PackageRequests(), 0u);

  // The same when the start-up check itself finds and downloads the version.
  fs::remove(PendingFile());
  fs::remove(Updates() / kPackage);
  auto fresh = Make();
  fresh->CheckNow(base::Background());
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[2], "INFO Установка отложенного обновления при перезапуске 1.0.0 → 1.1.0");
  EXPECT_EQ(events[5], Apply());
}

TEST_F(RunnerTest, APendingPackageThatChangedSinceItsDownloadIsNotInstalled) {
  auto runner = Make();
  Offer("1.0.0");
  runner->CheckNow(base::Background());  // the cold start ends with nothing to do
  Offer("1.1.0");
  playing_ = true;
  runner->CheckNow(base::Background());  // downloaded, deferred
  ASSERT_TRUE(runner->Pending());
  EXPECT_EQ(PackageRequests(), 1u);
  TakeEvents();

  // The same size, other bytes: only the digest tells.
  std::string altered = package_;
  altered[altered.size() / 2] ^= 1;
  { std::ofstream(Updates() / kPackage, std::ios::binary | std::ios::trunc) << altered; }
  playing_ = false;
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{
                              "ERROR Ошибка запуска установки обновления 1.0.0 → 1.1.0: package check: "
                              "sha512 mismatch"});
  EXPECT_FALSE(runner->Pending());
  EXPECT_FALSE(fs::exists(PendingFile()));
  EXPECT_FALSE(fs::exists(Updates() / kPackage));

  // The next check fetches the package again and installs the verified copy.
  runner->CheckNow(base::Background());
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4], Apply());
  EXPECT_EQ(PackageRequests(), 2u);
  EXPECT_EQ(testing::ReadAll(Updates() / kPackage), package_);
}

TEST_F(RunnerTest, OnlyAPendingRecordOfAPackageInTheUpdatesFolderIsTaken) {
  fs::create_directories(Updates());
  { std::ofstream(Updates() / kPackage) << "zip"; }
  { std::ofstream(root_->data() / "state" / "elsewhere.zip") << "zip"; }
  fs::create_symlink(root_->data() / "state" / "elsewhere.zip", Updates() / "link.zip");
  auto record = [](std::string path) {
    return nlohmann::json(
               {{"version", "1.1.0"}, {"filePath", path}, {"lastInstallAttempt", "0001-01-01T00:00:00Z"}})
        .dump(2);
  };
  struct Case {
    const char* name;
    std::string content;
    bool taken;
  } cases[] = {
      {"a package in the updates folder", record((Updates() / kPackage).string()), true},
      {"not JSON", "{\"version\":", false},
      {"a wrong type", "{\"version\": 5, \"filePath\": \"x\"}", false},
      {"no file path", record(""), false},
      {"a missing package", record((Updates() / "gone.zip").string()), false},
      {"a file outside the updates folder", record((root_->data() / "state" / "elsewhere.zip").string()),
       false},
      {"a way out through ..", record((Updates() / ".." / ".." / "state" / "elsewhere.zip").string()), false},
      {"a link in the updates folder", record((Updates() / "link.zip").string()), false},
      {"a relative path", record(kPackage), false},
      // Left by a version that downloaded one; this player can't install it.
      {"a Windows installer", record((Updates() / "setup.exe").string()), false},
  };
  { std::ofstream(Updates() / "setup.exe") << "MZ"; }
  for (const Case& c : cases) {
    { std::ofstream(PendingFile()) << c.content; }
    auto runner = Make();
    runner->LoadPending();
    EXPECT_EQ(runner->Pending().has_value(), c.taken) << c.name;
    EXPECT_EQ(testing::ReadAll(PendingFile()), c.content) << c.name << ": the record is left as it was";
  }
}

TEST_F(RunnerTest, FeedOutcomes) {
  auto runner = Make();
  // Unreachable feed: one error line per check, the pending record stays, the cold start is over.
  fs::create_directories(Updates());
  { std::ofstream(Updates() / kPackage) << package_; }
  {
    std::ofstream(PendingFile())
        << nlohmann::json({{"version", "1.1.0"}, {"filePath", (Updates() / kPackage).string()}}).dump();
  }
  runner->LoadPending();
  feed_->AddFile(testing::kProdHost, "/player/linux/latest.yml", "x");
  feed_->SetBehaviour(testing::kProdHost, "/player/linux/latest.yml", {.status = 503});
  playing_ = true;
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"ERROR Ошибка проверки обновлений: latest.yml HTTP 503"});
  EXPECT_FALSE(runner->ColdStart());
  EXPECT_TRUE(runner->Pending());
  playing_ = false;
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents().size(), 1u);
  EXPECT_TRUE(fs::exists(PendingFile()));

  // The running version: the record goes.
  feed_->SetBehaviour(testing::kProdHost, "/player/linux/latest.yml", {});
  Offer("1.0.0");
  runner->CheckNow(base::Background());
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_FALSE(runner->Pending());
  EXPECT_FALSE(fs::exists(PendingFile()));

  // A package that fails its check: an error line, no record, nothing in the folder but what was.
  fs::remove(Updates() / kPackage);
  Offer("1.1.0");
  feed_->SetBehaviour(testing::kProdHost, std::string("/player/linux/") + kPackage, {.corrupt = true});
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"INFO Скачивание обновления 1.0.0 → 1.1.0",
                                      "ERROR Ошибка скачивания обновления 1.0.0 → 1.1.0: sha512 mismatch"}));
  EXPECT_FALSE(runner->Pending());
  EXPECT_FALSE(fs::exists(PendingFile()));
  EXPECT_TRUE(fs::is_empty(Updates()));

  // A pending package that has gone from the folder is fetched again, not installed.
  feed_->SetBehaviour(testing::kProdHost, std::string("/player/linux/") + kPackage, {});
  playing_ = true;
  runner->CheckNow(base::Background());
  ASSERT_TRUE(runner->Pending());
  fs::remove(Updates() / kPackage);
  TakeEvents();
  playing_ = false;
  runner->CheckNow(base::Background());
  const auto events = TakeEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "INFO Скачивание обновления 1.0.0 → 1.1.0");
  EXPECT_TRUE(fs::exists(Updates() / kPackage));
}

TEST_F(RunnerTest, ARunningInstallationAndFailedStarts) {
  Offer("1.1.0");
  auto installer = std::make_unique<testing::RunningInstaller>(root_->data() / "state", 5min);
  const fs::path lock = installer->lock();
  auto runner = Make();
  runner->CheckNow(base::Background());
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 2u) << "downloaded, then held back by the installer at work";
  EXPECT_TRUE(PendingJson()["lastInstallAttempt"] == "0001-01-01T00:00:00Z") << "no attempt recorded";

  // The installer is gone, its lock file left behind: the next check starts an installation, which
  // here finds another one already running.
  installer.reset();
  ASSERT_TRUE(fs::exists(lock));
  apply_error_ = "apply-update already in progress";
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"INFO Установка обновления 1.0.0 → 1.1.0", "flush", Apply()}))
      << "an installation already running is no error for the cloud";
  EXPECT_NE(PendingJson()["lastInstallAttempt"], "0001-01-01T00:00:00Z") << "the attempt counts all the same";

  clock_.Advance(10min);
  apply_error_ = "start apply-update: boom";
  base::LogCapture log;
  runner->CheckNow(base::Background());
  events = TakeEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], "ERROR Ошибка запуска установки обновления 1.0.0 → 1.1.0: start apply-update: boom");
  EXPECT_TRUE(log.Contains("updater: apply: start apply-update: boom"));
}

TEST_F(RunnerTest, CheckInterval) {
  auto runner = Make();
  struct Case {
    config::File cfg;
    std::chrono::nanoseconds want;
  } cases[] = {{Linked("prod"), 10min},
               {Linked(" Production "), 10min},
               {Linked(""), 5min},
               {Linked("dev"), 5min},
               {config::File{}, 10min}};  // unlinked: the (production) build
  for (const Case& c : cases) {
    ASSERT_TRUE(config::Save(c.cfg));
    EXPECT_EQ(runner->CheckInterval(), c.want) << c.cfg.environment;
  }
  std::filesystem::remove(root_->data() / "config.json.last-good");  // nothing to come back from
  { std::ofstream(root_->data() / "config.json") << "{broken"; }
  EXPECT_EQ(runner->CheckInterval(), 5min);
}

// The updates folder keeps what a pending installation or a resumable download needs, and loses
// the rest after each check: at start, and once an installation's outcome is known.
TEST_F(RunnerTest, OnlyWhatAnInstallationOrADownloadNeedsStaysInTheUpdatesFolder) {
  auto folder = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Updates())) names.insert(e.path().filename().string());
    return names;
  };
  auto put = [&](const std::string& name) { std::ofstream(Updates() / name) << "bytes"; };
  auto offer = [&](const std::string& version) {
    feed_->Publish(testing::kProdHost, "linux", version, "orvek-player-" + version + ".zip", package_);
  };
  fs::create_directories(Updates() / "apply-update.Xy12ab");  // an installer's, killed long ago
  fs::create_directories(Updates() / "kept");                 // not the updater's
  for (const char* name :
       {"apply-update.sh", "orvek-player-0.9.0.zip", "orvek-canary-1.5.0.zip", "orvek-player-1.8.0.zip.part"})
    put(name);

  // 2.0.0 is downloaded and installed by the start-up check; the rest goes.
  offer("2.0.0");
  Make("1.0.0")->CheckNow(base::Background());
  EXPECT_EQ(folder(), (std::set<std::string>{"apply-update.sh", "kept", "orvek-player-2.0.0.zip"}));

  // Started as 2.0.0, it installs 3.0.0: the package of 2.0.0 is no longer needed.
  offer("3.0.0");
  auto second = Make("2.0.0");
  second->LoadPending();
  second->CheckNow(base::Background());
  EXPECT_EQ(folder(), (std::set<std::string>{"apply-update.sh", "kept", "orvek-player-3.0.0.zip"}));

  // Started as 3.0.0, nothing is pending any more.
  auto third = Make("3.0.0");
  third->LoadPending();
  third->CheckNow(base::Background());
  EXPECT_FALSE(third->Pending());
  EXPECT_EQ(folder(), (std::set<std::string>{"apply-update.sh", "kept"}));

  // A download cut short keeps its part for the next check; another part goes.
  offer("4.0.0");
  feed_->SetBehaviour(testing::kProdHost, "/player/linux/orvek-player-4.0.0.zip", {.cut_after = 1000});
  put("orvek-canary-3.5.0.zip.part");
  third->CheckNow(base::Background());
  EXPECT_EQ(folder(), (std::set<std::string>{"apply-update.sh", "kept", "orvek-player-4.0.0.zip.part"}));

  // While an installation runs, nothing goes.
  {
    testing::RunningInstaller installer(root_->data() / "state");
    put("orvek-canary-3.5.0.zip");
    third->CheckNow(base::Background());
    EXPECT_TRUE(folder().contains("orvek-canary-3.5.0.zip"));
    fs::remove(installer.lock());
  }

  // Until the feed has been read, any part may be the one to resume.
  feed_->SetBehaviour(testing::kProdHost, "/player/linux/latest.yml", {.status = 503});
  put("orvek-player-4.1.0.zip.part");
  Make("3.0.0")->CheckNow(base::Background());
  EXPECT_EQ(folder(), (std::set<std::string>{"apply-update.sh", "kept", "orvek-player-4.0.0.zip.part",
                                             "orvek-player-4.1.0.zip.part"}));
}

// This player installs zip packages: a feed entry naming a Windows installer is refused, with the
// reason, before anything is fetched; by a check and by a canary update alike.
TEST_F(RunnerTest, AWindowsInstallerInTheFeedIsRefusedBeforeItsDownload) {
  feed_->Publish(testing::kProdHost, "linux", "1.1.0", "OrvekPlayerSetup-1.1.0.exe", package_);
  feed_->Publish(testing::kProdHost, "canary", "1.2.0", "OrvekPlayerSetup-1.2.0.exe", package_);
  const std::string why = " is a Windows installer: this player installs zip packages";
  auto runner = Make();
  base::LogCapture log;
  runner->CheckNow(base::Background());
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{
                              "ERROR Ошибка проверки обновлений: release OrvekPlayerSetup-1.1.0.exe" + why});
  EXPECT_TRUE(log.Contains("updater: feed: release OrvekPlayerSetup-1.1.0.exe" + why));
  EXPECT_FALSE(runner->Pending());

  const CanaryResult canary = Canary();
  EXPECT_EQ(canary.result, "failed");
  EXPECT_EQ(canary.message, "release OrvekPlayerSetup-1.2.0.exe" + why);
  EXPECT_TRUE(TakeEvents().empty());

  for (const auto& r : feed_->Requests()) EXPECT_TRUE(r.path.ends_with("/latest.yml")) << r.path;
  EXPECT_FALSE(fs::exists(Updates() / "OrvekPlayerSetup-1.1.0.exe"));
  EXPECT_FALSE(fs::exists(Updates() / "OrvekPlayerSetup-1.2.0.exe"));
}

// A check and a canary update at the same time: one after the other, one intact package, and a
// third check that finds them busy ends at once.
TEST_F(RunnerTest, ACheckAndACanaryUpdateTakeTurns) {
  package_ = std::string(2 << 20, '\0');
  for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i % 251);
  Offer("1.1.0");
  Offer("1.1.0", "canary");
  const std::string path = std::string("/player/linux/") + kPackage;
  feed_->SetBehaviour(testing::kProdHost, path, {.chunk_delay = 50ms});
  auto runner = Make();
  base::LogCapture log;

  std::thread check([&] { runner->CheckNow(base::Background()); });
  for (int i = 0; i < 1000 && PackageRequests() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(PackageRequests(), 1u);
  CanaryResult canary;
  std::thread canary_thread([&] { canary = Canary(); });
  auto third = Make();
  third->CheckNow(base::Background());
  EXPECT_TRUE(log.Contains("updater: check skipped"));
  check.join();
  canary_thread.join();

  EXPECT_EQ(canary.result, "done") << canary.message;
  const auto requests = feed_->Requests();
  std::size_t linux_at = 0, canary_at = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].path == path) linux_at = i;
    if (requests[i].path == std::string("/player/canary/") + kPackage) canary_at = i;
  }
  EXPECT_GT(canary_at, linux_at) << "the canary read its feed only after the check was done";
  EXPECT_EQ(testing::ReadAll(Updates() / kPackage), package_);
  EXPECT_FALSE(fs::exists(Updates() / (std::string(kPackage) + ".part")));
  const auto events = TakeEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), Apply()), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "canary " + Apply()), 1);
}

}  // namespace
}  // namespace orvek::updater
