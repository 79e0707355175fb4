#include "usersession/usersession.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "usersession/fake_session.h"
#include "usersession/session.h"

namespace orvek::usersession {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::FakeSessionSource;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Slurp(const fs::path& p) {
  auto data = base::ReadFile(p);
  return data ? *data : std::string();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "Key:\tvalue" of /proc/<pid>/status.
std::string ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      auto v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return {};
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 && ProcStatus(pid, "State").rfind("Z", 0) != 0; }

// The pid a started program writes as its first line, once it has (0 when it never does).
pid_t PidWrittenTo(const fs::path& out) {
  std::string text;
  for (int i = 0; i < 400 && text.find('\n') == std::string::npos; ++i) {
    text = Slurp(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return text.find('\n') == std::string::npos ? 0 : std::stoi(text);
}

int ZombieChildren() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (ProcStatus(pid, "PPid") == self && ProcStatus(pid, "State").rfind("Z", 0) == 0) ++n;
  }
  return n;
}

class UserSessionRun : public ::testing::Test {
 protected:
  FakeSessionSource source_ = testing::OwnEnvironmentWithDisplay(":42");
  std::unique_ptr<Runner> runner_ = NewRunner(source_);
  TempDir dir_{"usersession"};
};

TEST_F(UserSessionRun, WaitReturnsTheExitCode) {
  auto code = runner_->RunCommandLineWait({.argv = {"/bin/sh", "-c", "exit 5"}}, std::chrono::seconds(30));
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 5u);
  code = runner_->RunCommandLineWait({.argv = {"sh", "-c", "kill -TERM $$"}}, std::chrono::seconds(30));
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 128u + SIGTERM) << "found in PATH; a signal gives 128+N";
}

TEST_F(UserSessionRun, TimeOutKillsTheProgramAndWhatItStarted) {
  const auto out = dir_.path() / "out";
  const auto start = std::chrono::steady_clock::now();
  auto code = runner_->RunCommandLineWait(
      {.argv = {"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, .stdout_path = out}, std::chrono::seconds(1));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "process timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const auto lines = Lines(Slurp(out));
  ASSERT_EQ(lines.size(), 1u);
  const pid_t sleeper = std::stoi(lines[0]);
  for (int i = 0; i < 200 && Alive(sleeper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(Alive(sleeper)) << "the program's own child dies with its group";
}

TEST_F(UserSessionRun, StartErrors) {
  auto st = runner_->RunCommandLine({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "start /nonexistent/program: no such file or directory");

  auto code = runner_->RunCommandLineWait({.argv = {"orvek-no-such-program"}}, std::chrono::seconds(5));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "start orvek-no-such-program: executable file not found in $PATH");

  st = runner_->RunCommandLine({.argv = {}});
  EXPECT_FALSE(st);

  FakeSessionSource nobody;  // no DISPLAY, no logind session
  nobody.uid = 0;
  auto no_session = NewRunner(nobody);
  st = no_session->RunCommandLine({.argv = {"/bin/true"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no active console session");
}

TEST_F(UserSessionRun, StandardInputAndOutputAreFilesTheServiceOpens) {
  const auto in = dir_.path() / "script.sh";
  const auto out = dir_.path() / "out";
  ASSERT_TRUE(base::WriteFileAtomic(in, "echo \"display=$DISPLAY\"\n"));
  auto code = runner_->RunCommandLineWait({.argv = {"/bin/sh", "-s"}, .stdin_path = in, .stdout_path = out},
                                          std::chrono::seconds(30));
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(Slurp(out), "display=:42\n");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An output file takes both streams and keeps what it held; without one, standard error is dropped.
  const auto log = dir_.path() / "log";
  ASSERT_TRUE(base::WriteFileAtomic(log, "earlier\n"));
  const std::vector<std::string> both = {"/bin/sh", "-c", "echo out; echo err >&2"};
  ASSERT_TRUE(runner_->RunCommandLineWait({.argv = both, .output_path = log}, std::chrono::seconds(30)));
  EXPECT_EQ(Slurp(log), "earlier\nout\nerr\n");
  ASSERT_TRUE(runner_->RunCommandLineWait({.argv = both, .stdout_path = out}, std::chrono::seconds(30)));
  EXPECT_EQ(Slurp(out), "out\n");
}

TEST_F(UserSessionRun, DetachedProgramHasItsOwnSessionAndNoFdsOfTheService) {
  const auto out = dir_.path() / "out";
  // A descriptor without close-on-exec, as a careless library might leave one.
  int null = ::open("/dev/null", O_RDONLY);
  int leaky = ::fcntl(null, F_DUPFD, 100);
  ::close(null);
  ASSERT_GE(leaky, 100);
  auto st = runner_->RunCommandLine(
      {.argv = {"/bin/sh", "-c", "echo $$; ls /proc/$$/fd; exec sleep 60"}, .stdout_path = out});
  ::close(leaky);
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    lines = Lines(Slurp(out));
    if (lines.size() >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GE(lines.size(), 2u);
  const pid_t pid = std::stoi(lines[0]);
  EXPECT_NE(ProcStatus(pid, "PPid"), std::to_string(::getpid())) << "not our child";
  EXPECT_NE(::getsid(pid), ::getsid(0));
  std::vector<std::string> fds(lines.begin() + 1, lines.end());
  EXPECT_THAT(fds, Not(Contains(std::to_string(leaky))));
  ::kill(pid, SIGKILL);
}

// Also when the starter waits for its end.
TEST_F(UserSessionRun, ProgramOutlivesTheProcessThatStartedIt) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    const auto out = dir_.path() / (watched ? "watched-pid" : "pid");
    // The child runs the launcher's code, which allocates: only safe while no other thread runs.
    ASSERT_EQ(ThreadsOfThisProcess(), 1);
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      Command command{.argv = {"/bin/sh", "-c", "echo $$; exec sleep 60"}, .stdout_path = out};
      if (watched) command.on_end = [](const Ended&) {};
      auto st = runner_->RunCommandLine(command);
      ::_exit(st ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const pid_t pid = PidWrittenTo(out);
    ASSERT_GT(pid, 0) << "the program wrote no pid";
    EXPECT_TRUE(Alive(pid)) << "still running after its starter exited";
    ::kill(pid, SIGKILL);
  }
}

// A program started with on_end is the service's child: its end is heard, whether it exited or a
// signal ended it, and it is reaped.
TEST_F(UserSessionRun, AWatchedProgramsEndIsReported) {
  struct Case {
    std::string script;
    bool signaled;
    int code;
  };
  for (const Case& c : {Case{"echo $$; exit 3", false, 3}, Case{"echo $$; kill -TERM $$", true, SIGTERM},
                        Case{"echo $$; exec sleep 60", true, SIGKILL}}) {
    SCOPED_TRACE(c.script);
    const auto out = dir_.path() / "pid";
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Ended> ended;
    const auto before = std::chrono::steady_clock::now();
    auto st = runner_->RunCommandLine(
        {.argv = {"/bin/sh", "-c", c.script}, .stdout_path = out, .on_end = [&](const Ended& e) {
           std::lock_guard lock(mu);
           ended = e;
           cv.notify_all();
         }});
    ASSERT_TRUE(st) << st.error().message();
    const pid_t pid = PidWrittenTo(out);
    ASSERT_GT(pid, 0) << "the program wrote no pid";
    EXPECT_NE(::getsid(pid), ::getsid(0)) << "a session of its own";
    if (c.code == SIGKILL) ::kill(pid, SIGKILL);  // from outside
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended.has_value(); }));
    EXPECT_EQ(ended->pid, pid);
    EXPECT_EQ(ended->signaled, c.signaled);
    EXPECT_EQ(ended->code, c.code);
    EXPECT_GT(ended->ran.count(), 0);
    EXPECT_LE(ended->ran, std::chrono::steady_clock::now() - before);
  }
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST_F(UserSessionRun, ManyLaunchesLeaveNoZombies) {
  for (int i = 0; i < 200; ++i) {
    auto st = runner_->RunCommandLine({.argv = {"/bin/true"}});
    ASSERT_TRUE(st) << i << ": " << st.error().message();
  }
  for (int i = 0; i < 20; ++i) {
    auto code = runner_->RunCommandLineWait({.argv = {"/bin/true"}}, std::chrono::seconds(10));
    ASSERT_TRUE(code);
  }
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST_F(UserSessionRun, StartsAsTheSessionUserWithItsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  FakeSessionSource src;
  src.uid = 0;
  src.env = {{"SECRET_OF_THE_SERVICE", "x"}};
  LoginSession s;
  s.id = "c1";
  s.uid = 65534;
  s.type = "x11";
  s.klass = "user";
  s.display = ":42";
  s.seat = "seat0";
  s.active = true;
  src.sessions = {s};
  src.users[65534] = UserRecord{.name = "nobody",
                                .uid = 65534,
                                .gid = 65534,
                                .home = "/nonexistent",
                                .shell = "/usr/sbin/nologin",
                                .groups = {65534}};
  src.xauthority[65534] = "/tmp/xauth-of-nobody";
  src.existing = {"/run/user/65534"};
  auto runner = NewRunner(src);
  const auto out = dir_.path() / "out";
  auto code = runner->RunCommandLineWait(
      {.argv = {"/bin/sh", "-c", "id -u; id -G; env | sort"}, .stdout_path = out}, std::chrono::seconds(30));
  ASSERT_TRUE(code) << code.error().message();
  ASSERT_EQ(*code, 0u);
  const auto lines = Lines(Slurp(out));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "65534");
  EXPECT_EQ(lines[1], "65534") << "the service's groups are dropped";
  for (const char* want : {"HOME=/nonexistent", "USER=nobody", "DISPLAY=:42",
                           "XAUTHORITY=/tmp/xauth-of-nobody", "XDG_RUNTIME_DIR=/run/user/65534"}) {
    EXPECT_THAT(lines, Contains(std::string(want)));
  }
  EXPECT_THAT(lines, Not(Contains(std::string("SECRET_OF_THE_SERVICE=x"))));
}

TEST_F(UserSessionRun, ShellQuoteKeepsEveryStringOneWord) {
  for (std::string s : {"plain", "/opt/Orvek Player/service/x", "it's", "$(touch pwned)", "a;b|c&d", "`x`",
                        "line\nbreak", "'", "''", ""}) {
    SCOPED_TRACE(s);
    const auto out = dir_.path() / "out";
    auto code = runner_->RunCommandLineWait(
        {.argv = {"/bin/sh", "-c", "printf '%s' " + ShellQuote(s)}, .stdout_path = out},
        std::chrono::seconds(10));
    ASSERT_TRUE(code);
    EXPECT_EQ(Slurp(out), s);
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(X11HelperPath, LivesBesideTheProgram) {
  auto self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(X11HelperPath(), self.parent_path() / "orvek-player-x11ctl");
}

}  // namespace
}  // namespace orvek::usersession
