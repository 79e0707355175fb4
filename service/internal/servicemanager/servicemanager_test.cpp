#include "servicemanager/servicemanager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace orvek::servicemanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UnitTextTest, RunsTheProgramWithoutArgumentsAndKeepsChildrenOnStop) {
  const std::string unit = UnitText("/opt/Orvek Player/service/orvek-player-service");
  for (const char* line : {"Description=Orvek Player Service\n", "Type=notify\n",
                           "ExecStart=\"/opt/Orvek Player/service/orvek-player-service\"\n",
                           "Environment=\"ORVEK_PLAYER_DATA=/var/lib/OrvekPlayer\"\n", "KillMode=process\n",
                           "Restart=on-failure\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  // systemd would expand specifiers and variables and end the quote early.
  EXPECT_NE(UnitText("/srv/a%b$c\"d\\e").find("ExecStart=\"/srv/a%%b$$c\\\"d\\\\e\"\n"), std::string::npos);
}

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "units");
    // A systemctl that records its arguments; `show` answers the load state kept in a file.
    std::ofstream(dir_ / "systemctl")
        << "#!/bin/sh\n"
           "echo \"$*\" >> '"
        << (dir_ / "calls").string()
        << "'\n"
           "case \"$1\" in\n"
           "  show) cat '"
        << (dir_ / "state").string()
        << "' 2>/dev/null || echo not-found ;;\n"
           "  enable) if [ -f '"
        << (dir_ / "fail-enable").string()
        << "' ]; then\n"
           "      echo 'Failed to enable unit: Access denied' >&2; exit 1; fi ;;\n"
           "esac\n";
    ::chmod((dir_ / "systemctl").c_str(), 0755);
    setup_ = {.unit_dir = dir_ / "units",
              .systemctl = (dir_ / "systemctl").string(),
              .program = "/opt/op/service/svc"};
  }

  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    fs::remove(dir_ / "calls");
    return calls;
  }
  fs::path Unit() { return dir_ / "units" / "OrvekPlayerService.service"; }

  TempDir tmp_{"servicemanager"};
  const fs::path dir_ = tmp_.path();
  SystemdSetup setup_;
};

TEST_F(SystemdTest, InstallWritesReloadsAndEnables) {
  ASSERT_TRUE(Install(setup_));
  EXPECT_EQ(*base::ReadFile(Unit()), UnitText("/opt/op/service/svc"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"show --property=LoadState --value OrvekPlayerService.service",
                                               "daemon-reload", "enable OrvekPlayerService.service"}));

  // Installing again changes nothing.
  std::ofstream(Unit(), std::ios::app) << "# edited by the operator\n";
  auto again = Install(setup_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), R"(service "OrvekPlayerService" already exists)");
  EXPECT_NE(base::ReadFile(Unit())->find("# edited by the operator"), std::string::npos);
  EXPECT_TRUE(Calls().empty());

  ASSERT_TRUE(RequestStop(setup_));
  EXPECT_EQ(Calls(), std::vector<std::string>{"stop --no-block OrvekPlayerService.service"});

  ASSERT_TRUE(Uninstall(setup_));
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"disable OrvekPlayerService.service", "daemon-reload"}));
  auto missing = Uninstall(setup_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(service "OrvekPlayerService" is not installed)");
}

// The repair before every start: written with a new unit, and added to a unit written before this
// program ran one (an updated player), once; a unit that is not this program's is left alone.
TEST_F(SystemdTest, TheRepairRunsBeforeEveryStart) {
  setup_.pre_start = {"/bin/sh", "/var/lib/Orvek Player/state/repair.sh", "-Repair", "-InstallRoot",
                      "/opt/op"};
  const std::string line =
      "ExecStartPre=-\"/bin/sh\" \"/var/lib/Orvek Player/state/repair.sh\" \"-Repair\" \"-InstallRoot\" "
      "\"/opt/op\"\n";
  const std::string with = UnitText("/opt/op/service/svc", setup_.pre_start);
  EXPECT_NE(with.find("Type=notify\n" + line + "ExecStart=\"/opt/op/service/svc\"\n"), std::string::npos)
      << with;

  ASSERT_TRUE(Install(setup_));
  EXPECT_EQ(*base::ReadFile(Unit()), with);
  EXPECT_EQ(AddPreStart(setup_), false) << "it has it already";
  Calls();

  ASSERT_TRUE(base::WriteFileAtomic(Unit(), UnitText("/opt/op/service/svc")));
  EXPECT_EQ(AddPreStart(setup_), true);
  EXPECT_EQ(*base::ReadFile(Unit()), with);
  EXPECT_EQ(Calls(), std::vector<std::string>{"daemon-reload"});
  EXPECT_EQ(AddPreStart(setup_), false);

  const std::string foreign = "[Service]\nExecStart=/usr/bin/other\n";
  ASSERT_TRUE(base::WriteFileAtomic(Unit(), foreign));
  EXPECT_EQ(AddPreStart(setup_), false);
  EXPECT_EQ(*base::ReadFile(Unit()), foreign);
  fs::remove(Unit());
  EXPECT_EQ(AddPreStart(setup_), false);
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SystemdTest, UnitKnownElsewhereCountsAsExisting) {
  std::ofstream(dir_ / "state") << "loaded\n";
  auto st = Install(setup_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(service "OrvekPlayerService" already exists)");
  EXPECT_FALSE(fs::exists(Unit()));
}

TEST_F(SystemdTest, FailedEnableRemovesTheUnitAgain) {
  std::ofstream(dir_ / "fail-enable") << "";
  auto st = Install(setup_);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "systemctl enable OrvekPlayerService.service: exit status 1: Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_EQ(Calls().back(), "daemon-reload");
}

TEST_F(SystemdTest, MissingServiceManagerIsAnError) {
  setup_.systemctl = (dir_ / "no-systemctl").string();
  auto st = Install(setup_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("systemctl show --property=LoadState --value "
                                       "OrvekPlayerService.service: start "))
      << st.error().message();
  EXPECT_FALSE(fs::exists(Unit()));
}

// A stop request that the test fires by hand, and a record of what systemd was told.
struct FakeManager {
  std::mutex mu;
  std::function<void()> on_stop;
  std::vector<std::string> told;

  internal::StopHook Hook() {
    return [this](std::function<void()> fn) -> std::function<void()> {
      std::lock_guard lock(mu);
      on_stop = std::move(fn);
      return [this] {
        std::lock_guard lock(mu);
        on_stop = nullptr;
      };
    };
  }
  std::function<void(std::string_view)> Notify() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu);
      told.emplace_back(m);
    };
  }
  void Stop() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = on_stop;
    }
    if (fn) fn();
  }
};

TEST(RunUnderManagerTest, StopCancelsTheBodyAndReportsStopping) {
  base::LogCapture log;
  FakeManager manager;
  std::promise<void> running;
  auto outcome = std::async(std::launch::async, [&] {
    return internal::RunUnderManager(
        [&](const base::Context& ctx, const ReadyFunc& ready) -> base::Status {
          ready();
          ready();  // told once
          running.set_value();
          base::SleepFor(ctx, 1h);
          return std::unexpected(*ctx.Err());  // the body's result is not reported on a stop
        },
        manager.Hook(), manager.Notify(), 10s);
  });
  running.get_future().wait();
  manager.Stop();
  RunOutcome got = outcome.get();
  EXPECT_TRUE(got.status);
  EXPECT_FALSE(got.abandoned);
  EXPECT_EQ(manager.told, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  EXPECT_TRUE(log.Contains("winsvc: received stop cmd=1"));
  EXPECT_FALSE(log.Contains("service run:"));
}

// systemd hears READY=1 only from a body that got through its start-up: one that fails first (its
// address taken) fails the unit's start, and so the restart that an installer waits for.
TEST(RunUnderManagerTest, ABodyThatFailsBeforeItIsReadyIsNeverReportedReady) {
  base::LogCapture log;
  FakeManager manager;
  RunOutcome got = internal::RunUnderManager(
      [](const base::Context&, const ReadyFunc&) -> base::Status {
        return std::unexpected(base::Error("listen tcp 127.0.0.1:4700: bind: address already in use"));
      },
      manager.Hook(), manager.Notify(), 10s);
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(got.logged);
  EXPECT_TRUE(manager.told.empty()) << manager.told.front();
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"service run: listen tcp 127.0.0.1:4700: bind: address already in use"});

  // A stop while the body still starts: stopping is reported, and a late ready is not.
  FakeManager stopped;
  std::promise<void> starting;
  auto stop_seen = std::make_shared<std::promise<void>>();
  auto outcome = std::async(std::launch::async, [&] {
    return internal::RunUnderManager(
        [&starting, stop_seen](const base::Context& ctx, const ReadyFunc& ready) -> base::Status {
          starting.set_value();
          base::SleepFor(ctx, 1h);
          ready();
          stop_seen->set_value();
          return {};
        },
        stopped.Hook(), stopped.Notify(), 10s);
  });
  starting.get_future().wait();
  stopped.Stop();
  EXPECT_TRUE(outcome.get().status);
  stop_seen->get_future().wait();
  EXPECT_EQ(stopped.told, std::vector<std::string>{"STOPPING=1"});
}

TEST(RunUnderManagerTest, BodyThatIgnoresTheStopIsAbandonedAfterTheGrace) {
  FakeManager manager;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::promise<void> running;
  auto outcome = std::async(std::launch::async, [&] {
    return internal::RunUnderManager(
        [released, &running](const base::Context&, const ReadyFunc& ready) -> base::Status {
          ready();
          running.set_value();
          released.wait();  // ignores its context
          return {};
        },
        manager.Hook(), manager.Notify(), 100ms);
  });
  running.get_future().wait();
  manager.Stop();
  EXPECT_TRUE(outcome.get().abandoned);
  release->set_value();
}

}  // namespace
}  // namespace orvek::servicemanager
