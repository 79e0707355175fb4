#include "metersim/metersim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "dlms/client.h"
#include "dlms/datetime.h"

namespace orvek::metersim {
namespace {

using namespace std::chrono_literals;
using dlms::Bytes;
using dlms::Hex;
namespace hdlc = dlms::hdlc;

// A raw TCP connection to the simulator, as the gateway link of the reader.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(const Bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }

  // One recv within `wait`; empty on silence; sets closed() at end of stream.
  Bytes ReadSome(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return {};
    }
    ++reads_;
    raw_.insert(raw_.end(), buf, buf + n);
    return Bytes(buf, buf + n);
  }

  // The next whole frame within `wait`.
  std::optional<hdlc::Frame> NextFrame(std::chrono::milliseconds wait = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (auto f = scanner_.Next()) return f;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || closed_) return std::nullopt;
      scanner_.Append(ReadSome(left));
    }
  }

  bool closed() const { return closed_; }
  int reads() const { return reads_; }
  const Bytes& raw() const { return raw_; }
  const hdlc::FrameScanner& scanner() const { return scanner_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  int reads_ = 0;
  Bytes raw_;
  hdlc::FrameScanner scanner_;
};

// One exchange as the session driver runs it: each request frame, then the replies, answering
// segments and data blocks, until the client has the whole reply.
base::Status Exchange(dlms::Client& client, Conn& conn, const std::vector<Bytes>& request) {
  for (const Bytes& out : request) {
    conn.Send(out);
    while (true) {
      auto frame = conn.NextFrame();
      if (!frame)
        return std::unexpected(base::Error("failed to receive reply from the device in given time"));
      auto step = client.Accept(*frame);
      if (!step) return std::unexpected(step.error());
      if (*step == dlms::Client::Step::kSend) conn.Send(client.pending_request());
      if (*step == dlms::Client::Step::kComplete) break;
    }
  }
  return {};
}

dlms::ClientSettings Settings(dlms::Mechanism m, std::string_view secret, hdlc::Address server = {1, 17, 2}) {
  dlms::ClientSettings s;
  s.server = server;
  s.mechanism = m;
  s.secret.assign(secret.begin(), secret.end());
  s.proposed_conformance = dlms::kConformanceGet;
  return s;
}

base::Status Associate(dlms::Client& client, Conn& conn) {
  if (auto st = Exchange(client, conn, {client.SnrmRequest()}); !st) return st;
  auto aarq = client.AarqRequest();
  if (!aarq) return std::unexpected(aarq.error());
  if (auto st = Exchange(client, conn, *aarq); !st) return st;
  if (auto st = client.AareResult(); !st) return st;
  if (!client.needs_hls_action()) return {};
  auto action = client.HlsActionRequest();
  if (!action) return std::unexpected(action.error());
  if (auto st = Exchange(client, conn, *action); !st) return st;
  return client.HlsActionResult();
}

base::Result<dlms::Data> Get(dlms::Client& client, Conn& conn, uint16_t cls, std::string_view obis,
                             int8_t attr) {
  if (auto st = Exchange(client, conn, client.GetRequest({cls, *dlms::ParseObis(obis), attr})); !st) {
    return std::unexpected(st.error());
  }
  return client.GetResult();
}

struct Fixture {
  explicit Fixture(Options options = {}, DefaultMeterOptions meter = {})
      : sim(std::move(options), DefaultMeter(meter)) {
    EXPECT_TRUE(sim.Start());
  }
  MeterSim sim;
};

TEST(MeterSim, AnswersAScriptedReaderSequenceWithSegmentsAndDataBlocks) {
  const auto now = std::chrono::system_clock::now();
  Options options;
  options.link = {64, 64, 1, 1};
  options.max_pdu = 128;
  Fixture f(options, {.now = now, .hourly_entries = 100});
  Conn conn(f.sim.port());
  ASSERT_TRUE(conn.connected());
  dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));

  ASSERT_TRUE(Associate(client, conn));
  EXPECT_EQ(client.link_params().max_info_tx, 64u);
  EXPECT_EQ(client.negotiated_conformance(), dlms::kConformanceGet);
  EXPECT_EQ(client.server_max_pdu(), 128);

  auto clock = Get(client, conn, dlms::kClassClock, "0.0.1.0.0.255", 2);
  ASSERT_TRUE(clock) << clock.error().message();
  auto dt = dlms::DecodeDateTime(clock->bytes());
  ASSERT_TRUE(dt);
  auto instant = dlms::ToUtc(*dt, dlms::DeviationSign::kUtcIsLocalPlusDeviation);
  ASSERT_TRUE(instant);
  EXPECT_LT(std::chrono::abs(*instant - now), 60s);
  EXPECT_EQ(dt->deviation, -180);

  auto scaler = Get(client, conn, dlms::kClassRegister, "1.0.32.7.0.255", 3);
  ASSERT_TRUE(scaler);
  EXPECT_EQ(scaler->items()[0].AsInt64(), -1);
  EXPECT_EQ(scaler->items()[1].AsInt64(), 35);
  EXPECT_EQ(Get(client, conn, dlms::kClassRegister, "1.0.32.7.0.255", 2)->AsInt64(), 2301);
  EXPECT_EQ(Get(client, conn, dlms::kClassProfileGeneric, "1.0.99.1.0.255", 7)->AsInt64(), 100);
  auto columns = Get(client, conn, dlms::kClassProfileGeneric, "1.0.99.1.0.255", 3);
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->items().size(), 3u);
  EXPECT_EQ(Hex(columns->items()[1].items()[1].bytes()), "01 00 01 1D 00 FF");

  // Entries 3..30: 28 rows, more than one 128-byte APDU and more than one 64-byte frame each.
  ASSERT_TRUE(
      Exchange(client, conn, client.ReadRowsByEntryRequest(*dlms::ParseObis("1.0.99.1.0.255"), 3, 28)));
  auto rows = client.GetResult();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->items().size(), 28u);
  MeterModel model = DefaultMeter({.now = now, .hourly_entries = 100});
  const auto& expected = model.FindProfile(*dlms::ParseObis("1.0.99.1.0.255"))->rows;
  for (size_t i = 0; i < 28; ++i) EXPECT_EQ(rows->items()[i].items(), expected[i + 2]) << i;

  f.sim.UpdateModel([](MeterModel& m) { m.FindRegister(*dlms::ParseObis("1.0.52.7.0.255"))->deny = 3; });
  auto denied = Get(client, conn, dlms::kClassRegister, "1.0.52.7.0.255", 2);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "read-write denied");
  auto unknown = Get(client, conn, dlms::kClassRegister, "1.0.99.99.0.255", 2);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "object undefined");
  auto wrong_class = Get(client, conn, dlms::kClassRegister, "1.0.99.1.0.255", 3);
  ASSERT_FALSE(wrong_class);
  EXPECT_EQ(wrong_class.error().message(), "object class inconsistent");

  ASSERT_TRUE(Exchange(client, conn, {client.DisconnectRequest()}));
  const auto log = f.sim.Log();
  std::vector<uint8_t> tags;
  for (const auto& e : log) {
    if (e.from_client && !e.apdu.empty()) tags.push_back(e.apdu[0]);
  }
  EXPECT_EQ(tags.front(), dlms::kTagAarq);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), dlms::kTagRlrq), 0);
  EXPECT_EQ(log.front().frame, hdlc::FrameType::kSNRM);
  EXPECT_EQ(log.back().from_client ? log.back().frame : hdlc::FrameType::kDISC, hdlc::FrameType::kDISC);
}

TEST(MeterSim, AWrongPasswordIsRefusedWithTheAssociationDiagnostic) {
  Fixture f;
  Conn conn(f.sim.port());
  dlms::Client client(Settings(dlms::Mechanism::kLow, "00000000"));
  auto status = Associate(client, conn);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "association rejected: authentication failure");
  auto aare = dlms::DecodeAare(client.reply_apdu());
  ASSERT_TRUE(aare);
  EXPECT_EQ(aare->result, dlms::AssociationResult::kRejectedPermanent);
  EXPECT_EQ(aare->diagnostic, dlms::kDiagnosticAuthenticationFailure);
  // A GET without an association is refused.
  auto get = Get(client, conn, dlms::kClassClock, "0.0.1.0.0.255", 2);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "exception response: service-not-allowed: operation-not-possible");
}

TEST(MeterSim, HighLevelAuthenticationDemandsAndVerifiesTheAction) {
  for (auto m : {dlms::Mechanism::kHigh, dlms::Mechanism::kHighMd5, dlms::Mechanism::kHighSha1}) {
    SCOPED_TRACE(std::string(dlms::MechanismName(m)));
    Options options;
    options.mechanism = m;
    options.password = "secret-16-bytes!";
    Fixture f(options);
    {
      Conn conn(f.sim.port());
      dlms::Client client(Settings(m, "secret-16-bytes!"));
      ASSERT_TRUE(Associate(client, conn));
      EXPECT_TRUE(Get(client, conn, dlms::kClassRegister, "1.0.1.8.0.255", 2));
      const auto apdus = f.sim.ReceivedApdus();
      ASSERT_GE(apdus.size(), 2u);
      EXPECT_EQ(apdus[0][0], dlms::kTagAarq);
      EXPECT_EQ(apdus[1][0], dlms::kTagActionRequest);
    }
    {
      Conn conn(f.sim.port());
      dlms::Client client(Settings(m, "another-secret"));
      auto status = Associate(client, conn);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), "high-level authentication failed: other reason");
      auto get = Get(client, conn, dlms::kClassRegister, "1.0.1.8.0.255", 2);
      EXPECT_FALSE(get);
    }
    {
      f.sim.SetFaults({.wrong_hls_answer = true});
      Conn conn(f.sim.port());
      dlms::Client client(Settings(m, "secret-16-bytes!"));
      auto status = Associate(client, conn);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(),
                "high-level authentication failed: the meter's answer does not match");
    }
  }
}

TEST(MeterSim, AnswersOnlyItsOwnServerAddress) {
  struct Case {
    uint16_t physical;
    uint32_t value;
    std::string_view wire;
  };
  for (const Case& c : {Case{17, 145, "02 23"}, Case{200, 16584, "00 02 02 91"}}) {
    SCOPED_TRACE(c.value);
    Options options;
    options.physical_address = c.physical;
    Fixture f(options);
    Conn conn(f.sim.port());
    auto address = hdlc::Address::Server(1, c.physical);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->Value(), c.value);
    dlms::Client stranger(Settings(dlms::Mechanism::kLow, "12345678", {1, 18, 2}));
    conn.Send(stranger.SnrmRequest());
    EXPECT_FALSE(conn.NextFrame(200ms));
    dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678", *address));
    const Bytes snrm = client.SnrmRequest();
    EXPECT_EQ(Hex(dlms::ByteSpan(snrm).subspan(3, address->size)), c.wire);
    conn.Send(snrm);
    auto ua = conn.NextFrame();
    ASSERT_TRUE(ua);
    EXPECT_EQ(ua->type(), hdlc::FrameType::kUA);
    EXPECT_EQ(ua->src.Value(), c.value);
    const auto log = f.sim.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].dest.Value(), c.value);
  }
}

TEST(MeterSim, EachFaultKnobIsVisibleOnTheWire) {
  const dlms::ClientSettings settings = Settings(dlms::Mechanism::kLow, "12345678");
  struct Case {
    std::string name;
    Faults faults;
    // What the raw socket sees after SNRM and after the AARQ (a frame type, or nothing).
    std::optional<hdlc::FrameType> after_snrm;
    std::optional<hdlc::FrameType> after_aarq;
  };
  const Case cases[] = {
      {"silent", {.silent = true}, std::nullopt, std::nullopt},
      {"silent after one frame", {.silent_after_frames = 1}, hdlc::FrameType::kUA, std::nullopt},
      {"rej storm", {.reject_frames = -1}, hdlc::FrameType::kUA, hdlc::FrameType::kREJ},
      {"rnr", {.rnr_frames = 1}, hdlc::FrameType::kUA, hdlc::FrameType::kRNR},
      {"frmr", {.frmr_frames = 1}, hdlc::FrameType::kUA, hdlc::FrameType::kFRMR},
      {"dm", {.dm_frames = 1}, hdlc::FrameType::kDM, hdlc::FrameType::kDM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.sim.SetFaults(c.faults);
    Conn conn(f.sim.port());
    dlms::Client client(settings);
    conn.Send(client.SnrmRequest());
    auto first = conn.NextFrame(300ms);
    ASSERT_EQ(first.has_value(), c.after_snrm.has_value());
    if (first) {
      EXPECT_EQ(first->type(), *c.after_snrm);
      (void)client.Accept(*first);
    }
    auto aarq = client.AarqRequest();
    ASSERT_TRUE(aarq);
    conn.Send(aarq->front());
    auto second = conn.NextFrame(300ms);
    ASSERT_EQ(second.has_value(), c.after_aarq.has_value());
    if (second) {
      EXPECT_EQ(second->type(), *c.after_aarq);
    }
    if (c.name == "rej storm") {
      conn.Send(aarq->front());  // the same frame again: rejected again
      auto again = conn.NextFrame(300ms);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->type(), hdlc::FrameType::kREJ);
    }
    EXPECT_GE(f.sim.frames_received(), 2);
  }
}

TEST(MeterSim, DroppedAndCorruptedRepliesAreRepeatedOnTheClientsResend) {
  Fixture f;
  Conn conn(f.sim.port());
  dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
  f.sim.SetFaults({.drop_frames = 1});
  const Bytes snrm = client.SnrmRequest();
  conn.Send(snrm);
  EXPECT_FALSE(conn.NextFrame(200ms));  // swallowed
  conn.Send(snrm);
  auto ua = conn.NextFrame();
  ASSERT_TRUE(ua);
  EXPECT_EQ(*client.Accept(*ua), dlms::Client::Step::kComplete);

  f.sim.SetFaults({.corrupt_replies = 1});
  auto aarq = client.AarqRequest();
  ASSERT_TRUE(aarq);
  conn.Send(aarq->front());
  EXPECT_FALSE(conn.NextFrame(200ms));  // the answer came with a bad FCS
  EXPECT_EQ(conn.scanner().bad_frames(), 1u);
  conn.Send(aarq->front());  // the resend gets the same answer, intact
  auto aare = conn.NextFrame();
  ASSERT_TRUE(aare);
  EXPECT_EQ(*client.Accept(*aare), dlms::Client::Step::kComplete);
  EXPECT_TRUE(client.AareResult());
  EXPECT_EQ(f.sim.ReceivedApdus().size(), 1u);  // processed once
}

// A lost answer stays lost for every resend of its request, until the link is set up again; a
// register without a scaler refuses that attribute alone; a bare row stands in for the last row.
TEST(MeterSim, LostAnswersRegistersWithoutAScalerAndBareRows) {
  Fixture f;
  const dlms::Obis frequency = *dlms::ParseObis("1.0.14.7.0.255");
  {
    Conn conn(f.sim.port());
    dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
    ASSERT_TRUE(Associate(client, conn));
    f.sim.SetFaults({.lose_answer = Faults::LostAnswer{frequency}});
    const auto request = client.GetRequest({dlms::kClassRegister, frequency, 3});
    for (int send = 0; send < 3; ++send) {
      conn.Send(request.front());
      EXPECT_FALSE(conn.NextFrame(200ms)) << send;
    }
    EXPECT_EQ(f.sim.ReceivedApdus().size(), 2u);  // the AARQ, and the GET served once
    ASSERT_TRUE(Associate(client, conn));
    auto scaler = Get(client, conn, dlms::kClassRegister, "1.0.14.7.0.255", 3);
    ASSERT_TRUE(scaler) << scaler.error().message();
    EXPECT_EQ(scaler->items()[0].AsInt64(), -2);

    f.sim.UpdateModel(
        [&](MeterModel& m) { m.FindRegister(frequency)->deny_scaler = dlms::kAccessObjectUndefined; });
    EXPECT_EQ(Get(client, conn, dlms::kClassRegister, "1.0.14.7.0.255", 3).error().message(),
              "object undefined");
    EXPECT_EQ(Get(client, conn, dlms::kClassRegister, "1.0.14.7.0.255", 2)->AsInt64(), 5000);

    f.sim.SetFaults({.bare_last_row = true});
    ASSERT_TRUE(
        Exchange(client, conn, client.ReadRowsByEntryRequest(*dlms::ParseObis("1.0.99.1.0.255"), 1, 3)));
    auto rows = client.GetResult();
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->items().size(), 3u);
    EXPECT_TRUE(rows->items()[1].is_list());
    EXPECT_EQ(rows->items()[2].type(), dlms::DataType::kOctetString);  // the row's time stamp alone
  }
  {
    // The gateway hangs up on the request instead.
    f.sim.SetFaults({.lose_answer = Faults::LostAnswer{.obis = frequency, .attribute = 2, .close = true}});
    Conn conn(f.sim.port());
    dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
    ASSERT_TRUE(Associate(client, conn));
    conn.Send(client.GetRequest({dlms::kClassRegister, frequency, 2}).front());
    EXPECT_FALSE(conn.NextFrame(500ms));
    EXPECT_TRUE(conn.closed());
  }
}

TEST(MeterSim, CloseMidFrameTrickleGarbageAndNotifications) {
  {
    SCOPED_TRACE("close mid-frame");
    Fixture f;
    f.sim.SetFaults({.close_mid_frame_after = 1});
    Conn conn(f.sim.port());
    dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
    ASSERT_TRUE(Exchange(client, conn, {client.SnrmRequest()}));
    conn.Send(client.AarqRequest()->front());
    EXPECT_FALSE(conn.NextFrame());
    EXPECT_TRUE(conn.closed());
    EXPECT_GT(conn.scanner().buffered(), 0u);  // half a frame arrived
  }
  {
    SCOPED_TRACE("trickle");
    Fixture f;
    f.sim.SetFaults({.trickle = 20ms});
    Conn conn(f.sim.port());
    dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
    ASSERT_TRUE(Exchange(client, conn, {client.SnrmRequest()}));
    // The UA with its parameters (35 bytes) came one byte at a time, so it took many reads.
    EXPECT_EQ(conn.raw().size(), 35u);
    EXPECT_GE(conn.reads(), 8);
  }
  {
    SCOPED_TRACE("garbage and notifications");
    Fixture f;
    f.sim.SetFaults({.garbage_before_reply = 17, .notify_before_reply = true});
    Conn conn(f.sim.port());
    dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
    ASSERT_TRUE(Associate(client, conn));
    EXPECT_EQ(conn.raw()[17], hdlc::kFlag);  // 17 bytes of noise before the UA
    EXPECT_GE(conn.scanner().skipped_bytes(), 34u);
    auto clock = Get(client, conn, dlms::kClassClock, "0.0.1.0.0.255", 2);
    ASSERT_TRUE(clock) << clock.error().message();
    bool saw_ui = false;
    hdlc::FrameScanner again;
    again.Append(conn.raw());
    while (auto frame = again.Next()) saw_ui |= frame->type() == hdlc::FrameType::kUI;
    EXPECT_TRUE(saw_ui);
  }
}

TEST(MeterSim, AStrictMeterRefusesWhatTheConformanceDoesNotAllow) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    Options options;
    options.strict = strict;
    options.max_pdu = 128;
    options.mechanism = dlms::Mechanism::kHighMd5;
    options.password = "pw";
    Fixture f(options);
    Conn conn(f.sim.port());
    dlms::Client client(Settings(dlms::Mechanism::kHighMd5, "pw"));  // proposes Get only
    auto status = Associate(client, conn);
    if (strict) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), "exception response: service-not-allowed: service-not-supported");
      continue;
    }
    ASSERT_TRUE(status);
    ASSERT_TRUE(
        Exchange(client, conn, client.ReadRowsByEntryRequest(*dlms::ParseObis("1.0.99.1.0.255"), 1, 10)));
    EXPECT_TRUE(client.GetResult());
  }
  Options options;
  options.strict = true;
  options.max_pdu = 128;
  Fixture f(options);
  Conn conn(f.sim.port());
  dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
  ASSERT_TRUE(Associate(client, conn));
  ASSERT_TRUE(
      Exchange(client, conn, client.ReadRowsByEntryRequest(*dlms::ParseObis("1.0.99.1.0.255"), 1, 10)));
  auto by_entry = client.GetResult();
  ASSERT_FALSE(by_entry);
  EXPECT_EQ(by_entry.error().message(), "scope of access violated");
  auto long_answer = Get(client, conn, dlms::kClassProfileGeneric, "1.0.98.2.0.255", 2);
  ASSERT_FALSE(long_answer);
  EXPECT_EQ(long_answer.error().message(), "other reason");
}

// 15 March 2026, 12:30 at the meter (UTC+3).
const std::chrono::system_clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} +
                                                   std::chrono::hours{9} + std::chrono::minutes{30};

// A date-time of the meter's local time without a deviation, as a general-purpose client sends it.
dlms::Data LocalStamp(int day, int hour) {
  dlms::DateTime dt;
  dt.year = 2026;
  dt.month = 3;
  dt.day = static_cast<uint8_t>(day);
  dt.hour = static_cast<uint8_t>(hour);
  dt.minute = dt.second = 0;
  const auto b = dt.ToBytes();
  return dlms::Data::OctetString(Bytes(b.begin(), b.end()));
}

TEST(MeterSim, AGeneralClientReadsTheObjectListAndEveryAttributeItNames) {
  Fixture f({}, {.now = kNow});
  Conn conn(f.sim.port());
  dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
  ASSERT_TRUE(Associate(client, conn));

  auto list = Get(client, conn, dlms::kClassAssociationLn, "0.0.40.0.0.255", 2);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->type(), dlms::DataType::kArray);
  // The association, the clock, nine registers and three profiles.
  ASSERT_EQ(list->items().size(), 14u);
  std::vector<std::string> names;
  for (const auto& entry : list->items()) {
    const auto& f4 = entry.items();
    ASSERT_EQ(f4.size(), 4u);
    const auto class_id = static_cast<uint16_t>(*f4[0].AsUInt64());
    dlms::Obis obis;
    std::copy(f4[2].bytes().begin(), f4[2].bytes().end(), obis.bytes.begin());
    names.push_back(fmt::format("{}/{}", class_id, obis.ToString()));
    // Every attribute the list calls readable answers a plain GET.
    for (const auto& access : f4[3].items()[0].items()) {
      const auto attribute = static_cast<int8_t>(*access.items()[0].AsInt64());
      const bool readable = *access.items()[1].AsUInt64() == 1;
      if (!readable) continue;
      auto value = Get(client, conn, class_id, obis.ToString(), attribute);
      EXPECT_TRUE(value) << names.back() << " attribute " << int{attribute} << ": "
                         << value.error().message();
      if (class_id == dlms::kClassProfileGeneric && attribute == 2) {
        // The buffer can be read by range and by entry.
        EXPECT_EQ(access.items()[2].items(),
                  (dlms::Data::List{dlms::Data::Int(dlms::DataType::kInteger, 1),
                                    dlms::Data::Int(dlms::DataType::kInteger, 2)}));
      }
    }
  }
  EXPECT_EQ(names.front(), "15/0.0.40.0.0.255");
  EXPECT_EQ(names[1], "8/0.0.1.0.0.255");
  EXPECT_EQ(names[2], "3/1.0.1.8.0.255");
  EXPECT_EQ(names.back(), "7/1.0.98.1.0.255");
}

TEST(MeterSim, ProfilesReadByRangeOfTime) {
  Fixture f({}, {.now = kNow});
  Conn conn(f.sim.port());
  dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
  ASSERT_TRUE(Associate(client, conn));
  const auto hourly = *dlms::ParseObis("1.0.99.1.0.255");
  const dlms::CaptureObjectDefinition clock{dlms::kClassClock, *dlms::ParseObis("0.0.1.0.0.255"), 2, 0};
  const dlms::CaptureObjectDefinition energy{dlms::kClassRegister, *dlms::ParseObis("1.0.1.29.0.255"), 2, 0};
  const auto read = [&](dlms::RangeDescriptor range) {
    EXPECT_TRUE(Exchange(
        client, conn, client.GetRequest({dlms::kClassProfileGeneric, hourly, 2}, dlms::RangeAccess(range))));
    return client.GetResult();
  };

  // 14 March 00:00 to 05:00, the end given with the meter's own deviation: six hours, both ends in.
  TimeStyle style;
  auto rows =
      read({clock,
            LocalStamp(14, 0),
            dlms::Data::OctetString(style.Encode(kNow - std::chrono::hours{31} - std::chrono::minutes{30})),
            {clock, energy}});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->items().size(), 6u);
  for (uint32_t h = 0; h < 6; ++h) {
    const auto& cells = rows->items()[h].items();
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(style.Instant(cells[0].bytes()),
              kNow - std::chrono::hours{36} - std::chrono::minutes{30} + std::chrono::hours{h});
    EXPECT_EQ(cells[1].AsUInt64(), 1400 + h);  // 100 × day + hour
  }
  // Every column when none is selected; a range before the buffer holds nothing.
  auto all = read({clock, LocalStamp(15, 12), LocalStamp(15, 12), {}});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->items().size(), 1u);
  EXPECT_EQ(all->items()[0].items().size(), 3u);
  EXPECT_EQ(all->items()[0].items()[1].AsUInt64(), 1512u);
  EXPECT_TRUE(read({clock, LocalStamp(1, 0), LocalStamp(2, 0), {}})->items().empty());

  const struct {
    dlms::RangeDescriptor range;
    const char* error;
  } refused[] = {
      {{{dlms::kClassRegister, *dlms::ParseObis("1.0.1.8.0.255"), 2, 0},
        LocalStamp(14, 0),
        LocalStamp(14, 5),
        {}},
       "scope of access violated"},
      {{clock, dlms::Data::VisibleString("yesterday"), LocalStamp(14, 5), {}}, "type unmatched"},
      {{clock,
        LocalStamp(14, 0),
        LocalStamp(14, 5),
        {{dlms::kClassRegister, *dlms::ParseObis("1.0.9.9.0.255"), 2, 0}}},
       "scope of access violated"},
  };
  for (const auto& c : refused) {
    auto r = read(c.range);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A meter that captures each period at its end keeps the period under way out of its buffer and its
// entries in use; one that does not say how often it captures refuses attribute 4; on a slow link
// each further frame of a reply leaves only after its delay, which a test in virtual time passes.
TEST(MeterSim, RowsWrittenAtPeriodEndARefusedCapturePeriodAndASlowLink) {
  std::chrono::milliseconds passed{0};
  int delays = 0;
  Options options;
  options.link = {32, 128, 1, 1};
  options.pass_time = [&](std::chrono::milliseconds d) {
    passed += d;
    ++delays;
    return true;
  };
  Fixture f(options, {.now = kNow, .load_period = 30min});
  const auto load = *dlms::ParseObis("1.0.99.1.0.255");
  const auto meter_at = [&](std::chrono::system_clock::time_point t) {
    f.sim.UpdateModel([&](MeterModel& m) {
      m.clock.fixed = t;
      m.clock.offset = 0s;
      m.FindProfile(load)->written_at_period_end = true;
    });
  };
  Conn conn(f.sim.port());
  dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
  ASSERT_TRUE(Associate(client, conn));
  // The newest row a reader gets, and the entries in use it is told.
  const auto newest = [&]() -> std::pair<uint64_t, std::optional<std::chrono::system_clock::time_point>> {
    auto in_use = Get(client, conn, dlms::kClassProfileGeneric, "1.0.99.1.0.255", 7);
    if (!in_use) return {0, std::nullopt};
    const uint64_t n = *in_use->AsUInt64();
    // Asked for one entry beyond: a meter answers what it has.
    if (!Exchange(client, conn, client.ReadRowsByEntryRequest(load, static_cast<uint32_t>(n), 2)))
      return {n, {}};
    auto rows = client.GetResult();
    if (!rows || rows->items().size() != 1) return {n, std::nullopt};
    return {n, TimeStyle{}.Instant(rows->items()[0].items()[0].bytes())};
  };
  meter_at(kNow + 29min + 59s);  // 12:59:59: the period of 12:30 is under way
  EXPECT_EQ(newest(), std::pair(239ul, std::optional(kNow - 30min)));
  meter_at(kNow + 30min);  // 13:00: it is over and written
  EXPECT_EQ(newest(), std::pair(240ul, std::optional(kNow)));

  // The capture period, given or refused.
  EXPECT_EQ(Get(client, conn, dlms::kClassProfileGeneric, "1.0.99.1.0.255", 4)->AsUInt64(), 1800u);
  for (const auto& [refusal, text] :
       {std::pair<uint8_t, const char*>{dlms::kAccessObjectUndefined, "object undefined"},
        {dlms::kAccessReadWriteDenied, "read-write denied"}}) {
    f.sim.UpdateModel([&](MeterModel& m) { m.FindProfile(load)->deny_capture_period = refusal; });
    auto period = Get(client, conn, dlms::kClassProfileGeneric, "1.0.99.1.0.255", 4);
    ASSERT_FALSE(period);
    EXPECT_EQ(period.error().message(), text);
  }

  // Nothing waits before a reply's first frame; each further frame waits its delay.
  f.sim.SetFaults({.further_frame_delay = 4500ms});
  delays = 0;
  passed = 0ms;
  ASSERT_TRUE(Get(client, conn, dlms::kClassClock, "0.0.1.0.0.255", 2));
  EXPECT_EQ(delays, 0);
  const size_t received = conn.raw().size();
  ASSERT_TRUE(Exchange(client, conn, client.ReadRowsByEntryRequest(load, 231, 10)));
  auto rows = client.GetResult();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->items().size(), 10u);
  hdlc::FrameScanner frames;
  frames.Append(dlms::ByteSpan(conn.raw()).subspan(received));
  int n = 0;
  while (auto frame = frames.Next()) {
    EXPECT_LE(frame->info.size(), 32u);
    ++n;
  }
  EXPECT_GT(n, 5);
  EXPECT_EQ(delays, n - 1);
  EXPECT_EQ(passed, 4500ms * (n - 1));
}

TEST(MeterSim, FrameRejectsHaveTheStandardFieldAndASequenceErrorIsNoReason) {
  Options options;
  options.link = {64, 64, 1, 1};
  Fixture f(options);
  Conn conn(f.sim.port());
  dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
  ASSERT_TRUE(Associate(client, conn));
  // What the meter expects next, and what it sends next.
  const uint8_t due = client.link().send_seq(), meter_next = client.link().recv_seq();
  const auto frame = [&](uint8_t ns, dlms::Bytes info) {
    hdlc::Frame out{client.settings().server,
                    client.settings().client,
                    hdlc::IControl(ns, meter_next),
                    false,
                    {0xE6, 0xE6, 0x00}};
    dlms::Append(out.info, info);
    return *hdlc::EncodeFrame(out);
  };
  const dlms::Bytes get =
      dlms::EncodeGetRequest({.attribute = {dlms::kClassClock, *dlms::ParseObis("0.0.1.0.0.255"), 2}});

  // A frame out of sequence is dropped; the RR names the frame the meter expects.
  conn.Send(frame(static_cast<uint8_t>((due + 2) & 7), get));
  auto rr = conn.NextFrame();
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->type(), hdlc::FrameType::kRR);
  EXPECT_EQ(hdlc::ParseControl(rr->control).nr, due);

  // More information in one frame than the 64 bytes negotiated: a frame reject with Y, in three
  // bytes: the rejected control, the meter's V(R) and V(S), the reason.
  dlms::Bytes padded = get;
  padded.resize(80, 0);
  const dlms::Bytes long_frame = frame(due, padded);
  conn.Send(long_frame);
  auto frmr = conn.NextFrame();
  ASSERT_TRUE(frmr);
  EXPECT_EQ(frmr->type(), hdlc::FrameType::kFRMR);
  EXPECT_EQ(Hex(frmr->info),
            Hex(dlms::Bytes{hdlc::IControl(due, meter_next), static_cast<uint8_t>(due << 5 | meter_next << 1),
                            hdlc::kFrmrInfoTooLong}));

  // Neither touched the session.
  EXPECT_TRUE(Get(client, conn, dlms::kClassClock, "0.0.1.0.0.255", 2));

  // The fault knob rejects the next I-frame as undefined (W).
  f.sim.SetFaults({.frmr_frames = 1});
  conn.Send(client.GetRequest({dlms::kClassClock, *dlms::ParseObis("0.0.1.0.0.255"), 2})[0]);
  auto knob = conn.NextFrame();
  ASSERT_TRUE(knob);
  EXPECT_EQ(knob->type(), hdlc::FrameType::kFRMR);
  ASSERT_EQ(knob->info.size(), 3u);
  EXPECT_EQ(knob->info[2], hdlc::kFrmrInvalidControl);
}

TEST(MeterSim, StopsPromptlyWhileTricklingToAStalledReader) {
  Fixture f;
  f.sim.SetFaults({.trickle = 10s});
  Conn conn(f.sim.port());
  dlms::Client client(Settings(dlms::Mechanism::kLow, "12345678"));
  conn.Send(client.SnrmRequest());
  EXPECT_EQ(conn.ReadSome(2s).size(), 1u);  // the first byte, then a long pause
  f.sim.Stop();                             // returns without waiting out the pause
  EXPECT_EQ(f.sim.connections(), 1);
}

}  // namespace
}  // namespace orvek::metersim
