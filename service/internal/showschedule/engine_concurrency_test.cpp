// Reconciles from several threads while the schedule flips under them: every change of the
// effective playback flag must reach the subscriber exactly once.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "showschedule/engine.h"
#include "showschedule/named_zone_for_test.h"
#include "support/temp_dir.h"

namespace orvek::showschedule {
namespace {

using namespace std::chrono_literals;

TEST(EngineConcurrencyTest, EachFlipIsReportedOnce) {
  const testing::NamedZone berlin("Europe/Berlin");
  const SysTime inside = berlin.At(2024, 5, 15, 12, 0);
  const SysTime outside = berlin.At(2024, 5, 15, 23, 0);
  base::FakeClock clock(inside);

  const TempDir tmp("showschedule-conc");
  const std::filesystem::path dir = tmp.path();

  std::atomic<int> lines{0};
  Engine engine(EngineOptions{.clock = &clock,
                              .zone = &berlin,
                              .graph_path = dir / "show-schedule.json",
                              .emit = [&](std::string_view, std::string_view) { ++lines; }});
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  engine.SubscribeTransition([&](const Transition& t) {
    ++(t.active ? starts : stops);
    // Subscribers may read the engine back; the lock is not held while they run.
    (void)engine.PlaybackActive();
  });
  std::atomic<int> refreshes{0};
  engine.SetGraphRefresher([&](const base::Context&) -> base::Status {
    ++refreshes;
    return {};
  });
  engine.ReplaceGraph(
      Graph{.slots = {Slot{.id = "s", .playlist_id = "P", .start_time = "08:00", .end_time = "22:00"}}});

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { engine.RunLoop(ctx); });

  constexpr int kRounds = 4000;
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; i < kRounds; ++i) {
      clock.SetWall(i % 2 == 0 ? outside : inside);
      if (i % 16 == 0) engine.NotifyConfigChanged();
      std::this_thread::yield();
    }
    done = true;
  });
  std::vector<std::thread> reconcilers;
  const char* reasons[] = {"sync-playlist", "startup", "config", "watchdog"};
  for (const char* reason : reasons) {
    reconcilers.emplace_back([&, reason] {
      while (!done.load()) {
        engine.ReconcileNow(reason);
        (void)engine.Label();
        (void)engine.ActivePlaylistID();
      }
    });
  }
  flipper.join();
  for (auto& t : reconcilers) t.join();
  cancel();
  loop.join();

  // Settle on a known state: the effective flag was reported on every flip, so the starts lead the
  // stops by exactly the final flag.
  engine.ReconcileNow("sync-playlist");
  const int final_flag = engine.PlaybackActive() ? 1 : 0;
  EXPECT_EQ(starts.load() - stops.load(), final_flag);
  EXPECT_GT(starts.load(), 0);
  EXPECT_GT(refreshes.load(), 0);
  EXPECT_GT(lines.load(), 0);
}

}  // namespace
}  // namespace orvek::showschedule
