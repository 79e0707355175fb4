#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>

#include "base/timestamp.h"
#include "plan/plan.h"
#include "playerapi/cooldown.h"
#include "pluginhost/pluginhost.h"
#include "server/display_events.h"
#include "server/link_fixture.h"

namespace orvek::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;

plan::Document PlanOf(int n) {
  plan::Document doc{.version = 4, .player_id = "p1", .playlist_id = "pl1", .items = std::vector<plan::Item>()};
  for (int i = 0; i < n; ++i)
    doc.items->push_back({.index = i, .media_object_id = "mo" + std::to_string(i), .type = "image"});
  return doc;
}

class DisplayEventsTest : public CloudApiTest {
 protected:
  void StartWith(Deps deps = {}) {
    deps.clock = &clock_;
    deps.capture = [this](const CaptureRequest& r) {
      std::lock_guard lock(mu_);
      captures_.push_back(r);
    };
    Start(std::move(deps));
  }
  void Show(const std::string& id, const std::string& type = "video", int index = 0) {
    auto res = PostJSON("/playback/event", json{{"mediaObjectId", id}, {"type", type}, {"index", index}}.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
  }
  std::vector<fakecloud::RecordedRequest> OnAir() { return cloud_.RequestsTo("POST", cloud_.Api("/players/p1/on-air/")); }

  // A slow cloud: every request waits in the fake until OpenGate.
  void CloseGate() {
    cloud_.SetRequestHook([this](const fakecloud::RecordedRequest&) {
      std::unique_lock lock(gate_mu_);
      gate_cv_.wait_for(lock, 20s, [&] { return gate_open_; });
    });
  }
  void OpenGate() {
    {
      std::lock_guard lock(gate_mu_);
      gate_open_ = true;
    }
    gate_cv_.notify_all();
  }
  void TearDown() override {
    OpenGate();
    CloudApiTest::TearDown();
  }

  base::FakeClock clock_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
  std::mutex mu_;
  std::vector<CaptureRequest> captures_;
};

TEST_F(DisplayEventsTest, ShowLineCountsThePlanAndTheItemGoesOnAir) {
  Linked();
  ASSERT_TRUE(plan::Save(PlanOf(5)));
  StartWith();
  Show("mo2", "video", 2);
  ASSERT_TRUE(cloud_.WaitForRequests(1));
  server_->WaitTasks();
  auto calls = OnAir();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(json::parse(calls[0].body), (json{{"media_object_id", "mo2"}, {"media_type", "video"}}));
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer tok");

  ASSERT_TRUE(plan::Save(plan::Document{}));
  Show("mo3", "image", 2);
  EXPECT_THAT(CloudLines(), ElementsAre("[media:playlist] Show 3/5: video", "[media:playlist] Show 3/1: image"));
  std::lock_guard lock(mu_);
  ASSERT_EQ(captures_.size(), 2u);
  EXPECT_EQ(captures_[0], (CaptureRequest{.player_id = "p1", .kind = "mo", .media_object_id = "mo2", .media_type = "video",
                                          .playlist_index = 2, .playlist_total = 5}));
}

TEST_F(DisplayEventsTest, PlaybackBodiesThatDoNotDecode) {
  StartWith();
  for (const char* bad : {"", "{", R"({"index":"2"})", R"({"index":2.5})", R"({"type":7})", "[1]"}) {
    auto res = PostJSON("/playback/event", bad);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_EQ(res->body, "{\"error\":\"invalid json\"}\n") << bad;
  }
  // Empty ids are accepted; an unlinked player gets no capture and no cloud call.
  EXPECT_EQ(PostJSON("/playback/event", "{}")->status, 204);
  server_->WaitTasks();
  EXPECT_EQ(cloud_.RequestCount(), 0u);
  EXPECT_TRUE(captures_.empty());
}

TEST_F(DisplayEventsTest, OnAirSameItemOnceAndAgainAfterAFailure) {
  Linked();
  StartWith();
  Show("a");
  server_->WaitTasks();
  Show("a");
  server_->WaitTasks();
  EXPECT_EQ(OnAir().size(), 1u) << "the same item twice in a row is reported once";

  base::LogCapture log;
  cloud_.Script("POST", cloud_.Api("/players/p1/on-air/"), {.status = 500, .body = R"({"detail":"boom"})"});
  Show("b");
  server_->WaitTasks();
  EXPECT_TRUE(log.Contains("playback: on-air: boom"));
  Show("b");
  server_->WaitTasks();
  auto calls = OnAir();
  ASSERT_EQ(calls.size(), 3u) << "a failed report does not hold back the next show of the item";
  EXPECT_EQ(json::parse(calls[2].body)["media_object_id"], "b");
}

TEST_F(DisplayEventsTest, ThirdReportWhileTwoAreInFlightIsSkipped) {
  Linked();
  CloseGate();
  StartWith();
  base::LogCapture log;
  Show("a");
  Show("b");
  ASSERT_TRUE(cloud_.WaitForRequests(2));
  Show("c");
  for (int i = 0; i < 1000 && !log.Contains("playback: on-air: skipped (in-flight limit)"); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_THAT(log.Lines(), Contains("playback: on-air: skipped (in-flight limit)"));
  OpenGate();
  server_->WaitTasks();
  EXPECT_EQ(OnAir().size(), 2u);

  // The skipped item is reported by its next show.
  Show("c");
  server_->WaitTasks();
  ASSERT_EQ(OnAir().size(), 3u);
  EXPECT_EQ(json::parse(OnAir()[2].body)["media_object_id"], "c");
}

TEST_F(DisplayEventsTest, RateLimitSkipsShareOneLinePerThirtySeconds) {
  Linked();
  playerapi::Cooldown cooldown(clock_);
  StartWith({.cooldown = &cooldown});
  base::LogCapture log;
  cloud_.Script("POST", cloud_.Api("/players/p1/on-air/"), {.status = 429, .body = R"({"detail":"slow down"})"});
  Show("a");
  server_->WaitTasks();
  EXPECT_TRUE(cooldown.Active());
  for (const char* id : {"b", "c", "a"}) {
    Show(id);
    server_->WaitTasks();
  }
  EXPECT_THAT(log.Lines(), ElementsAre("playback: on-air: rate limited: slow down"));
  EXPECT_EQ(OnAir().size(), 1u);

  clock_.Advance(29s);
  Show("d");
  server_->WaitTasks();
  EXPECT_EQ(log.Lines().size(), 1u);
  clock_.Advance(1s);  // the cooldown and the log window end together
  Show("e");
  server_->WaitTasks();
  EXPECT_EQ(OnAir().size(), 2u);
  cooldown.NoteRateLimited(0s);
  Show("f");
  server_->WaitTasks();
  EXPECT_THAT(log.Lines(), ElementsAre("playback: on-air: rate limited: slow down",
                                       "playback: on-air: skipped (player api rate-limit cooldown)"));
}

TEST(NewspaperLogTest, TextsByEvent) {
  struct Case {
    NewspaperEvent e;
    std::string want;
  };
  const Case cases[] = {
      {{.event = "mo_start", .media_object_id = "m", .widget_id = "w", .resume_index = 3, .duration_sec = 60,
        .post_time_sec = 8, .limit = 10},
       "Старт MO id=m widgetId=w duration=60s postTimeSec=8s limit=10 resumeIndex=3"},
      {{.event = " mo_finish ", .media_object_id = "m", .post_index = 4, .posts_total = 9},
       "Барабан остановлен MO id=m: индекс=5/9"},
      {{.event = "mo_finish", .media_object_id = "m", .post_index = 4, .posts_total = 9, .reason = "duration"},
       "Барабан остановлен MO id=m: индекс=5/9, следующий старт=1/9, причина=duration"},
      {{.event = "mo_finish", .media_object_id = "m", .post_index = 1, .posts_total = 9, .next_start_index = 2},
       "Барабан остановлен MO id=m: индекс=2/9, следующий старт=3/9"},
      {{.event = "mo_finish", .media_object_id = "m", .posts_total = 9, .reason = "stopped"},
       "Барабан остановлен MO id=m: индекс=1/9, причина=stopped"},
      {{.event = "post_show", .media_object_id = "m", .post_id = "p7", .post_index = 0, .posts_total = 3,
        .post_time_sec = 8, .remaining_mo_sec = 40},
       "Барабан MO id=m 1/3: postId=p7 postTimeSec=8s осталосьMO=40s"},
      {{.event = "post_skip", .media_object_id = "m", .post_index = 2, .posts_total = 3, .reason = "no image"},
       "Пропуск поста MO id=m index=3/3: no image"},
      {{.event = "fetch_error", .media_object_id = "m", .widget_id = "w"}, "Ошибка загрузки постов MO id=m widgetId=w: unknown"},
      {{.event = "fetch_error", .media_object_id = "m", .widget_id = "w", .detail = "HTTP 500"},
       "Ошибка загрузки постов MO id=m widgetId=w: HTTP 500"},
      {{.event = "post_advance", .media_object_id = "m", .posts_total = 3, .from_index = 0, .to_index = 1},
       "Переход барабана MO id=m 1→2/3"},
      {{.event = "posts_loaded", .media_object_id = "m", .widget_id = "w", .post_index = 2, .posts_total = 5},
       "Загружены посты MO id=m widgetId=w: 5 шт., index=2"},
      {{.event = "posts_refetch", .media_object_id = "m", .posts_total = 5}, "Конец барабана MO id=m (5 постов) — обновление с API"},
      {{.event = "custom", .media_object_id = "m", .detail = "as sent"}, "as sent"},
      {{.event = "custom", .media_object_id = "m"}, "MO id=m event=custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNewspaperLog(c.e), c.want) << c.e.event;
}

TEST_F(DisplayEventsTest, NewspaperEventsGoToTheCloudLogAndShownPostsToTheCapture) {
  Linked();
  StartWith();
  for (const char* missing : {R"({"event":"post_show"})", R"({"event":" ","mediaObjectId":"m"})"}) {
    auto res = PostJSON("/playback/newspaper-event", missing);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "{\"error\":\"event and mediaObjectId required\"}\n");
  }
  EXPECT_EQ(PostJSON("/playback/newspaper-event", R"({"event":"post_show","postIndex":"1"})")->status, 400);
  auto res = PostJSON("/playback/newspaper-event",
                      R"({"event":"post_show","mediaObjectId":" m ","postId":"p7","postIndex":1,"postsTotal":3})");
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(PostJSON("/playback/newspaper-event", R"({"event":"posts_refetch","mediaObjectId":"m","postsTotal":3})")->status,
            204);
  EXPECT_THAT(CloudLines(), ElementsAre("[media:newspaper] Барабан MO id=m 2/3: postId=p7 postTimeSec=0s осталосьMO=0s",
                                        "[media:newspaper] Конец барабана MO id=m (3 постов) — обновление с API"));
  std::lock_guard lock(mu_);
  EXPECT_THAT(captures_, ElementsAre(CaptureRequest{.player_id = "p1", .kind = "newspaper_post", .media_object_id = "m",
                                                    .media_type = "newspaper", .post_id = "p7", .post_index = 1,
                                                    .posts_total = 3}));
}

class RecordingAudit : public pluginhost::MediaObjectAudit {
 public:
  void RunFlushJob(const base::Context&) override {}
  base::Status RecordShow(const plan::AuditConfig& audit, const pluginhost::AuditShow& show) override {
    std::lock_guard lock(mu);
    if (fail) return std::unexpected(base::Error("outbox: disk full"));
    shows.emplace_back(audit, show);
    return {};
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::pair<plan::AuditConfig, pluginhost::AuditShow>> shows;
};

TEST_F(DisplayEventsTest, AuditEventsReachThePluginOnlyForAuditedItems) {
  StartWith();
  // No plug-in host: not even the body is looked at.
  EXPECT_EQ(PostJSON("/audit/event", "")->status, 204);
  server_->SetPluginHost(std::make_shared<pluginhost::Host>());
  EXPECT_EQ(PostJSON("/audit/event", "")->status, 204) << "a host without the audit plug-in";

  auto audit = std::make_shared<RecordingAudit>();
  server_->SetPluginHost(std::make_shared<pluginhost::Host>(pluginhost::Plugins{.audit = audit}));
  plan::Document doc = PlanOf(2);
  (*doc.items)[1].media_id = "media-1";
  (*doc.items)[1].audit = {.enabled = true, .photo_every_n = 3};
  ASSERT_TRUE(plan::Save(doc));

  EXPECT_EQ(PostJSON("/audit/event", "{")->body, "{\"error\":\"invalid json\"}\n");
  EXPECT_EQ(PostJSON("/audit/event", R"({"kind":"mo","mediaObjectId":"mo1","extensions":{"a":1}})")->status, 400);
  auto res = PostJSON("/audit/event", R"({"kind":" ","mediaObjectId":"mo1"})");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"kind and mediaObjectId required\"}\n");
  EXPECT_EQ(PostJSON("/audit/event", R"({"kind":"mo","mediaObjectId":"mo0"})")->status, 204) << "audit off";
  EXPECT_EQ(PostJSON("/audit/event", R"({"kind":"mo","mediaObjectId":"elsewhere"})")->status, 204) << "not in plan";
  EXPECT_TRUE(audit->shows.empty());

  EXPECT_EQ(PostJSON("/audit/event", R"({"kind":"mo","mediaObjectId":" mo1 ","showAt":"2024-05-06T07:08:09+03:00",
                                         "extensions":{"post_id":"p"}})")
                ->status,
            204);
  EXPECT_EQ(PostJSON("/audit/event", R"({"kind":"post","mediaObjectId":"mo1","mediaId":"other","showAt":"yesterday"})")
                ->status,
            204);
  ASSERT_EQ(audit->shows.size(), 2u);
  EXPECT_EQ(audit->shows[0].first, (plan::AuditConfig{.enabled = true, .photo_every_n = 3}));
  const pluginhost::AuditShow& first = audit->shows[0].second;
  EXPECT_EQ(first.media_object_id, "mo1");
  EXPECT_EQ(first.media_id, "media-1") << "from the plan item";
  EXPECT_EQ(first.show_at, base::ParseRFC3339("2024-05-06T04:08:09Z")->time());
  EXPECT_EQ(first.extensions, (std::map<std::string, std::string>{{"post_id", "p"}}));
  EXPECT_EQ(audit->shows[1].second.media_id, "other");
  EXPECT_EQ(audit->shows[1].second.show_at, clock_.Now()) << "an unreadable time is now";

  audit->fail = true;
  res = PostJSON("/audit/event", R"({"kind":"mo","mediaObjectId":"mo1"})");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"error\":\"outbox: disk full\"}\n");
}

TEST_F(DisplayEventsTest, DisplayLogLines) {
  SaveConfig({.mode = "local"});
  StartWith();
  for (const char* bad : {R"({"message":"  "})", "{}"}) {
    auto res = PostJSON("/display/log", bad);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "{\"error\":\"message required\"}\n");
  }
  base::LogCapture log;
  EXPECT_EQ(PostJSON("/display/log", R"({"level":"warn","tag":"video","message":" stalled\nforged "})")->status, 204);
  EXPECT_THAT(CloudLines(), ElementsAre("[media:video] stalled\nforged"));
  auto records = telemetry::ReadLogBufferRecords();
  EXPECT_EQ(records[0].log->level, "WARNING");
  EXPECT_TRUE(log.Contains("telemetry local: [media:video] stalled\\nforged")) << "one line in the service log";
}

TEST_F(DisplayEventsTest, WindowPositionNeedsAFixedSize) {
  Linked();
  StartWith();
  auto res = PostJSON("/display/window-position", R"({"x":100,"y":50})");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"fixed window size not configured\"}\n");
  EXPECT_EQ(LoadConfig().window_position_x, std::nullopt);

  config::File cfg = LoadConfig();
  cfg.screen_resolution = "1280:720";
  SaveConfig(cfg);
  EXPECT_EQ(PostJSON("/display/window-position", R"({"x":"100"})")->status, 400);
  EXPECT_EQ(PostJSON("/display/window-position", R"({"x":100,"y":50})")->status, 204);
  EXPECT_EQ(LoadConfig().window_position_x, 100);
  EXPECT_EQ(LoadConfig().window_position_y, 50);
  EXPECT_EQ(PostJSON("/display/window-position", R"({"y":-20})")->status, 204) << "absent keys count as 0";
  EXPECT_THAT(CloudLines(), ElementsAre("[window] mode=fixed size=1280x720 pos=100,50",
                                        "[window] mode=fixed size=1280x720 pos=0,-20"));
}

}  // namespace
}  // namespace orvek::server
