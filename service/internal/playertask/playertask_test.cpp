#include "playertask/playertask.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "fakecloud/fakecloud.h"
#include "paths/paths.h"
#include "playerapi/playerapi.h"
#include "telemetry/testing.h"

namespace orvek::playertask {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Puts back, when it goes, the flushers `packages` had when it came (none counts as one): the
// registry is the process's, and a test leaves the process as it found it.
class FlushersRestored {
 public:
  explicit FlushersRestored(const std::vector<std::string>& packages) {
    for (const auto& p : packages) saved_.emplace_back(p, IngestPackageFlusher(p));
  }
  ~FlushersRestored() {
    for (auto& [package, flusher] : saved_) RegisterIngestPackageFlusher(package, std::move(flusher));
  }
  FlushersRestored(const FlushersRestored&) = delete;
  FlushersRestored& operator=(const FlushersRestored&) = delete;

 private:
  std::vector<std::pair<std::string, Flusher>> saved_;
};

TEST(Flushers, RegisteredByNameAndReplaced) {
  FlushersRestored restored({"test.a", "test.b"});
  EXPECT_FALSE(IngestPackageFlusher("test.a"));
  RegisterIngestPackageFlusher("test.a", [](const base::Context&) { return base::Result<bool>(false); });
  RegisterIngestPackageFlusher("test.b", [](const base::Context&) { return base::Result<bool>(true); });
  RegisterIngestPackageFlusher("test.a", [](const base::Context&) {
    return base::Result<bool>(std::unexpected(base::Error("boom")));
  });
  auto a = IngestPackageFlusher("test.a");
  ASSERT_TRUE(a);
  auto r = a(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_TRUE(*IngestPackageFlusher("test.b")(base::Background()));
  EXPECT_FALSE(IngestPackageFlusher("test.c"));
}

TEST(RequestedPackages, FromThePayload) {
  const std::vector<std::string> all = {"logs", "audit.shows", "audit.photos", "meter.energy"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", all},
      {"{}", all},
      {R"({"packages": []})", all},
      {R"({"packages": "logs"})", all},
      {R"({"packages": ["meter.energy", "logs", "meter.energy", "reboot", 5, ""]})",
       {"meter.energy", "logs"}},
      {R"({"packages": ["reboot", "x"]})", {}},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(RequestedPackages(payload), want) << payload;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::EnsureLayout());
    ASSERT_TRUE(cloud_.Start());
    cfg_ = {
        .mode = "cloud", .player_id = "p1", .token = "tok", .player_api_base_url = cloud_.PlayerAPIBase()};
    client_ = playerapi::New(cfg_.player_api_base_url, cfg_.token);
    client_.cooldown = &cooldown_;
    for (std::string name : {"logs", "audit.shows", "audit.photos", "meter.energy"}) {
      RegisterIngestPackageFlusher(name, [this, name](const base::Context& ctx) -> base::Result<bool> {
        runs_.push_back(name);
        if (hold_ == name) {
          // Held until the test lets go or the task's context ends.
          std::unique_lock lock(mu_);
          held_ = true;
          cv_.notify_all();
          std::stop_callback wake(ctx.token(), [this] { cv_.notify_all(); });
          cv_.wait(lock, [&] { return released_ || ctx.Done(); });
          if (auto err = ctx.Err()) return std::unexpected(*err);
        }
        auto it = outcomes_.find(name);
        if (it == outcomes_.end()) return false;
        if (!it->second.empty()) return std::unexpected(base::Error(it->second));
        return true;
      });
    }
  }
  void TearDown() override {
    Release();
    EXPECT_TRUE(runner_->WaitIdle());
    RegisterCanaryRunner(nullptr);
    cloud_.Stop();
  }

  // Claims and runs the pending task, and waits until it is acknowledged.
  base::Status SyncAndWait(const base::Context& ctx = base::Background()) {
    auto st = runner_->Sync(ctx, &client_, cfg_);
    EXPECT_TRUE(runner_->WaitIdle());
    return st;
  }
  void WaitHeld() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return held_; }));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // The one acknowledgement's body, or null when none came.
  json OnlyAck() const {
    auto acks = cloud_.Acks();
    if (acks.size() != 1) return nullptr;
    EXPECT_EQ(acks[0].player_id, "p1");
    return json::parse(acks[0].body);
  }

  // The flushers below capture this fixture: gone with it.
  FlushersRestored restored_{std::vector<std::string>(std::begin(kKnownPackages), std::end(kKnownPackages))};
  telemetry::testing::DataRoot root_{"playertask"};
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_;
  playerapi::Cooldown cooldown_{clock_};
  config::File cfg_;
  playerapi::Client client_;
  std::unique_ptr<Runner> runner_ = std::make_unique<Runner>();
  std::vector<std::string> runs_;
  // Per package: absent sends nothing, "" sends, any other text fails with it.
  std::map<std::string, std::string> outcomes_;
  std::string hold_;  // the package whose flusher waits for Release
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

TEST_F(SyncTest, IngestUploadRunsTheNamedPackagesOnceEachAndAcknowledgesTheResult) {
  struct Case {
    const char* name;
    std::string payload;
    std::map<std::string, std::string> outcomes;
    std::vector<std::string> runs;
    json ack;
  };
  const std::vector<Case> cases = {
      {"all, nothing to send",
       "",
       {},
       {"logs", "audit.shows", "audit.photos", "meter.energy"},
       {{"detail", json::object()}, {"result", "ignored"}}},
      {"named, both sent",
       R"(,"payload":{"packages":["meter.energy","logs","meter.energy","reboot",5]})",
       {{"logs", ""}, {"meter.energy", ""}},
       {"meter.energy", "logs"},
       {{"detail", {{"packages_sent", {{{"package", "meter.energy"}}, {{"package", "logs"}}}}}},
        {"result", "done"}}},
      {"one sent, one failed",
       R"(,"payload":{"packages":["logs","audit.shows"]})",
       {{"logs", ""}, {"audit.shows", "ingest audit.shows: upload: 500"}},
       {"logs", "audit.shows"},
       {{"detail",
         {{"packages_sent", {{{"package", "logs"}}}},
          {"packages_failed", {{{"package", "audit.shows"}, {"error", "ingest audit.shows: upload: 500"}}}}}},
        {"result", "partial"}}},
      {"only failed",
       R"(,"payload":{"packages":["audit.photos"]})",
       {{"audit.photos", "no space"}},
       {"audit.photos"},
       {{"detail", {{"packages_failed", {{{"package", "audit.photos"}, {"error", "no space"}}}}}},
        {"result", "failed"}}},
      {"only unknown names",
       R"(,"payload":{"packages":["reboot"]})",
       {},
       {},
       {{"detail", json::object()}, {"result", "ignored"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Reset();
    runs_.clear();
    outcomes_ = c.outcomes;
    cloud_.PushTask(R"({"id":"t-1","kind":"ingest.upload")" + c.payload + "}");
    base::LogCapture log;
    ASSERT_TRUE(SyncAndWait());
    EXPECT_EQ(runs_, c.runs);
    EXPECT_EQ(OnlyAck(), c.ack);
    EXPECT_EQ(cloud_.Acks().at(0).task_id, "t-1");
    EXPECT_EQ(log.Count("playertask: claimed t-1 kind=ingest.upload"), 1u);
    EXPECT_EQ(log.Count("playertask: ack t-1 result=" + c.ack["result"].get<std::string>()), 1u);
  }
}

TEST_F(SyncTest, NoTaskABlankIdAndOtherKinds) {
  base::LogCapture log;
  // 204: nothing runs, nothing is acknowledged or logged.
  ASSERT_TRUE(SyncAndWait());
  EXPECT_TRUE(log.Lines().empty());
  // A task without an id, or a null body, names nothing to run or acknowledge: dropped, and the
  // service log says so.
  cloud_.PushTask("null");
  cloud_.PushTask(R"({"id": "  ", "kind": "ingest.upload"})");
  cloud_.PushTask(R"({"kind": "update.canary", "payload": {}})");
  ASSERT_TRUE(SyncAndWait());
  ASSERT_TRUE(SyncAndWait());
  ASSERT_TRUE(SyncAndWait());
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(cloud_.Acks().empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "playertask: pending task without an id dropped, kind=\"\"",
                             "playertask: pending task without an id dropped, kind=\"ingest.upload\"",
                             "playertask: pending task without an id dropped, kind=\"update.canary\"",
                         }));

  cloud_.PushTask(R"({"id": "t-9", "kind": "reboot"})");
  ASSERT_TRUE(SyncAndWait());
  EXPECT_EQ(OnlyAck(),
            json({{"detail", {{"message", "unsupported task kind: reboot"}}}, {"result", "failed"}}));
  EXPECT_EQ(log.Count("playertask: unsupported kind \"reboot\""), 1u);

  // The canary's outcome is acknowledged as it came.
  cloud_.Reset();
  RegisterCanaryRunner([](const base::Context&, const config::File& cfg) {
    return CanaryOutcome{.result = "skipped",
                         .detail = cfg.player_id == "p1" ? R"({"reason":"up to date"})" : ""};
  });
  cloud_.PushTask(R"({"id": "t-10", "kind": "update.canary"})");
  ASSERT_TRUE(SyncAndWait());
  EXPECT_EQ(OnlyAck(), json({{"detail", {{"reason", "up to date"}}}, {"result", "skipped"}}));
}

TEST_F(SyncTest, OnlyTheClaimFailsTheStepAndAFailedAcknowledgementIsLogged) {
  cloud_.Script("GET", cloud_.Api("/players/p1/tasks/pending/"),
                {.status = 401, .body = R"({"detail":"no"})"});
  auto st = SyncAndWait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get pending task: no");
  EXPECT_EQ(st.error().http_status(), 401);

  // The upload is done when the acknowledgement fails; it is not run again.
  outcomes_ = {{"logs", ""}};
  cloud_.PushTask(R"({"id":"t-2","kind":"ingest.upload","payload":{"packages":["logs"]}})");
  cloud_.Script("POST", cloud_.Api("/players/p1/tasks/t-2/ack/"),
                {.status = 500, .body = R"({"detail":"down"})"});
  base::LogCapture log;
  ASSERT_TRUE(SyncAndWait());
  EXPECT_EQ(log.Count("playertask: ack ingest.upload: down"), 1u);
  EXPECT_EQ(runs_, std::vector<std::string>{"logs"});
}

// A task runs on its own context, not on the cycle's that claimed it: when the cycle's context ends
// the task goes on, and its acknowledgement goes out afterwards.
TEST_F(SyncTest, ATaskOutlivesTheContextOfTheCycleThatClaimedIt) {
  RegisterCanaryRunner([this](const base::Context& ctx, const config::File&) {
    {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    if (auto err = ctx.Err()) return CanaryOutcome{.result = "failed", .detail = json{{"message", err->message()}}.dump()};
    return CanaryOutcome{.result = "done", .detail = R"({"message":"install started"})"};
  });
  cloud_.PushTask(R"({"id": "t-c", "kind": "update.canary"})");
  auto [cycle, end_cycle] = base::WithCancel(base::Background());
  // The cycle ends while the canary still runs, then the canary finishes.
  std::thread cycle_ends([&, end = end_cycle] {
    WaitHeld();
    end();
    Release();
  });
  auto st = runner_->Sync(cycle, &client_, cfg_);
  cycle_ends.join();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(runner_->WaitIdle());
  EXPECT_EQ(OnlyAck(), json({{"detail", {{"message", "install started"}}}, {"result", "done"}}));
}

// Past its own bound a task stops: the package that was uploading fails with the deadline, the
// packages after it are not started, and the acknowledgement still goes out on a context of its own.
TEST_F(SyncTest, ATaskPastItsBoundIsAcknowledgedAsFailed) {
  runner_ = std::make_unique<Runner>(RunnerOptions{.task_bound = 200ms});
  hold_ = "audit.shows";
  outcomes_ = {{"logs", ""}, {"audit.shows", ""}, {"audit.photos", ""}};
  cloud_.PushTask(R"({"id": "t-3", "kind": "ingest.upload"})");
  ASSERT_TRUE(SyncAndWait());
  EXPECT_EQ(runs_, (std::vector<std::string>{"logs", "audit.shows"}));
  const json failed = {{{"package", "audit.shows"}, {"error", "context deadline exceeded"}},
                       {{"package", "audit.photos"}, {"error", "context deadline exceeded"}},
                       {{"package", "meter.energy"}, {"error", "context deadline exceeded"}}};
  EXPECT_EQ(OnlyAck(), json({{"detail", {{"packages_sent", {{{"package", "logs"}}}}, {"packages_failed", failed}}},
                             {"result", "partial"}}));
}

// One task at a time: while one runs, a cycle claims no other and asks the cloud nothing.
TEST_F(SyncTest, NoSecondTaskIsClaimedWhileOneRuns) {
  hold_ = "logs";
  outcomes_ = {{"logs", ""}};
  cloud_.PushTask(R"({"id": "t-4", "kind": "ingest.upload", "payload": {"packages": ["logs"]}})");
  cloud_.PushTask(R"({"id": "t-5", "kind": "ingest.upload", "payload": {"packages": ["logs"]}})");
  ASSERT_TRUE(runner_->Sync(base::Background(), &client_, cfg_));
  WaitHeld();
  const std::size_t asked = cloud_.RequestsTo("GET", cloud_.Api("/players/p1/tasks/pending/")).size();
  base::LogCapture log;
  ASSERT_TRUE(runner_->Sync(base::Background(), &client_, cfg_));
  EXPECT_TRUE(runner_->Busy());
  EXPECT_EQ(cloud_.RequestsTo("GET", cloud_.Api("/players/p1/tasks/pending/")).size(), asked);
  EXPECT_EQ(log.Count("playertask: t-4 still running, no other task claimed"), 1u);
  Release();
  ASSERT_TRUE(runner_->WaitIdle());
  ASSERT_TRUE(SyncAndWait());
  ASSERT_EQ(cloud_.Acks().size(), 2u);
  EXPECT_EQ(cloud_.Acks()[1].task_id, "t-5");
}

}  // namespace
}  // namespace orvek::playertask
