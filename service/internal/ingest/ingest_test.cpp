#include "ingest/ingest.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apireach/apireach.h"
#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace orvek::ingest {
namespace {

using namespace std::chrono_literals;
using fakecloud::FakeCloud;
using nlohmann::json;
using playerapi::LogEntry;

TEST(Names, FilenamesSlugsCapsAndBatchIds) {
  EXPECT_EQ(BuildFilename("Audit.Photos", " b1 ", ".zip"), "audit-photos__b1.zip");
  EXPECT_EQ(BuildFilename("Audit.Photos", "b1", "..zip"), "audit-photos__b1..zip");
  EXPECT_EQ(BuildFilename("logs", "x", "ndjson.gz"), "logs__x.ndjson.gz");
  EXPECT_EQ(PackageToSlug(" Meter.Energy "), "meter-energy");
  EXPECT_EQ(MaxPayloadBytesFor(" audit.photos "), 52428800u);
  EXPECT_EQ(MaxPayloadBytesFor("logs"), 2097152u);
  EXPECT_EQ(MaxPayloadBytesFor("meter.energy"), 2097152u);

  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewBatchID();
    EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry::internal::ForgetBufferCache();
    telemetry::internal::SetClock(&clock_);
    internal::SetClock(&clock_);
    ASSERT_TRUE(cloud_.Start());
    client_ = playerapi::New(cloud_.PlayerAPIBase(), "tok");
    client_.cooldown = &cooldown_;
    ASSERT_TRUE(config::Save(config::File{.player_id = "p1",
                                          .token = "tok",
                                          .player_api_base_url = cloud_.PlayerAPIBase() + "/",
                                          .environment = "prod"}));
  }
  void TearDown() override {
    cloud_.Stop();
    internal::SetUploadBounds(std::nullopt);
    internal::SetClock(nullptr);
    telemetry::internal::SetClock(nullptr);
    telemetry::internal::ForgetBufferCache();
  }
  void Buffer(const std::string& message, std::string occurred_at = "2024-01-02T03:04:00Z",
              std::string level = "warn") {
    telemetry::internal::AppendEntry(LogEntry{.occurred_at = std::move(occurred_at),
                                              .level = std::move(level),
                                              .message = message,
                                              .application = "player",
                                              .environment = "production",
                                              .metadata = {{"level", "warn"}, {"player_id", "p1"}}});
  }
  std::vector<std::string> BufferedMessages() { return telemetry::testing::CloudLogMessages(); }
  static std::vector<std::string> Messages(const fakecloud::IngestBatch& b) {
    std::vector<std::string> out;
    for (const auto& l : b.lines) out.push_back(json::parse(l)["message"]);
    return out;
  }

  telemetry::testing::DataRoot data_root_{"ingest"};
  const std::filesystem::path dir_ = data_root_.dir();
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1704164645)) + 500ms};  // 2024-01-02T03:04:05.5Z
  base::FakeClock cooldown_clock_;
  playerapi::Cooldown cooldown_{cooldown_clock_};
  FakeCloud cloud_;
  playerapi::Client client_;
};

TEST_F(IngestTest, PostChecksComeInOrder) {
  const Manifest ok{.package = "logs", .batch_id = "b1"};
  struct Case {
    const char* name;
    const playerapi::Client* client;
    std::string player_id;
    std::string payload;
    Manifest manifest;
    std::string want;
  };
  const std::string cap(2097152, 'x');
  const Case cases[] = {
      {"no client", nullptr, "p1", "x", ok, "nil ingest client"},
      {"blank player id", &client_, "  ", "x", ok, "empty player id"},
      {"empty payload", &client_, "p1", "", ok, "empty payload"},
      {"one byte over the cap", &client_, "p1", cap + "x", ok, "payload too large: 2097153"},
      {"size is checked before the manifest", &client_, "p1", cap + "x", Manifest{.package = "logs"},
       "payload too large: 2097153"},
      {"blank batch id", &client_, "p1", "x", Manifest{.package = "logs", .batch_id = " "},
       "invalid manifest"},
      {"blank package", &client_, "p1", "x", Manifest{.batch_id = "b"}, "invalid manifest"},
      // Within the photo cap: it fails only on the manifest, after the size check.
      {"photos take 50 MiB", &client_, "p1", std::string(52428800, 'x'), Manifest{.package = "audit.photos"},
       "invalid manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Post({}, c.client, c.player_id, c.payload, c.manifest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(cloud_.RequestCount(), 0u);
  EXPECT_TRUE(Post({}, &client_, "p1", cap, ok));  // exactly at the cap goes out
}

TEST_F(IngestTest, PostSendsTheEnvelope) {
  // The cooldown of the player API does not hold uploads back, and their 429 starts none.
  cooldown_.NoteRateLimited(0s);
  const Manifest m{.package = "meter.energy", .batch_id = "b1", .stats = {{"lines", 2}, {"bytes", 9}}};
  ASSERT_TRUE(Post({}, &client_, " p1 ", "payload-bytes", m));
  const auto req = cloud_.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/ingest/p1/");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
  EXPECT_TRUE(req.Header("Content-Type").starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(req.parts.size(), 2u);
  EXPECT_EQ(req.parts[0].name, "manifest");
  EXPECT_EQ(
      req.parts[0].content,
      R"({"package":"meter.energy","batch_id":"b1","created_at":"2024-01-02T03:04:05Z",)"
      R"("stats":{"bytes":9,"lines":2},"filename":"meter-energy__b1.bin.gz","content_type":"application/gzip"})");
  EXPECT_EQ(req.parts[1].name, "payload");
  EXPECT_EQ(req.parts[1].filename, "meter-energy__b1.bin.gz");
  EXPECT_EQ(req.parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(req.parts[1].content, "payload-bytes");

  cloud_.Script("POST", "/v1/ingest/p1/",
                {.status = 429, .body = R"({"detail":"slow down"})", .headers = {{"Retry-After", "100"}}});
  auto st = Post({}, &client_, "p1", "x", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().http_status(), 429);
  EXPECT_EQ(st.error().message(), "slow down");
  EXPECT_EQ(cooldown_.Remaining(), 30s);  // unchanged by the upload's 429

  // The bearer goes out even when the token is empty.
  playerapi::Client no_token = playerapi::New(cloud_.PlayerAPIBase(), "");
  ASSERT_TRUE(Post({}, &no_token, "p1", "x", m));
  EXPECT_TRUE(cloud_.Requests().back().HasHeader("Authorization"));
  // "Bearer " with nothing after it; the fake trims the blank away.
  EXPECT_EQ(cloud_.Requests().back().Header("Authorization"), "Bearer");
}

// An upload is bound by a minimum rate and a cap that grows with its size, not by one fixed
// time-out: a slow uplink delivers a package that takes several times that time-out, a peer that
// stops reading still ends the upload, and a reply is read only up to its cap.
TEST_F(IngestTest, UploadsAreBoundByARateAndTheirSizeNotByOneTimeOut) {
  // The client's own short time-out stands in for the fixed one uploads had.
  playerapi::Client hurried = client_;
  hurried.http = std::make_shared<const httpclient::Client>(httpclient::Options{.timeout = 1s});
  const std::string payload(16 << 20, 'p');
  const Manifest m{.package = "audit.photos", .batch_id = "b-slow"};

  internal::SetUploadBounds(UploadBounds{.base = 1s, .min_bytes_per_second = 64 * 1024, .rate_window = 5s});
  cloud_.SetReadRate(4 << 20);  // about four times the client's time-out for the whole package
  auto st = Post(base::Background(), &hurried, "p1", payload, m);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(cloud_.IngestBatches().size(), 1u);
  EXPECT_EQ(cloud_.IngestBatches()[0].payload.size(), payload.size());

  // However long its size would allow, an upload that no longer moves ends with the rate window.
  internal::SetUploadBounds(UploadBounds{.base = 3600s, .min_bytes_per_second = 64 * 1024, .rate_window = 2s});
  cloud_.SetReadRate(1);
  st = Post(base::Background(), &client_, "p1", payload, m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kDeadlineExceeded)) << st.error().message();
  cloud_.SetReadRate(0);

  cloud_.Script("POST", cloud_.Api("/ingest/p1/"), {.body = std::string(64 * 1024, ' '), .endless = true, .pace = 5ms});
  auto [bounded, cancel] = base::WithTimeout(base::Background(), 10s);
  st = Post(bounded, &client_, "p1", "small", m);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with(": reply body too large (over 1048576 bytes)")) << st.error().message();
}

TEST_F(IngestTest, FlushLogsUploadsTheBufferAsOneBatch) {
  Buffer("one", "2024-01-02T03:00:00Z");
  Buffer("two", "2024-01-02T03:04:05.25Z");
  Buffer("three", "2024-01-02T05:00:00Z");  // later than the flush: moves only the end
  base::LogCapture log;
  ASSERT_TRUE(FlushLogs());
  auto batches = cloud_.IngestBatches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& b = batches[0];
  EXPECT_EQ(b.player_id, "p1");
  const json m = json::parse(b.manifest);
  const std::string id = m["batch_id"];
  EXPECT_TRUE(b.manifest.starts_with(
      R"({"package":"logs","batch_id":")" + id +
      R"(","created_at":"2024-01-02T03:04:05Z","period":{"from":"2024-01-02T03:00:00Z","to":"2024-01-02T05:00:00Z"},"stats":{"bytes":)"))
      << b.manifest;
  EXPECT_EQ(m["stats"]["bytes"], b.payload.size());
  EXPECT_EQ(m["stats"]["lines"], 3);
  EXPECT_EQ(m["filename"], "logs__" + id + ".ndjson.gz");
  EXPECT_EQ(m["content_type"], "application/gzip");
  EXPECT_EQ(b.filename, "logs__" + id + ".ndjson.gz");
  EXPECT_EQ(b.payload_type, "application/octet-stream");
  ASSERT_EQ(b.lines.size(), 3u);
  // Levels are normalised, the metadata level too.
  EXPECT_EQ(
      b.lines[0],
      R"({"occurredAt":"2024-01-02T03:00:00Z","level":"WARNING","message":"one","application":"player",)"
      R"("environment":"production","metadata":{"level":"WARNING","player_id":"p1"}})");
  EXPECT_EQ(Messages(b), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(b.decoded.ends_with("\n"));

  EXPECT_TRUE(BufferedMessages().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state" / "logs-buffer.ndjson"));
  EXPECT_TRUE(log.Contains("ingest logs: uploaded batch " + id + " (3 lines)"));
  EXPECT_TRUE(apireach::Recently());
}

TEST_F(IngestTest, PeriodOnlyWithTimes) {
  std::filesystem::create_directories(dir_ / "state");
  std::ofstream(dir_ / "state" / "logs-buffer.ndjson")
      << R"({"kind":"log","bufferedAt":"soon","log":{"occurredAt":"later","level":"INFO","message":"a"}})"
      << "\n";
  telemetry::internal::ForgetBufferCache();
  ASSERT_TRUE(FlushLogs());
  const json m = json::parse(cloud_.IngestBatches().at(0).manifest);
  EXPECT_FALSE(m.contains("period"));

  // Without an occurrence time the buffering time counts.
  std::ofstream(dir_ / "state" / "logs-buffer.ndjson")
      << R"({"kind":"log","bufferedAt":"2024-01-02T01:00:00.123Z","log":{"level":"INFO","message":"b"}})"
      << "\n";
  telemetry::internal::ForgetBufferCache();
  ASSERT_TRUE(FlushLogs());
  EXPECT_EQ(json::parse(cloud_.IngestBatches().at(1).manifest)["period"],
            json::parse(R"({"from":"2024-01-02T01:00:00Z","to":"2024-01-02T01:00:00Z"})"));
}

TEST_F(IngestTest, LinesAppendedDuringTheUploadStay) {
  Buffer("before-1");
  Buffer("before-2");
  cloud_.SetRequestHook([&](const fakecloud::RecordedRequest&) {
    clock_.Advance(1s);
    Buffer("during");
  });
  ASSERT_TRUE(FlushLogs());
  EXPECT_EQ(Messages(cloud_.IngestBatches().at(0)), (std::vector<std::string>{"before-1", "before-2"}));
  EXPECT_EQ(BufferedMessages(), std::vector<std::string>{"during"});
}

TEST_F(IngestTest, RefusalsKeepOrDropTheBatch) {
  struct Case {
    int status;
    bool dropped;
  };
  for (const Case& c : {Case{500, false}, Case{429, false}, Case{503, false}, Case{413, true},
                        Case{401, true}, Case{404, true}, Case{422, true}}) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(telemetry::ClearBuffer());
    Buffer("a");
    Buffer("b");
    cloud_.Script("POST", "/v1/ingest/p1/", {.status = c.status, .body = R"({"detail":"nope"})"});
    base::LogCapture log;
    auto st = FlushLogs();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().http_status(), c.status);
    EXPECT_EQ(st.error().message(), "nope");
    if (c.dropped) {
      EXPECT_TRUE(BufferedMessages().empty());
      EXPECT_TRUE(log.Contains("ingest logs: nope (dropped batch)"));
    } else {
      EXPECT_EQ(BufferedMessages(), (std::vector<std::string>{"a", "b"}));
      EXPECT_TRUE(log.Contains("ingest logs: nope (retry later)"));
    }
  }
  // The next run sends what was kept, under a new batch id.
  ASSERT_TRUE(telemetry::ClearBuffer());
  Buffer("kept");
  cloud_.Script("POST", "/v1/ingest/p1/", {.status = 500});
  EXPECT_FALSE(FlushLogs());
  ASSERT_TRUE(FlushLogs());
  EXPECT_EQ(Messages(cloud_.IngestBatches().back()), std::vector<std::string>{"kept"});

  // A transport failure keeps the buffer too.
  Buffer("offline");
  cloud_.Stop();
  EXPECT_FALSE(FlushLogs());
  EXPECT_EQ(BufferedMessages(), std::vector<std::string>{"offline"});
}

TEST_F(IngestTest, OverlappingFlushesNeverSendALineTwice) {
  for (int round = 0; round < 5; ++round) {
    Buffer("x" + std::to_string(round));
    Buffer("y" + std::to_string(round));
    Buffer("z" + std::to_string(round));
    std::atomic<bool> first = true;
    std::thread second;
    // While the first upload is on the wire, a second flush starts.
    cloud_.SetRequestHook([&](const fakecloud::RecordedRequest&) {
      if (first.exchange(false)) {
        second = std::thread([] { (void)FlushAll(); });
        std::this_thread::sleep_for(20ms);
      }
    });
    ASSERT_TRUE(FlushLogs());
    second.join();
    cloud_.SetRequestHook(nullptr);
  }
  std::multiset<std::string> sent;
  for (const auto& b : cloud_.IngestBatches()) {
    for (const auto& m : Messages(b)) sent.insert(m);
  }
  EXPECT_EQ(sent.size(), 15u);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 15u);
  EXPECT_TRUE(BufferedMessages().empty());
}

TEST_F(IngestTest, NothingToSend) {
  EXPECT_TRUE(FlushLogs());  // empty buffer
  auto sent = FlushLogsPackage();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  Buffer("a");
  ASSERT_TRUE(config::Save(config::File{.player_id = "p1"}));  // no token: not linked
  EXPECT_TRUE(FlushLogs());
  ASSERT_TRUE(config::Save(config::File{.mode = "local", .player_id = "p1", .token = "t"}));
  EXPECT_TRUE(FlushLogs());
  EXPECT_EQ(cloud_.RequestCount(), 0u);
  EXPECT_EQ(BufferedMessages(), std::vector<std::string>{"a"});
}

TEST_F(IngestTest, LogsFlusherReportsWhatItSent) {
  Buffer("a");
  auto sent = FlushLogsPackage();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  Buffer("b");
  cloud_.Script("POST", "/v1/ingest/p1/", {.status = 500, .body = "boom"});
  sent = FlushLogsPackage();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "boom");
}

TEST_F(IngestTest, ABufferTooLargeForOneUploadGoesInSeveral) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> letter('!', '~');
  for (int i = 0; i < 600; ++i) {
    std::string m = std::to_string(i) + ":";
    for (int k = 0; k < 6000; ++k) m += static_cast<char>(letter(rng));
    Buffer(m);
  }
  ASSERT_TRUE(FlushLogs());
  const auto batches = cloud_.IngestBatches();
  EXPECT_GE(batches.size(), 2u);
  std::set<std::string> ids;
  std::size_t lines = 0;
  for (const auto& b : batches) {
    EXPECT_LE(b.payload.size(), 2097152u);
    ids.insert(json::parse(b.manifest)["batch_id"]);
    for (const auto& m : Messages(b)) EXPECT_EQ(m.substr(0, m.find(':')), std::to_string(lines++));
  }
  EXPECT_EQ(lines, 600u);
  EXPECT_EQ(ids.size(), batches.size());
  EXPECT_TRUE(BufferedMessages().empty());
}

}  // namespace
}  // namespace orvek::ingest
