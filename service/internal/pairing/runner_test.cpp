// The pairing runner against the fake hub: network in real time, the runner's waits in virtual time.
#include "pairing/runner.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "filemanager/desired.h"
#include "paths/paths.h"
#include "telemetry/testing.h"

namespace orvek::pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::EnsureLayout());
    ASSERT_TRUE(hub_.Start());
    ASSERT_TRUE(cloud_.Start());
  }
  // A link's tasks run on threads of their own, which may still be starting when the test is done:
  // the test ends once every copy of them is gone, so none runs into the next test.
  void TearDown() override {
    StopLoop();
    runner_.reset();
    for (int i = 0; i < 1000 && link_tasks_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(link_tasks_.use_count(), 1) << "a link's task still runs";
  }

  Runner::Options Options() {
    // Each copy of the link tasks holds their state, so one that runs late touches nothing gone.
    auto sync = [tasks = link_tasks_](const base::Context&) { ++tasks->syncs; };
    auto report = [tasks = link_tasks_](const base::Context&, const config::File&) -> base::Status {
      return {};
    };
    return Runner::Options{.tasks = {.sync_once = std::move(sync), .report_device = std::move(report)},
                           .hub = deviceshub::pairing::Client{{.hub = deviceshub::New("dev", "example.test"),
                                                               .override_base_url = hub_.BaseURL()}},
                           .clock = &clock_,
                           .device_token = [] { return base::Result<std::string>("dev-token"); },
                           .loopback_http = true,
                           .on_status =
                               [this](const Status& s) {
                                 std::lock_guard lock(mu_);
                                 if (states_.empty() || states_.back() != s.state) states_.push_back(s.state);
                               }};
  }

  void StartLoop(Runner::Options options) {
    runner_ = std::make_unique<Runner>(std::move(options));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    loop_ = std::jthread([this, ctx] { runner_->RunLoop(ctx); });
  }
  void StartLoop() { StartLoop(Options()); }
  void StopLoop() {
    if (!loop_.joinable()) return;
    cancel_();
    loop_.join();
  }

  // Waits in real time for `pred`, advancing virtual time by `step` whenever the loop sleeps.
  template <class Pred>
  bool Until(Pred pred, std::chrono::milliseconds step = 100ms, int max_steps = 2000) {
    for (int i = 0; i < max_steps; ++i) {
      if (pred()) return true;
      if (clock_.WaitForSleepers(1, 20ms)) Step(step);
    }
    return pred();
  }
  // Moves virtual time on, then gives a sleeper that came due the time to leave its sleep, so the
  // next step doesn't count time the loop spent working.
  void Step(std::chrono::milliseconds d) {
    clock_.Advance(d);
    for (int i = 0; i < 20 && clock_.Sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  bool StateIs(std::string_view state) {
    return Until([&] { return runner_->Status().state == state; }, 0ms, 500);
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  config::File Stored() { return config::Load().value_or(config::File{}); }

  // What the hub hands over, the player API being the fake cloud.
  std::string Fields(std::string_view extra = "") {
    return fmt::format(
        R"({{"project_domain":" example.test ","player_api_base_url":"{}","player_id":" p-7 ",)"
        R"("player_name":"Hall"{}}})",
        cloud_.PlayerAPIBase(), extra);
  }

  telemetry::testing::DataRoot data_root_{"pairing-runner"};
  fakecloud::FakeCloud hub_;
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_;
  // What the link tasks of this test's runners share; held by every copy of them.
  struct LinkTaskState {
    std::atomic<int> syncs{0};
  };
  const std::shared_ptr<LinkTaskState> link_tasks_ = std::make_shared<LinkTaskState>();
  std::atomic<int>& syncs_ = link_tasks_->syncs;
  std::mutex mu_;
  std::vector<std::string> states_;
  std::unique_ptr<Runner> runner_;
  base::CancelFunc cancel_;
  std::jthread loop_;
};

TEST_F(RunnerTest, PairsLinksAndThenIdles) {
  ASSERT_TRUE(config::Save({.screen_resolution = "1920:1080",
                            .window_position_x = 4,
                            .pult_enabled = true,
                            .local_media_last_dir = "/media/usb"}));
  StartLoop();
  ASSERT_TRUE(hub_.WaitForPairingSessions(1));
  ASSERT_TRUE(StateIs("pending"));
  const auto session = hub_.PairingSessions().at(0);
  EXPECT_EQ(session.device_token, "dev-token");
  EXPECT_EQ(runner_->Status().qr, R"({"k":")" + session.secret + R"(","s":")" + session.id + R"("})");

  // No player token: the device token is the bearer; no environment: prod.
  ASSERT_TRUE(hub_.CompletePairing(session.id, Fields()));
  ASSERT_TRUE(Until([&] { return runner_->Status().state == "idle"; }));
  EXPECT_EQ(States(), (std::vector<std::string>{"pending", "connecting", "linked", "idle"}));

  config::File want{.mode = "cloud",
                    .player_id = "p-7",
                    .token = "dev-token",
                    .player_api_base_url = cloud_.PlayerAPIBase(),
                    .project_domain = "example.test",
                    .environment = "prod",
                    .player_name = "Hall",
                    .screen_resolution = "1920:1080",
                    .window_position_x = 4,
                    .local_media_last_dir = "/media/usb"};
  EXPECT_EQ(Stored(), want) << "device fields kept where the new link has none; the rest emptied";
  EXPECT_TRUE(Until([&] { return syncs_ == 1; }, 0ms, 500));
  EXPECT_EQ(runner_->Status(), Status{.state = "idle"});
  EXPECT_EQ(hub_.PairingSessions().size(), 1u);

  // While linked it asks the hub nothing.
  const auto requests = hub_.RequestCount();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(kLinkedWait);
  }
  EXPECT_EQ(hub_.RequestCount(), requests);
}

TEST_F(RunnerTest, APlayerTokenAndEnvironmentFromTheHubAreStored) {
  StartLoop();
  ASSERT_TRUE(hub_.WaitForPairingSessions(1));
  ASSERT_TRUE(hub_.CompletePairing("latest", Fields(R"(,"player_token":" tok-1 ","environment":"stage")")));
  ASSERT_TRUE(Until([&] { return config::Linked(Stored()); }));
  EXPECT_EQ(Stored().token, "tok-1");
  EXPECT_EQ(Stored().environment, "stage");
}

TEST_F(RunnerTest, AnExpiredSessionIsReplacedAtOnceButNeverFasterThanThePollPeriod) {
  StartLoop();
  ASSERT_TRUE(hub_.WaitForPairingSessions(1));
  ASSERT_TRUE(StateIs("pending"));
  const std::string first_qr = runner_->Status().qr;
  ASSERT_TRUE(hub_.ExpirePairing("latest"));
  ASSERT_TRUE(Until([&] { return hub_.PairingSessions().size() == 2; }));
  ASSERT_TRUE(StateIs("pending"));
  EXPECT_NE(runner_->Status().qr, first_qr);
  StopLoop();

  // A hub that answers every poll with 404: one session per poll period at most.
  hub_.Reset();
  hub_.AddHandler("/api/pairing/sessions/", [](const fakecloud::RecordedRequest&) {
    return fakecloud::Reply{.status = 404, .body = "{}"};
  });
  StartLoop();
  const auto start = clock_.Steady();
  while (clock_.Steady() - start < 30s) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    Step(100ms);
  }
  const auto created = hub_.PairingSessions().size();
  EXPECT_LE(created, 13u) << "one at 0 s, then one per 2.5 s";
  EXPECT_GE(created, 11u) << "and it keeps trying";
}

TEST_F(RunnerTest, IncompletePayloadsAndHubFailuresPauseAndStartOver) {
  base::LogCapture log;
  StartLoop();
  ASSERT_TRUE(hub_.WaitForPairingSessions(1));
  ASSERT_TRUE(StateIs("pending"));
  const std::string qr = runner_->Status().qr;
  ASSERT_TRUE(
      hub_.CompletePairing("latest", fmt::format(R"({{"project_domain":"  ","player_api_base_url":"{}",)"
                                                 R"("player_id":"p"}})",
                                                 cloud_.PlayerAPIBase())));
  ASSERT_TRUE(Until([&] { return log.Contains("pairing: missing required pairing fields"); }, 10ms));
  EXPECT_EQ(runner_->Status().qr, qr) << "pending with the old QR during the pause";
  // The pause is 5 s: nothing new before it ends, a new session and QR after.
  const auto failed_at = clock_.Steady();
  ASSERT_TRUE(Until([&] { return hub_.PairingSessions().size() == 2; }));
  EXPECT_GE(clock_.Steady() - failed_at, kRetryPause);
  // The hub has the session a moment before the runner shows its QR.
  ASSERT_TRUE(Until([&] { return runner_->Status().qr != qr; }, 0ms, 500));
  EXPECT_EQ(runner_->Status().state, "pending");
  EXPECT_FALSE(config::Linked(Stored()));

  // A creation failure, then a poll failure.
  hub_.Reset();
  hub_.Script("POST", "/api/pairing/sessions", {.status = 500, .body = "down"}, 100);
  ASSERT_TRUE(Until([&] { return log.Contains("pairing: devices hub HTTP 500: down"); }));
  EXPECT_EQ(runner_->Status(), (Status{.state = "failed",
                                       .error = "devices hub HTTP 500: down",
                                       .reason = std::string(kReasonCloudUnreachable)}));
  hub_.ClearScripts();
  ASSERT_TRUE(Until([&] { return runner_->Status().state == "pending"; }));
  const auto s = hub_.PairingSessions().back();
  hub_.Script("GET", "/api/pairing/sessions/" + s.id, {.status = 500, .body = "k=" + s.secret}, 100);
  ASSERT_TRUE(Until([&] { return log.Contains("pairing: pairing poll HTTP 500: k=[redacted]"); }));
  EXPECT_EQ(runner_->Status().state, "pending");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(s.secret), std::string::npos) << line;
}

// A hub nobody answers at: no QR to show, so the status says why; the attempts back off to a
// minute apart, the same failure is logged once, and a retry asked for goes ahead at once.
TEST_F(RunnerTest, WhileNoSessionCanBeMadeTheStatusSaysWhyAndRetriesBackOff) {
  fakecloud::FakeCloud gone;
  ASSERT_TRUE(gone.Start());
  const std::string url = gone.BaseURL();
  gone.Stop();
  std::vector<base::SteadyTime> failed_at;
  auto options = Options();
  options.hub =
      deviceshub::pairing::Client{{.hub = deviceshub::New("dev", "example.test"), .override_base_url = url}};
  options.on_status = [&](const Status& s) {
    std::lock_guard lock(mu_);
    if (s.state == "failed") failed_at.push_back(clock_.Steady());
  };
  auto failures = [&] {
    std::lock_guard lock(mu_);
    return failed_at.size();
  };
  base::LogCapture log;
  StartLoop(options);
  ASSERT_TRUE(Until([&] { return failures() == 7; }, 500ms));
  const Status status = runner_->Status();
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.reason, kReasonCloudUnreachable);
  EXPECT_TRUE(status.qr.empty());
  EXPECT_FALSE(status.error.empty());
  {
    std::lock_guard lock(mu_);
    const std::chrono::seconds pauses[] = {5s, 10s, 20s, 40s, 60s, 60s};
    for (std::size_t i = 0; i < std::size(pauses); ++i) {
      const auto gap = failed_at[i + 1] - failed_at[i];
      EXPECT_GE(gap, pauses[i]) << i;
      EXPECT_LE(gap, pauses[i] + 1s) << i;
    }
  }
  EXPECT_EQ(log.Count("pairing: "), 1u) << "the same failure seven times: " << log.Lines().size() << " lines";

  // A retry asked for (the pages' button) does not wait out the minute; the failure shows until the
  // retry's own outcome replaces it, never a QR panel without a QR.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  Step(kPollEvery);
  runner_->DismissFailure();
  EXPECT_EQ(runner_->Status().state, "failed");
  for (int i = 0; i < 500 && failures() == 7; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures(), 8u) << "without any time passing";
  // The count's line names the latest failure, whose text may differ from the first's in its figures
  // (how long the refused connect took).
  const std::string latest = runner_->Status().error;
  StopLoop();
  EXPECT_EQ(log.Lines().back(), "pairing: " + latest + " (8 times in all)") << "said when the loop ends";
}

// Once the hub makes a session, its QR replaces the failure and the log says how often it failed.
TEST_F(RunnerTest, TheQRComesAsSoonAsASessionIsMade) {
  base::LogCapture log;
  hub_.Script("POST", "/api/pairing/sessions", {.status = 503, .body = "later"}, 3);
  StartLoop();
  ASSERT_TRUE(Until([&] { return hub_.PairingSessions().size() == 1; }, 1000ms));
  ASSERT_TRUE(StateIs("pending"));
  EXPECT_FALSE(runner_->Status().qr.empty());
  EXPECT_EQ(States(), (std::vector<std::string>{"failed", "pending"}));
  ASSERT_TRUE(Until([&] { return log.Lines().size() == 2; }, 0ms, 500));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"pairing: devices hub HTTP 503: later",
                                      "pairing: devices hub HTTP 503: later (3 times in all, over now)"}));
}

TEST_F(RunnerTest, ABindWhileASessionIsPendingEndsIt) {
  StartLoop();
  ASSERT_TRUE(hub_.WaitForPairingSessions(1));
  ASSERT_TRUE(StateIs("pending"));
  ASSERT_TRUE(ApplyCloudLink(base::Background(),
                             {.report_device = [](auto&, auto&) -> base::Status { return {}; }},
                             {.mode = "cloud",
                              .player_id = "bound",
                              .token = "dev-token",
                              .player_api_base_url = "https://player.example.test/v1",
                              .project_domain = "example.test",
                              .environment = "prod"}));
  // The operator completes the session too, late: the bind stays.
  ASSERT_TRUE(hub_.CompletePairing("latest", Fields()));
  ASSERT_TRUE(Until([&] { return runner_->Status().state == "idle"; }));
  EXPECT_EQ(Stored().player_id, "bound");
  EXPECT_EQ(hub_.PairingSessions().size(), 1u);
  EXPECT_EQ(syncs_, 0);
}

TEST_F(RunnerTest, APlayerAPIInTheClearIsRefused) {
  base::LogCapture log;
  auto options = Options();
  options.loopback_http = false;
  StartLoop(options);
  ASSERT_TRUE(hub_.WaitForPairingSessions(1));
  ASSERT_TRUE(hub_.CompletePairing("latest", Fields()));
  ASSERT_TRUE(Until([&] { return log.Contains("pairing: player api base url must be https"); }, 10ms));
  StopLoop();
  EXPECT_FALSE(config::Linked(Stored()));

  // Even where loopback is allowed, another host in the clear is not, nor a name that merely
  // starts like a loopback address.
  int refused = 1;
  for (std::string_view url : {"http://player.example.test/v1", "http://127.0.0.1.example.test/v1"}) {
    SCOPED_TRACE(url);
    StartLoop();
    ASSERT_TRUE(hub_.WaitForPairingSessions(static_cast<std::size_t>(refused) + 1));
    ASSERT_TRUE(hub_.CompletePairing(
        "latest",
        nlohmann::json{{"project_domain", "example.test"}, {"player_api_base_url", url}, {"player_id", "p"}}
            .dump()));
    ++refused;
    ASSERT_TRUE(
        Until([&] { return log.Count("pairing: player api base url must be https") == refused; }, 10ms));
    StopLoop();
    EXPECT_FALSE(config::Linked(Stored()));
  }
}

TEST_F(RunnerTest, AFailedLinkIsShownUntilDismissed) {
  StartLoop();
  ASSERT_TRUE(hub_.WaitForPairingSessions(1));
  ASSERT_TRUE(StateIs("pending"));
  // The stored configuration can't be read (a folder stands at its name): the link can't be applied.
  fs::create_directories(paths::ConfigPath() / "x");
  ASSERT_TRUE(hub_.CompletePairing("latest", Fields()));
  ASSERT_TRUE(Until([&] { return runner_->Status().state == "failed"; }));
  EXPECT_FALSE(runner_->Status().error.empty());
  EXPECT_TRUE(fs::is_directory(paths::ConfigPath() / "x"));
  runner_->DismissFailure();
  EXPECT_EQ(runner_->Status(), Status{.state = "idle"});
}

TEST_F(RunnerTest, ACompletedPairingLinksAPlayerWhoseConfigurationDoesNotDecode) {
  // Cut with the old token still inside, and no good copy: nothing but a new link can mend it.
  ASSERT_TRUE(
      base::WriteFileAtomic(paths::ConfigPath(), R"({"mode": "cloud", "playerId": "old", "token": "to)"));
  StartLoop();
  ASSERT_TRUE(hub_.WaitForPairingSessions(1));
  ASSERT_TRUE(StateIs("pending"));
  ASSERT_TRUE(hub_.CompletePairing("latest", Fields()));
  ASSERT_TRUE(Until([&] { return config::Linked(Stored()); })) << runner_->Status().error;
  EXPECT_EQ(Stored().player_id, "p-7");
  EXPECT_NE(runner_->Status().state, "failed");
}

TEST_F(RunnerTest, StatusBeforeTheFirstPassAndTheWakeSignal) {
  Runner idle(Options());
  EXPECT_EQ(idle.Status(), Status{}) << "empty until the loop has made a pass";
  idle.DismissFailure();
  EXPECT_EQ(idle.Status(), Status{}) << "only a failure is dismissed";
  idle.ResetStatus();
  EXPECT_EQ(idle.Status(), Status{.state = "idle"});

  // Linked: the loop waits 30 s, or less when woken; then it finds the player unlinked and pairs.
  ASSERT_TRUE(config::Save({.player_id = "p", .token = "t"}));
  StartLoop();
  ASSERT_TRUE(StateIs("idle"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_TRUE(config::Save({}));
  runner_->DismissFailure();  // not failed: only the wake
  EXPECT_TRUE(hub_.WaitForPairingSessions(1)) << "woken without any time passing";
}

}  // namespace
}  // namespace orvek::pairing
