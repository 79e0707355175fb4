#include "plugins/meterenergy/outbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/held_post.h"
#include "paths/paths.h"
#include "telemetry/testing.h"

namespace orvek::plugins::meterenergy {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

std::vector<std::string> Lines(std::size_t n, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string l = std::to_string(i) + ":";
    l.resize(size, 'x');
    out.push_back(std::move(l));
  }
  return out;
}

TEST(OutboxTrim, KeepsTheNewestWithinCountAndSize) {
  auto many = Lines(2001, 10);
  TrimOutboxLines(many);
  ASSERT_THAT(many, SizeIs(2000));
  EXPECT_EQ(many.front().substr(0, 2), "1:");

  // 100 lines of 30 KB (3 MB): a tenth goes at a time, 10, 9, 8, 7, until at most 2 MiB is left.
  auto big = Lines(100, 30'000);
  TrimOutboxLines(big);
  ASSERT_THAT(big, SizeIs(66));
  EXPECT_EQ(big.front().substr(0, 3), "34:");
  EXPECT_EQ(big.back().substr(0, 3), "99:");

  // A line larger than the limit (left by an older version) goes alone, whatever its place.
  auto huge = Lines(1, 3'000'000);
  TrimOutboxLines(huge);
  EXPECT_THAT(huge, SizeIs(0));
  auto with_huge = Lines(3, 10);
  with_huge.insert(with_huge.begin() + 1, std::string(3'000'000, 'y'));
  TrimOutboxLines(with_huge);
  EXPECT_EQ(with_huge, Lines(3, 10));
}

TEST(OutboxPeriod, PreviousWholeHourOfUTC) {
  const base::SysTime at = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 17min + 3s;
  const HourPeriod p = CalendarHourPeriod(at);
  EXPECT_EQ(p.from, "2024-05-01T09:00:00Z");
  EXPECT_EQ(p.to, "2024-05-01T10:00:00Z");
}

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    Link(cloud_.PlayerAPIBase());
  }
  void Link(std::string base) {
    ASSERT_TRUE(config::Save({.player_id = "p1", .token = "t1", .player_api_base_url = std::move(base)}));
  }
  std::filesystem::path Path() const {
    return std::filesystem::path(paths::MeterEnergyDir()) / "outbox.ndjson";
  }
  std::vector<std::string> FileLines() const {
    std::ifstream in(Path());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  LivePayload Live(std::string read_at, double kwh) {
    LivePayload p;
    p.read_at = std::move(read_at);
    p.cumulative_kwh = kwh;
    p.voltage_v = {230.1};
    return p;
  }

  telemetry::testing::DataRoot root_{"meter-outbox"};
  fakecloud::FakeCloud cloud_;
  // 2024-05-01 10:17:03.25 UTC.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 17min + 3250ms};
};

TEST_F(OutboxTest, AppendWritesOneCompactLinePerReading) {
  ASSERT_TRUE(AppendLiveOutbox(Live("2024-05-01T10:17:00Z", 1.5), clock_));
  HourlyPayload h;
  h.day = "2024-05-01";
  h.intervals = {{"2024-05-01T00:00:00+03:00", 10, 0.01}};
  ASSERT_TRUE(AppendHourlyOutbox(h, clock_));
  const auto lines = FileLines();
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(lines[0], R"({"kind":"live","bufferedAt":"2024-05-01T10:17:03.25Z","payload":)" +
                          EncodeLive(Live("2024-05-01T10:17:00Z", 1.5)) + "}");
  auto records = ReadOutboxRecords();
  ASSERT_TRUE(records);
  ASSERT_THAT(*records, SizeIs(2));
  EXPECT_EQ((*records)[1].kind, "hourly");
  EXPECT_EQ(DecodeHourly((*records)[1].payload), h);
  EXPECT_EQ(OutboxPendingCount(), 2u);
  EXPECT_EQ((std::filesystem::status(Path()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms(0644));
}

TEST_F(OutboxTest, AReadingOverTheCapIsRefusedAndTheBufferedOnesStay) {
  base::LogCapture log;
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(AppendLiveOutbox(Live("2024-05-01T10:17:00Z", i), clock_));
  const auto before = FileLines();
  LivePayload huge = Live("2024-05-01T10:18:00Z", 22);
  huge.meter_clock = std::string(3'000'000, '9');
  auto st = AppendLiveOutbox(huge, clock_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("over the outbox cap of 2097152 bytes"));
  EXPECT_TRUE(log.Contains("meterenergy: live reading of "));
  EXPECT_EQ(FileLines(), before);
  // A reading just under the cap still goes in, making room by the oldest readings as before.
  LivePayload big = Live("2024-05-01T10:19:00Z", 23);
  big.meter_clock = std::string(kMaxOutboxBytes - 400, '8');
  ASSERT_TRUE(AppendLiveOutbox(big, clock_));
  auto records = ReadOutboxRecords();
  ASSERT_TRUE(records);
  ASSERT_FALSE(records->empty());
  EXPECT_LT(records->size(), 22u);
  EXPECT_EQ(DecodeLive(records->back().payload)->meter_clock, big.meter_clock);
}

TEST_F(OutboxTest, UploadSendsThePeriodAndRemovesOnlyWhatItRead) {
  base::LogCapture log;
  // Two slashes at the end of the address are both dropped.
  Link(cloud_.PlayerAPIBase() + "//");
  ASSERT_TRUE(AppendLiveOutbox(Live("2024-05-01T10:16:00Z", 1), clock_));
  ASSERT_TRUE(AppendLiveOutbox(Live("", 2), clock_));  // no read time: the buffer time stands in
  {
    // A line that is not JSON and one without a payload never reach a batch.
    std::ofstream out(Path(), std::ios::app);
    out << "not json\n"
        << R"({"kind":"live","bufferedAt":"x"})"
        << "\n";
  }
  std::optional<LivePayload> during;
  cloud_.SetRequestHook([&](const fakecloud::RecordedRequest& req) {
    if (req.path.find("/ingest/") != std::string::npos && !during) {
      during = Live("2024-05-01T10:18:00Z", 3);
      EXPECT_TRUE(AppendLiveOutbox(*during, clock_));
    }
  });
  auto sent = FlushEnergyIngest(clock_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(*sent);

  auto batches = cloud_.IngestBatches();
  ASSERT_THAT(batches, SizeIs(1));
  EXPECT_EQ(batches[0].player_id, "p1");
  const json manifest = json::parse(batches[0].manifest);
  const std::string id = manifest["batch_id"];
  EXPECT_EQ(manifest["package"], "meter.energy");
  EXPECT_EQ(manifest["filename"], "meter-energy__" + id + ".json.gz");
  EXPECT_EQ(batches[0].filename, "meter-energy__" + id + ".json.gz");
  EXPECT_EQ(manifest["content_type"], "application/gzip");
  EXPECT_EQ(manifest["created_at"], "2024-05-01T10:17:03Z");
  EXPECT_EQ(manifest["period"],
            json::parse(R"({"from":"2024-05-01T09:00:00Z","to":"2024-05-01T10:00:00Z"})"));
  EXPECT_EQ(manifest["stats"]["lines"], 2);
  EXPECT_EQ(manifest["stats"]["bytes"], batches[0].payload.size());
  const json body = json::parse(batches[0].decoded);
  EXPECT_EQ(body["period"], manifest["period"]);
  ASSERT_EQ(body["records"].size(), 2u);
  EXPECT_EQ(body["records"][0]["kind"], "live");
  EXPECT_EQ(body["records"][0]["read_at"], "2024-05-01T10:16:00Z");
  EXPECT_EQ(body["records"][1]["read_at"], "2024-05-01T10:17:03.25Z");
  EXPECT_EQ(body["records"][1]["payload"]["cumulative_kwh"], 2.0);

  // What the upload read is gone (the bad lines too); the reading that came meanwhile stays.
  ASSERT_TRUE(during);
  auto left = ReadOutboxRecords();
  ASSERT_TRUE(left);
  ASSERT_THAT(*left, SizeIs(1));
  EXPECT_EQ(DecodeLive((*left)[0].payload), *during);
  EXPECT_TRUE(log.Contains("ingest meter.energy: uploaded batch " + id + " (2 records)"));
}

// The hourly run's upload and the cloud task's take turns: the second reads only what the first
// left, so no reading goes up twice and none is lost.
TEST_F(OutboxTest, OverlappingUploadsTakeTurns) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AppendLiveOutbox(Live("2024-05-01T10:16:00Z", i), clock_));
  fakecloud::HeldIngestPost held(cloud_);
  auto hourly = std::async(std::launch::async,
                           [&] { return FlushOutboxViaIngest(CalendarHourPeriod(clock_.Now()), clock_); });
  ASSERT_TRUE(held.WaitHeld());
  EXPECT_TRUE(AppendLiveOutbox(Live("2024-05-01T10:18:00Z", 9), clock_));
  auto task = std::async(std::launch::async, [&] { return FlushEnergyIngest(clock_); });
  // The task's upload either waits for its turn or has gone ahead on its own.
  bool settled = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !settled && std::chrono::steady_clock::now() < end;)
    settled = OutboxUploadsWaiting() == 1 || task.wait_for(10ms) == std::future_status::ready;
  held.Release();
  EXPECT_TRUE(settled);
  auto first = hourly.get();
  auto second = task.get();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);

  std::multiset<double> sent;
  for (const auto& batch : cloud_.IngestBatches()) {
    const json body = json::parse(batch.decoded);
    for (const auto& r : body["records"]) sent.insert(r["payload"]["cumulative_kwh"].get<double>());
  }
  EXPECT_EQ(sent, (std::multiset<double>{0, 1, 2, 9}));
  EXPECT_EQ(OutboxPendingCount(), 0u);
}

TEST_F(OutboxTest, NothingToSendIsNotSent) {
  // Empty or missing outbox.
  auto none = FlushEnergyIngest(clock_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Only a line that is not JSON: counted, never posted.
  std::filesystem::create_directories(paths::MeterEnergyDir());
  std::ofstream(Path()) << "{broken\n";
  auto bad = FlushEnergyIngest(clock_);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  EXPECT_EQ(OutboxPendingCount(), 1u);

  // Readings, but the player is not linked: not sent, and kept.
  ASSERT_TRUE(AppendLiveOutbox(Live("2024-05-01T10:17:00Z", 1), clock_));
  ASSERT_TRUE(config::Save({.player_id = "", .token = ""}));
  auto unlinked = FlushEnergyIngest(clock_);
  ASSERT_TRUE(unlinked);
  EXPECT_FALSE(*unlinked);
  EXPECT_EQ(OutboxPendingCount(), 2u);
  EXPECT_THAT(cloud_.IngestBatches(), SizeIs(0));
}

TEST_F(OutboxTest, FailedUploadKeepsEveryLine) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AppendLiveOutbox(Live("2024-05-01T10:17:00Z", i), clock_));
  const auto before = FileLines();
  for (int status : {500, 401, 413}) {
    cloud_.Script("POST", "*", {.status = status, .body = R"({"error":"no"})"});
    auto sent = FlushEnergyIngest(clock_);
    ASSERT_FALSE(sent) << status;
    EXPECT_EQ(FileLines(), before) << status;
  }
  cloud_.Stop();
  EXPECT_FALSE(FlushEnergyIngest(clock_));
  EXPECT_EQ(FileLines(), before);
}

TEST_F(OutboxTest, AnOutboxThatCannotBeReadIsNeverReplaced) {
  base::LogCapture log;
  // A folder where the file should be: unreadable as a file even for root.
  std::filesystem::create_directories(Path() / "kept");
  auto st = AppendLiveOutbox(Live("2024-05-01T10:17:00Z", 1), clock_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(std::filesystem::is_directory(Path() / "kept"));
  EXPECT_TRUE(log.Contains("meterenergy: outbox not readable, left as it is: "));
  EXPECT_EQ(OutboxPendingCount(), 0u);
  EXPECT_FALSE(FlushEnergyIngest(clock_));
  EXPECT_THAT(cloud_.IngestBatches(), SizeIs(0));
  std::filesystem::remove_all(Path());

  // The same with a file its owner took every right from (meaningless for root, who reads it all).
  ASSERT_TRUE(AppendLiveOutbox(Live("2024-05-01T10:16:00Z", 1), clock_));
  const auto before = FileLines();
  ASSERT_EQ(::chmod(Path().c_str(), 0), 0);
  if (::geteuid() == 0) {
    ::chmod(Path().c_str(), 0644);
    GTEST_SKIP() << "running as root: a mode of 000 does not stop reading; the folder case above covers it";
  }
  EXPECT_FALSE(AppendLiveOutbox(Live("2024-05-01T10:17:00Z", 2), clock_));
  EXPECT_EQ((std::filesystem::status(Path()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::none);
  ::chmod(Path().c_str(), 0644);
  EXPECT_EQ(FileLines(), before);
}

}  // namespace
}  // namespace orvek::plugins::meterenergy
