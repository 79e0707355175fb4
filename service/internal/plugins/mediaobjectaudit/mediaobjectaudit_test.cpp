#include "plugins/mediaobjectaudit/mediaobjectaudit.h"

#include <atomic>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "localtime/localtime.h"
#include "mediaaudit/outbox.h"
#include "paths/paths.h"
#include "plugincatalog/plugincatalog.h"
#include "plugins/brightnessfilter/brightnessfilter.h"
#include "runtime/registry.h"
#include "telemetry/testing.h"

namespace orvek::plugins::mediaobjectaudit {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

TEST(AuditConfig, Parsing) {
  EXPECT_EQ(ParseConfig(""), Config{});
  EXPECT_EQ(ParseConfig("null"), Config{});
  EXPECT_EQ(
      ParseConfig(
          R"({"photos_enabled":true,"camera":{"url":" http://cam/s.jpg ","username":" u ","password":" p "},"x":1})"),
      (Config{.photos_enabled = true,
              .camera = {.url = "http://cam/s.jpg", .username = "u", .password = " p "}}));
  EXPECT_FALSE(ParseConfig("{"));
  EXPECT_FALSE(ParseConfig("[1]"));
  EXPECT_FALSE(ParseConfig(R"({"photos_enabled":"yes"})"));
  EXPECT_FALSE(ParseConfig(R"({"camera":{"url":5}})"));
}

class AuditPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    localtime::ApplyOffsetMinutes(0);
    ASSERT_TRUE(cloud_.Start());
    Link();
  }
  void TearDown() override { EXPECT_TRUE(hub_->WaitPhotoTasks()); }
  void Link(std::string mode = "") {
    ASSERT_TRUE(config::Save({.mode = std::move(mode),
                              .player_id = "p1",
                              .token = "t1",
                              .player_api_base_url = cloud_.PlayerAPIBase()}));
  }
  void Entry(std::string config, bool active = true) {
    ASSERT_TRUE(plugins::SaveSnapshot(
        {{.system_name = "mediaobject_audit", .is_active = active, .config = std::move(config)}}));
  }
  mediaaudit::ShowRecord Show(std::string mo = "mo1") {
    auto r = plugin_.RecordShow(
        kAudit, mediaaudit::ShowEvent{.kind = "image", .media_object_id = std::move(mo), .media_id = "m1"});
    EXPECT_TRUE(r);
    return r ? *r : mediaaudit::ShowRecord{};
  }
  std::size_t Pending() { return mediaaudit::ReadOutboxLines()->size(); }
  // A photo in the store, as a photo task leaves it.
  void StorePhoto(std::string id) {
    ASSERT_TRUE(mediaaudit::SavePendingPhoto(
        "\xFF\xD8\xFF photo", {.client_event_id = std::move(id), .captured_at = "2024-05-01T10:00:00Z"}));
  }

  static constexpr plan::AuditConfig kAudit{.enabled = true, .photo_every_n = 10};
  telemetry::testing::DataRoot root_{"audit-plugin"};
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 22h};
  std::vector<mediaaudit::CameraSettings> cameras_;
  std::mutex mu_;
  std::shared_ptr<mediaaudit::Hub> hub_ = std::make_shared<mediaaudit::Hub>(mediaaudit::HubOptions{
      .clock = &clock_, .photo_task = [this](auto, const mediaaudit::CameraSettings& camera, const auto&) {
        std::lock_guard lock(mu_);
        cameras_.push_back(camera);
      }});
  Plugin plugin_{hub_, &clock_};
};

TEST_F(AuditPluginTest, InactiveUnlinkedOrLocalRecordsNothing) {
  Entry("null", /*active=*/false);
  EXPECT_EQ(GateActive(base::Background()), "inactive");
  EXPECT_TRUE(Show().IsZero());
  EXPECT_EQ(plugin_.FlushIngestIfPending(), false);
  EXPECT_EQ(plugin_.FlushPhotosIngestIfPending(), false);

  // The first entry of the name decides; a later active one does not count.
  ASSERT_TRUE(plugins::SaveSnapshot({{.system_name = "mediaobject_audit", .is_active = false},
                                     {.system_name = "mediaobject_audit", .is_active = true}}));
  EXPECT_EQ(GateActive(base::Background()), "inactive");
  EXPECT_TRUE(Show().IsZero());

  Entry("null");
  EXPECT_EQ(GateActive(base::Background()), "");
  for (const char* mode : {"local", " local "}) {
    Link(mode);
    EXPECT_EQ(GateActive(base::Background()), "unlinked");
    EXPECT_TRUE(Show().IsZero());
  }
  ASSERT_TRUE(config::Save({}));
  EXPECT_EQ(GateActive(base::Background()), "unlinked");
  EXPECT_TRUE(Show().IsZero());
  EXPECT_FALSE(std::filesystem::exists(paths::AuditOutboxPath()));
}

TEST_F(AuditPluginTest, CameraGoesAlongOnlyWithPhotosOn) {
  Entry("null");
  hub_->camera_gate().SetOwe(true);
  EXPECT_FALSE(Show().wants_photo);  // photos off: no camera, and the owed photo is forgotten
  EXPECT_FALSE(hub_->camera_gate().HasOwe());

  Entry(R"({"photos_enabled":true,"camera":{"url":"   ","username":"u","password":"p"}})");
  base::LogCapture log;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Show("blank").wants_photo);
  EXPECT_THAT(log.Lines(), IsEmpty());

  Entry(R"({"photos_enabled":true,"camera":{"url":"http://cam/s.jpg","username":"u","password":"p"}})");
  mediaaudit::ShowRecord tenth;
  for (int i = 0; i < 10; ++i) tenth = Show("cam");
  EXPECT_TRUE(tenth.wants_photo);
  ASSERT_TRUE(hub_->WaitPhotoTasks());
  std::lock_guard lock(mu_);
  ASSERT_EQ(cameras_.size(), 1u);
  EXPECT_EQ(cameras_[0],
            (mediaaudit::CameraSettings{.url = "http://cam/s.jpg", .username = "u", .password = "p"}));
}

TEST_F(AuditPluginTest, BrokenConfigurationStopsRecordingButNotTheFlushers) {
  Entry("null");
  Show();
  StorePhoto("ph1");
  Entry(R"({"photos_enabled":"yes"})", /*active=*/true);
  EXPECT_TRUE(Show().IsZero());
  EXPECT_EQ(Pending(), 1u);
  // The job runs (its gate only asks for an active entry) but flushes nothing.
  EXPECT_EQ(GateActive(base::Background()), "");
  plugin_.RunFlushJob(base::Context());
  EXPECT_THAT(cloud_.IngestBatches(), IsEmpty());
  // The cloud task's flushers still send what is stored.
  EXPECT_EQ(plugin_.FlushIngestIfPending(), true);
  EXPECT_EQ(plugin_.FlushPhotosIngestIfPending(), true);
  EXPECT_EQ(plugin_.FlushIngestIfPending(), false);
  EXPECT_EQ(plugin_.FlushPhotosIngestIfPending(), false);
  auto batches = cloud_.IngestBatches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_NE(batches[0].manifest.find("\"audit.shows\""), std::string::npos);
  EXPECT_NE(batches[1].manifest.find("\"audit.photos\""), std::string::npos);

  // A failed photo upload is the flusher's error.
  StorePhoto("ph2");
  cloud_.Script("POST", "*", {.status = 500, .body = R"({"detail":"no"})"});
  EXPECT_FALSE(plugin_.FlushPhotosIngestIfPending());
}

TEST_F(AuditPluginTest, FirstRunOfEachLocalDayFlushesTwice) {
  std::atomic<int> flushes{0};
  Plugin plugin(hub_, &clock_, [&](const base::Context&) -> base::Status {
    ++flushes;
    return {};
  });
  Entry("null");
  ASSERT_TRUE(plugin.RecordShow(kAudit, mediaaudit::ShowEvent{.kind = "image", .media_object_id = "a"}));
  plugin.RunFlushJob(base::Context());
  EXPECT_EQ(flushes, 2);
  plugin.RunFlushJob(base::Context());
  EXPECT_EQ(flushes, 3);
  // 22:00 UTC is 01:00 the next day at +3: a new local day.
  localtime::ApplyOffsetMinutes(180);
  plugin.RunFlushJob(base::Context());
  EXPECT_EQ(flushes, 5);
  plugin.RunFlushJob(base::Context());
  EXPECT_EQ(flushes, 6);
  localtime::ApplyOffsetMinutes(0);
}

TEST_F(AuditPluginTest, FirstFlushSendsTheOutboxAndTheDailyOneFindsItEmpty) {
  Entry("null");
  Show("a");
  Show("b");
  plugin_.RunFlushJob(base::Context());
  auto batches = cloud_.IngestBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(Pending(), 0u);
}

// The plug-ins in the host: the audit's job and listener, then the brightness filter's listener.
TEST_F(AuditPluginTest, HostTriggersOneFlushAtTheEndOfPlayback) {
  std::atomic<int> flushes{0};
  auto audit = std::make_shared<Plugin>(hub_, &clock_, [&](const base::Context&) -> base::Status {
    ++flushes;
    return {};
  });
  std::atomic<bool> playing{true};
  auto filter = std::make_shared<brightnessfilter::Plugin>([&] { return playing.load(); });
  runtime::Registry registry{nullptr,
                             {.clock = &clock_, .emit = [](auto, auto) {}, .debug = [] { return false; }}};
  auto host = pluginhost::Wire({.brightness = filter, .audit = audit}, registry, &clock_);
  Entry("null");
  ASSERT_TRUE(plugins::SaveSnapshot(
      {{.system_name = "mediaobject_audit", .is_active = true},
       {.system_name = "brightness_filter",
        .is_active = true,
        .player_hours_only = true,
        .config = R"({"intervals":[{"start_time":"00:00","end_time":"23:59","dim_percent":60}]})"}}));
  Show();
  registry.RunPass(base::Context());  // the first runs: tick and flush (twice: the daily one)
  ASSERT_TRUE(registry.WaitIdle());
  EXPECT_EQ(flushes, 2);
  clock_.Advance(100s);
  registry.RunPass(base::Context());
  ASSERT_TRUE(registry.WaitIdle());
  EXPECT_EQ(host->BrightnessFilterState(), std::make_pair(true, 60.0));

  registry.HandleScheduleTransition({.active = true});
  ASSERT_TRUE(registry.WaitIdle());
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(host->BrightnessFilterState(), std::make_pair(true, 60.0));

  playing = false;
  registry.HandleScheduleTransition({.active = false});
  ASSERT_TRUE(registry.WaitIdle());
  EXPECT_EQ(flushes, 3);
  EXPECT_EQ(host->BrightnessFilterState(), std::make_pair(false, 0.0));
}

}  // namespace
}  // namespace orvek::plugins::mediaobjectaudit
