// Tests only: the meter simulator on loopback with reader settings and options that fit it, and a
// scripted meter for runs in virtual time.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "dlms/acse.h"
#include "dlms/hdlc.h"
#include "dlms/xdlms.h"
#include "meterdlms/config/config.h"
#include "meterdlms/dlmsreader/media.h"
#include "meterdlms/dlmsreader/session.h"
#include "metersim/metersim.h"
#include "support/data_root.h"

namespace orvek::meterdlms::dlmsreader::testing {

inline constexpr const char* kPassword = "secret-12";

// A simulated meter answering with `mechanism` and kPassword.
struct SimMeter {
  explicit SimMeter(dlms::Mechanism mechanism = dlms::Mechanism::kHigh,
                    metersim::DefaultMeterOptions meter = {}, metersim::Options options = {})
      : sim(With(std::move(options), mechanism), metersim::DefaultMeter(meter)) {
    EXPECT_TRUE(sim.Start());
  }
  static metersim::Options With(metersim::Options o, dlms::Mechanism mechanism) {
    o.mechanism = mechanism;
    o.password = kPassword;
    return o;
  }
  metersim::MeterSim sim;
};

// The meter's time where a test checks exact entries: 15 March 2026, 12:30 at UTC+3, the zone of
// both the simulated meter and the service (SimOptions).
inline const SysTime kMeterNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} +
                                 std::chrono::hours{9} + std::chrono::minutes{30};

// A simulated meter whose clock stands still at kMeterNow, so the month and the day do not move
// during a test; its profiles end there.
struct FixedSimMeter : SimMeter {
  explicit FixedSimMeter(dlms::Mechanism mechanism = dlms::Mechanism::kLow, metersim::Options options = {})
      : SimMeter(mechanism, {.now = kMeterNow}, std::move(options)) {
    sim.UpdateModel([](metersim::MeterModel& m) {
      m.clock.fixed = kMeterNow;
      m.clock.offset = std::chrono::seconds(0);
    });
  }
};

// Settings for the simulator at its default addresses, completed by ApplyDefaults.
inline config::Config SimConfig(const metersim::MeterSim& sim, std::string authentication = "High",
                                int wait_ms = 300) {
  config::Config c;
  c.gateway = {"127.0.0.1", sim.port()};
  c.meter.logical_address = 1;
  c.meter.physical_address = 17;
  c.meter.password = kPassword;
  c.meter.authentication = std::move(authentication);
  c.dlms.wait_time_ms = wait_ms;
  c.ApplyDefaults();
  return c;
}

// A data root of its own, whose meter folder holds the trace.
struct TraceRoot {
  TraceRoot() : root("dlmsreader") { std::filesystem::create_directories(dir()); }
  std::filesystem::path dir() const { return root.data() / "state" / "meter-energy"; }
  std::string Read() const {
    std::ifstream in(dir() / "trace.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDataRoot root;
};

// The reader's options for the simulator: the trace in `trace`'s folder, the service's zone UTC+3.
inline Options SimOptions(const TraceRoot& trace) {
  Options o;
  o.trace_dir = trace.dir();
  o.local_zone = FixedZone("UTC+3", 3 * 3600);
  return o;
}

// A meter in virtual time: answers SNRM with UA and the association with an accepted AARE (or each
// I-frame with REJ); every other request goes unanswered. A receive with nothing to deliver moves
// the fake clock by its wait.
class ScriptedMedia final : public Media {
 public:
  struct Script {
    bool answer_snrm = true;
    bool reject_i_frames = false;
    bool answer_association = true;
    std::atomic<int>* rejects = nullptr;  // counts the REJ answers
  };

  ScriptedMedia(base::FakeClock& clock, Script script, std::vector<dlms::hdlc::Frame>* sent)
      : clock_(clock),
        script_(script),
        sent_(sent),
        link_(dlms::hdlc::Role::kServer, {1, 17, 2}, dlms::hdlc::Address::Client(48)) {}

  base::Status Send(const base::Context&, dlms::ByteSpan bytes, std::chrono::milliseconds) override {
    scanner_.Append(bytes);
    while (auto f = scanner_.Next()) {
      sent_->push_back(*f);
      Answer(*f);
    }
    return {};
  }
  base::Result<dlms::Bytes> Receive(const base::Context& ctx, std::chrono::milliseconds wait) override {
    if (!pending_.empty()) return std::exchange(pending_, {});
    clock_.Advance(wait);
    if (auto e = ctx.Err()) return std::unexpected(*e);
    return dlms::Bytes{};
  }
  bool IsOpen() const override { return open_; }
  base::Status Close() override {
    open_ = false;
    return {};
  }

 private:
  void Answer(const dlms::hdlc::Frame& f) {
    using dlms::hdlc::FrameType;
    if (f.type() == FrameType::kSNRM && script_.answer_snrm) {
      link_.Reset();
      dlms::Append(pending_, link_.Ua(std::nullopt));
    } else if (f.type() == FrameType::kDISC) {
      dlms::Append(pending_, link_.Ua(std::nullopt));
    } else if (f.type() == FrameType::kI && script_.reject_i_frames) {
      dlms::Append(pending_, link_.Supervisory(FrameType::kREJ));
      if (script_.rejects) ++*script_.rejects;
    } else if (f.type() == FrameType::kI) {
      auto step = link_.AcceptI(f);
      if (!step || *step != dlms::hdlc::Link::Assembly::kComplete) return;
      const dlms::Bytes apdu = link_.TakeApdu();
      if (apdu.empty() || apdu[0] != dlms::kTagAarq || !script_.answer_association) return;
      dlms::Aare aare;
      aare.user_information =
          dlms::EncodeInitiateResponse({.conformance = dlms::kConformanceGet, .max_receive_pdu = 1024});
      for (const auto& frame : link_.IFrames(dlms::EncodeAare(aare))) dlms::Append(pending_, frame);
    }
  }

  base::FakeClock& clock_;
  Script script_;
  std::vector<dlms::hdlc::Frame>* sent_;
  dlms::hdlc::Link link_;
  dlms::hdlc::FrameScanner scanner_;
  dlms::Bytes pending_;
  bool open_ = true;
};

// Options whose connection is a ScriptedMedia on `clock`.
inline Options ScriptedOptions(base::FakeClock& clock, ScriptedMedia::Script script,
                               std::vector<dlms::hdlc::Frame>* sent, const std::filesystem::path& trace_dir) {
  Options o;
  o.clock = &clock;
  o.trace_dir = trace_dir;
  o.dial = [&clock, script, sent](const base::Context&, const std::string&, int,
                                  std::chrono::milliseconds) -> base::Result<std::unique_ptr<Media>> {
    return std::make_unique<ScriptedMedia>(clock, script, sent);
  };
  return o;
}

}  // namespace orvek::meterdlms::dlmsreader::testing
