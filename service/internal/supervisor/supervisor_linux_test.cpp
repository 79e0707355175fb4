// The supervisor with the real process table, the real session launcher and the real hang test on
// a private X server, driving a fake display program that posts heartbeats to a loopback stub of
// the local API. The supervisor's own timing runs on a fake clock.
#include <fcntl.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text.h"
#include "supervisor/hang_probe.h"
#include "supervisor/processes_linux.h"
#include "supervisor/supervisor.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "usersession/fake_session.h"
#include "usersession/session.h"

namespace orvek::supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A child of the test in a process group of its own, with its output discarded; the group is
// killed and the child reaped at the end.
class Child {
 public:
  Child(const fs::path& program, std::vector<std::string> args = {}) {
    std::string error;
    pid_ = SpawnChild({.program = program.string(),
                       .args = std::move(args),
                       .stdout_path = "/dev/null",
                       .stderr_path = "/dev/null",
                       .own_group = true},
                      &error);
    EXPECT_GT(pid_, 0) << error;
  }
  ~Child() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(LinuxDisplayProcesses, FindsTheProgramByItsFileNotItsShortName) {
  TempDir dir{"supervisor"};
  for (const char* name : {"orvek-player-display", "orvek-player-di", "orvek-player-display-old"}) {
    fs::copy_file("/bin/sleep", dir.path() / name);
  }
  Child display(dir.path() / "orvek-player-display", {"60"});
  Child prefix(dir.path() / "orvek-player-di", {"60"});  // its 15-character process name equals the display's
  Child other(dir.path() / "orvek-player-display-old", {"60"});
  LinuxDisplayProcesses processes("orvek-player-display", dir.path());
  ASSERT_TRUE(WaitFor([&] { return processes.Pids() == std::vector<int>{display.pid()}; }));

  // An update replaced the program file while it ran.
  fs::remove(dir.path() / "orvek-player-display");
  EXPECT_EQ(processes.Pids(), std::vector<int>{display.pid()});

  processes.StopAll();
  int status = 0;
  ASSERT_EQ(::waitpid(display.pid(), &status, 0), display.pid());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(processes.Pids().empty());
  EXPECT_EQ(::kill(prefix.pid(), 0), 0) << "only display programs are stopped";
}

// Every process running `program`, seen from here whatever its pid namespace.
std::vector<int> RunningFrom(const fs::path& program) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "exe", link_ec) == program) out.push_back(std::stoi(name));
  }
  return out;
}

// What the machine answers a request for a new user and pid namespace: 0 when it grants one. Asked
// in a child that does nothing else, so the test's own threads do not matter.
int UserPidNamespaceError() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 ? 0 : errno);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A display program in another pid namespace (a container, another test's private namespace) shows
// in /proc but is not this supervisor's: counting or stopping it would fight its own supervisor.
TEST(LinuxDisplayProcesses, LeavesDisplaysOfOtherPidNamespacesAlone) {
  TempDir dir{"supervisor"};
  const fs::path program = dir.path() / "orvek-player-display";
  fs::copy_file("/bin/sleep", program);
  Child nested(fs::path("/usr/bin/unshare"),
               {"--user", "--map-root-user", "--pid", "--fork", program.string(), "60"});
  Child own(program, {"60"});
  int status = 0;
  ASSERT_TRUE(WaitFor([&] {
    return RunningFrom(program).size() == 2 || ::waitpid(nested.pid(), &status, WNOHANG) == nested.pid();
  }));
  if (RunningFrom(program).size() != 2) {
    // Only a machine that refuses or caps user namespaces is a reason to skip; any other failure
    // is the test's.
    const int err = UserPidNamespaceError();
    ASSERT_TRUE(err == EPERM || err == EACCES || err == ENOSPC)
        << "unshare --user --pid failed, though the machine "
        << (err == 0 ? std::string("allows it") : "answers: " + std::string(std::strerror(err)));
    GTEST_SKIP() << "this machine refuses a private pid namespace (" << std::strerror(err) << ")";
  }
  int other = 0;
  for (int pid : RunningFrom(program))
    if (pid != own.pid()) other = pid;

  LinuxDisplayProcesses processes("orvek-player-display", dir.path());
  EXPECT_EQ(processes.Pids(), std::vector<int>{own.pid()});
  processes.StopAll();
  ASSERT_EQ(::waitpid(own.pid(), &status, 0), own.pid());
  EXPECT_EQ(::kill(other, 0), 0) << "the other namespace's display was stopped";
}

TEST(LinuxTray, StopsTheTrayThroughTheFieldScriptElseByCommandLine) {
  TempDir dir{"supervisor"};
  fs::create_directories(dir.path() / "bin");
  const auto tray = dir.path() / "bin" / "orvek-player-tray.sh";
  ASSERT_TRUE(base::WriteFileAtomic(tray, "exec sleep 60\n"));
  Child running(fs::path("/bin/sh"), {"-c", "sleep 60", tray.string()});
  ASSERT_TRUE(WaitFor([&] { return !PidsWithCommandLine(tray.string()).empty(); }));
  LinuxTray control;
  control.StopTrayProcesses(dir.path());
  int status = 0;
  ASSERT_EQ(::waitpid(running.pid(), &status, 0), running.pid());
  EXPECT_TRUE(WIFSIGNALED(status));

  const auto marker = dir.path() / "field-ran";
  ASSERT_TRUE(base::WriteFileAtomic(
      dir.path() / "bin" / "orvek-player-field.sh",
      "Stop-OrvekPlayerTrayProcesses() { echo stopping; touch '" + marker.string() + "'; }\n"));
  control.StopTrayProcesses(dir.path());
  EXPECT_TRUE(fs::exists(marker));
}

// The real runner, keeping count of the programs started with a watch on their end (the
// supervisor's displays) and of the ends reported, so that a test knows its own displays' end lines
// and can wait until none is still to come: those lines are logged by the runner's thread whenever
// the display ends, which may be after the test that started it.
class WatchCountingRunner : public usersession::Runner {
 public:
  explicit WatchCountingRunner(usersession::Runner& inner) : inner_(inner) {}

  base::Status RunCommandLine(const usersession::Command& command) override {
    if (!command.on_end) return inner_.RunCommandLine(command);
    auto watched = command;
    // The count outlives this runner: a display that never ends would report into freed memory.
    watched.on_end = [counts = counts_, on_end = command.on_end](const usersession::Ended& ended) {
      {
        // Known as this test's before its line is logged, counted as reported after.
        std::lock_guard lock(counts->mu);
        counts->own.insert(ended.pid);
      }
      on_end(ended);
      std::lock_guard lock(counts->mu);
      ++counts->reported;
      counts->cv.notify_all();
    };
    auto st = inner_.RunCommandLine(watched);
    std::lock_guard lock(counts_->mu);
    if (st) ++counts_->started;
    return st;
  }
  base::Result<std::uint32_t> RunCommandLineWait(const usersession::Command& command,
                                                 std::chrono::nanoseconds timeout) override {
    return inner_.RunCommandLineWait(command, timeout);
  }

  // Whether the display `pid` was started through this runner and has ended.
  bool EndedHere(int pid) const {
    std::lock_guard lock(counts_->mu);
    return counts_->own.contains(pid);
  }
  // Waits until the end of every watched program started so far has been reported.
  bool WaitForEveryEnd(std::chrono::seconds limit) {
    std::unique_lock lock(counts_->mu);
    return counts_->cv.wait_for(lock, limit, [&] { return counts_->reported >= counts_->started; });
  }

 private:
  struct Counts {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::size_t started = 0;
    std::size_t reported = 0;
    std::set<int> own;
  };
  usersession::Runner& inner_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// One private X server, launcher and heartbeat stub per test.
class SupervisorOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = xvfb_.Start(1024, 768);
    ASSERT_TRUE(st) << st.error().message();
    source_ = usersession::testing::OwnEnvironmentWithDisplay(xvfb_.display());
    runner_ = usersession::NewRunner(source_);
    watching_ = std::make_unique<WatchCountingRunner>(*runner_);
    // The fake display under the display program's file name, in a folder only this test uses.
    program_ = dir_.path() / "fake-display" / "orvek-player-display";
    fs::create_directories(program_.parent_path());
    std::error_code ec;
    fs::create_hard_link(ORVEK_FAKE_DISPLAY, program_, ec);
    if (ec) fs::copy_file(ORVEK_FAKE_DISPLAY, program_, ec);
    ASSERT_FALSE(ec) << ec.message();
    processes_ = std::make_unique<LinuxDisplayProcesses>("orvek-player-display", program_.parent_path());
    probe_ = std::make_unique<X11HangProbe>(
        *processes_, *runner_, base::RealClock(),
        X11HangProbe::Options{.helper = ORVEK_X11CTL,
                              .period = std::chrono::milliseconds(200),
                              .answer_timeout = std::chrono::milliseconds(1000)});
    probe_->Start();

    server_.Post("/display/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::lock_guard lock(mu_);
      last_beat_ = clock_.Steady();
      ++beats_;
      if (body.is_object() && body.contains("processId") && body["processId"].is_number_integer())
        beaten_.insert(body["processId"].get<int>());
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    fs::create_directories(dir_.path() / "display");
  }

  void TearDown() override {
    if (processes_) processes_->StopAll();
    // No display of this test may still be reported once the next test's log has begun.
    if (watching_) {
      EXPECT_TRUE(watching_->WaitForEveryEnd(std::chrono::seconds(30)))
          << "a display's end was never reported: " << ::testing::PrintToString(log_.Lines());
    }
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }

  // The display path: a launcher script that execs the fake display with these flags.
  fs::path Launcher(const std::string& flags) {
    const auto path = dir_.path() / "display" / "start-display-kiosk.sh";
    EXPECT_TRUE(base::WriteFileAtomic(
        path, "exec " + usersession::ShellQuote(program_.string()) + " " + flags + "\n"));
    return path;
  }
  std::string Beating() { return "--heartbeat " + std::to_string(port_); }

  std::unique_ptr<Supervisor> Make(const fs::path& display_path) {
    return std::make_unique<Supervisor>(
        Config{.display_path = display_path,
               .alive =
                   [this](std::chrono::nanoseconds max) {
                     std::lock_guard lock(mu_);
                     return beats_ > 0 && clock_.Steady() - last_beat_ < max;
                   }},
        Deps{.runner = watching_.get(), .processes = processes_.get(), .hang = probe_.get(), .clock = &clock_});
  }

  template <class Fn>
  void Drive(Fn fn) {
    auto done = std::async(std::launch::async, fn);
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (clock_.Sleepers() > 0) clock_.Advance(std::chrono::seconds(2));
    }
    done.get();
  }

  int Beats() {
    std::lock_guard lock(mu_);
    return beats_;
  }
  bool HasBeaten(int pid) {
    std::lock_guard lock(mu_);
    return beaten_.contains(pid);
  }
  // Waits for exactly one display, other than `old`, that has posted a heartbeat of its own (its
  // beats may all have come before this is called).
  int WaitForOneNewDisplay(const std::vector<int>& old = {}) {
    std::vector<int> pids;
    bool ok = WaitFor([&] {
      pids = processes_->Pids();
      return pids.size() == 1 && std::find(old.begin(), old.end(), pids[0]) == old.end() &&
             HasBeaten(pids[0]);
    });
    EXPECT_TRUE(ok) << "displays: " << pids.size();
    return pids.empty() ? -1 : pids[0];
  }

  // The supervisor's own lines, and apart from them the lines that say a display it started has
  // ended: these come from the thread that waits for the program, at their own moment. Only the
  // end lines of this test's displays count.
  static constexpr std::string_view kEndedPrefix = "supervisor: display pid ";
  static bool SaysEnded(const std::string& line) { return line.starts_with(kEndedPrefix); }
  bool OwnEnd(const std::string& line) const {
    return watching_->EndedHere(std::atoi(line.c_str() + kEndedPrefix.size()));
  }
  // Every line of this test: the supervisor's own and the end lines of its displays, in order.
  std::vector<std::string> Lines() {
    auto lines = log_.Lines();
    std::erase_if(lines, [&](const std::string& l) { return SaysEnded(l) && !OwnEnd(l); });
    return lines;
  }
  std::vector<std::string> OwnLines() {
    auto lines = log_.Lines();
    std::erase_if(lines, SaysEnded);
    return lines;
  }
  std::vector<std::string> EndedLines() {
    auto lines = log_.Lines();
    std::erase_if(lines, [&](const std::string& l) { return !SaysEnded(l) || !OwnEnd(l); });
    return lines;
  }
  // Waits for `n` lines that say a display ended.
  std::vector<std::string> WaitForEnded(std::size_t n) {
    EXPECT_TRUE(WaitFor([&] { return EndedLines().size() >= n; })) << ::testing::PrintToString(log_.Lines());
    return EndedLines();
  }
  static std::string KilledRegex(int pid) {
    return "supervisor: display pid " + std::to_string(pid) +
           " ended by signal 9 \\(SIGKILL\\) after [0-9hm.]+s";
  }

  usersession::testing::Xvfb xvfb_;
  usersession::testing::FakeSessionSource source_;
  std::unique_ptr<usersession::Runner> runner_;
  std::unique_ptr<WatchCountingRunner> watching_;
  fs::path program_;
  std::unique_ptr<LinuxDisplayProcesses> processes_;
  std::unique_ptr<X11HangProbe> probe_;
  base::FakeClock clock_;
  httplib::Server server_;
  std::thread listener_;
  int port_ = 0;
  std::mutex mu_;
  base::SteadyTime last_beat_{};
  int beats_ = 0;
  std::set<int> beaten_;  // the processes whose heartbeat arrived
  TempDir dir_{"supervisor"};
  base::LogCapture log_;
};

TEST_F(SupervisorOnXvfb, TwoDisplaysBecomeExactlyOne) {
  const auto launcher = Launcher(Beating());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(runner_->RunCommandLine({.argv = {"/bin/sh", launcher.string()}}));
  ASSERT_TRUE(WaitFor([&] { return processes_->Pids().size() == 2; }));
  const auto before = processes_->Pids();
  auto sup = Make(launcher);
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  WaitForOneNewDisplay(before);
  EXPECT_THAT(Lines(), ElementsAre("supervisor: watchdog: 2 display processes — resetting to one"));
}

TEST_F(SupervisorOnXvfb, AKilledDisplayIsStartedAgain) {
  const auto launcher = Launcher(Beating());
  auto sup = Make(launcher);
  Drive([&] { sup->ReconcileDisplay("startup"); });
  const int first = WaitForOneNewDisplay();
  ASSERT_GT(first, 0);
  // Killed from outside: the service log says which display ended, how and after how long.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return processes_->Pids().empty(); }));
  EXPECT_THAT(WaitForEnded(1), ElementsAre(MatchesRegex(KilledRegex(first))));
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  WaitForOneNewDisplay({first});
  EXPECT_THAT(
      Lines(),
      ElementsAre("supervisor: startup: spawning display", "supervisor: spawned display " + launcher.string(),
                  MatchesRegex(KilledRegex(first)), "supervisor: watchdog: spawning display",
                  "supervisor: spawned display " + launcher.string()));
}

// A display that ends by itself says its exit status.
TEST_F(SupervisorOnXvfb, ADisplayThatExitsSaysItsStatus) {
  const auto launcher = dir_.path() / "display" / "start-display-kiosk.sh";
  ASSERT_TRUE(base::WriteFileAtomic(launcher, "echo $$ > \"$0.pid\"; exit 3\n"));
  auto sup = Make(launcher);
  Drive([&] { sup->ReconcileDisplay("startup"); });
  const auto lines = WaitForEnded(1);
  const auto pid = base::ReadFile(launcher.string() + ".pid");
  ASSERT_TRUE(pid);
  EXPECT_THAT(lines, ElementsAre(MatchesRegex("supervisor: display pid " + base::Trim(*pid) +
                                              " exited with status 3 after [0-9hm.]+s")));
}

TEST_F(SupervisorOnXvfb, AStoppedDisplayIsSeenHungAndRestartedOnTheSecondStrike) {
  const auto launcher = Launcher(Beating());
  auto sup = Make(launcher);
  Drive([&] { sup->ReconcileDisplay("startup"); });
  const int first = WaitForOneNewDisplay();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([&] { return !probe_->Hung(); }));

  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  ASSERT_TRUE(WaitFor([&] { return probe_->Hung(); })) << "the window stops answering pings";
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_THAT(processes_->Pids(), ElementsAre(first)) << "one strike";
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  WaitForOneNewDisplay({first});
  EXPECT_FALSE(probe_->Hung());
  EXPECT_THAT(
      OwnLines(),
      IsSupersetOf({"supervisor: watchdog: display UI hung (IsHungAppWindow, strikes=2) — restarting"}));
  EXPECT_EQ(OwnLines().size(), 3u);
  EXPECT_THAT(WaitForEnded(1), ElementsAre(MatchesRegex(KilledRegex(first))));
}

TEST_F(SupervisorOnXvfb, ADisplayWhoseHeartbeatStopsIsRestarted) {
  const auto launcher = Launcher(Beating() + " --heartbeat-count 3 --heartbeat-every-ms 50");
  auto sup = Make(launcher);
  Drive([&] { sup->ReconcileDisplay("startup"); });
  const int first = WaitForOneNewDisplay();
  ASSERT_TRUE(WaitFor([&] { return Beats() >= 3; }));
  clock_.Advance(std::chrono::seconds(60));
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_THAT(processes_->Pids(), ElementsAre(first)) << "a heartbeat 60 s old is still good";
  clock_.Advance(std::chrono::seconds(30));
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  WaitForOneNewDisplay({first});
  EXPECT_THAT(WaitForEnded(1), ElementsAre(MatchesRegex(KilledRegex(first))));
  EXPECT_THAT(
      Lines(),
      ElementsAre("supervisor: startup: spawning display", "supervisor: spawned display " + launcher.string(),
                  "supervisor: watchdog: display process without heartbeat — restarting",
                  MatchesRegex(KilledRegex(first))));
}

TEST_F(SupervisorOnXvfb, ASlowFreshDisplayIsNotKilledBeforeItsGraceEnds) {
  const auto launcher = Launcher("");  // never posts a heartbeat
  auto sup = Make(launcher);
  Drive([&] { sup->ReconcileDisplay("startup"); });
  ASSERT_TRUE(WaitFor([&] { return processes_->Pids().size() == 1; }));
  const int first = processes_->Pids()[0];
  for (auto step : {std::chrono::seconds(30), std::chrono::seconds(14)}) {
    clock_.Advance(step);
    Drive([&] { sup->ReconcileDisplay("watchdog"); });
    EXPECT_THAT(processes_->Pids(), ElementsAre(first));
  }
  clock_.Advance(std::chrono::seconds(1));
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  ASSERT_TRUE(WaitFor([&] {
    auto pids = processes_->Pids();
    return pids.size() == 1 && pids[0] != first;
  }));
  EXPECT_EQ(log_.Count("supervisor: watchdog: display process without heartbeat — restarting"), 1u);
}

TEST_F(SupervisorOnXvfb, RestartReplacesTheDisplayAndStopHaltsIt) {
  const auto launcher = Launcher(Beating());
  auto sup = Make(launcher);
  Drive([&] { sup->ReconcileDisplay("startup"); });
  const int first = WaitForOneNewDisplay();
  Drive([&] { sup->Restart("api-display-restart"); });
  const int second = WaitForOneNewDisplay({first});
  sup->StopDisplay("api-runtime-stop");
  ASSERT_TRUE(WaitFor([&] { return processes_->Pids().empty(); }));
  Drive([&] { sup->ReconcileDisplay("watchdog"); });
  EXPECT_TRUE(processes_->Pids().empty()) << "halted";
  EXPECT_NE(first, second);
  EXPECT_THAT(WaitForEnded(2),
              UnorderedElementsAre(MatchesRegex(KilledRegex(first)), MatchesRegex(KilledRegex(second))));
  EXPECT_THAT(
      OwnLines(),
      ElementsAre("supervisor: startup: spawning display", "supervisor: spawned display " + launcher.string(),
                  "supervisor: restart (api-display-restart): stopping display",
                  "supervisor: restart (api-display-restart): spawned display " + launcher.string(),
                  "supervisor: stop (api-runtime-stop): stopping display (halted)"));
}

TEST_F(SupervisorOnXvfb, HangProbeSaysNotHungWithoutDisplayOrServer) {
  probe_->ProbeOnce();
  EXPECT_FALSE(probe_->Hung());
  const auto launcher = Launcher(Beating());
  ASSERT_TRUE(runner_->RunCommandLine({.argv = {"/bin/sh", launcher.string()}}));
  const int pid = WaitForOneNewDisplay();
  ::kill(pid, SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return probe_->Hung(); }));
  xvfb_.Stop();  // the X server went away with the display still frozen
  ASSERT_TRUE(WaitFor([&] { return !probe_->Hung(); }));
}

}  // namespace
}  // namespace orvek::supervisor
