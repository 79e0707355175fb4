// The service program end to end: the real binary on a free loopback port with a temporary data
// folder, driven by signals; install and uninstall in-process against a fake systemctl.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "entry.h"
#include "service_process.h"
#include "support/black_hole.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service binary running as a child, its standard output and error in files.
class Service : public ServiceProcess {
 public:
  // Without `supervised`, the service starts no display.
  Service(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> extra_env = {},
          bool broken_stderr = false, bool supervised = false)
      : ServiceProcess(ORVEK_SERVICE_BIN, dir, std::move(args), std::move(extra_env), broken_stderr,
                       supervised) {}
};

class EntryTest : public ::testing::Test {
 protected:
  // The service log of the data folder the tests pass with -data-dir.
  std::string ServiceLog() const {
    return base::ReadFile(dir_ / "data" / "state" / "service.log").value_or("");
  }
  TempDir tmp_{"entry"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(EntryTest, ServesHealthAndStopsCleanlyOnEachStopSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    const int port = FreeLoopbackPort();
    Service svc(dir_, {"--addr", "127.0.0.1:" + std::to_string(port), "-data-dir", (dir_ / "data").string()});
    ASSERT_EQ(Health(port), "ok") << svc.Err();
    svc.Signal(sig);
    EXPECT_EQ(svc.Wait(), 0) << svc.Err();
    EXPECT_NE(ServiceLog().find(" listening on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << ServiceLog();
    EXPECT_TRUE(fs::is_directory(dir_ / "data" / "state" / "pending-status"));
  }
}

// A line written to a reader that went away must not end the service.
TEST_F(EntryTest, ClosedStandardErrorDoesNotEndTheService) {
  const int port = FreeLoopbackPort();
  Service svc(dir_, {"-addr", "127.0.0.1:" + std::to_string(port), "-data-dir", (dir_ / "data").string()},
              {"ORVEK_UTC_OFFSET_MINUTES=not-a-number"}, /*broken_stderr=*/true);
  ASSERT_EQ(Health(port), "ok");
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0);
}

TEST_F(EntryTest, TakenPortEndsAtOnceWithTheListenerError) {
  std::string where;
  {
    TakenLoopbackAddress taken;
    where = taken.where();
    Service svc(dir_, {"-addr=" + where, "-data-dir=" + (dir_ / "data").string()});
    EXPECT_EQ(svc.Wait(), 1);
  }
  EXPECT_NE(ServiceLog().find("orvek-player:service: listen tcp " + where + ": bind: address already in use"),
            std::string::npos)
      << ServiceLog();
  EXPECT_EQ(ServiceLog().find("supervisor:"), std::string::npos);  // nothing started after the listener
  // Only an address really bound is announced.
  EXPECT_EQ(ServiceLog().find(" listening on "), std::string::npos) << ServiceLog();
}

// A cloud that accepts connections and never answers: the display still starts soon after the
// service, and the schedule engine still acts on a change at once.
TEST_F(EntryTest, ACloudThatNeverAnswersHoldsNeitherTheScreenNorTheEngine) {
  BlackHole cloud;
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "config.json")
      << R"({"playerId": "p1", "token": "t1", "playerApiBaseUrl": ")" << cloud.URL() << R"(/v1"})";
  // A display launcher that notes when it was started.
  const fs::path started = dir_ / "display-started";
  const fs::path launcher = dir_ / "display" / "start-display-kiosk.sh";
  fs::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "#!/bin/sh\necho $$ >> '" << started.string() << "'\nexec sleep 600\n";
  fs::permissions(launcher, fs::perms::owner_all);

  const int port = FreeLoopbackPort();
  const auto begin = std::chrono::steady_clock::now();
  Service svc(dir_,
              {"-addr", "127.0.0.1:" + std::to_string(port), "-data-dir", (dir_ / "data").string(),
               "-display", launcher.string()},
              {"DISPLAY=:h1-no-such-display"}, false, /*supervised=*/true);
  ASSERT_EQ(Health(port), "ok") << svc.Err();
  // The start-up burst gives the cloud 20 s; a service that waits for the cloud itself starts the
  // display only after minutes. The margin is for slow sanitizer builds on a busy machine.
  while (!fs::exists(started) && std::chrono::steady_clock::now() - begin < 90s)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started)) << ServiceLog();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s) << "the display waited for the cloud";

  // The schedule loop is waiting on the cloud now; switching local mode wakes it. Local mode plays
  // within its hours only: these hold whenever the test runs.
  httplib::Client client("127.0.0.1", port);
  auto enabled =
      client.Post("/local/enable", R"({"startTime": "00:00", "endTime": "23:59"})", "application/json");
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->status, 200) << enabled->body;
  const auto woken = std::chrono::steady_clock::now();
  std::string window;
  while (window != "local" && std::chrono::steady_clock::now() - woken < 30s) {
    if (auto state = client.Get("/state"))
      window = nlohmann::json::parse(state->body).value("scheduleWindow", "");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(window, "local");
  EXPECT_LT(std::chrono::steady_clock::now() - woken, 2s) << "the wake-up waited for the cloud";

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Err();
  // The display outlives the service, as it does in the field; these are the test's to end.
  std::istringstream pids(base::ReadFile(started).value_or(""));
  for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
}

// What the display program writes on its standard output and error is kept in state/display.log,
// after a line that marks its start.
TEST_F(EntryTest, TheDisplaysOwnLinesReachItsLogInTheStateFolder) {
  const fs::path started = dir_ / "display-started";
  const fs::path launcher = dir_ / "display" / "start-display-kiosk.sh";
  fs::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "#!/bin/sh\necho $$ >> '" << started.string()
                          << "'\necho '[window] show fallback'\necho 'engine: page load failed' >&2\n"
                             "exec sleep 600\n";
  fs::permissions(launcher, fs::perms::owner_all);

  const int port = FreeLoopbackPort();
  Service svc(dir_,
              {"-addr", "127.0.0.1:" + std::to_string(port), "-data-dir", (dir_ / "data").string(), "-display",
               launcher.string()},
              {"DISPLAY=:h4-no-such-display"}, false, /*supervised=*/true);
  ASSERT_EQ(Health(port), "ok") << svc.Err();
  const fs::path kept = dir_ / "data" / "state" / "display.log";
  auto text = [&] { return base::ReadFile(kept).value_or(""); };
  EXPECT_TRUE(Eventually([&] { return text().find("engine: page load failed\n") != std::string::npos; }))
      << text() << ServiceLog();
  EXPECT_NE(text().find(" supervisor: starting " + launcher.string() + "\n[window] show fallback\n"),
            std::string::npos)
      << text();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Err();
  std::istringstream pids(base::ReadFile(started).value_or(""));
  for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
}

// Without the X helper beside the program, the log says once what is off.
TEST_F(EntryTest, AMissingX11HelperIsSaidOnce) {
  const std::string line = "x11 helper: cannot run ";
  const std::string off = ": no hang check of the display window, no monitor power switching and no screen capture";
  auto run = [&](const fs::path& program) {
    fs::remove(dir_ / "data" / "state" / "service.log");
    const int port = FreeLoopbackPort();
    ServiceProcess svc(program, dir_, {"-addr", "127.0.0.1:" + std::to_string(port), "-data-dir", (dir_ / "data").string()});
    EXPECT_EQ(Health(port), "ok") << svc.Err();
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.Wait(), 0) << svc.Err();
    return ServiceLog();
  };
  // The build puts the helper beside the service program.
  EXPECT_EQ(run(ORVEK_SERVICE_BIN).find(line), std::string::npos) << ServiceLog();

  const fs::path alone = dir_ / "alone" / "orvek-player-service";
  fs::create_directories(alone.parent_path());
  std::error_code ec;
  fs::create_hard_link(ORVEK_SERVICE_BIN, alone, ec);
  if (ec) fs::copy_file(ORVEK_SERVICE_BIN, alone, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string log = run(alone);
  const std::string want = line + (alone.parent_path() / "orvek-player-x11ctl").string() +
                           ": no such file or directory" + off;
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "said once";
}

TEST_F(EntryTest, AnAddressOffLoopbackNeedsItsFlag) {
  {
    Service svc(dir_, {"-addr", ":0", "-data-dir", (dir_ / "data").string()});
    EXPECT_EQ(svc.Wait(), 1);
    EXPECT_NE(ServiceLog().find("orvek-player:service: listen tcp :0: not a loopback address"),
              std::string::npos)
        << ServiceLog();
  }
  const int port = FreeLoopbackPort();
  Service svc(dir_, {"-addr", "0.0.0.0:" + std::to_string(port), "-allow-non-loopback", "-data-dir",
                     (dir_ / "data").string()});
  ASSERT_EQ(Health(port), "ok");
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0);
}

TEST_F(EntryTest, FileWhereAFolderBelongsEndsWithDataLayout) {
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "state") << "";
  Service svc(dir_, {"-data-dir", (dir_ / "data").string(), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(svc.Wait(), 1);
  EXPECT_NE(svc.Err().find("data layout: mkdir " + (dir_ / "data" / "state").string() + ": not a directory"),
            std::string::npos)
      << svc.Err();
}

TEST_F(EntryTest, KilledServiceIsReportedAtItsNextStart) {
  const fs::path state = dir_ / "data" / "state";
  auto start = [&] {
    const int port = FreeLoopbackPort();
    auto svc =
        std::make_unique<Service>(dir_, std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(port),
                                                                 "-data-dir", (dir_ / "data").string()});
    EXPECT_EQ(Health(port), "ok") << svc->Err();
    return svc;
  };
  auto runtime_pid = [&] {
    auto text = base::ReadFile(state / "service-runtime.json").value_or("");
    auto at = text.find("\"pid\":");
    return at == std::string::npos ? std::string() : text.substr(at + 6, text.find(',', at) - at - 6);
  };

  auto first = start();
  const std::string killed_pid = runtime_pid();
  ASSERT_FALSE(killed_pid.empty());
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);

  // In local mode the post-mortem's cloud line is kept and also shows in the service log.
  std::ofstream(dir_ / "data" / "config.json") << R"({"mode": "local"})";
  auto second = start();
  const std::string cloud_line =
      "telemetry local: [service] startup previous=abrupt_exit pid=" + killed_pid + " runtime=";
  for (int i = 0; i < 1200 && ServiceLog().find(cloud_line) == std::string::npos; ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_NE(ServiceLog().find(cloud_line), std::string::npos) << ServiceLog();
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0) << second->Err();
  const std::string death = base::ReadFile(state / "service-last-death.json").value_or("");
  EXPECT_NE(death.find(R"("reason":"abrupt_exit","previous":{"pid":)" + killed_pid + ","), std::string::npos)
      << death;
  EXPECT_NE(ServiceLog().find("service post-mortem: previous run pid=" + killed_pid +
                              " ended abrupt_exit; last heartbeat "),
            std::string::npos)
      << ServiceLog();
  EXPECT_NE(ServiceLog().find("service shutdown: app_run_exit"), std::string::npos);

  // After an orderly stop the next start finds the exit marker and reports nothing.
  fs::remove(state / "service-last-death.json");
  auto third = start();
  third->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(), 0);
  EXPECT_FALSE(fs::exists(state / "service-last-death.json"));
  EXPECT_EQ(ServiceLog().find("post-mortem", ServiceLog().find("service shutdown: app_run_exit")),
            std::string::npos);
}

// A player whose cloud log buffer is full (10,000 lines) gets a burst of display lines just before
// its stop: the stop still ends within the unit's stop time-out (15 s), with every line of the
// burst on disk, the buffer within its limits and only its oldest lines gone.
TEST_F(EntryTest, AStopRightAfterABurstOfLogLinesEndsInTimeWithTheLinesOnDisk) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "state");
  std::ofstream(data / "config.json") << R"({"mode": "local", "playerName": "Hall"})";
  constexpr int kOld = 10000;
  {
    std::ofstream out(data / "state" / "logs-buffer.ndjson");
    for (int i = 0; i < kOld; ++i) {
      out << R"({"kind":"log","bufferedAt":"2024-01-02T03:04:05.5Z","log":{"occurredAt":"2024-01-02T03:04:05Z",)"
          << R"("level":"INFO","message":"old )" << i << R"(, name: Hall","application":"player",)"
          << R"("environment":"production","metadata":{"level":"INFO","player_id":"local"}}})"
          << "\n";
    }
  }
  const int port = FreeLoopbackPort();
  Service svc(dir_, {"-addr", "127.0.0.1:" + std::to_string(port), "-data-dir", data.string()});
  ASSERT_EQ(Health(port), "ok") << svc.Err();
  httplib::Client client("127.0.0.1", port);
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; ++i) {
    const std::string body =
        nlohmann::json({{"level", "INFO"}, {"tag", "image"}, {"message", "burst " + std::to_string(i)}})
            .dump();
    auto res = client.Post("/display/log", body, "application/json");
    ASSERT_TRUE(res && res->status == 204) << i;
  }
  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.Wait(15s), 0) << "the stop did not end within the unit's stop time-out\n" << svc.Err();

  std::vector<int> old, burst;
  std::size_t lines = 0;
  std::istringstream text(base::ReadFile(data / "state" / "logs-buffer.ndjson").value_or(""));
  for (std::string line; std::getline(text, line); ++lines) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    const std::string message = record["log"].value("message", "");
    int n = -1;
    if (std::sscanf(message.c_str(), "old %d,", &n) == 1) old.push_back(n);
    if (std::sscanf(message.c_str(), "[media:image] burst %d,", &n) == 1) burst.push_back(n);
  }
  EXPECT_LE(lines, 10000u);
  ASSERT_EQ(burst.size(), std::size_t{kBurst}) << ServiceLog();
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(burst[i], i);
  ASSERT_FALSE(old.empty());
  for (std::size_t i = 0; i < old.size(); ++i) ASSERT_EQ(old[i], kOld - static_cast<int>(old.size() - i));
  EXPECT_EQ(ServiceLog().find("lines not written"), std::string::npos) << ServiceLog();
}

// The cloud log's writer held up for good, as by a disk that stopped answering: its buffer is a
// pipe that nobody ever opens for writing, so the writer's open of it never returns. The stop
// still ends within the unit's stop time-out, giving up the lines it could not write and saying
// so; it neither waits for the writer nor hangs in the process's end.
TEST_F(EntryTest, AStopEndsInTimeWhenTheLogsDiskStopsAnswering) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "state");
  std::ofstream(data / "config.json") << R"({"mode": "local"})";
  ASSERT_EQ(::mkfifo((data / "state" / "logs-buffer.ndjson").c_str(), 0644), 0);
  const int port = FreeLoopbackPort();
  Service svc(dir_, {"-addr", "127.0.0.1:" + std::to_string(port), "-data-dir", data.string()});
  ASSERT_EQ(Health(port), "ok") << svc.Err();
  httplib::Client client("127.0.0.1", port);
  // The writer holds the first line it takes; the others wait behind it.
  constexpr int kLines = 5;
  for (int i = 0; i < kLines; ++i) {
    const std::string body =
        nlohmann::json({{"level", "INFO"}, {"tag", "image"}, {"message", "held " + std::to_string(i)}})
            .dump();
    auto res = client.Post("/display/log", body, "application/json");
    ASSERT_TRUE(res && res->status == 204) << i;
  }
  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.Wait(15s), 0) << "the stop did not end within the unit's stop time-out\n" << ServiceLog();
  int dropped = -1;
  std::istringstream log(ServiceLog());
  for (std::string line; std::getline(log, line);) {
    if (auto at = line.find("telemetry: stop: "); at != std::string::npos)
      std::sscanf(line.c_str() + at, "telemetry: stop: %d lines not written", &dropped);
  }
  EXPECT_GE(dropped, kLines - 1) << ServiceLog();
}

TEST_F(EntryTest, CommandLineStatuses) {
  {
    Service svc(dir_, {"-h"});
    EXPECT_EQ(svc.Wait(), 0);
    EXPECT_NE(svc.Err().find("-addr string"), std::string::npos);
    EXPECT_NE(svc.Err().find("(default \"127.0.0.1:4700\")"), std::string::npos);
    // The options say what they do on this platform.
    EXPECT_NE(svc.Err().find("systemd unit OrvekPlayerService.service"), std::string::npos) << svc.Err();
    EXPECT_EQ(svc.Err().find("Windows"), std::string::npos) << svc.Err();
    EXPECT_EQ(svc.Err().find("Android"), std::string::npos) << svc.Err();
  }
  {
    Service svc(dir_, {"--bogus"});
    EXPECT_EQ(svc.Wait(), 2);
    EXPECT_TRUE(
        svc.Err().starts_with("flag provided but not defined: -bogus\nUsage of orvek-player-service:\n"))
        << svc.Err();
    for (const char* name : {"-addr", "-display", "-data-dir", "-install-service", "-uninstall-service"}) {
      EXPECT_NE(svc.Err().find(name), std::string::npos) << name;
    }
  }
  // A word that is no option is a mistyped command: nothing starts and no data folder is made.
  const fs::path data = dir_ / "stray-data";
  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::pair<std::vector<std::string>, std::string> strays[] = {
      {{"-addr", addr, "-data-dir", data.string(), "foo"}, R"(unexpected argument "foo")"},
      {{"-addr", addr, "-data-dir", data.string(), "uninstall-service"}, R"(unexpected argument "uninstall-service")"},
      {{"-addr", addr, "-data-dir", data.string(), "--", "-install-service"},
       R"(unexpected argument "-install-service")"},
  };
  for (const auto& [args, want] : strays) {
    Service svc(dir_, args);
    EXPECT_EQ(svc.Wait(std::chrono::seconds(20)), 2) << want;
    EXPECT_TRUE(svc.Err().starts_with(want + ": the program takes options only\nUsage of orvek-player-service:\n"))
        << svc.Err();
    EXPECT_FALSE(fs::exists(data)) << want;
  }
  // An -addr that cannot be an address is a wrong command line too.
  const std::pair<std::string, std::string> addrs[] = {
      {"garbage", "address garbage: missing port in address"},
      {"127.0.0.1:http", "address 127.0.0.1:http: invalid port"},
      {"http://127.0.0.1:4700", "address http://127.0.0.1:4700: too many colons in address"},
      {"local host:4700", "address local host:4700: invalid host"},
  };
  for (const auto& [bad, why] : addrs) {
    Service svc(dir_, {"-addr", bad, "-data-dir", data.string()});
    EXPECT_EQ(svc.Wait(std::chrono::seconds(20)), 2) << bad;
    EXPECT_TRUE(svc.Err().starts_with("invalid value \"" + bad + "\" for flag -addr: " + why +
                                      "\nUsage of orvek-player-service:\n"))
        << svc.Err();
    EXPECT_FALSE(fs::exists(data)) << bad;
  }
  // A name that does not resolve may resolve another day: the start fails (the label is too long
  // for any resolver, so no query leaves the machine).
  const std::string unknown = std::string(70, 'x') + ".invalid:4700";
  {
    Service svc(dir_, {"-addr", unknown, "-data-dir", data.string()});
    EXPECT_EQ(svc.Wait(std::chrono::seconds(20)), 1);
    const std::string log = base::ReadFile(data / "state" / "service.log").value_or("");
    EXPECT_NE(log.find("orvek-player:service: listen tcp " + unknown + ": lookup "), std::string::npos)
        << log;
  }
  fs::remove_all(data);

  // Only the command line is checked, for a script that announces the start: nothing is made.
  const std::tuple<std::vector<std::string>, int, std::string> checks[] = {
      {{"-addr", addr, "-data-dir", data.string()}, 0, ""},
      {{"-data-dir", data.string(), "-addr", unknown}, 0, ""},
      {{"-data-dir", data.string(), "-addr", "garbage"}, 2, "invalid value \"garbage\" for flag -addr"},
      {{"-data-dir", data.string(), "foo"}, 2, "unexpected argument \"foo\""},
      {{"-data-dir", data.string(), "-h"}, kHelpShown, "Usage of orvek-player-service:\n"},
  };
  for (const auto& [args, status, err] : checks) {
    Service svc(dir_, args, {"ORVEK_CHECK_COMMAND_LINE=1"});
    EXPECT_EQ(svc.Wait(std::chrono::seconds(20)), status) << err;
    EXPECT_TRUE(svc.Err().starts_with(err)) << svc.Err();
    if (status == 0) EXPECT_EQ(svc.Err(), "");
    EXPECT_FALSE(fs::exists(data)) << err;
  }
}

// systemd hears READY=1 only once the service has got through its start-up and answers: a start
// that fails (its address taken) is never reported ready, so the restart an installer waits for
// fails with it.
TEST_F(EntryTest, UnderTheServiceManagerReportsReadyAndStopping) {
  // A notify socket standing in for systemd's.
  const fs::path notify = dir_ / "notify";
  int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto receive = [&](int flags = 0) {
    char buf[256];
    ssize_t n = ::recv(sock, buf, sizeof buf, flags);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };

  {
    TakenLoopbackAddress taken;
    Service failing(dir_, {"-addr", taken.where(), "-data-dir", (dir_ / "data").string()},
                    {"NOTIFY_SOCKET=" + notify.string()});
    EXPECT_EQ(failing.Wait(), 1) << failing.Err();
    EXPECT_EQ(receive(MSG_DONTWAIT), "") << "a service that failed to start was reported ready";
  }

  const int port = FreeLoopbackPort();
  Service svc(dir_, {"-addr", "127.0.0.1:" + std::to_string(port), "-data-dir", (dir_ / "data").string()},
              {"NOTIFY_SOCKET=" + notify.string()});
  EXPECT_EQ(receive(), "READY=1");
  // Ready means answering: one request, no waiting.
  httplib::Client client("127.0.0.1", port);
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  svc.Signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(svc.Wait(), 0) << svc.Err();
  EXPECT_NE(ServiceLog().find("winsvc: received stop cmd=1"), std::string::npos) << ServiceLog();
  ::close(sock);
}

TEST_F(EntryTest, InstallAndUninstallAgainstAFakeServiceManager) {
  fs::create_directories(dir_ / "units");
  std::ofstream(dir_ / "systemctl") << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "calls").string()
                                    << "'\n[ \"$1\" = show ] && echo not-found\nexit 0\n";
  ::chmod((dir_ / "systemctl").c_str(), 0755);
  ::setenv("ORVEK_PLAYER_DATA", (dir_ / "data").c_str(), 1);
  const fs::path program = dir_ / "opt" / "Orvek Player" / "service" / "orvek-player-service";
  const EntryOptions options{
      .systemd = {.unit_dir = dir_ / "units", .systemctl = (dir_ / "systemctl").string(), .program = program},
      .service_data_root = dir_ / "var"};

  // Both switches are a command-line error: neither runs, and nothing is made.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"orvek-player-service", "-install-service", "-uninstall-service"}, options), 2);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
      "-install-service and -uninstall-service cannot be given together\nUsage of orvek-player-service:\n"));
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
  EXPECT_FALSE(fs::exists(dir_ / "data"));

  testing::internal::CaptureStdout();
  EXPECT_EQ(Main({"orvek-player-service", "-install-service"}, options), 0);
  // Log lines may be around it when TERM puts the service log's echo on.
  EXPECT_TRUE(testing::internal::GetCapturedStdout().find("installed OrvekPlayerService\n") !=
              std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "units" / "OrvekPlayerService.service"));
  // The installation's repair runs before every start, from the service's state folder.
  const fs::path repair = dir_ / "var" / "state" / "apply-update-repair.sh";
  std::ifstream unit(dir_ / "units" / "OrvekPlayerService.service");
  const std::string unit_text((std::istreambuf_iterator<char>(unit)), {});
  EXPECT_NE(
      unit_text.find("\nExecStartPre=-\"/bin/sh\" \"" + repair.string() + "\" \"-Repair\" \"-LogPath\" \"" +
                     (dir_ / "var" / "state" / "update-install.log").string() + "\" \"-InstallRoot\" \"" +
                     program.parent_path().parent_path().string() + "\"\n"),
      std::string::npos)
      << unit_text;
  EXPECT_TRUE(fs::is_regular_file(repair));
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "state"));  // the layout comes first

  EXPECT_EQ(Main({"orvek-player-service", "-install-service"}, options), 1);
  EXPECT_NE(ServiceLog().find(R"(install: service "OrvekPlayerService" already exists)"), std::string::npos);

  testing::internal::CaptureStdout();
  EXPECT_EQ(Main({"orvek-player-service", "--uninstall-service"}, options), 0);
  EXPECT_TRUE(testing::internal::GetCapturedStdout().find("uninstalled OrvekPlayerService\n") !=
              std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "units" / "OrvekPlayerService.service"));

  EXPECT_EQ(Main({"orvek-player-service", "-uninstall-service"}, options), 1);
  EXPECT_NE(ServiceLog().find(R"(uninstall: service "OrvekPlayerService" is not installed)"),
            std::string::npos);
  // Every path opened the service log and wrote the start-up diagnostics before acting.
  const std::string log = ServiceLog();
  std::size_t startups = 0;
  for (auto at = log.find("service startup: version="); at != std::string::npos;
       at = log.find("service startup", at + 1)) {
    ++startups;
  }
  EXPECT_EQ(startups, 4u);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "state" / "service-runtime.json"));
  // ... and ended in order, so the service's next start reports nothing.
  EXPECT_NE(base::ReadFile(dir_ / "data" / "state" / "service-exit.json")
                .value_or("")
                .find(R"("reason":"uninstall")"),
            std::string::npos);
  ::unsetenv("ORVEK_PLAYER_DATA");
}

}  // namespace
}  // namespace orvek::cli
