#include "base/log.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

using namespace std::chrono;

TEST(LogTest, PrefixUsesTheInstalledLocalOffset) {
  const SysTime t = SysTime(seconds(1704164645));  // 2024-01-02T03:04:05Z
  SetLocalOffsetFunction([](SysTime) { return 3 * 3600; });
  EXPECT_EQ(FormatLogPrefixSeconds(t), "2024/01/02 06:04:05 ");
  SetLocalOffsetFunction([](SysTime) { return -4 * 3600; });
  EXPECT_EQ(FormatLogPrefixSeconds(t), "2024/01/01 23:04:05 ");
  SetLocalOffsetFunction(nullptr);
}

TEST(LogTest, SinkReceivesEveryLineFromEveryThread) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Logf("worker {}: line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.Lines().size(), 400u);
  EXPECT_EQ(capture.Count("worker 3: "), 100u);

  LogLine("multi\nline\n");
  EXPECT_EQ(capture.Lines().back(), "multi\nline");
}

TEST(LogTest, CapturesNestAndRestore) {
  LogCapture outer;
  {
    LogCapture inner;
    LogLine("inner");
    EXPECT_TRUE(inner.Contains("inner"));
  }
  LogLine("outer");
  EXPECT_FALSE(outer.Contains("inner"));
  EXPECT_TRUE(outer.Contains("outer"));
}

}  // namespace
}  // namespace orvek::base
