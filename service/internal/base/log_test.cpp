#include "base/log.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/exiting_child.h"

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

// A stop leaves job runs in flight, and they go on logging while the process ends: a line logged
// after the exit handlers ran must not touch freed memory (AddressSanitizer ends the process if it
// does).
TEST(LogTest, LinesLoggedWhileTheProcessExitsAreSafe) {
  EXPECT_EQ(EndOfExitingChild([] {
              static std::atomic<int> lines{0};
              SetLocalOffsetFunction([](SysTime) { return 0; });
              SetLogSink([](SysTime when, std::string_view) {
                FormatLogPrefixSeconds(when);
                ++lines;
              });
              std::thread([] {
                for (;;) LogLine("job: still running");
              }).detach();
              while (lines.load() == 0) std::this_thread::yield();
            }),
            "");
}

}  // namespace
}  // namespace orvek::base
