#include "app/app.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "config/config.h"
#include "paths/paths.h"
#include "playertask/playertask.h"
#include "showschedule/zone.h"
#include "statejson/statejson.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "telemetry/testing.h"
#include "usersession/fake_session.h"
#include "version/version.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DisplayAssetDirTest, FolderOfProgramsAndScripts) {
  const std::pair<const char*, const char*> cases[] = {
      {"/X/Display.EXE", "/X"},
      {"/X/start.ps1", "/X"},
      {"/X/start-display-kiosk.sh", "/X"},
      {"/opt/Orvek Player/display/orvek-player-display", "/opt/Orvek Player/display"},
      {" /srv/web ", "/srv/web"},
      {"/srv/web/", "/srv/web/"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DisplayAssetDir(in), want) << in;
}

// A program built from a checkout, its pages copied to web/ beside it, serves those; a program
// installed among its pages serves its own folder.
TEST(DisplayAssetDirTest, PagesBesideAProgramWhoseFolderHasNone) {
  TempDir root{"display-dir"};
  const fs::path built = root.path() / "build" / "display";
  const fs::path installed = root.path() / "opt" / "display";
  for (const fs::path& p :
       {built / "web" / "index.html", installed / "index.html", installed / "web" / "index.html"}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "<html>";
  }
  const std::string program(paths::kDisplayProgramName);
  EXPECT_EQ(DisplayAssetDir((built / program).string()), (built / "web").string());
  EXPECT_EQ(DisplayAssetDir((built / "start-display-kiosk.sh").string()), (built / "web").string());
  EXPECT_EQ(DisplayAssetDir((installed / program).string()), installed.string());
  EXPECT_EQ(DisplayAssetDir((built / "web").string()), (built / "web").string());
}

// A service with nothing to serve under /display/ says so, naming the option that mends it.
TEST(DisplayAssetDirTest, AServiceWithoutPagesSaysSoAtStart) {
  ::setenv("ORVEK_NO_SUPERVISOR", "1", 1);
  telemetry::testing::DataRoot root{"no-pages"};
  for (const std::string display : {std::string(), (root.dir() / "empty").string()}) {
    base::LogCapture log;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    ASSERT_TRUE(app::Run(ctx, Config{.http_addr = "127.0.0.1:0", .display_path = display}));
    bool told = false;
    for (const auto& line : log.Lines())
      told = told ||
             (line.starts_with("display pages: none to serve") && line.find("-display") != std::string::npos);
    EXPECT_TRUE(told) << display;
  }
  // As in every run below: the runs' start-up lines land in this test's data root.
  WaitStartupLines();
  ::unsetenv("ORVEK_NO_SUPERVISOR");
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ORVEK_NO_SUPERVISOR", "1", 1); }
  void TearDown() override {
    // The run's start-up line lands in this test's data root, never in the next test's.
    WaitStartupLines();
    ::unsetenv("ORVEK_NO_SUPERVISOR");
  }
  // Stops a run when its test returns early on a failed assertion, before the run's future waits
  // for it.
  struct StopOnReturn {
    base::CancelFunc cancel;
    ~StopOnReturn() { cancel(); }
  };

  telemetry::testing::DataRoot data_root_{"app"};
  const fs::path dir_ = data_root_.dir();
};

TEST_F(RunTest, ServesHealthUntilCanceled) {
  base::LogCapture log;
  const int port = FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] { return app::Run(c, Config{.http_addr = addr}); });

  httplib::Client client("127.0.0.1", port);
  std::string body;
  for (int i = 0; i < 600 && body.empty(); ++i) {
    if (auto res = client.Get("/healthz")) {
      body = res->body;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(body, "ok");
  EXPECT_TRUE(fs::is_directory(dir_ / "state" / "audit-photos"));
  // Detached tasks of earlier tests may log too, so the line is looked for, not taken first.
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("orvek-player:service ") && l.ends_with(" listening on " + addr);
  }));
  // The health route answers from the start; the supervisor comes after the start-up burst.
  const std::string no_supervisor = "supervisor: disabled (ORVEK_NO_SUPERVISOR=1, external display expected)";
  for (int i = 0; i < 200 && !log.Contains(no_supervisor); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.Contains(no_supervisor));

  cancel();
  auto st = run.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_FALSE(client.Get("/healthz"));  // no longer listening
}

TEST_F(RunTest, LeftoversOfARunThatEndedMidWriteAreRemovedAtStart) {
  const pid_t child = EndedProcessId();
  ASSERT_GT(child, 0);
  const std::string ended = std::to_string(child);
  auto put = [](const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << data;
  };
  const fs::path gone[] = {
      dir_ / "state" / ("plan.json.tmp-" + ended + "-3"),
      dir_ / "cache" / "media" / ".clip.mp4.0a1b2c.upload",
      dir_ / "cache" / "newspaper" / "w1" / "img-1.jpg.part",
      dir_ / "cache" / "attractions" / (".import-game-" + ended + "-0") / "assets" / "bg.mp4",
      dir_ / "cache" / "attractions" / "half" / "assets" / "bg.mp4",
  };
  const fs::path kept[] = {
      dir_ / "cache" / "media" / "m1.mp4",
      dir_ / "cache" / "media" / "m2.mp4.part",  // holds bytes: resumed by the next download
      dir_ / "cache" / "attractions" / "game" / "manifest.json",
  };
  for (const auto& p : gone) put(p, p.extension() == ".part" ? "" : "x");
  for (const auto& p : kept) put(p, "x");

  const int port = FreeLoopbackPort();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    return app::Run(c, Config{.http_addr = "127.0.0.1:" + std::to_string(port)});
  });
  httplib::Client client("127.0.0.1", port);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = static_cast<bool>(client.Get("/healthz"));
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up);
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "attractions" / "half"));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  cancel();
  EXPECT_TRUE(run.get());
}

TEST_F(RunTest, StartsTheServiceWorkAndStopsWithinBounds) {
  ASSERT_TRUE(config::Save({.player_id = "p1", .token = "t1"}));
  const int port = FreeLoopbackPort();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    return app::Run(c, Config{.http_addr = "127.0.0.1:" + std::to_string(port)});
  });
  StopOnReturn stop_on_return{cancel};

  // The start-up line reaches the cloud event log 3 s after the loops started: this run's line, as
  // earlier tests waited for theirs.
  const std::string started = "orvek-player service " + version::String() + " started";
  int seen = 0;
  for (int i = 0; i < 300 && seen == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    for (const auto& m : telemetry::testing::CloudLogMessages())
      if (m.starts_with(started)) ++seen;
  }
  ASSERT_EQ(seen, 1);
  EXPECT_TRUE(fs::exists(dir_ / "state" / "component-manifest.json"));
  // A quarantined state file is told to the cloud event log and the service log, there with the
  // damaged file's bytes escaped.
  const fs::path broken = dir_ / "state" / "broken.json";
  std::ofstream(broken) << "{";
  {
    base::LogCapture service_log;
    ASSERT_TRUE(statejson::Quarantine(broken, "broken", "json-unmarshal: last read: '\xff\n'"));
    EXPECT_TRUE(service_log.Contains("[state] corrupt state file quarantined path=" + broken.string() +
                                     " reason=json-unmarshal: last read: '\\xff\\n' size=1"))
        << ::testing::PrintToString(service_log.Lines());
  }
  bool told = false;
  for (const auto& m : telemetry::testing::CloudLogMessages())
    if (m.find("corrupt state file quarantined path=") != std::string::npos) told = true;
  EXPECT_TRUE(told);
  statejson::ClearHealNotice();
  // The local API reads the service's own job registry and plug-in host.
  httplib::Client client("127.0.0.1", port);
  auto jobs = client.Get("/debug/jobs");
  ASSERT_TRUE(jobs);
  EXPECT_NE(jobs->body.find("\"telemetry.flush\""), std::string::npos) << jobs->body;
  EXPECT_NE(jobs->body.find("\"meter_energy.hourly\""), std::string::npos) << jobs->body;
  auto state = client.Get("/state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find("\"brightnessFilter\""), std::string::npos) << state->body;
  // The cloud task finds the plug-ins' packages by name; with an empty catalogue and outbox they
  // have nothing to send.
  for (const char* package : {"audit.shows", "audit.photos", "meter.energy"}) {
    auto flush = playertask::IngestPackageFlusher(package);
    ASSERT_TRUE(flush) << package;
    auto sent = flush(base::Background());
    ASSERT_TRUE(sent) << package << ": " << sent.error().message();
    EXPECT_FALSE(*sent) << package;
  }

  const auto stop = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 9s);
  auto st = run.get();
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(RunTest, LocalModeStartsAndEndsPlaybackWithoutARestart) {
  const int port = FreeLoopbackPort();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    return app::Run(c, Config{.http_addr = "127.0.0.1:" + std::to_string(port)});
  });
  StopOnReturn stop_on_return{cancel};
  httplib::Client client("127.0.0.1", port);
  auto playing = [&](bool want) {
    for (int i = 0; i < 200; ++i) {
      if (auto res = client.Get("/state"); res && res->status == 200) {
        if (nlohmann::json::parse(res->body).value("playbackActive", !want) == want) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(playing(false));
  auto on = client.Post("/local/enable", R"({"startTime": "00:00", "endTime": "23:59"})", "application/json");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 200) << on->body;
  EXPECT_TRUE(playing(true));

  // Hours that leave now out end playback, and the screen with it; hours around now bring it back.
  const auto local_now = showschedule::ProcessZone().ToLocal(std::chrono::system_clock::now());
  const auto hour =
      std::chrono::floor<std::chrono::hours>(local_now - std::chrono::floor<std::chrono::days>(local_now))
          .count();
  const auto other = hour <= 20 ? hour + 2 : hour - 3;  // at least an hour away from now either way
  const std::string later =
      fmt::format(R"({{"startTime": "{:02d}:00", "endTime": "{:02d}:00"}})", other, other + 1);
  auto hours = client.Put("/local/schedule", later, "application/json");
  ASSERT_TRUE(hours);
  ASSERT_EQ(hours->status, 200) << hours->body;
  EXPECT_TRUE(playing(false)) << later;
  auto state = client.Get("/state");
  ASSERT_TRUE(state);
  EXPECT_FALSE(nlohmann::json::parse(state->body).value("wantDisplayOn", true)) << state->body;
  hours = client.Put("/local/schedule", R"({"startTime": "00:00", "endTime": "23:59"})", "application/json");
  ASSERT_TRUE(hours);
  ASSERT_EQ(hours->status, 200) << hours->body;
  EXPECT_TRUE(playing(true));
  auto off = client.Post("/local/disable", "", "application/json");
  ASSERT_TRUE(off);
  ASSERT_EQ(off->status, 200) << off->body;
  EXPECT_TRUE(playing(false));

  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

// Counts what the supervisor does with the display processes.
class FakeProcesses : public supervisor::DisplayProcesses {
 public:
  std::vector<int> Pids() override {
    std::lock_guard lock(mu);
    return pids;
  }
  void StopAll() override {
    std::lock_guard lock(mu);
    pids.clear();
  }
  std::mutex mu;
  std::vector<int> pids;
};
class FakeHang : public supervisor::HangProbe {
 public:
  bool Hung() override { return false; }
  void Forget() override {}
};
class FakeTray : public supervisor::Tray {
 public:
  void StopTrayProcesses(const fs::path&) override {}
};

// The user session as the supervisor sees it, all of it fake.
struct FakeSession {
  usersession::testing::FakeRunner runner;
  FakeProcesses processes;
  FakeHang hang;
  FakeTray tray;
  Facilities facilities() {
    return {.supervisor = {.runner = &runner, .processes = &processes, .hang = &hang, .tray = &tray}};
  }
};

TEST_F(RunTest, ListsItsJobsAndSupervisesTheDisplay) {
  ::unsetenv("ORVEK_NO_SUPERVISOR");
  const fs::path display = dir_ / "display" / "orvek-player-display";
  fs::create_directories(display.parent_path());
  std::ofstream(display) << "";
  fs::permissions(display, fs::perms::owner_all);
  FakeSession session;
  auto& runner = session.runner;
  session.runner.on_start = [&](const usersession::Command& cmd) {
    if (cmd.argv.back().find("tray") == std::string::npos) {
      std::lock_guard lock(session.processes.mu);
      session.processes.pids.push_back(4242);
    }
    return base::Status();
  };
  const Facilities facilities = session.facilities();

  base::LogCapture log;
  const int port = FreeLoopbackPort();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    return app::Run(
        c, Config{.http_addr = "127.0.0.1:" + std::to_string(port), .display_path = display.string()},
        facilities);
  });
  StopOnReturn stop_on_return{cancel};

  httplib::Client client("127.0.0.1", port);
  std::optional<nlohmann::json> jobs;
  // The list is empty until the jobs are wired, which waits for the start-up update check.
  for (int i = 0; i < 1500 && !jobs; ++i) {
    if (auto res = client.Get("/debug/jobs");
        res && res->status == 200 && !nlohmann::json::parse(res->body).empty()) {
      jobs = nlohmann::json::parse(res->body);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(jobs);
  std::vector<std::string> names;
  for (auto& job : *jobs) names.push_back(job.at("name").get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"brightness_filter.tick", "device.info", "files.reconcile",
                                             "ingest.flush.logs", "mediaobject_audit.flush",
                                             "meter_energy.hourly", "meter_energy.live", "screen.power",
                                             "sync.cycle", "telemetry.flush", "updater.check"}));

  // The supervisor's first pass finds no display and starts one in the session.
  for (int i = 0; i < 500 && runner.CallCount() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(runner.CallCount(), 1u);
  EXPECT_EQ(runner.Calls()[0].argv.back(), display.string());
  // Its own output goes to the state folder, where an operator looks.
  EXPECT_EQ(runner.Calls()[0].output_path, paths::DisplayOutputPath());
  EXPECT_FALSE(log.Contains("supervisor: disabled"));

  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

std::string AllLines(const base::LogCapture& log) {
  std::string out;
  for (const auto& l : log.Lines()) out += l + "\n";
  return out;
}

// A folder of pages given as the display is served, and nothing is started from it.
TEST_F(RunTest, AFolderOfPagesIsServedAndNothingIsStarted) {
  ::unsetenv("ORVEK_NO_SUPERVISOR");
  const fs::path pages = dir_ / "web";
  fs::create_directories(pages);
  std::ofstream(pages / "index.html") << "<p>pages</p>";
  FakeSession session;
  auto& runner = session.runner;
  const Facilities facilities = session.facilities();

  base::LogCapture log;
  const int port = FreeLoopbackPort();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    return app::Run(c,
                    Config{.http_addr = "127.0.0.1:" + std::to_string(port), .display_path = pages.string()},
                    facilities);
  });
  StopOnReturn stop_on_return{cancel};

  const std::string line = "supervisor: " + pages.string() +
                           " is a folder of display pages: served, no display program is started";
  for (int i = 0; i < 1500 && !log.Contains(line); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log.Contains(line)) << AllLines(log);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/display/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<p>pages</p>");

  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(runner.CallCount(), 0u);
  EXPECT_EQ(log.Count("supervisor:"), 1u) << AllLines(log);
}

// A build configured for development capture flushes its capture queue as a job of its own.
TEST_F(RunTest, ACaptureBuildFlushesItsQueueAsAJob) {
  const fs::path build_config = fs::read_symlink("/proc/self/exe").parent_path() / "build-config.json";
  ASSERT_TRUE(base::WriteFileAtomic(build_config, R"({"environment":"dev","debug":true,"captureUpload":{
      "enabled":true,"everyNthMo":1,"yandexDisk":{"rootPath":"/caps","clientId":"c","clientSecret":"s",
      "refreshToken":"r"}}})"));
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove(path); }
  } remove{build_config};

  const int port = FreeLoopbackPort();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    return app::Run(c, Config{.http_addr = "127.0.0.1:" + std::to_string(port)});
  });
  StopOnReturn stop_on_return{cancel};
  httplib::Client client("127.0.0.1", port);
  std::vector<std::string> names;
  for (int i = 0; i < 1500 && names.empty(); ++i) {
    if (auto res = client.Get("/debug/jobs"); res && res->status == 200 && res->body != "[]") {
      for (auto& job : nlohmann::json::parse(res->body)) names.push_back(job.at("name").get<std::string>());
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "capture.flush"), names.end());
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

TEST_F(RunTest, TakenAddressEndsRunAtOnce) {
  base::LogCapture log;
  std::string where;
  base::Status st;
  {
    TakenLoopbackAddress taken;
    where = taken.where();
    st = app::Run(base::Background(), Config{.http_addr = where});
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + where + ": bind: address already in use");
  EXPECT_FALSE(log.Contains("supervisor:"));  // nothing after the listener was started
}

TEST_F(RunTest, DataLayoutFailureIsReturned) {
  std::ofstream(dir_ / "state") << "";
  auto st = app::Run(base::Background(), Config{.http_addr = "127.0.0.1:0"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "data layout: mkdir " + (dir_ / "state").string() + ": not a directory");
}

}  // namespace
}  // namespace orvek::app
