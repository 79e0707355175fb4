#include "showschedule/engine.h"

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "showschedule/named_zone_for_test.h"
#include "support/temp_dir.h"

namespace orvek::showschedule {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::Berlin;

// 2024-05-15 in Berlin at the given wall time.
SysTime Today(int h, int mi, int s = 0) { return Berlin().At(2024, 5, 15, h, mi, s); }

Graph OneWindow(std::string playlist, std::string start, std::string end) {
  return Graph{.slots = {Slot{.id = "s",
                              .playlist_id = std::move(playlist),
                              .start_time = std::move(start),
                              .end_time = std::move(end)}}};
}

const std::string kDash = "\u2013";

// Collects what the engine reports, from any thread, and lets the test wait for it in real time
// with a generous bound (the loop runs on its own thread).
class Recorder {
 public:
  void Line(std::string_view level, std::string_view message) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + " " + std::string(message));
    cv_.notify_all();
  }
  void Add(const Transition& t) {
    std::lock_guard lock(mu_);
    transitions_.push_back(t);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<Transition> Transitions() const {
    std::lock_guard lock(mu_);
    return transitions_;
  }
  bool WaitLines(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
  }
  bool WaitTransitions(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return transitions_.size() >= n; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    transitions_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<Transition> transitions_;
};

class EngineTest : public ::testing::Test {
 protected:
  ~EngineTest() override { StopLoop(); }

  // An engine on the fake clock, in Berlin, with its graph file in a temporary folder.
  Engine& MakeEngine(SysTime now) {
    clock_.SetWall(now);
    engine_ = std::make_unique<Engine>(EngineOptions{
        .clock = &clock_,
        .zone = &Berlin(),
        .graph_path = dir_.path() / "show-schedule.json",
        .emit = [this](std::string_view level, std::string_view message) { rec_.Line(level, message); },
    });
    engine_->SubscribeTransition([this](const Transition& t) { rec_.Add(t); });
    return *engine_;
  }

  // Runs the loop and returns once it waits for its first event.
  void StartLoop() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    loop_ = std::thread([this, ctx] { engine_->RunLoop(ctx); });
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    cancel_();
    loop_.join();
  }

  TempDir dir_{"showschedule"};
  base::FakeClock clock_;
  Recorder rec_;
  std::unique_ptr<Engine> engine_;
  base::CancelFunc cancel_;
  std::thread loop_;
};

TEST_F(EngineTest, StartupInsideAnActiveWindow) {
  Engine& e = MakeEngine(Today(12, 0));
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  e.ReconcileNow("startup");
  e.ReconcileNow("startup");
  EXPECT_THAT(rec_.Lines(),
              ElementsAre("INFO [schedule] Применено P 08:00" + kDash + "22:00, сейчас 12:00 → playerStart",
                          "INFO [schedule] Применено P 08:00" + kDash +
                              "22:00, сейчас 12:00 → без изменений (playerStart)"));
  EXPECT_THAT(rec_.Transitions(), ElementsAre(Transition{true, "P 08:00" + kDash + "22:00", "P", "startup"}));
  EXPECT_TRUE(e.PlaybackActive());
  EXPECT_EQ(e.ActivePlaylistID(), "P");
  EXPECT_EQ(e.Label(), "P 08:00" + kDash + "22:00");
}

TEST_F(EngineTest, StartupWithAnIdleScheduleSaysNothing) {
  Engine& e = MakeEngine(Today(12, 0));
  e.ReconcileNow("startup");  // no graph at all
  e.ReplaceGraph(OneWindow("P", "08:00", "10:00"));
  e.ReconcileNow("startup");
  e.ReconcileNow("sync-playlist");
  EXPECT_THAT(rec_.Lines(), IsEmpty());
  EXPECT_THAT(rec_.Transitions(), IsEmpty());
  EXPECT_FALSE(e.PlaybackActive());
}

TEST_F(EngineTest, UnannouncedChangesUseTheSlotLine) {
  Engine& e = MakeEngine(Today(12, 0));
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  e.ReconcileNow("sync-playlist");
  clock_.SetWall(Today(22, 0));
  e.ReconcileNow("sync-playlist");
  EXPECT_THAT(rec_.Lines(), ElementsAre("INFO [schedule] Срабатывание слота → playerStart",
                                        "INFO [schedule] Срабатывание слота → playerStop"));
  EXPECT_THAT(rec_.Transitions(),
              ElementsAre(Transition{true, "P 08:00" + kDash + "22:00", "P", "sync-playlist"},
                          Transition{false, "", "", "sync-playlist"}));
}

TEST_F(EngineTest, TimerEndsTheWindow) {
  Engine& e = MakeEngine(Today(21, 59, 30));
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  e.ReconcileNow("startup");
  rec_.Clear();
  StartLoop();
  clock_.Advance(30s);
  ASSERT_TRUE(rec_.WaitTransitions(1));
  EXPECT_THAT(rec_.Transitions(), ElementsAre(Transition{false, "", "", "timer"}));
  EXPECT_THAT(rec_.Lines(), ElementsAre("INFO [schedule] Срабатывание слота → playerStop"));
  EXPECT_FALSE(e.PlaybackActive());
}

TEST_F(EngineTest, TimerStartsTheWindow) {
  Engine& e = MakeEngine(Today(7, 59, 50));
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  e.ReconcileNow("startup");
  StartLoop();
  clock_.Advance(10s);
  ASSERT_TRUE(rec_.WaitTransitions(1));
  EXPECT_THAT(rec_.Transitions(), ElementsAre(Transition{true, "P 08:00" + kDash + "22:00", "P", "timer"}));
  EXPECT_THAT(rec_.Lines(), ElementsAre("INFO [schedule] Срабатывание слота → playerStart"));
}

TEST_F(EngineTest, ABoundaryCloserThanASecondWaitsOneSecond) {
  Engine& e = MakeEngine(Today(21, 59, 59) + 700ms);
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  e.ReconcileNow("startup");
  rec_.Clear();
  StartLoop();
  // 0.9 s later the timer has not fired: the wake-up's reconcile is the one that ends playback.
  clock_.Advance(900ms);
  e.NotifyConfigChanged();
  ASSERT_TRUE(rec_.WaitTransitions(1));
  EXPECT_EQ(rec_.Transitions()[0].reason, "config");
}

TEST_F(EngineTest, ABoundaryCloserThanASecondFiresAfterOneSecond) {
  Engine& e = MakeEngine(Today(21, 59, 59) + 700ms);
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  e.ReconcileNow("startup");
  rec_.Clear();
  StartLoop();
  clock_.Advance(1s);
  ASSERT_TRUE(rec_.WaitTransitions(1));
  EXPECT_THAT(rec_.Transitions(), ElementsAre(Transition{false, "", "", "timer"}));
}

TEST_F(EngineTest, AdjacentSlotsSwitchPlaylistWithoutATransition) {
  Engine& e = MakeEngine(Today(11, 59, 30));
  e.ReplaceGraph(
      Graph{.slots = {Slot{.id = "a", .playlist_id = "P", .start_time = "08:00", .end_time = "12:00"},
                      Slot{.id = "b", .playlist_id = "Q", .start_time = "12:00", .end_time = "16:00"}}});
  e.ReconcileNow("startup");
  rec_.Clear();
  StartLoop();
  clock_.Advance(30s);
  ASSERT_TRUE(rec_.WaitLines(1));
  EXPECT_THAT(rec_.Lines(), ElementsAre("INFO [schedule] Срабатывание слота → playerStart"));
  EXPECT_THAT(rec_.Transitions(), IsEmpty());
  EXPECT_EQ(e.ActivePlaylistID(), "Q");
  EXPECT_EQ(e.Label(), "Q 12:00" + kDash + "16:00");
}

TEST_F(EngineTest, TickReconcilesWhenTheWallClockJumped) {
  Engine& e = MakeEngine(Today(12, 0));
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  e.ReconcileNow("startup");
  rec_.Clear();
  StartLoop();
  clock_.SetWall(Today(23, 0));  // the system time was set; the 10 h timer is far away
  clock_.Advance(60s);
  ASSERT_TRUE(rec_.WaitTransitions(1));
  EXPECT_THAT(rec_.Transitions(), ElementsAre(Transition{false, "", "", "watchdog"}));
}

TEST_F(EngineTest, UntimedSlotsAreReappliedEveryMinute) {
  Engine& e = MakeEngine(Today(12, 0));
  std::atomic<int> refreshes{0};
  e.SetGraphRefresher([&](const base::Context&) -> base::Status {
    ++refreshes;
    return {};
  });
  e.ReplaceGraph(Graph{.slots = {Slot{.id = "a", .playlist_id = "P"}}});
  StartLoop();  // the first pass reconciles at once
  ASSERT_TRUE(rec_.WaitTransitions(1));
  clock_.Advance(60s);
  ASSERT_TRUE(rec_.WaitLines(2));
  EXPECT_THAT(rec_.Lines(),
              ElementsAre("INFO [schedule] Срабатывание слота → playerStart",
                          "INFO [schedule] Применено P, сейчас 12:01 → без изменений (playerStart)"));
  EXPECT_THAT(rec_.Transitions(), ElementsAre(Transition{true, "P", "P", "watchdog"}));
  EXPECT_EQ(refreshes.load(), 2);
}

// Every reconcile reads the player record from the cloud: a wake-up takes one, and the minute's
// own reconcile does not follow it at once.
TEST_F(EngineTest, AWakeUpWithUntimedSlotsReadsTheGraphOnce) {
  Engine& e = MakeEngine(Today(12, 0));
  std::atomic<int> refreshes{0};
  e.SetGraphRefresher([&](const base::Context&) -> base::Status {
    ++refreshes;
    return {};
  });
  e.ReplaceGraph(Graph{.slots = {Slot{.id = "a", .playlist_id = "P"}}});
  StartLoop();
  EXPECT_EQ(refreshes.load(), 1);
  const auto settled = [&](int n) {
    for (int i = 0; i < 10000 && refreshes < n; ++i) std::this_thread::sleep_for(1ms);
    return clock_.WaitForSleepers(1);
  };
  e.NotifyConfigChanged();
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(refreshes.load(), 2);
  clock_.Advance(60s);
  ASSERT_TRUE(settled(3));
  EXPECT_EQ(refreshes.load(), 3);
}

TEST_F(EngineTest, TwoWakeupsWhileBusyGiveOneReconcile) {
  Engine& e = MakeEngine(Today(12, 0));
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  e.SetGraphRefresher([&](const base::Context&) -> base::Status {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    if (calls == 1) cv.wait(lock, [&] { return release; });
    return {};
  });
  StartLoop();
  e.NotifyConfigChanged();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls == 1; }));
  }
  e.NotifyConfigChanged();  // the loop is busy in the first reconcile
  e.NotifyConfigChanged();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls == 2; }));
  }
  // Back to waiting: a wake-up taken at once, not a third reconcile.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 2);
}

TEST_F(EngineTest, FailingRefresherIsLoggedAndTheHeldGraphIsUsed) {
  base::LogCapture log;
  Engine& e = MakeEngine(Today(12, 0));
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  e.SetGraphRefresher([](const base::Context&) {
    return base::Status(std::unexpected(base::Error("player api error 500")));
  });
  e.ReconcileNow("startup");
  e.ReconcileNow("sync-playlist");
  EXPECT_EQ(log.Count("showschedule: graph refresh: player api error 500"), 2u);
  EXPECT_TRUE(e.PlaybackActive());
  EXPECT_EQ(rec_.Transitions().size(), 1u);
}

TEST_F(EngineTest, ReplaceGraphWritesOnlyANewGraphAndEndsLocalMode) {
  Engine& e = MakeEngine(Today(12, 0));
  const fs::path file = dir_.path() / "show-schedule.json";
  const Graph g = OneWindow("P", "08:00", "22:00");
  e.ReplaceGraph(g);
  const auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '}');

  // An equal graph: no write, local mode kept.
  fs::remove(file);
  e.SetLocalMode(true);
  e.ReplaceGraph(g);
  EXPECT_FALSE(fs::exists(file));
  e.ReconcileNow("config");
  EXPECT_EQ(e.Label(), "local");

  // A different graph: written, local mode over; the next reconcile applies the graph.
  e.ReplaceGraph(OneWindow("Q", "08:00", "22:00"));
  EXPECT_TRUE(fs::exists(file));
  e.ReconcileNow("config");
  EXPECT_EQ(e.ActivePlaylistID(), "Q");
  EXPECT_EQ(e.Label(), "Q 08:00" + kDash + "22:00");
}

TEST_F(EngineTest, AFailedGraphSaveIsLoggedAndTheGraphStays) {
  base::LogCapture log;
  engine_ = std::make_unique<Engine>(EngineOptions{.clock = &clock_,
                                                   .zone = &Berlin(),
                                                   .graph_path = dir_.path() / "missing" / "g.json",
                                                   .emit = [](std::string_view, std::string_view) {}});
  clock_.SetWall(Today(12, 0));
  engine_->ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  EXPECT_EQ(log.Count("showschedule: save graph: "), 1u);
  engine_->ReconcileNow("startup");
  EXPECT_EQ(engine_->ActivePlaylistID(), "P");
}

TEST_F(EngineTest, LastKnownGraphIsLoadedAtStart) {
  ASSERT_TRUE(SaveGraph(OneWindow("P", "08:00", "22:00"), dir_.path() / "show-schedule.json"));
  Engine& e = MakeEngine(Today(12, 0));
  ASSERT_TRUE(e.LoadLastKnown());
  e.ReconcileNow("startup");
  EXPECT_EQ(e.ActivePlaylistID(), "P");

  // A broken file leaves the engine as it was.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "show-schedule.json", "{"));
  EXPECT_FALSE(e.LoadLastKnown());
  EXPECT_EQ(e.NextBoundary(Today(12, 0)), Today(22, 0));
}

TEST_F(EngineTest, LocalModePlaysWithinItsHours) {
  struct Case {
    std::string start, end;
    int hour, minute;
    bool on;
  };
  const Case cases[] = {
      {"21:30", "22:00", 4, 15, false},  // outside the hours
      {"08:00", "22:00", 8, 0, true},    // the start is inside
      {"08:00", "22:00", 21, 59, true},
      {"08:00", "22:00", 22, 0, false},  // the end is not
      {"", "", 3, 0, true},              // no hours: all day
      {"08:00", "", 3, 0, true},
      {"8h", "22:00", 3, 0, true},      // hours that can't be read: all day
      {"22:00", "08:00", 12, 0, true},  // an end not after the start: all day
      {"10:00", "10:00", 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + "-" + c.end + " at " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
    rec_.Clear();
    Engine& e = MakeEngine(Today(c.hour, c.minute));
    e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
    e.SetLocalMode(true, {c.start, c.end});
    e.ReconcileNow("startup");
    // Announced like a linked player's start inside its window; nothing when it starts outside.
    if (c.on) {
      EXPECT_THAT(rec_.Transitions(), ElementsAre(Transition{true, "local", "", "startup"}));
    } else {
      EXPECT_THAT(rec_.Transitions(), IsEmpty());
    }
    EXPECT_THAT(rec_.Lines(), IsEmpty());
    EXPECT_EQ(e.PlaybackActive(), c.on);
    EXPECT_EQ(e.ActivePlaylistID(), "");
    EXPECT_EQ(e.Label(), c.on ? "local" : "");
  }
}

// The loop wakes at the start and the end of the local hours and announces both, as it does a
// slot's; hours changed by the editor take effect at the wake-up that follows.
TEST_F(EngineTest, TheLoopStartsAndEndsLocalPlaybackAtItsHours) {
  Engine& e = MakeEngine(Today(7, 59, 50));
  std::mutex mu;
  LocalHours hours{"08:00", "08:01"};
  e.SetGraphRefresher([&](const base::Context&) -> base::Status {
    std::lock_guard lock(mu);
    e.SetLocalMode(true, hours);
    return {};
  });
  e.ReconcileNow("startup");
  EXPECT_FALSE(e.PlaybackActive());
  StartLoop();
  clock_.Advance(10s);
  ASSERT_TRUE(rec_.WaitTransitions(1));
  EXPECT_TRUE(e.PlaybackActive());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(60s);
  ASSERT_TRUE(rec_.WaitTransitions(2));
  EXPECT_THAT(rec_.Transitions(),
              ElementsAre(Transition{true, "local", "", "timer"}, Transition{false, "", "", "timer"}));
  EXPECT_FALSE(e.PlaybackActive());
  EXPECT_THAT(rec_.Lines(), IsEmpty());

  ASSERT_TRUE(clock_.WaitForSleepers(1));
  {
    std::lock_guard lock(mu);
    hours = {"07:00", "09:00"};
  }
  e.NotifyConfigChanged();
  ASSERT_TRUE(rec_.WaitTransitions(3));
  EXPECT_EQ(rec_.Transitions()[2], (Transition{true, "local", "", "config"}));
}

// Switching local mode off and waking the engine ends local playback at once.
TEST_F(EngineTest, WakeUpInLocalModeRunsTheRefresher) {
  Engine& e = MakeEngine(Today(3, 0));
  e.ReplaceGraph(OneWindow("P", "08:00", "22:00"));
  std::atomic<bool> configured_local{true};
  e.SetGraphRefresher([&](const base::Context&) -> base::Status {
    e.SetLocalMode(configured_local.load());
    return {};
  });
  e.ReconcileNow("startup");
  ASSERT_TRUE(e.PlaybackActive());
  rec_.Clear();
  StartLoop();
  configured_local = false;
  e.NotifyConfigChanged();
  ASSERT_TRUE(rec_.WaitTransitions(1));
  EXPECT_THAT(rec_.Transitions(), ElementsAre(Transition{false, "", "", "config"}));
  EXPECT_FALSE(e.PlaybackActive());
  EXPECT_EQ(e.Label(), "");
}

// A cloud that never answers holds a graph refresh until its context ends: a wake-up ends it, so
// the change that woke the engine takes effect at once.
TEST_F(EngineTest, AWakeUpCutsAHangingGraphRefreshShort) {
  Engine& e = MakeEngine(Today(3, 0));
  std::atomic<bool> configured_local{false};
  std::atomic<int> hanging{0};
  e.SetGraphRefresher([&](const base::Context& ctx) -> base::Status {
    if (configured_local) {
      e.SetLocalMode(true);
      return {};
    }
    ++hanging;
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);  // the player API waiting for an answer
    return std::unexpected(*ctx.Err());
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = cancel;
  loop_ = std::thread([this, c = ctx] { engine_->RunLoop(c); });
  for (int i = 0; i < 10000 && hanging == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(hanging, 1);

  configured_local = true;
  e.NotifyConfigChanged();
  for (int i = 0; i < 10000 && e.Label() != "local"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(e.Label(), "local");
  EXPECT_TRUE(e.PlaybackActive());
  EXPECT_EQ(hanging, 1) << "the refresh after the wake-up found local mode without the cloud";
}

TEST_F(EngineTest, NextBoundaryIsTheEarliestOverTimedSlots) {
  Engine& e = MakeEngine(Today(12, 0));
  e.ReplaceGraph(Graph{.slots = {
                           Slot{.id = "a", .playlist_id = "P", .start_time = "08:00", .end_time = "22:00"},
                           Slot{.id = "b", .playlist_id = "Q", .start_time = "13:30", .end_time = "14:00"},
                           Slot{.id = "c", .playlist_id = " ", .start_time = "12:05", .end_time = "12:10"},
                           Slot{.id = "d", .playlist_id = "R", .start_time = "x", .end_time = "12:01"},
                       }});
  EXPECT_EQ(e.NextBoundary(Today(12, 0)), Today(13, 30));
  EXPECT_EQ(e.NextBoundary(Today(13, 45)), Today(14, 0));
  e.ReplaceGraph(Graph{.slots = {Slot{.id = "d", .playlist_id = "R", .start_time = "x", .end_time = "y"}}});
  EXPECT_EQ(e.NextBoundary(Today(12, 0)), std::nullopt);
}

}  // namespace
}  // namespace orvek::showschedule
