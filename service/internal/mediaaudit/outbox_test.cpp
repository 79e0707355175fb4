#include "mediaaudit/outbox.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "localtime/localtime.h"
#include "mediaaudit/hub.h"
#include "telemetry/testing.h"

namespace orvek::mediaaudit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class ShowOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    localtime::ApplyOffsetMinutes(0);
    ASSERT_TRUE(cloud_.Start());
    ASSERT_TRUE(
        config::Save({.player_id = "p1", .token = "t1", .player_api_base_url = cloud_.PlayerAPIBase()}));
  }
  std::string Show(std::string mo) {
    auto r = hub_.Record({.enabled = true}, false, {.kind = "image", .media_object_id = std::move(mo)});
    EXPECT_TRUE(r);
    return r ? r->client_event_id : std::string();
  }

  telemetry::testing::DataRoot root_{"mediaaudit-outbox"};
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h};
  Hub hub_{{.clock = &clock_}};
};

// A flush of the hub and the cloud task's flusher take turns: the second reads only what the first
// left, so no show goes up twice and none is lost.
TEST_F(ShowOutboxTest, OverlappingUploadsTakeTurns) {
  std::multiset<std::string> shown = {Show("a"), Show("b"), Show("c")};
  std::mutex mu;
  std::condition_variable cv;
  int posts = 0;
  bool release = false;
  // The first post stays on the wire until the test lets it go.
  cloud_.SetRequestHook([&](const fakecloud::RecordedRequest& req) {
    if (req.method != "POST" || req.path.find("/ingest/") == std::string::npos) return;
    std::unique_lock lock(mu);
    if (++posts > 1) return;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto flush = std::async(std::launch::async, [&] { return hub_.Flush(base::Context()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return posts == 1; }));
  }
  shown.insert(Show("late"));
  auto task = std::async(std::launch::async, [&] { return hub_.FlushIngestIfPending(); });
  // The task's upload either waits for its turn or has gone ahead on its own.
  bool settled = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !settled && std::chrono::steady_clock::now() < end;)
    settled = OutboxUploadsWaiting() == 1 || task.wait_for(10ms) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(settled);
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
  EXPECT_TRUE(ReadOutboxLines()->empty());
}

}  // namespace
}  // namespace orvek::mediaaudit
