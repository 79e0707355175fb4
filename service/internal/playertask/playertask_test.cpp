#include "playertask/playertask.h"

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

TEST(Flushers, RegisteredByNameAndReplaced) {
  EXPECT_FALSE(IngestPackageFlusher("test.a"));
  RegisterIngestPackageFlusher("test.a", [] { return base::Result<bool>(false); });
  RegisterIngestPackageFlusher("test.b", [] { return base::Result<bool>(true); });
  RegisterIngestPackageFlusher("test.a",
                               [] { return base::Result<bool>(std::unexpected(base::Error("boom"))); });
  auto a = IngestPackageFlusher("test.a");
  ASSERT_TRUE(a);
  auto r = a();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_TRUE(*IngestPackageFlusher("test.b")());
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
      RegisterIngestPackageFlusher(name, [this, name]() -> base::Result<bool> {
        runs_.push_back(name);
        auto it = outcomes_.find(name);
        if (it == outcomes_.end()) return false;
        if (!it->second.empty()) return std::unexpected(base::Error(it->second));
        return true;
      });
    }
  }
  void TearDown() override { cloud_.Stop(); }

  // The one acknowledgement's body, or null when none came.
  json OnlyAck() const {
    auto acks = cloud_.Acks();
    if (acks.size() != 1) return nullptr;
    EXPECT_EQ(acks[0].player_id, "p1");
    return json::parse(acks[0].body);
  }

  telemetry::testing::DataRoot root_{"playertask"};
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_;
  playerapi::Cooldown cooldown_{clock_};
  config::File cfg_;
  playerapi::Client client_;
  std::vector<std::string> runs_;
  // Per package: absent sends nothing, "" sends, any other text fails with it.
  std::map<std::string, std::string> outcomes_;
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
    ASSERT_TRUE(Sync(base::Background(), &client_, cfg_));
    EXPECT_EQ(runs_, c.runs);
    EXPECT_EQ(OnlyAck(), c.ack);
    EXPECT_EQ(cloud_.Acks().at(0).task_id, "t-1");
    EXPECT_EQ(log.Count("playertask: claimed t-1 kind=ingest.upload"), 1u);
    EXPECT_EQ(log.Count("playertask: ack t-1 result=" + c.ack["result"].get<std::string>()), 1u);
  }
}

TEST_F(SyncTest, NoTaskABlankIdAndOtherKinds) {
  base::LogCapture log;
  // 204, a null body and a blank id: nothing runs, nothing is acknowledged or logged.
  ASSERT_TRUE(Sync(base::Background(), &client_, cfg_));
  cloud_.PushTask("null");
  cloud_.PushTask(R"({"id": "  ", "kind": "ingest.upload"})");
  ASSERT_TRUE(Sync(base::Background(), &client_, cfg_));
  ASSERT_TRUE(Sync(base::Background(), &client_, cfg_));
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(cloud_.Acks().empty());
  EXPECT_TRUE(log.Lines().empty());

  cloud_.PushTask(R"({"id": "t-9", "kind": "reboot"})");
  ASSERT_TRUE(Sync(base::Background(), &client_, cfg_));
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
  ASSERT_TRUE(Sync(base::Background(), &client_, cfg_));
  RegisterCanaryRunner(nullptr);
  EXPECT_EQ(OnlyAck(), json({{"detail", {{"reason", "up to date"}}}, {"result", "skipped"}}));
}

TEST_F(SyncTest, OnlyTheFetchAndTheAcknowledgementFail) {
  cloud_.Script("GET", cloud_.Api("/players/p1/tasks/pending/"),
                {.status = 401, .body = R"({"detail":"no"})"});
  auto st = Sync(base::Background(), &client_, cfg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get pending task: no");
  EXPECT_EQ(st.error().http_status(), 401);

  // The upload is done when the acknowledgement fails; it is not run again by this call.
  outcomes_ = {{"logs", ""}};
  cloud_.PushTask(R"({"id":"t-2","kind":"ingest.upload","payload":{"packages":["logs"]}})");
  cloud_.Script("POST", cloud_.Api("/players/p1/tasks/t-2/ack/"),
                {.status = 500, .body = R"({"detail":"down"})"});
  st = Sync(base::Background(), &client_, cfg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ack ingest.upload: down");
  EXPECT_EQ(runs_, std::vector<std::string>{"logs"});
}

}  // namespace
}  // namespace orvek::playertask
