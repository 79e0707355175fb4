#include "servicediag/servicediag.h"

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/timestamp.h"
#include "base/write_health.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace orvek::servicediag {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::Diagnostics;
using nlohmann::ordered_json;

ordered_json ReadJson(const fs::path& p) {
  auto text = base::ReadFile(p);
  if (!text) return nullptr;
  auto j = base::ParseOrderedJson(*text);
  return j ? *j : ordered_json("undecodable");
}

void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Waits (in real time, generously) until `pred` holds.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class DiagTest : public ::testing::Test {
 protected:
  std::unique_ptr<Diagnostics> Make(int pid, std::chrono::nanoseconds min_rewrite = 1s) {
    return std::make_unique<Diagnostics>(
        internal::Options{.clock = &clock_,
                          .state_dir = dir_,
                          .pid = pid,
                          .service_version = [] { return std::string("1.2.3"); },
                          .cloud_log =
                              [this](std::string_view level, std::string_view msg) {
                                cloud_.push_back(std::string(level) + " " + std::string(msg));
                              },
                          .min_rewrite = min_rewrite});
  }
  std::string Rfc(base::SysTime t) const { return base::FormatRFC3339Nano(t); }
  ordered_json Snapshot() const { return ReadJson(dir_ / "service-runtime.json"); }

  base::FakeClock clock_;
  TempDir tmp_{"servicediag"};
  const fs::path dir_ = tmp_.path();
  std::vector<std::string> cloud_;
};

TEST_F(DiagTest, PostMortemOfThePreviousRun) {
  struct Case {
    const char* name;
    std::string snapshot;  // with {HB} for the previous heartbeat time
    std::chrono::seconds heartbeat_age;
    std::string marker;       // "" for none; {AT} for heartbeat + 1 s, {BEFORE} for heartbeat - 1 s
    std::string want_reason;  // "" for no report
    std::string want_line;
    bool marker_left;
  };
  const std::string snap =
      R"({"pid":111,"serviceVersion":"1.0","runtimeVersion":"gcc-12.2.0","os":"linux","arch":"amd64",)"
      R"("startedAt":"2024-01-01T00:00:00Z","heartbeatAt":"{HB}","uptimeSec":5,"inFlightJobs":["files.reconcile","sync.cycle"],)"
      R"("lastCompletedJob":{"name":"device.info","at":"{HB}","durationMs":12}})";
  const Case cases[] = {
      {"orderly end", snap, 30s, R"({"pid":111,"at":"{AT}","reason":"app_run_exit"})", "", "", false},
      {"killed 30 s ago", snap, 30s, "", "abrupt_exit",
       "service post-mortem: previous run pid=111 ended abrupt_exit; last heartbeat 30s ago; "
       "inFlight=[files.reconcile sync.cycle]; lastCompleted=device.info",
       false},
      {"exactly 120 s", snap, 120s, "", "abrupt_exit", "last heartbeat 2m0s ago", false},
      {"five minutes", snap, 300s, "", "stale_heartbeat", "ended stale_heartbeat; last heartbeat 5m0s ago",
       false},
      {"marker of another pid", snap, 30s, R"({"pid":222,"at":"{AT}","reason":"app_run_exit"})",
       "abrupt_exit", "pid=111 ended abrupt_exit", true},
      {"marker older than the heartbeat", snap, 30s, R"({"pid":111,"at":"{BEFORE}","reason":"x"})",
       "abrupt_exit", "pid=111 ended abrupt_exit", true},
      {"eight days", snap, 8 * 86400s, "", "", "", false},
      {"own pid", R"({"pid":999,"heartbeatAt":"{HB}"})", 30s, "", "", "", false},
      {"pid 0", R"({"pid":0,"heartbeatAt":"{HB}"})", 30s, "", "", "", false},
      {"no heartbeat", R"({"pid":111})", 30s, "", "", "", false},
      {"zero heartbeat", R"({"pid":111,"heartbeatAt":"0001-01-01T00:00:00Z"})", 30s, "", "", "", false},
      {"broken", R"({"pid":111,"heartbe)", 30s, "", "", "", false},
      {"bare snapshot", R"({"pid":7,"heartbeatAt":"{HB}"})", 65s, "", "abrupt_exit",
       "service post-mortem: previous run pid=7 ended abrupt_exit; last heartbeat 1m5s ago; inFlight=[]; "
       "lastCompleted=",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cloud_.clear();
    const base::SysTime hb = clock_.Now() - c.heartbeat_age;
    auto fill = [&](std::string s) {
      for (auto [key, t] : {std::pair{"{HB}", hb}, {"{AT}", hb + 1s}, {"{BEFORE}", hb - 1s}}) {
        for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key))
          s.replace(pos, std::strlen(key), Rfc(t));
      }
      return s;
    };
    WriteText(dir_ / "service-runtime.json", fill(c.snapshot));
    if (!c.marker.empty()) WriteText(dir_ / "service-exit.json", fill(c.marker));
    const ordered_json previous = ReadJson(dir_ / "service-runtime.json");

    base::LogCapture log;
    auto diag = Make(999);
    diag->OnStartup();
    const ordered_json death = ReadJson(dir_ / "service-last-death.json");
    if (c.want_reason.empty()) {
      EXPECT_TRUE(death.is_null()) << death.dump();
      EXPECT_EQ(log.Count("service post-mortem"), 0u);
      EXPECT_TRUE(cloud_.empty());
    } else {
      EXPECT_EQ(death["reason"], c.want_reason);
      EXPECT_EQ(death["detectedAt"], Rfc(clock_.Now()));
      EXPECT_EQ(death["previous"], previous);  // as read, every key
      EXPECT_TRUE(log.Contains(c.want_line)) << (log.Lines().empty() ? "" : log.Lines().front());
      ASSERT_EQ(cloud_.size(), 1u);
      EXPECT_TRUE(cloud_[0].starts_with("WARN [service] startup previous=" + c.want_reason + " pid="))
          << cloud_[0];
    }
    if (std::string(c.name) == "killed 30 s ago") {
      EXPECT_EQ(cloud_.at(0),
                "WARN [service] startup previous=abrupt_exit pid=111 runtime=gcc-12.2.0 "
                "inFlight=[files.reconcile sync.cycle] lastJob=device.info");
    }
    EXPECT_EQ(fs::exists(dir_ / "service-exit.json"), c.marker_left);
    EXPECT_TRUE(
        log.Contains("service startup: version=1.2.3 runtime=" + internal::RuntimeVersion() + " pid=999"));
    EXPECT_EQ(Snapshot()["pid"], 999);  // the new run's snapshot replaced the old one
  }
}

TEST_F(DiagTest, SnapshotRecordsJobs) {
  const base::SysTime start = clock_.Now();
  auto diag = Make(42, 0s);
  diag->OnStartup();
  ordered_json s = Snapshot();
  EXPECT_EQ(s.dump(), fmt::format(R"({{"pid":42,"serviceVersion":"1.2.3","runtimeVersion":"{}","os":"linux",)"
                                  R"("arch":"{}","startedAt":"{}","heartbeatAt":"{}","uptimeSec":0}})",
                                  internal::RuntimeVersion(), internal::ArchName(), Rfc(start), Rfc(start)));

  diag->JobStarted("sync.cycle", false);
  diag->JobStarted("sync.cycle", false);  // a triggered run beside a scheduled one
  clock_.Advance(1500ms);
  diag->JobDone("sync.cycle", clock_.Now() - 1500ms, std::unexpected(base::Error("e1")), false);
  EXPECT_EQ(Snapshot()["inFlightJobs"], ordered_json::array({"sync.cycle"}));
  diag->JobDone("sync.cycle", clock_.Now() - 1ms, std::unexpected(base::Error("e2")), false);
  diag->JobStarted("files.reconcile", false);
  diag->JobDone("files.reconcile", clock_.Now() - 400us, {}, false);

  s = Snapshot();
  EXPECT_FALSE(s.contains("inFlightJobs"));
  EXPECT_EQ(s["uptimeSec"], 1);
  EXPECT_EQ(
      s["lastErrorJob"].dump(),
      fmt::format(R"({{"name":"sync.cycle","at":"{}","durationMs":1,"error":"e2"}})", Rfc(clock_.Now())));
  // A run of 0.4 ms has no duration key.
  EXPECT_EQ(s["lastCompletedJob"].dump(),
            fmt::format(R"({{"name":"files.reconcile","at":"{}"}})", Rfc(clock_.Now())));

  clock_.Advance(10ms);
  diag->JobDone("sync.cycle", clock_.Now() - 2500ms, {}, false);
  s = Snapshot();
  EXPECT_EQ(s["lastCompletedJob"]["durationMs"], 2500);
  EXPECT_EQ(s["lastErrorJob"]["error"], "e2");  // a success leaves the last error alone
}

TEST_F(DiagTest, RewritesAtMostOnceASecondAndOnHeartbeat) {
  const base::SysTime start = clock_.Now();
  auto diag = Make(42);
  diag->OnStartup();
  diag->JobStarted("a", false);  // a write just happened: this one waits
  EXPECT_FALSE(Snapshot().contains("inFlightJobs"));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Snapshot()["inFlightJobs"] == ordered_json::array({"a"}); }));

  clock_.Advance(5s);
  diag->JobStarted("brightness_filter.tick", true);  // quiet lane-0 run: no rewrite of its own
  diag->JobDone("a", clock_.Now(), {}, true);
  EXPECT_EQ(Snapshot()["inFlightJobs"], ordered_json::array({"a"}));

  clock_.Advance(54s);  // the heartbeat, 60 s after start, writes what the tables hold
  ASSERT_TRUE(Eventually([&] { return Snapshot()["heartbeatAt"] == Rfc(start + 60s); }))
      << Snapshot().dump() << Rfc(start);
  EXPECT_EQ(Snapshot()["inFlightJobs"], ordered_json::array({"brightness_filter.tick"}));
  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return Snapshot()["heartbeatAt"] == Rfc(start + 120s); }));
  EXPECT_EQ(Snapshot()["uptimeSec"], 120);
}

TEST_F(DiagTest, OrderlyShutdownLeavesTheLastWord) {
  auto diag = Make(42);
  diag->OnStartup();
  diag->JobStarted("updater.check", false);
  clock_.Advance(3s);
  base::LogCapture log;
  diag->NotifyShutdown("app_run_exit");
  EXPECT_TRUE(log.Contains("service shutdown: app_run_exit"));
  const ordered_json marker = ReadJson(dir_ / "service-exit.json");
  EXPECT_EQ(marker.dump(),
            fmt::format(R"({{"pid":42,"at":"{}","reason":"app_run_exit"}})", Rfc(clock_.Now())));
  const ordered_json snap = Snapshot();
  EXPECT_EQ(snap["heartbeatAt"], Rfc(clock_.Now()));

  // A job that ends after the marker must not make the run look abrupt.
  clock_.Advance(2s);
  diag->JobDone("updater.check", clock_.Now(), {}, false);
  diag->NotifyShutdown("again");
  EXPECT_EQ(Snapshot(), snap);
  EXPECT_EQ(ReadJson(dir_ / "service-exit.json"), marker);
  diag.reset();

  auto next = Make(43);
  next->OnStartup();
  EXPECT_FALSE(fs::exists(dir_ / "service-last-death.json"));
  EXPECT_FALSE(fs::exists(dir_ / "service-exit.json"));
}

// Failures are logged and do not stop the service; as the regular writes of the state folder, they
// also tell whether the folder takes writes, each until the next write there succeeds.
TEST_F(DiagTest, FileFailuresAreLoggedAndDoNotStop) {
  struct Unwatch {
    ~Unwatch() { base::WatchWritesBelow({}); }
  } unwatch;
  base::WatchWritesBelow(dir_);
  fs::create_directories(dir_ / "service-runtime.json.tmp");
  fs::create_directories(dir_ / "service-exit.json" / "keep");
  base::LogCapture log;
  auto diag = Make(42);
  diag->OnStartup();
  const std::string runtime = (dir_ / "service-runtime.json").string(), tmp = runtime + ".tmp";
  EXPECT_TRUE(log.Contains(fmt::format("servicediag: write {}: open {}: is a directory", tmp, tmp)))
      << log.Lines().back();
  ASSERT_TRUE(base::WriteFailure());
  EXPECT_EQ(base::WriteFailure()->message(), fmt::format("write {}: open {}: is a directory", runtime, tmp));
  fs::remove(dir_ / "service-runtime.json.tmp");
  clock_.Advance(1s);
  diag->JobStarted("files.reconcile", false);
  EXPECT_FALSE(base::WriteFailure()) << "the snapshot was written again";

  diag->NotifyShutdown("app_run_exit");
  const std::string target = (dir_ / "service-exit.json").string();
  EXPECT_TRUE(
      log.Contains(fmt::format("servicediag: rename {}: rename {}.tmp {}: ", target, target, target)));
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_TRUE(log.Contains("service shutdown: app_run_exit"));
  ASSERT_TRUE(base::WriteFailure());
  EXPECT_TRUE(base::WriteFailure()->message().starts_with("replace " + target + ": rename "))
      << base::WriteFailure()->message();
}

// A full disk keeps no empty or cut temp files in the state folder: a write that fails takes its
// temp file away, and those an earlier run left are removed at the start.
TEST_F(DiagTest, TempFilesOfAFullDiskDoNotStay) {
  auto temp_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
    return out;
  };
  Make(41)->OnStartup();  // a run that died: its snapshot and no exit marker
  clock_.Advance(30s);
  base::LogCapture log;
  {
    FileSizeLimit full(0);
    auto diag = Make(42);
    diag->OnStartup();  // the post-mortem and the snapshot fail
    diag->NotifyShutdown("app_run_exit");  // the snapshot and the marker fail
  }
  for (const char* name : {"service-last-death.json", "service-runtime.json", "service-exit.json"}) {
    const std::string tmp = (dir_ / name).string() + ".tmp";
    EXPECT_TRUE(log.Contains(fmt::format("servicediag: write {}: write {}: file too large", tmp, tmp))) << name;
  }
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / "service-exit.json"));

  // What a run that died between a write and its move left: gone once the next run starts.
  for (const char* name : {"service-exit.json.tmp", "service-last-death.json.tmp", "service-runtime.json.tmp"})
    WriteText(dir_ / name, "");
  WriteText(dir_ / "other.json.tmp", "not ours");
  Make(43)->OnStartup();
  EXPECT_EQ(temp_files(), std::vector<std::string>{"other.json.tmp"});
}

TEST(Panics, LogPanicWritesValueAndStackAsOneEntry) {
  base::LogCapture log;
  LogPanic("runtime.job.sync.cycle", "boom");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("panic in runtime.job.sync.cycle: boom\n"));
  EXPECT_GT(std::count(lines[0].begin(), lines[0].end(), '\n'), 2);
  EXPECT_LE(internal::CaptureStack(100).size(), 100u);
}

TEST(Panics, DescribeException) {
  struct Custom {};
  auto describe = [](auto&& thrower) {
    try {
      thrower();
    } catch (...) {
      return DescribeException(std::current_exception());
    }
    return std::string("not thrown");
  };
  EXPECT_EQ(describe([] { throw std::runtime_error("boom"); }), "boom");
  EXPECT_EQ(describe([] { throw 42; }), "exception of type int");
  EXPECT_NE(describe([] { throw Custom{}; }).find("Custom"), std::string::npos);
  EXPECT_EQ(DescribeException(nullptr), "unknown panic");
}

// The helper program, run as the service would be, in a data folder of its own.
class HelperRuns : public ::testing::Test {
 protected:
  base::ProcessResult Run(const std::string& mode) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("ORVEK_PLAYER_DATA=")) env.emplace_back(*e);
    }
    env.push_back("ORVEK_PLAYER_DATA=" + data_.string());
    auto r = base::RunProcess(
        base::Background(),
        {.argv = {SERVICEDIAG_HELPER, mode}, .env = env, .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(r.has_value());
    return r.value_or(base::ProcessResult{});
  }
  std::string Log() const { return base::ReadFile(data_ / "state" / "service.log").value_or(""); }
  fs::path State(const char* name) const { return data_ / "state" / name; }

  TempDir tmp_{"servicediag"};
  const fs::path data_ = tmp_.path();
};

TEST_F(HelperRuns, KilledRunIsReportedAtTheNextStart) {
  auto killed = Run("killed");
  EXPECT_EQ(killed.term_signal, SIGKILL);
  const ordered_json snap = ReadJson(State("service-runtime.json"));
  const int pid = snap["pid"];

  auto next = Run("orderly");
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const ordered_json death = ReadJson(State("service-last-death.json"));
  EXPECT_EQ(death["reason"], "abrupt_exit");
  EXPECT_EQ(death["previous"], snap);
  EXPECT_TRUE(std::regex_search(
      Log(), std::regex(fmt::format(
                 R"(\.\d{{6}} service post-mortem: previous run pid={} ended abrupt_exit; )"
                 R"(last heartbeat \d+s ago; inFlight=\[files\.reconcile\]; lastCompleted=device\.info\n)",
                 pid))))
      << Log();
}

TEST_F(HelperRuns, OrderlyStopLeavesNoReport) {
  EXPECT_EQ(Run("orderly").exit_code, 0);
  EXPECT_EQ(Run("orderly").exit_code, 0);
  EXPECT_FALSE(fs::exists(State("service-last-death.json")));
  EXPECT_EQ(ReadJson(State("service-exit.json"))["reason"], "app_run_exit");
  EXPECT_EQ(Log().find("post-mortem"), std::string::npos);
}

TEST_F(HelperRuns, PanicInAGuardedTaskIsLoggedWithItsStackAndEndsTheProcess) {
  auto r = Run("panic");
  EXPECT_EQ(r.term_signal, SIGABRT);
  const std::string log = Log();
  auto at = log.find("panic in schedule.loop: boom\n");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("RunGuarded", at), std::string::npos) << log;       // the guard's frames, by name
  EXPECT_EQ(log.find("crash: fatal signal"), std::string::npos) << log;  // reported once

  // No exit marker: the next start calls it abrupt.
  EXPECT_EQ(Run("orderly").exit_code, 0);
  EXPECT_EQ(ReadJson(State("service-last-death.json"))["reason"], "abrupt_exit");
}

TEST_F(HelperRuns, CrashesLeaveTheirStack) {
  struct Case {
    const char* mode;
    int signal;
    const char* want;
  };
  for (const Case& c : {Case{"segv", SIGSEGV, "crash: fatal signal SIGSEGV (segmentation violation)"},
                        Case{"abort", SIGABRT, "crash: fatal signal SIGABRT (abort)"},
                        Case{"main-guard", SIGABRT, "panic in service.main: bad state\n"}}) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(data_);
    auto r = Run(c.mode);
    EXPECT_EQ(r.term_signal, c.signal) << r.err;
    const std::string log = Log();
    auto at = log.find(c.want);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log.substr(0, at), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{6} $)")));
    EXPECT_NE(log.find("servicediag_helper(", at), std::string::npos) << log;  // stack frames follow
    EXPECT_EQ(log.find(c.want, at + 1), std::string::npos);
  }
}

}  // namespace
}  // namespace orvek::servicediag
