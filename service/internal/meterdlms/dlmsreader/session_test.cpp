#include "meterdlms/dlmsreader/session.h"

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "dlms/auth.h"
#include "meterdlms/dlmsreader/sim_fixture.h"
#include "meterdlms/dlmsreader/snapshot.h"
#include "support/free_port.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using namespace std::chrono_literals;
using dlms::Mechanism;
using dlms::hdlc::FrameType;
using testing::ScriptedMedia;
using testing::ScriptedOptions;
using testing::SimConfig;
using testing::SimMeter;
using testing::SimOptions;
using testing::TraceRoot;

SnapshotRequest Want(std::set<std::string> groups) { return SnapshotRequest{std::move(groups), {}, {}}; }

// True when the meter lock is free: a run that may not wait still gets it.
bool MeterLockFree() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  bool ran = false;
  (void)WithMeterLock(ctx, [&] { ran = true; });
  return ran;
}

// A session with the simulator, associated; its waits are 100 ms.
std::unique_ptr<Session> Associated(const SimMeter& m, const TraceRoot& trace, const char* authentication) {
  auto made = NewSession(base::Background(), SimConfig(m.sim, authentication, 100), SimOptions(trace));
  if (!made) {
    ADD_FAILURE() << made.error().message();
    return nullptr;
  }
  if (auto st = (*made)->reader().InitializeConnection(); !st) {
    ADD_FAILURE() << st.error().message();
    return nullptr;
  }
  return std::move(*made);
}

size_t CountFrames(const std::vector<dlms::hdlc::Frame>& frames, FrameType type) {
  return static_cast<size_t>(
      std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.type() == type; }));
}

TEST(SessionTest, NewSessionChecksTheSettingsInOrder) {
  const auto base_config = [] {
    config::Config c;
    c.gateway = {"127.0.0.1", 4059};
    c.meter = {1, 17, "x", "", "", "", ""};
    c.ApplyDefaults();
    return c;
  };
  const struct {
    void (*change)(config::Config&);
    const char* error;  // nullptr: builds
  } cases[] = {
      {[](config::Config& c) { c.meter.authentication = "high"; }, nullptr},
      {[](config::Config& c) { c.meter.authentication = "hIgHsHa1"; }, nullptr},
      {[](config::Config& c) {
         c.meter.authentication = "Strong";
         c.dlms.trace = "loud";
       },
       "meter.authentication: unknown enum value: \"Strong\""},
      {[](config::Config& c) { c.meter.security = "Bogus"; },
       "meter.security: unknown enum value: \"Bogus\""},
      {[](config::Config& c) { c.dlms.trace = "loud"; }, "dlms.trace: unknown enum value: \"loud\""},
      {[](config::Config& c) { c.dlms.trace = "verbose"; }, nullptr},
      {[](config::Config& c) { c.meter.physical_address = 16384; },
       "server address: Invalid logical or physical address."},
      {[](config::Config& c) { c.meter.logical_address = -1; },
       "server address: Invalid logical or physical address."},
      {[](config::Config& c) { c.client.address = 200; }, "dlms client: invalid client address 200"},
      {[](config::Config& c) { c.meter.security = "encryption"; },
       "dlms security: security policy Encryption is not supported"},
      {[](config::Config& c) { c.meter.proposed_conformance = "Fly"; },
       "meter.proposed_conformance: unknown enum value: \"Fly\""},
      {[](config::Config& c) { c.meter.manufacturer_id = "AB"; },
       "manufacturer id: Manufacturer ID is 3 chars long string"},
      {[](config::Config& c) { c.meter.manufacturer_id = "ABC"; }, nullptr},
  };
  for (const auto& tc : cases) {
    config::Config c = base_config();
    tc.change(c);
    auto s = NewSession(base::Background(), c, Options{.trace_dir = std::filesystem::path()});
    if (!tc.error) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << tc.error;
      EXPECT_EQ(s.error().message(), tc.error);
    }
  }
}

TEST(SessionTest, SilentMeterCostsThreeWaitsInVirtualTime) {
  TraceRoot trace;
  base::FakeClock clock;
  std::vector<dlms::hdlc::Frame> sent;
  config::Config cfg;
  cfg.gateway = {"meter.example", 4059};
  cfg.meter = {1, 17, "x", "Low", "", "", ""};
  cfg.ApplyDefaults();  // the defaults: 5000 ms per wait
  base::LogCapture log;
  const auto start = clock.Steady();
  auto snap = ReadSnapshotRequest(base::Background(), {}, cfg,
                                  ScriptedOptions(clock, {.answer_snrm = false}, &sent, trace.dir()));
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "connect: failed to receive reply from the device in given time");
  EXPECT_EQ(clock.Steady() - start, 15s);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(CountFrames(sent, FrameType::kSNRM), 3u);  // no DISC on a link that never came up
  EXPECT_EQ(log.Count("Data send failed. Try to resend"), 2u);
  EXPECT_EQ(log.Count("Data send failed. Try to resend 1/3"), 1u);
  EXPECT_EQ(log.Count("Data send failed. Try to resend 2/3"), 1u);
  EXPECT_TRUE(MeterLockFree());
}

TEST(SessionTest, RejectStormEndsAfterThreeRepeatsInVirtualTime) {
  TraceRoot trace;
  base::FakeClock clock;
  std::vector<dlms::hdlc::Frame> sent;
  config::Config cfg;
  cfg.gateway = {"meter.example", 4059};
  cfg.meter = {1, 17, "x", "Low", "", "", ""};
  cfg.ApplyDefaults();
  std::atomic<int> rejects = 0;
  base::Result<Snapshot> snap = std::unexpected(base::Error("not run"));
  const auto start = clock.Steady();
  std::thread run([&] {
    snap = ReadSnapshotRequest(
        base::Background(), {}, cfg,
        ScriptedOptions(clock, {.reject_i_frames = true, .rejects = &rejects}, &sent, trace.dir()));
  });
  // Each REJ sends the reader to sleep for a second of virtual time before it repeats the frame.
  for (int k = 1; k <= 3; ++k) {
    while (rejects.load() < k || clock.Sleepers() == 0) std::this_thread::sleep_for(1ms);
    clock.Advance(1s);
  }
  run.join();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "connect: Rejected");
  EXPECT_EQ(CountFrames(sent, FrameType::kI), 4u);  // the AARQ and three repeats
  EXPECT_EQ(clock.Steady() - start, 3s);            // one second before each repeat
  EXPECT_TRUE(MeterLockFree());
}

TEST(SessionTest, RunDeadlineStopsAMeterThatFellSilent) {
  // The meter associates, then answers nothing: twenty register reads would cost 15 s each. The
  // run's deadline ends the session there, every later item fails at once and the lock is free.
  TraceRoot trace;
  base::FakeClock clock;
  std::vector<dlms::hdlc::Frame> sent;
  config::Config cfg;
  cfg.gateway = {"meter.example", 4059};
  cfg.meter = {1, 17, "x", "Low", "", "", ""};
  cfg.ApplyDefaults();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s, clock);
  const auto start = clock.Steady();
  auto snap = ReadSnapshotRequest(ctx, Want({"live"}), cfg, ScriptedOptions(clock, {}, &sent, trace.dir()));
  cancel();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(clock.Steady() - start, 120s);
  // Each register's unanswered scaler read fails it after 15 s: energy, clock, power, frequency and
  // the three voltages take the first 105 s; the deadline comes during current L1.
  const auto& inst = *snap->groups.instantaneous;
  ASSERT_EQ(inst.size(), 8u);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(inst[i].error, "scaler and unit: failed to receive reply from the device in given time")
        << inst[i].label;
  for (size_t i = 5; i < inst.size(); ++i)
    EXPECT_EQ(inst[i].error, "scaler and unit: context deadline exceeded") << inst[i].label;
  EXPECT_EQ(CountFrames(sent, FrameType::kDISC), 1u);  // sent without waiting for the answer
  EXPECT_TRUE(MeterLockFree());
}

TEST(SessionTest, SilentMeterAgainstTheSimulator) {
  SimMeter m(Mechanism::kLow);
  m.sim.SetFaults({.silent = true});
  TraceRoot trace;
  base::LogCapture log;
  auto snap = ReadSnapshotRequest(base::Background(), {}, SimConfig(m.sim, "Low", 100), SimOptions(trace));
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "connect: failed to receive reply from the device in given time");
  EXPECT_EQ(m.sim.frames_received(), 3);
  EXPECT_EQ(log.Count("Data send failed. Try to resend 1/3"), 1u);
  EXPECT_EQ(log.Count("Data send failed. Try to resend 2/3"), 1u);
  EXPECT_TRUE(MeterLockFree());

  // The next call talks to the meter at once.
  m.sim.SetFaults({});
  auto next = ReadSnapshotRequest(base::Background(), Want({"clock"}), SimConfig(m.sim, "Low", 300),
                                  SimOptions(trace));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->groups.clock->error, "");
}

TEST(SessionTest, RejectedFramesAgainstTheSimulator) {
  TraceRoot trace;
  Options options = SimOptions(trace);
  options.reject_delay = 10ms;
  {
    SimMeter m(Mechanism::kLow);
    m.sim.SetFaults({.reject_frames = -1});
    auto snap = ReadSnapshotRequest(base::Background(), Want({"clock"}), SimConfig(m.sim, "Low"), options);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "connect: Rejected");
    EXPECT_EQ(m.sim.frames_received(), 1 + 4 + 1);  // SNRM, the AARQ four times, DISC
  }
  {
    SimMeter m(Mechanism::kLow);
    m.sim.SetFaults({.reject_frames = 2});
    auto snap = ReadSnapshotRequest(base::Background(), Want({"clock"}), SimConfig(m.sim, "Low"), options);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->groups.clock->error, "");
  }
  EXPECT_TRUE(MeterLockFree());
}

TEST(SessionTest, MisbehavingGatewaysCostABoundedExchange) {
  TraceRoot trace;
  const struct {
    metersim::Faults faults;
    int wait_ms;
    const char* error;
  } cases[] = {
      // One byte every 20 ms never lets a receive time out; the exchange deadline ends it.
      {{.trickle = 20ms}, 1000, "connect: no complete reply from the device within 300ms"},
      {{.garbage_before_reply = 3000}, 1000, "connect: reply longer than 2048 bytes"},
      {{.rnr_frames = 1}, 300, "connect: receive not ready"},
      {{.frmr_frames = 1}, 300, "connect: unacceptable frame"},
      {{.dm_frames = 1}, 300, "connect: disconnect mode"},
      {{.close_mid_frame_after = 0},
       300,
       "connect: read tcp 127.0.0.1:PORT: the gateway closed the connection"},
  };
  for (const auto& c : cases) {
    SimMeter m(Mechanism::kLow);
    m.sim.SetFaults(c.faults);
    Options options = SimOptions(trace);
    options.exchange_deadline = 300ms;
    options.max_exchange_bytes = 2048;
    auto snap =
        ReadSnapshotRequest(base::Background(), Want({"clock"}), SimConfig(m.sim, "Low", c.wait_ms), options);
    ASSERT_FALSE(snap) << c.error;
    std::string want = c.error;
    if (auto p = want.find("PORT"); p != std::string::npos) want.replace(p, 4, std::to_string(m.sim.port()));
    EXPECT_EQ(snap.error().message(), want);
  }
  EXPECT_TRUE(MeterLockFree());
}

// A reply lost three times over (a damaged check sequence, silence, a frame cut off with the
// connection) fails that read alone: the next read sets the link and the association up again
// (dialling again when the gateway hung up), so the rest of the session is read.
TEST(SessionTest, ALostReplyFailsOneReadAndTheSessionReadsOn) {
  const struct {
    const char* name;
    metersim::Faults faults;
    const char* error;
  } cases[] = {
      {"bad FCS", {.corrupt_replies = 3}, "failed to receive reply from the device in given time"},
      {"silence", {.drop_frames = 3}, "failed to receive reply from the device in given time"},
      {"cut off", {.close_mid_frame_after = 0}, "read tcp 127.0.0.1:PORT: the gateway closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMeter m(Mechanism::kHigh);
    TraceRoot trace;
    auto session = Associated(m, trace, "High");
    ASSERT_TRUE(session);
    DLMSReader& reader = session->reader();
    CosemObject clock{dlms::kClassClock, *dlms::ParseObis("0.0.1.0.0.255")};
    ASSERT_TRUE(reader.Read(clock, 2));

    m.sim.SetFaults(c.faults);
    CosemObject energy{dlms::kClassRegister, *dlms::ParseObis("1.0.1.8.0.255")};
    auto lost = reader.Read(energy, 2);
    ASSERT_FALSE(lost);
    std::string want = c.error;
    if (auto p = want.find("PORT"); p != std::string::npos) want.replace(p, 4, std::to_string(m.sim.port()));
    EXPECT_EQ(lost.error().message(), want);

    const std::pair<const char*, double> voltages[] = {
        {"1.0.32.7.0.255", 2301}, {"1.0.52.7.0.255", 2298}, {"1.0.72.7.0.255", 2305}};
    for (const auto& [name, raw] : voltages) {
      CosemObject v{dlms::kClassRegister, *dlms::ParseObis(name)};
      auto value = reader.Read(v, 2);
      ASSERT_TRUE(value) << name << ": " << value.error().message();
      EXPECT_EQ(value->AsDouble(), raw) << name;
    }
    CosemObject hourly{dlms::kClassProfileGeneric, *dlms::ParseObis("1.0.99.1.0.255")};
    auto rows = reader.ReadRowsByEntry(hourly, 1, 2);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_TRUE(session->Close());
  }
}

// A meter that falls silent: the read that found it so and the one attempt to set the link up
// again cost their waits; the session then fails every later read at once.
TEST(SessionTest, ALinkThatCannotBeSetUpAgainFailsTheLaterReadsAtOnce) {
  SimMeter m(Mechanism::kLow);
  TraceRoot trace;
  auto session = Associated(m, trace, "Low");
  ASSERT_TRUE(session);
  DLMSReader& reader = session->reader();
  m.sim.SetFaults({.silent = true});
  CosemObject energy{dlms::kClassRegister, *dlms::ParseObis("1.0.1.8.0.255")};
  auto first = reader.Read(energy, 2);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "failed to receive reply from the device in given time");
  const int frames = m.sim.frames_received();
  for (int i = 0; i < 3; ++i) {
    auto later = reader.Read(energy, 2);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(),
              "reopening the session: failed to receive reply from the device in given time");
  }
  EXPECT_EQ(m.sim.frames_received(), frames + 3);  // the SNRM, sent three times, and nothing more
}

TEST(SessionTest, NotificationsAndNoiseBetweenFramesAreSkipped) {
  SimMeter m(Mechanism::kHigh);
  m.sim.SetFaults(
      {.drop_frames = 1, .corrupt_replies = 1, .garbage_before_reply = 7, .notify_before_reply = true});
  TraceRoot trace;
  auto snap = ReadSnapshotRequest(base::Background(), Want({"live"}), SimConfig(m.sim), SimOptions(trace));
  ASSERT_TRUE(snap) << snap.error().message();
  for (const auto& p : *snap->groups.instantaneous) EXPECT_EQ(p.error, "") << p.label;
}

TEST(SessionTest, RefusedConnectionFreesTheLock) {
  TraceRoot trace;
  SimMeter m(Mechanism::kLow);
  config::Config cfg = SimConfig(m.sim, "Low");
  const int port = FreeLoopbackPort();
  cfg.gateway.port = port;
  auto snap = ReadSnapshotRequest(base::Background(), {}, cfg, SimOptions(trace));
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(),
            "connect: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(MeterLockFree());
  auto next =
      ReadSnapshotRequest(base::Background(), Want({"clock"}), SimConfig(m.sim, "Low"), SimOptions(trace));
  EXPECT_TRUE(next) << next.error().message();
}

TEST(SessionTest, OneSessionAtATime) {
  SimMeter silent(Mechanism::kLow);
  silent.sim.SetFaults({.silent = true});
  TraceRoot trace;
  auto [holder_ctx, cancel_holder] = base::WithTimeout(base::Background(), 10s);
  std::thread holder([&, ctx = holder_ctx] {
    auto snap = ReadSnapshotRequest(ctx, {}, SimConfig(silent.sim, "Low", 5000), SimOptions(trace));
    EXPECT_FALSE(snap);
  });
  // Once the meter saw the first frame the holder has the lock.
  while (silent.sim.frames_received() == 0) std::this_thread::sleep_for(5ms);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  SimMeter other(Mechanism::kLow);
  auto waited = ReadSnapshotRequest(ctx, Want({"clock"}), SimConfig(other.sim, "Low"), SimOptions(trace));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "meter lock: context deadline exceeded");
  EXPECT_EQ(other.sim.connections(), 0);

  // Ending the holder's run ends its session at once, and the lock with it.
  cancel_holder();
  holder.join();
  EXPECT_TRUE(MeterLockFree());
  EXPECT_EQ(silent.sim.frames_received(), 1);
}

TEST(SessionTest, ServerAddressesInTheFrames) {
  TraceRoot trace;
  const struct {
    uint16_t logical, physical;
    dlms::hdlc::Address address;
    uint32_t value;
  } cases[] = {
      {1, 17, {1, 17, 2}, 145},
      {1, 200, {1, 200, 4}, 16584},
  };
  for (const auto& c : cases) {
    metersim::Options options;
    options.logical_address = c.logical;
    options.physical_address = c.physical;
    options.client_address = 48;
    SimMeter m(Mechanism::kLow, {}, options);
    config::Config cfg = SimConfig(m.sim, "Low");
    cfg.meter.logical_address = c.logical;
    cfg.meter.physical_address = c.physical;
    auto snap = ReadSnapshotRequest(base::Background(), Want({"clock"}), cfg, SimOptions(trace));
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(c.address.Value(), c.value);
    const auto log = m.sim.Log();
    ASSERT_FALSE(log.empty());
    for (const auto& e : log) {
      if (e.from_client) EXPECT_EQ(e.dest, c.address) << c.value;
    }
  }
  SimMeter m(Mechanism::kLow);
  config::Config cfg = SimConfig(m.sim, "Low");
  cfg.meter.physical_address = 16384;
  auto snap = ReadSnapshotRequest(base::Background(), {}, cfg, SimOptions(trace));
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "server address: Invalid logical or physical address.");
  EXPECT_EQ(m.sim.connections(), 0);
}

TEST(SessionTest, AuthenticationLevels) {
  TraceRoot trace;
  const struct {
    Mechanism mechanism;
    const char* name;
  } cases[] = {
      {Mechanism::kNone, "None"},       {Mechanism::kLow, "low"},           {Mechanism::kHigh, "High"},
      {Mechanism::kHighMd5, "HighMD5"}, {Mechanism::kHighSha1, "HighSHA1"},
  };
  for (const auto& c : cases) {
    SimMeter m(c.mechanism);
    auto snap =
        ReadSnapshotRequest(base::Background(), Want({"clock"}), SimConfig(m.sim, c.name), SimOptions(trace));
    ASSERT_TRUE(snap) << c.name << ": " << snap.error().message();
    EXPECT_EQ(snap->groups.clock->error, "") << c.name;

    const auto apdus = m.sim.ReceivedApdus();
    ASSERT_GE(apdus.size(), 2u);
    auto aarq = dlms::DecodeAarq(apdus[0]);
    ASSERT_TRUE(aarq) << c.name;
    EXPECT_EQ(aarq->mechanism, c.mechanism) << c.name;
    const bool high = dlms::IsHighLevel(c.mechanism);
    const std::string auth_value(aarq->authentication_value.begin(), aarq->authentication_value.end());
    if (c.mechanism == Mechanism::kLow) EXPECT_EQ(auth_value, testing::kPassword);
    if (c.mechanism == Mechanism::kNone) EXPECT_TRUE(aarq->authentication_value.empty());
    if (high) EXPECT_EQ(aarq->authentication_value.size(), 16u) << c.name;
    // Under a high level the ACTION follows the AARQ; then only reads; no release request ever.
    EXPECT_EQ(apdus[1][0], high ? dlms::kTagActionRequest : dlms::kTagGetRequest) << c.name;
    for (size_t i = 1; i < apdus.size(); ++i) EXPECT_NE(apdus[i][0], dlms::kTagRlrq) << c.name;
    const auto log = m.sim.Log();
    EXPECT_TRUE(log.back().from_client);
    EXPECT_EQ(log.back().frame, FrameType::kDISC) << c.name;
  }
}

TEST(SessionTest, TheProposalCoversTheReadersOwnServicesAndWhatTheSettingAdds) {
  TraceRoot trace;
  const struct {
    const char* authentication;
    const char* conformance;  // the setting
    uint32_t proposed;
  } cases[] = {
      // Get, selective access and block transfer with GET always; Action under a high level.
      {"None", "Get", 0x001014},
      {"Low", "get", 0x001014},
      {"High", "Get", 0x001015},
      {"HighMD5", "Get", 0x001015},
      {"Low", "Set", 0x00101C},
      {"None", "Action", 0x001015},
      {"HighSHA1", "SelectiveAccess", 0x001015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.authentication) + " + " + c.conformance);
    SimMeter m(*dlms::MechanismFromName(c.authentication));
    config::Config cfg = SimConfig(m.sim, c.authentication);
    cfg.meter.proposed_conformance = c.conformance;
    auto snap = ReadSnapshotRequest(base::Background(), Want({"clock"}), cfg, SimOptions(trace));
    ASSERT_TRUE(snap) << snap.error().message();
    const auto apdus = m.sim.ReceivedApdus();
    ASSERT_FALSE(apdus.empty());
    auto aarq = dlms::DecodeAarq(apdus.front());
    ASSERT_TRUE(aarq);
    auto init = dlms::DecodeInitiateRequest(aarq->user_information);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->conformance, c.proposed);
  }
}

TEST(SessionTest, AuthenticationFailures) {
  TraceRoot trace;
  const struct {
    Mechanism meter;
    const char* name;
    const char* password;
    metersim::Faults faults;
    const char* error;
  } cases[] = {
      {Mechanism::kLow, "Low", "wrong", {}, "connect: association rejected: authentication failure"},
      {Mechanism::kHigh, "High", "wrong", {}, "connect: high-level authentication failed: other reason"},
      {Mechanism::kHigh,
       "High",
       testing::kPassword,
       {.wrong_hls_answer = true},
       "connect: high-level authentication failed: the meter's answer does not match"},
      {Mechanism::kHighMd5,
       "HighMD5",
       testing::kPassword,
       {.wrong_hls_answer = true},
       "connect: high-level authentication failed: the meter's answer does not match"},
      {Mechanism::kHighSha1,
       "HighSHA1",
       testing::kPassword,
       {.wrong_hls_answer = true},
       "connect: high-level authentication failed: the meter's answer does not match"},
      {Mechanism::kHighGmac,
       "HighGMAC",
       testing::kPassword,
       {},
       "connect: authentication HighGMAC not supported"},
  };
  for (const auto& c : cases) {
    SimMeter m(c.meter);
    m.sim.SetFaults(c.faults);
    config::Config cfg = SimConfig(m.sim, c.name);
    cfg.meter.password = c.password;
    auto snap = ReadSnapshotRequest(base::Background(), Want({"clock"}), cfg, SimOptions(trace));
    ASSERT_FALSE(snap) << c.error;
    EXPECT_EQ(snap.error().message(), c.error);
  }
  EXPECT_TRUE(MeterLockFree());
}

TEST(SessionTest, TraceHoldsFramesButNoSecrets) {
  for (const char* name : {"Low", "High", "HighMD5", "HighSHA1"}) {
    const Mechanism mechanism = *dlms::MechanismFromName(name);
    SimMeter m(mechanism);
    TraceRoot trace;
    ::testing::internal::CaptureStdout();
    auto snap =
        ReadSnapshotRequest(base::Background(), Want({"clock"}), SimConfig(m.sim, name), SimOptions(trace));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // level Warning: nothing on standard output
    ASSERT_TRUE(snap) << name << ": " << snap.error().message();

    const std::string text = trace.Read();
    EXPECT_NE(text.find("Standard: DLMS\n"), std::string::npos) << name;
    EXPECT_NE(text.find("Conformance: "), std::string::npos) << name;
    EXPECT_NE(text.find("TX:\t"), std::string::npos) << name;
    EXPECT_NE(text.find("RX:\t"), std::string::npos) << name;
    EXPECT_NE(text.find(" bytes\n"), std::string::npos) << name;  // the association, by length
    // A GET of the clock is traced in full.
    EXPECT_NE(text.find("00 08 00 00 01 00 00 FF 02"), std::string::npos) << name;

    std::vector<std::string> secrets = {testing::kPassword,
                                        dlms::Hex(dlms::Bytes{'s', 'e', 'c', 'r', 'e', 't'})};
    const auto apdus = m.sim.ReceivedApdus();
    if (dlms::IsHighLevel(mechanism)) {
      const auto aarq = dlms::DecodeAarq(apdus[0]);
      const auto action = dlms::DecodeActionRequest(apdus[1]);
      ASSERT_TRUE(aarq && action && action->parameters) << name;
      const dlms::Bytes secret(testing::kPassword, testing::kPassword + std::strlen(testing::kPassword));
      secrets.push_back(dlms::Hex(aarq->authentication_value));   // the client's challenge
      secrets.push_back(dlms::Hex(action->parameters->bytes()));  // f(meter's challenge)
      secrets.push_back(dlms::Hex(*dlms::HlsResponse(mechanism, secret, aarq->authentication_value)));
    }
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << name << ": " << s;
  }
}

TEST(SessionTest, TraceEchoAtVerboseAndRotation) {
  SimMeter m(Mechanism::kLow);
  TraceRoot trace;
  config::Config cfg = SimConfig(m.sim, "Low");
  cfg.dlms.trace = "VERBOSE";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(ReadSnapshotRequest(base::Background(), Want({"clock"}), cfg, SimOptions(trace)));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Parsing UA reply\n"), std::string::npos);
  EXPECT_EQ(out, trace.Read());

  Options options = SimOptions(trace);
  options.trace_max_bytes = 1500;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReadSnapshotRequest(base::Background(), Want({"clock"}), SimConfig(m.sim, "Low"), options));
  }
  EXPECT_LE(std::filesystem::file_size(trace.dir() / "trace.txt"), 1500u);
  EXPECT_LE(std::filesystem::file_size(trace.dir() / "trace.txt.1"), 1500u);
}

TEST(SessionTest, TraceLivesInTheMeterStateFolderByDefault) {
  SimMeter m(Mechanism::kLow);
  TraceRoot trace;
  Options options;
  options.local_zone = UtcZone();
  ASSERT_TRUE(ReadSnapshotRequest(base::Background(), Want({"clock"}), SimConfig(m.sim, "Low"), options));
  EXPECT_NE(trace.Read().find("Standard: DLMS"), std::string::npos);
}

}  // namespace
}  // namespace orvek::meterdlms::dlmsreader
