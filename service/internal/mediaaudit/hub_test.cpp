#include "mediaaudit/hub.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/held_post.h"
#include "localtime/localtime.h"
#include "paths/paths.h"
#include "telemetry/testing.h"

namespace orvek::mediaaudit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    localtime::ApplyOffsetMinutes(0);
    ASSERT_TRUE(cloud_.Start());
    ASSERT_TRUE(
        config::Save({.player_id = "p1", .token = "t1", .player_api_base_url = cloud_.PlayerAPIBase()}));
  }
  void TearDown() override { EXPECT_TRUE(hub_.WaitPhotoTasks()); }

  // A show of `mo` (media `media`) with photos on and the camera configured.
  base::Result<ShowRecord> Show(const plan::AuditConfig& audit, std::string mo, std::string media = "m1",
                                bool photos_enabled = true, std::map<std::string, std::string> meta = {}) {
    auto r = hub_.Record(audit, photos_enabled,
                         {.kind = "image",
                          .media_object_id = std::move(mo),
                          .media_id = std::move(media),
                          .meta = std::move(meta),
                          .camera = {.url = "http://camera.invalid/snap.jpg"}});
    EXPECT_TRUE(hub_.WaitPhotoTasks());
    clock_.Advance(5s);  // past the camera's rest
    return r;
  }
  std::vector<std::string> Outbox() { return *ReadOutboxLines(); }

  telemetry::testing::DataRoot root_{"mediaaudit-hub"};
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h};
  std::atomic<int> photos_{0};
  std::function<void()> in_photo_ = [] {};
  Hub hub_{{.clock = &clock_, .photo_task = [this](auto, const CameraSettings&, const ShowRecord&) {
              ++photos_;
              in_photo_();
            }}};
};

TEST_F(HubTest, PhotoEveryNthShowOfEachKey) {
  struct Case {
    std::int64_t every_n;
    std::vector<int> photo_shows;
  };
  const Case cases[] = {{3, {10, 20, 30, 40}}, {0, {25}}, {-5, {25}}, {40, {40}}};
  int key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.every_n);
    const plan::AuditConfig audit{.enabled = true, .photo_every_n = c.every_n};
    // Two keys of the same media object, counted apart and interleaved.
    const std::string mo = "mo" + std::to_string(++key);
    std::vector<int> with_photo_a, with_photo_b;
    for (int n = 1; n <= 40; ++n) {
      auto a = Show(audit, mo, "mA");
      auto b = Show(audit, mo, "mB", true, {{"post_id", "p7"}});
      ASSERT_TRUE(a && b);
      if (a->wants_photo) with_photo_a.push_back(n);
      if (b->wants_photo) with_photo_b.push_back(n);
    }
    std::vector<int> want;
    for (int s : c.photo_shows)
      if (s <= 40) want.push_back(s);
    EXPECT_EQ(with_photo_a, want);
    EXPECT_EQ(with_photo_b, want);
  }
  // A plan item with photos off, or the plug-in's photos off, never takes one.
  const plan::AuditConfig no_photos{.enabled = true, .photos_enabled = false, .photo_every_n = 10};
  const plan::AuditConfig photos{.enabled = true, .photo_every_n = 10};
  for (int n = 1; n <= 10; ++n) {
    EXPECT_FALSE(Show(no_photos, "x1")->wants_photo);
    EXPECT_FALSE(Show(photos, "x2", "m1", /*photos_enabled=*/false)->wants_photo);
  }
}

TEST_F(HubTest, BusyCameraOwesThePhotoToTheNextShow) {
  base::LogCapture log;
  const plan::AuditConfig every10{.enabled = true, .photo_every_n = 10};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_task{false};
  in_photo_ = [&] {
    in_task = true;
    released.wait();
  };
  for (int n = 1; n < 10; ++n)
    ASSERT_TRUE(hub_.Record(every10, true, {.media_object_id = "a", .camera = {.url = "http://c"}}));
  auto tenth = hub_.Record(every10, true, {.media_object_id = "a", .camera = {.url = "http://c"}});
  ASSERT_TRUE(tenth && tenth->wants_photo);
  while (!in_task) std::this_thread::sleep_for(1ms);

  // Due while the camera is busy: deferred and owed.
  for (int n = 1; n < 10; ++n)
    ASSERT_TRUE(hub_.Record(every10, true, {.media_object_id = "b", .camera = {.url = "http://c"}}));
  auto busy = hub_.Record(every10, true, {.media_object_id = "b", .camera = {.url = "http://c"}});
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->wants_photo);
  EXPECT_EQ(log.Count("mediaaudit: defer photo to next show (camera busy/gap) media_object_id=b"), 1u);
  release.set_value();
  ASSERT_TRUE(hub_.WaitPhotoTasks());
  in_photo_ = [] {};

  // 2 s after the release the camera still rests: refused, still owed.
  clock_.Advance(2s);
  EXPECT_FALSE(
      hub_.Record(every10, true, {.media_object_id = "c", .camera = {.url = "http://c"}})->wants_photo);
  EXPECT_EQ(log.Count("defer photo"), 2u);
  // After the rest the next show of any key takes it, its own count notwithstanding.
  clock_.Advance(1s);
  EXPECT_TRUE(
      hub_.Record(every10, true, {.media_object_id = "c", .camera = {.url = "http://c"}})->wants_photo);
  ASSERT_TRUE(hub_.WaitPhotoTasks());
  clock_.Advance(5s);
  EXPECT_FALSE(
      hub_.Record(every10, true, {.media_object_id = "c", .camera = {.url = "http://c"}})->wants_photo);

  // The owed flag goes with the plug-in's photos switched off.
  hub_.camera_gate().SetOwe(true);
  ASSERT_TRUE(hub_.Record(every10, false, {.media_object_id = "d"}));
  EXPECT_FALSE(hub_.camera_gate().HasOwe());
  // A due photo without a camera address changes nothing.
  hub_.camera_gate().SetOwe(true);
  EXPECT_FALSE(hub_.Record(every10, true, {.media_object_id = "e", .camera = {.url = " \t"}})->wants_photo);
  EXPECT_TRUE(hub_.camera_gate().HasOwe());
  EXPECT_EQ(photos_, 2);
}

TEST_F(HubTest, RecordFields) {
  const plan::AuditConfig on{.enabled = true};
  EXPECT_TRUE(hub_.Record({.enabled = false}, true, {.media_object_id = "a"})->IsZero());
  EXPECT_TRUE(Outbox().empty());

  localtime::ApplyOffsetMinutes(7 * 60);
  auto r =
      hub_.Record(on, false,
                  {.kind = "newspaper_post",
                   .media_object_id = " mo1 ",
                   .media_id = "m1",
                   .meta = {{"post_id", ""}, {"postId", "p9"}, {"widget_id", "w1"}, {"widgetId", "w2"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->show_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(r->time_zone, "Asia/Krasnoyarsk");
  EXPECT_EQ(r->post_id, "p9");
  EXPECT_EQ(r->widget_id, "w1");
  EXPECT_THAT(r->client_event_id,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(Outbox(),
              ElementsAre("{\"client_event_id\":\"" + r->client_event_id +
                          "\",\"kind\":\"newspaper_post\",\"media_id\":\"m1\",\"media_object_id\":\" mo1 \","
                          "\"show_at\":\"2024-05-01T10:00:00Z\",\"time_zone\":\"Asia/Krasnoyarsk\","
                          "\"post_id\":\"p9\",\"widget_id\":\"w1\"}"));

  localtime::ApplyOffsetMinutes(330);
  r = hub_.Record(on, false,
                  {.kind = "video",
                   .show_at = std::chrono::sys_days(std::chrono::year(2024) / 4 / 30) + 23h + 500ms,
                   .meta = {{"post_id", "p1"}, {"postId", "p2"}}});
  EXPECT_EQ(r->time_zone, "UTC");
  EXPECT_EQ(r->show_at, "2024-04-30T23:00:00Z");
  EXPECT_EQ(r->post_id, "p1");
  r = hub_.Record(on, false, {.kind = "video", .time_zone = "Europe/Berlin"});
  EXPECT_EQ(r->time_zone, "Europe/Berlin");
  localtime::ApplyOffsetMinutes(0);
}

TEST_F(HubTest, OutboxBounds) {
  ASSERT_TRUE(paths::EnsureLayout());
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  ASSERT_TRUE(base::WriteFileAtomic(paths::AuditOutboxPath(), text));
  ASSERT_TRUE(AppendOutboxLine("{\"n\":5000}"));
  auto lines = Outbox();
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.front(), "{\"n\":1}");
  EXPECT_EQ(lines.back(), "{\"n\":5000}");

  // By size: the oldest go until the rest fits 4 MiB, but never the last line.
  const std::string mib(1 << 20, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(paths::AuditOutboxPath(), "a" + mib + "\nb" + mib + "\nc" + mib + "\n"));
  ASSERT_TRUE(AppendOutboxLine("d" + mib));
  lines = Outbox();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0][0], 'b');
  const std::string huge(5 << 20, 'y');
  ASSERT_TRUE(AppendOutboxLine(huge));
  EXPECT_THAT(Outbox(), ElementsAre(huge));
}

TEST_F(HubTest, UnreadableOutboxIsKeptAndTheCameraFreed) {
  // A folder where the outbox should be: it can't be read, and it must not be replaced.
  fs::create_directories(paths::AuditOutboxPath());
  const plan::AuditConfig every10{.enabled = true, .photo_every_n = 10};
  for (int n = 1; n < 10; ++n) EXPECT_FALSE(Show(every10, "a"));
  auto tenth =
      hub_.Record(every10, true, {.media_object_id = "a", .media_id = "m1", .camera = {.url = "http://c"}});
  ASSERT_FALSE(tenth);
  EXPECT_TRUE(fs::is_directory(paths::AuditOutboxPath()));
  EXPECT_EQ(photos_, 0);
  EXPECT_TRUE(hub_.camera_gate().HasOwe());
  // Flushes report it instead of taking the outbox for empty.
  EXPECT_FALSE(hub_.Flush(base::Context()));
  EXPECT_FALSE(Snapshot().last_flush_error.empty());
  EXPECT_FALSE(hub_.FlushIngestIfPending());
  EXPECT_TRUE(cloud_.IngestBatches().empty());
  // The count kept its increment, and the camera is free again after its rest.
  fs::remove(paths::AuditOutboxPath());
  clock_.Advance(5s);
  auto next = Show(every10, "z");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->wants_photo);
}

TEST_F(HubTest, FlushUploadsTheOutboxAndKeepsWhatCameMeanwhile) {
  base::LogCapture log;
  const plan::AuditConfig on{.enabled = true};
  auto first = hub_.Record(on, false, {.kind = "image", .media_object_id = "a", .media_id = "m"});
  ASSERT_TRUE(AppendOutboxLine("not json"));
  ASSERT_TRUE(AppendOutboxLine(
      R"({"client_event_id":"x1","batch_id":"b0","kind":"video","show_at":"s","time_zone":"UTC","photo_id":"ph","extra":1})"));

  // A show that arrives while the upload is on the wire stays for the next flush.
  std::optional<ShowRecord> during;
  cloud_.SetRequestHook([&](const fakecloud::RecordedRequest& req) {
    if (req.path.find("/ingest/") != std::string::npos && !during)
      during = *hub_.Record(on, false, {.kind = "video", .media_object_id = "late"});
  });
  ASSERT_TRUE(hub_.Flush(base::Context()));
  auto batches = cloud_.IngestBatches();
  ASSERT_EQ(batches.size(), 1u);
  const json manifest = json::parse(batches[0].manifest);
  const std::string id = manifest["batch_id"];
  EXPECT_EQ(manifest["package"], "audit.shows");
  EXPECT_EQ(manifest["filename"], "audit-shows__" + id + ".json.gz");
  EXPECT_EQ(manifest["content_type"], "application/gzip");
  EXPECT_EQ(manifest["stats"]["lines"], 2);
  EXPECT_EQ(manifest["stats"]["bytes"], batches[0].payload.size());
  EXPECT_FALSE(manifest.contains("period"));
  const json body = json::parse(batches[0].decoded);
  EXPECT_EQ(body["batch_id"], id);
  ASSERT_EQ(body["shows"].size(), 2u);
  EXPECT_EQ(body["shows"][0]["client_event_id"], first->client_event_id);
  EXPECT_EQ(
      nlohmann::ordered_json::parse(batches[0].decoded)["shows"][1].dump(),
      R"({"client_event_id":"x1","batch_id":"b0","kind":"video","show_at":"s","time_zone":"UTC","photo_id":"ph"})");

  ASSERT_TRUE(during);
  EXPECT_THAT(Outbox(), ElementsAre(EncodeShowRecord(*during)));
  EXPECT_TRUE(log.Contains("ingest audit.shows: uploaded batch " + id + " (2 shows)"));
  const RuntimeState state = Snapshot();
  EXPECT_EQ(state.last_flush_batch_id, id);
  EXPECT_EQ(state.last_flush_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(state.pending_count, 1);
}

TEST_F(HubTest, FailedUploadKeepsTheOutboxAndRecordsTheError) {
  const plan::AuditConfig on{.enabled = true};
  ASSERT_TRUE(hub_.Record(on, false, {.kind = "image", .media_object_id = "a"}));
  ASSERT_TRUE(hub_.Record(on, false, {.kind = "image", .media_object_id = "b"}));
  const auto before = Outbox();
  cloud_.Script("POST", "*", {.status = 500, .body = R"({"detail":"down"})"});
  auto st = hub_.Flush(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(Outbox(), before);
  RuntimeState state = Snapshot();
  EXPECT_THAT(state.last_flush_error, HasSubstr("down"));
  EXPECT_EQ(state.pending_count, 2);

  // A failure through the cloud task's flusher leaves the status file alone.
  cloud_.Script("POST", "*", {.status = 500, .body = R"({"detail":"again"})"});
  auto failed = hub_.FlushIngestIfPending();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("again"));
  EXPECT_THAT(Snapshot().last_flush_error, HasSubstr("down"));

  // The next try sends the same shows under a new batch id, and records its success.
  ASSERT_TRUE(hub_.FlushIngestIfPending().value());
  auto batches = cloud_.IngestBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(Outbox(), ::testing::IsEmpty());
  EXPECT_EQ(json::parse(batches[0].decoded)["shows"].size(), 2u);
  EXPECT_FALSE(hub_.FlushIngestIfPending().value());
  state = Snapshot();
  EXPECT_EQ(state.last_flush_error, "");
  EXPECT_EQ(state.last_flush_batch_id, json::parse(batches[0].manifest)["batch_id"]);

  // An unlinked player flushes nothing and says so by success.
  ASSERT_TRUE(hub_.Record(on, false, {.kind = "image", .media_object_id = "c"}));
  ASSERT_TRUE(config::Save({}));
  EXPECT_TRUE(hub_.Flush(base::Context()));
  EXPECT_EQ(cloud_.IngestBatches().size(), 1u);
  EXPECT_EQ(Outbox().size(), 1u);
}

// A flush of the hub and the cloud task's flusher take turns: the second reads only what the first
// left, so no show goes up twice and none is lost.
TEST_F(HubTest, OverlappingUploadsTakeTurns) {
  const plan::AuditConfig on{.enabled = true};
  std::multiset<std::string> shown;
  for (const char* mo : {"a", "b", "c"})
    shown.insert(hub_.Record(on, false, {.media_object_id = mo})->client_event_id);
  fakecloud::HeldIngestPost held(cloud_);
  auto flush = std::async(std::launch::async, [&] { return hub_.Flush(base::Context()); });
  ASSERT_TRUE(held.WaitHeld());
  auto late = hub_.Record(on, false, {.media_object_id = "late"});
  EXPECT_TRUE(late);
  if (late) shown.insert(late->client_event_id);
  auto task = std::async(std::launch::async, [&] { return hub_.FlushIngestIfPending(); });
  // The task's upload either waits for its turn or has gone ahead on its own.
  bool settled = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !settled && std::chrono::steady_clock::now() < end;)
    settled = OutboxUploadsWaiting() == 1 || task.wait_for(10ms) == std::future_status::ready;
  held.Release();
  EXPECT_TRUE(settled);
  EXPECT_TRUE(flush.get());
  auto sent_by_task = task.get();
  ASSERT_TRUE(sent_by_task);
  EXPECT_TRUE(*sent_by_task);

  std::multiset<std::string> sent;
  for (const auto& batch : cloud_.IngestBatches()) {
    const json body = json::parse(batch.decoded);
    for (const auto& show : body["shows"]) sent.insert(show["client_event_id"].get<std::string>());
  }
  EXPECT_EQ(sent, shown);
  EXPECT_THAT(Outbox(), ::testing::IsEmpty());
}

TEST(ShowCounters, StayBoundedUnderManyDistinctKeys) {
  ShowCounters counters;
  const std::string long_tail(10000, 'k');
  for (int i = 0; i < 100000; ++i) {
    counters.Add(fmt::format("mo|m{}|post:{}", i, i % 7 == 0 ? long_tail : std::string()));
    // One key in steady use keeps its count through every trim.
    if (i % 100 == 0) counters.Add("steady|m");
  }
  EXPECT_LE(counters.Size(), ShowCounters::kMaxKeys);
  EXPECT_LE(counters.KeyBytes(), ShowCounters::kMaxKeys * ShowCounters::kMaxKeyBytes);
  EXPECT_EQ(counters.Add("steady|m"), 1001);
  // A long key keeps counting under its digest.
  EXPECT_EQ(counters.Add(long_tail), 1);
  EXPECT_EQ(counters.Add(long_tail), 2);
}

TEST(ShowRecords, KeysAndDecoding) {
  EXPECT_EQ(CounterKey(" mo\t", "\tm ", ""), "mo|m");
  EXPECT_EQ(CounterKey("mo", "", " p "), "mo||post:p");
  EXPECT_FALSE(DecodeShowRecord("[1]"));
  EXPECT_FALSE(DecodeShowRecord(R"({"kind":5})"));
  auto r = DecodeShowRecord(R"({"kind":"image","wants_photo":true,"unknown":[1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(EncodeShowRecord(*r),
            R"({"client_event_id":"","kind":"image","show_at":"","time_zone":"","wants_photo":true})");
}

}  // namespace
}  // namespace orvek::mediaaudit
