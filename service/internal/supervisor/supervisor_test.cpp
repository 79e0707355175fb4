// The supervisor's rules on a fake clock with a fake process table, hang test, tray and runner.
#include "supervisor/supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "supervisor/display_output.h"
#include "support/temp_dir.h"
#include "usersession/fake_session.h"

namespace orvek::supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using usersession::testing::FakeRunner;

class FakeProcesses : public DisplayProcesses {
 public:
  std::vector<int> Pids() override {
    std::lock_guard lock(mu);
    counted.push_back(clock ? clock->Steady() : base::SteadyTime());
    return pids;
  }
  void StopAll() override {
    std::lock_guard lock(mu);
    ++stops;
    pids.clear();
  }
  void Add(int pid) {
    std::lock_guard lock(mu);
    pids.push_back(pid);
  }

  std::mutex mu;
  std::vector<int> pids;
  int stops = 0;
  std::vector<base::SteadyTime> counted;  // when each pass counted
  base::Clock* clock = nullptr;
};

class FakeHang : public HangProbe {
 public:
  bool Hung() override { return hung; }
  void Forget() override {
    ++forgets;
    hung = false;
  }
  std::atomic<bool> hung{false};
  std::atomic<int> forgets{0};
};

class FakeTray : public Tray {
 public:
  void StopTrayProcesses(const fs::path& install_dir) override { stopped.push_back(install_dir); }
  std::vector<fs::path> stopped;
};

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    processes_.clock = &clock_;
    // A started display shows up in the process table.
    runner_.on_start = [this](const usersession::Command& cmd) {
      if (cmd.argv.back().find("tray") == std::string::npos) processes_.Add(next_pid_++);
      return base::Status();
    };
    fs::create_directories(dir_.path() / "display");
    display_ = dir_.path() / "display" / "orvek-player-display";
    EXPECT_TRUE(base::WriteFileAtomic(display_, "", {.mode = 0755}));
  }

  std::unique_ptr<Supervisor> Make(fs::path path, fs::path output = {}) {
    return std::make_unique<Supervisor>(
        Config{.display_path = std::move(path),
               .alive =
                   [this](std::chrono::nanoseconds max) {
                     asked_age_ = max;
                     return alive_.load();
                   },
               .output = std::move(output)},
        Deps{.runner = &runner_, .processes = &processes_, .hang = &hang_, .tray = &tray_, .clock = &clock_});
  }
  std::unique_ptr<Supervisor> Make() { return Make(display_); }

  // Runs `fn` on its own thread and moves the fake clock on whenever it sleeps (the 2 s waits),
  // until it returns.
  template <class Fn>
  void Drive(Fn fn) {
    auto done = std::async(std::launch::async, fn);
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (clock_.Sleepers() > 0) clock_.Advance(std::chrono::seconds(2));
    }
    done.get();
  }

  std::size_t DisplayStarts() {
    std::size_t n = 0;
    for (const auto& c : runner_.Calls()) n += c.argv.back().find("tray") == std::string::npos ? 1 : 0;
    return n;
  }

  TempDir dir_{"supervisor"};
  fs::path display_;
  base::FakeClock clock_;
  FakeRunner runner_;
  FakeProcesses processes_;
  FakeHang hang_;
  FakeTray tray_;
  std::atomic<bool> alive_{true};
  std::chrono::nanoseconds asked_age_{0};
  int next_pid_ = 100;
  base::LogCapture log_;
};

TEST_F(SupervisorTest, StartsADisplayWhenNoneRuns) {
  auto sup = Make();
  Drive([&] { sup->ReconcileDisplay("startup"); });
  EXPECT_THAT(log_.Lines(), ElementsAre("supervisor: startup: spawning display",
                                        "supervisor: spawned display " + display_.string()));
  ASSERT_EQ(runner_.CallCount(), 1u);
  EXPECT_EQ(runner_.Calls()[0].argv, (std::vector<std::string>{display_.string()}));
  EXPECT_FALSE(runner_.Calls()[0].waited);
}

TEST_F(SupervisorTest, ARunningDisplayWithoutHeartbeatIsRestartedAfterTwoSeconds) {
  // A service start finds the display of an earlier run, which has not posted to this one yet.
  processes_.Add(7);
  alive_ = false;
  auto sup = Make();
  auto pass = std::async(std::launch::async, [&] { sup->ReconcileDisplay("startup"); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(processes_.stops, 1);
  EXPECT_EQ(runner_.CallCount(), 0u) << "nothing starts during the 2 s wait";
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(pass.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock_.Advance(std::chrono::milliseconds(1));
  pass.get();
  EXPECT_EQ(runner_.CallCount(), 1u);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("supervisor: startup: display process without heartbeat — restarting"));
  EXPECT_EQ(asked_age_, std::chrono::seconds(90));
  EXPECT_EQ(hang_.forgets, 1);
}

TEST_F(SupervisorTest, SeveralDisplaysAreResetToOne) {
  processes_.pids = {11, 12};
  auto sup = Make();
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_THAT(log_.Lines(), ElementsAre("supervisor: watchdog: 2 display processes — resetting to one"));
  EXPECT_EQ(processes_.stops, 1);
  EXPECT_EQ(processes_.pids.size(), 1u);
  EXPECT_EQ(DisplayStarts(), 1u);
}

TEST_F(SupervisorTest, AHungWindowNeedsTwoPassesInARow) {
  processes_.Add(5);
  auto sup = Make();
  hang_.hung = true;
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_EQ(runner_.CallCount(), 0u) << "one strike is not enough";
  hang_.hung = false;
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  hang_.hung = true;
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_EQ(runner_.CallCount(), 0u) << "a good pass in between starts the count again";
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_THAT(log_.Lines(),
              ElementsAre("supervisor: watchdog: display UI hung (IsHungAppWindow, strikes=2) — restarting"));
  EXPECT_EQ(processes_.stops, 1);
  EXPECT_EQ(DisplayStarts(), 1u);
}

TEST_F(SupervisorTest, StaleHeartbeatRestartsOnlyAfterTheStartGrace) {
  auto sup = Make();
  alive_ = false;  // this display never posts a heartbeat
  Drive([&] { sup->ReconcileDisplay("startup"); });
  ASSERT_EQ(DisplayStarts(), 1u);
  for (auto at : {std::chrono::seconds(15), std::chrono::seconds(44)}) {
    clock_.Advance(at - (clock_.Steady() - processes_.counted.front()));
    Drive([&] { sup->ReconcileDisplay("watchdog"); });
    EXPECT_EQ(DisplayStarts(), 1u) << "still starting at " << at.count() << " s";
  }
  clock_.Advance(std::chrono::seconds(1));
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_EQ(DisplayStarts(), 2u);
  EXPECT_EQ(log_.Count("supervisor: watchdog: display process without heartbeat — restarting"), 1u);
}

TEST_F(SupervisorTest, NoAliveCallbackCountsAsNoHeartbeat) {
  processes_.Add(5);
  Supervisor sup(
      {.display_path = display_},
      {.runner = &runner_, .processes = &processes_, .hang = &hang_, .tray = &tray_, .clock = &clock_});
  Drive([&] { sup.ReconcileDisplay("watchdog"); });
  EXPECT_EQ(log_.Count("display process without heartbeat — restarting"), 1u);
}

TEST_F(SupervisorTest, SpawnFailuresAreLoggedAndLeftToTheNextPass) {
  runner_.on_start = [](const usersession::Command&) {
    return base::Status(std::unexpected(base::Error("no active console session")));
  };
  auto sup = Make();
  Drive([&] { sup->ReconcileDisplay("startup"); });
  processes_.pids = {1, 2};
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_THAT(log_.Lines(), ElementsAre("supervisor: startup: spawning display",
                                        "supervisor: spawn: no active console session",
                                        "supervisor: watchdog: 2 display processes — resetting to one",
                                        "supervisor: spawn after reset: no active console session"));

  auto missing = Make(dir_.path() / "nowhere" / "orvek-player-display");
  Drive([&] { missing->ReconcileDisplay("watchdog"); });
  EXPECT_EQ(log_.Lines().back(), "supervisor: spawn: stat " +
                                     (dir_.path() / "nowhere" / "orvek-player-display").string() +
                                     ": no such file or directory");
}

TEST_F(SupervisorTest, LaunchCommandLine) {
  using Argv = std::vector<std::string>;
  EXPECT_EQ(LaunchCommandLine("/opt/x/display/start-display-kiosk.sh").value_or(Argv{}),
            (Argv{"/bin/sh", "/opt/x/display/start-display-kiosk.sh"}));
  EXPECT_EQ(LaunchCommandLine("/opt/x/display/Start.SH").value_or(Argv{}),
            (Argv{"/bin/sh", "/opt/x/display/Start.SH"}))
      << "a launcher script needs not exist yet: the shell says what is wrong";
  EXPECT_EQ(LaunchCommandLine(display_).value_or(Argv{}), (Argv{display_.string()}));
  auto missing = LaunchCommandLine("/opt/x/display/orvek-player-display");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat /opt/x/display/orvek-player-display: no such file or directory");
}

TEST_F(SupervisorTest, StopHaltsUntilRestart) {
  processes_.Add(5);
  auto sup = Make();
  sup->StopDisplay("api-runtime-stop");
  EXPECT_EQ(processes_.stops, 1);
  const auto counted = processes_.counted.size();
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_EQ(processes_.counted.size(), counted) << "a halted pass counts nothing";
  EXPECT_EQ(runner_.CallCount(), 0u);

  Drive([&] { sup->Restart("api-display-restart"); });
  EXPECT_EQ(DisplayStarts(), 1u);
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_EQ(processes_.counted.size(), counted + 1) << "supervision resumed";
  EXPECT_THAT(log_.Lines(),
              ElementsAre("supervisor: stop (api-runtime-stop): stopping display (halted)",
                          "supervisor: restart (api-display-restart): stopping display",
                          "supervisor: restart (api-display-restart): spawned display " + display_.string()));
}

TEST_F(SupervisorTest, RestartReportsASpawnFailure) {
  runner_.on_start = [](const usersession::Command&) {
    return base::Status(std::unexpected(base::Error("start x: permission denied")));
  };
  auto sup = Make();
  Drive([&] { sup->Restart("api-display-restart"); });
  EXPECT_EQ(log_.Lines().back(),
            "supervisor: restart (api-display-restart): spawn: start x: permission denied");
}

TEST_F(SupervisorTest, EmptyDisplayPathSupervisesNothing) {
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  Supervisor sup({}, {.runner = &runner_,
                      .processes = &processes_,
                      .hang = &hang_,
                      .tray = &tray_,
                      .clock = &clock_,
                      .on_tick = [&] {
                        std::lock_guard lock(mu);
                        ++ticks;
                        cv.notify_all();
                      }});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { sup.Run(ctx); });
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(15));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= i; }));
  }
  cancel();
  loop.join();
  sup.Restart("api-display-restart");
  EXPECT_TRUE(processes_.counted.empty());
  EXPECT_EQ(runner_.CallCount(), 0u);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("supervisor: display path empty — watchdog only (expect external display)",
                          "supervisor: restart (api-display-restart): display path empty — skipped"));
}

TEST_F(SupervisorTest, PassesComeAtStartThenEveryFifteenSecondsFromFortyFive) {
  processes_.Add(5);  // healthy all along
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  Supervisor sup({.display_path = display_, .alive = [](auto) { return true; }}, {.runner = &runner_,
                                                                                  .processes = &processes_,
                                                                                  .hang = &hang_,
                                                                                  .tray = &tray_,
                                                                                  .clock = &clock_,
                                                                                  .on_tick = [&] {
                                                                                    std::lock_guard lock(mu);
                                                                                    ++ticks;
                                                                                    cv.notify_all();
                                                                                  }});
  const auto start = clock_.Steady();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { sup.Run(ctx); });
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(15));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= i; }));
  }
  cancel();
  loop.join();
  std::vector<long> at;
  for (auto t : processes_.counted)
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
  EXPECT_EQ(at, (std::vector<long>{0, 45, 60, 75, 90}));
  EXPECT_TRUE(log_.Lines().empty()) << "a healthy display leaves no lines";
}

TEST_F(SupervisorTest, TrayIsRestartedWithTheDisplayWhenItsScriptExists) {
  const auto bin = dir_.path() / "bin";
  fs::create_directories(bin);
  auto sup = Make();
  Drive([&] { sup->ReconcileDisplay("startup"); });
  EXPECT_TRUE(tray_.stopped.empty()) << "no tray script: nothing tray-related runs";
  EXPECT_EQ(runner_.CallCount(), 1u);

  ASSERT_TRUE(base::WriteFileAtomic(bin / "orvek-player-tray.sh", "sleep 600\n"));
  Drive([&] { sup->Restart("api-display-restart"); });
  EXPECT_THAT(tray_.stopped, ElementsAre(dir_.path()));
  ASSERT_EQ(runner_.CallCount(), 3u);
  EXPECT_EQ(runner_.Calls()[2].argv,
            (std::vector<std::string>{"/bin/sh", (bin / "orvek-player-tray.sh").string()}));
  EXPECT_EQ(log_.Lines().back(),
            "supervisor: restart (api-display-restart): spawned display " + display_.string());
  EXPECT_EQ(log_.Count("supervisor: spawned orvek-player-tray"), 1u);

  // A tray that can't start never fails the display; a display that can't start starts no tray.
  runner_.on_start = [this](const usersession::Command& cmd) {
    if (cmd.argv.back().find("tray") != std::string::npos)
      return base::Status(std::unexpected(base::Error("tray broke")));
    processes_.Add(next_pid_++);
    return base::Status();
  };
  Drive([&] { sup->Restart("api-display-restart"); });
  EXPECT_EQ(log_.Count("supervisor: spawn tray: tray broke"), 1u);
  EXPECT_EQ(log_.Lines().back(),
            "supervisor: restart (api-display-restart): spawned display " + display_.string());

  runner_.on_start = [](const usersession::Command&) {
    return base::Status(std::unexpected(base::Error("no")));
  };
  const auto stopped = tray_.stopped.size();
  Drive([&] { sup->Restart("api-display-restart"); });
  EXPECT_EQ(tray_.stopped.size(), stopped);

  sup->StopDisplay("api-runtime-stop");
  EXPECT_EQ(tray_.stopped.size(), stopped) << "stopping the display leaves the tray alone";
}

// The display's output goes to a file of the service's, marked at each start and kept within its
// bound by the starts and the passes; a file that can't be kept never keeps the display from starting.
TEST_F(SupervisorTest, TheDisplaysOutputIsKeptMarkedAndBounded) {
  const fs::path output = dir_.path() / "display.log";
  const fs::path older = dir_.path() / "display.log.1";
  std::string big;
  for (int i = 0; big.size() <= kDisplayOutputMaxBytes; ++i) big += "[window] line " + std::to_string(i) + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(output, big));

  auto sup = Make(display_, output);
  Drive([&] { sup->ReconcileDisplay("startup"); });
  ASSERT_EQ(runner_.CallCount(), 1u);
  EXPECT_EQ(runner_.Calls()[0].output_path, output);
  // The start cut the file first: the newest whole lines went to .1, and the file holds the mark.
  const std::string kept = base::ReadFile(older).value_or("");
  EXPECT_LE(kept.size(), kDisplayOutputMaxBytes);
  EXPECT_TRUE(big.ends_with(kept));
  EXPECT_TRUE(kept.starts_with("[window] line ")) << kept.substr(0, 40);
  const std::string marked = base::ReadFile(output).value_or("");
  EXPECT_TRUE(marked.ends_with(" supervisor: starting " + display_.string() + "\n")) << marked;
  EXPECT_EQ(std::count(marked.begin(), marked.end(), '\n'), 1);

  // A running display wrote a lot: the next pass cuts the file again.
  {
    std::ofstream(output, std::ios::app) << big;
  }
  clock_.Advance(std::chrono::seconds(60));
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_EQ(runner_.CallCount(), 1u);
  EXPECT_EQ(base::ReadFile(output).value_or("?"), "");
  EXPECT_LE(base::ReadFile(older).value_or("").size(), kDisplayOutputMaxBytes);

  // Its folder gone: the display starts with its output nowhere, and the log says why.
  processes_.StopAll();
  auto lost = Make(display_, dir_.path() / "gone" / "display.log");
  Drive([&] { lost->ReconcileDisplay("startup"); });
  ASSERT_EQ(DisplayStarts(), 2u);
  EXPECT_EQ(runner_.Calls().back().output_path, fs::path());
  EXPECT_EQ(log_.Count("supervisor: display output: open " + (dir_.path() / "gone" / "display.log").string() +
                       ": no such file or directory"),
            1u);
}

TEST(DisplayUIHung, AnswersThroughTheSlot) {
  SetDisplayUIHungForTest([] { return true; });
  EXPECT_TRUE(DisplayUIHung());
  SetDisplayUIHungForTest([] { return false; });
  EXPECT_FALSE(DisplayUIHung());
  SetDisplayUIHungForTest(nullptr);
}

}  // namespace
}  // namespace orvek::supervisor
