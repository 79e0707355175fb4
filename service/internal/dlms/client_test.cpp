#include "dlms/client.h"

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "dlms/auth.h"
#include "dlms/test_vectors.h"

namespace orvek::dlms {
namespace {

using testvectors::Hx;

// The meter side of the link, in memory: answers SNRM and DISC, acknowledges request segments,
// and sends each answer APDU in segments that wait for the client's RR.
class MiniMeter {
 public:
  explicit MiniMeter(hdlc::LinkParams params = {}) : params_(params) {}

  std::function<Bytes(const Bytes& apdu)> handler;
  hdlc::Link link{hdlc::Role::kServer, {1, 17, 2}, hdlc::Address::Client(48)};
  std::vector<Bytes> received;  // APDUs

  std::vector<Bytes> Take(const Bytes& raw) {
    auto f = hdlc::DecodeFrame(raw);
    EXPECT_TRUE(f);
    switch (f->type()) {
      case hdlc::FrameType::kSNRM:
        link.Reset();
        link.SetParams(params_);
        return {link.Ua(params_)};
      case hdlc::FrameType::kDISC:
        return {link.Ua(std::nullopt)};
      case hdlc::FrameType::kRR: {
        if (queued_.empty()) return {};
        Bytes next = queued_.front();
        queued_.pop_front();
        return {next};
      }
      case hdlc::FrameType::kI: {
        auto step = link.AcceptI(*f);
        EXPECT_TRUE(step);
        if (*step == hdlc::Link::Assembly::kSegment) return {link.Supervisory(hdlc::FrameType::kRR)};
        received.push_back(link.TakeApdu());
        auto frames = link.IFrames(handler(received.back()));
        queued_.assign(frames.begin() + 1, frames.end());
        return {frames.front()};
      }
      default:
        return {};
    }
  }

 private:
  hdlc::LinkParams params_;
  std::deque<Bytes> queued_;
};

// Sends a request's frames and drives the exchange to its end, as the session driver does.
base::Status Exchange(Client& client, MiniMeter& meter, const std::vector<Bytes>& request) {
  for (const Bytes& out : request) {
    std::deque<Bytes> wire;
    for (auto& r : meter.Take(out)) wire.push_back(r);
    bool done = false;
    while (!done) {
      if (wire.empty()) return std::unexpected(base::Error("no reply"));
      auto frame = hdlc::DecodeFrame(wire.front());
      wire.pop_front();
      if (!frame) return std::unexpected(frame.error());
      auto step = client.Accept(*frame);
      if (!step) return std::unexpected(step.error());
      if (*step == Client::Step::kSend) {
        for (auto& r : meter.Take(client.pending_request())) wire.push_back(r);
      }
      done = *step == Client::Step::kComplete;
    }
  }
  return {};
}

Bytes InitiateAnswer(uint32_t conformance = kConformanceGet) {
  Aare aare;
  aare.user_information = EncodeInitiateResponse({.conformance = conformance, .max_receive_pdu = 512});
  return EncodeAare(aare);
}

TEST(Client, ConnectsAndNegotiatesTheLinkSizes) {
  Client client({});
  MiniMeter meter({64, 96, 1, 1});
  ASSERT_TRUE(Exchange(client, meter, {client.SnrmRequest()}));
  EXPECT_EQ(client.link_params().max_info_tx, 96u);  // what the meter accepts
  EXPECT_EQ(client.link_params().max_info_rx, 64u);  // what the meter sends
  meter.handler = [](const Bytes&) { return InitiateAnswer(0x00301D); };
  auto aarq = client.AarqRequest();
  ASSERT_TRUE(aarq);
  ASSERT_TRUE(Exchange(client, meter, *aarq));
  ASSERT_TRUE(client.AareResult());
  EXPECT_EQ(client.negotiated_conformance(), 0x00301Du);
  EXPECT_EQ(client.server_max_pdu(), 512);
  EXPECT_FALSE(client.needs_hls_action());
  auto request = DecodeAarq(meter.received[0]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->mechanism, Mechanism::kNone);
  ASSERT_TRUE(Exchange(client, meter, {client.DisconnectRequest()}));
}

TEST(Client, ALongGetAnswerArrivesInSegmentedDataBlocksAndIsJoined) {
  Client client({});
  MiniMeter meter({64, 64, 1, 1});
  ASSERT_TRUE(Exchange(client, meter, {client.SnrmRequest()}));
  // 100 rows of (date-time, value): about 2 KB, sent in blocks of 300 bytes, each block in frames of
  // at most 64 bytes.
  Data::List rows;
  for (uint32_t i = 0; i < 100; ++i) {
    rows.push_back(Data::Structure({Data::OctetString(Bytes(12, static_cast<uint8_t>(i))),
                                    Data::UInt(DataType::kDoubleLongUnsigned, i * 1000)}));
  }
  const Data value = Data::Array(rows);
  const Bytes encoded = EncodeData(value);
  uint32_t blocks = 0;
  meter.handler = [&](const Bytes& apdu) {
    auto req = DecodeGetRequest(apdu);
    EXPECT_TRUE(req);
    const uint32_t block = req->kind == GetRequest::Kind::kNormal ? 1 : req->block_number + 1;
    blocks = block;
    const size_t off = (block - 1) * 300;
    GetResponse resp{.kind = GetResponse::Kind::kWithDatablock};
    resp.block_number = block;
    resp.last_block = off + 300 >= encoded.size();
    resp.raw.assign(encoded.begin() + static_cast<std::ptrdiff_t>(off),
                    encoded.begin() + static_cast<std::ptrdiff_t>(std::min(off + 300, encoded.size())));
    return EncodeGetResponse(resp);
  };
  ASSERT_TRUE(Exchange(client, meter, client.ReadRowsByEntryRequest(*ParseObis("1.0.99.1.0.255"), 1, 100)));
  auto got = client.GetResult();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, value);
  EXPECT_EQ(blocks, (encoded.size() + 299) / 300);
  auto first = DecodeGetRequest(meter.received[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(ParseEntryAccess(*first->access), (EntryRange{1, 100, 1, 0}));
}

TEST(Client, ARequestLongerThanOneFrameWaitsForTheMetersAcknowledgements) {
  ClientSettings settings;
  settings.mechanism = Mechanism::kLow;
  settings.secret = Bytes(60, '7');
  Client client(settings);
  MiniMeter meter({32, 32, 1, 1});
  ASSERT_TRUE(Exchange(client, meter, {client.SnrmRequest()}));
  meter.handler = [](const Bytes&) { return InitiateAnswer(); };
  auto aarq = client.AarqRequest();
  ASSERT_TRUE(aarq);
  EXPECT_GE(aarq->size(), 3u);
  ASSERT_TRUE(Exchange(client, meter, *aarq));
  ASSERT_TRUE(client.AareResult());
  auto request = DecodeAarq(meter.received[0]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->authentication_value, settings.secret);
}

TEST(Client, RefusedAssociationsGiveTheirReason) {
  struct Case {
    std::string name;
    Aare answer;
    std::string error;
  };
  Aare refused;
  refused.result = AssociationResult::kRejectedPermanent;
  refused.diagnostic = kDiagnosticAuthenticationFailure;
  Aare version;
  version.result = AssociationResult::kRejectedPermanent;
  version.user_information = EncodeConfirmedServiceError({1, 6, 1});
  Aare ciphered;
  ciphered.context = ApplicationContext::kLogicalNameCiphered;
  ciphered.user_information = EncodeInitiateResponse({});
  const Case cases[] = {
      {"wrong password", refused, "association rejected: authentication failure"},
      {"dlms version", version, "confirmed service error: initiate: dlms-version-too-low"},
      {"ciphered context", ciphered, "association: the meter answered with another application context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client({});
    MiniMeter meter;
    ASSERT_TRUE(Exchange(client, meter, {client.SnrmRequest()}));
    meter.handler = [&](const Bytes&) { return EncodeAare(c.answer); };
    ASSERT_TRUE(Exchange(client, meter, *client.AarqRequest()));
    auto result = client.AareResult();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST(Client, HighLevelAuthenticationProvesBothSides) {
  for (Mechanism m : {Mechanism::kHigh, Mechanism::kHighMd5, Mechanism::kHighSha1}) {
    for (bool honest : {true, false}) {
      SCOPED_TRACE(std::string(MechanismName(m)) + (honest ? " honest" : " wrong answer"));
      ClientSettings settings;
      settings.mechanism = m;
      settings.secret = Hx("31 32 33 34 35 36 37 38");
      Client client(settings);
      MiniMeter meter;
      ASSERT_TRUE(Exchange(client, meter, {client.SnrmRequest()}));
      const Bytes stoc = Hx("50 36 77 52 4A 32 31 46");
      Bytes ctoc;
      meter.handler = [&](const Bytes& apdu) {
        if (apdu[0] == kTagAarq) {
          ctoc = DecodeAarq(apdu)->authentication_value;
          Aare aare;
          aare.diagnostic = kDiagnosticAuthenticationRequired;
          aare.mechanism = m;
          aare.authentication_value = stoc;
          aare.user_information = EncodeInitiateResponse({.conformance = kConformanceGet});
          return EncodeAare(aare);
        }
        auto req = DecodeActionRequest(apdu);
        EXPECT_TRUE(req);
        EXPECT_EQ(req->parameters->bytes(), *HlsResponse(m, settings.secret, stoc));
        ActionResponse resp;
        Bytes proof = *HlsResponse(m, settings.secret, ctoc);
        if (!honest) proof[0] ^= 1;
        resp.return_data = Data::OctetString(proof);
        return EncodeActionResponse(resp);
      };
      ASSERT_TRUE(Exchange(client, meter, *client.AarqRequest()));
      ASSERT_TRUE(client.AareResult());
      EXPECT_EQ(ctoc.size(), 16u);
      ASSERT_TRUE(client.needs_hls_action());
      ASSERT_TRUE(Exchange(client, meter, *client.HlsActionRequest()));
      auto proved = client.HlsActionResult();
      EXPECT_EQ(proved.has_value(), honest);
      if (!honest) {
        EXPECT_EQ(proved.error().message(),
                  "high-level authentication failed: the meter's answer does not match");
      }
    }
  }
  ClientSettings gmac;
  gmac.mechanism = Mechanism::kHighGmac;
  Client client(gmac);
  auto aarq = client.AarqRequest();
  ASSERT_FALSE(aarq);
  EXPECT_EQ(aarq.error().message(), "authentication HighGMAC not supported");
}

TEST(Client, LinkFaultsEndTheExchangeWithTheirNames) {
  struct Case {
    uint8_t control;
    LinkFault fault;
    std::string error;
  };
  const Case cases[] = {
      {hdlc::SControl(hdlc::FrameType::kREJ, 0), LinkFault::kRejected, "Rejected"},
      {hdlc::SControl(hdlc::FrameType::kRNR, 0), LinkFault::kReceiveNotReady, "receive not ready"},
      {hdlc::kFrmr, LinkFault::kFrameRejected, "unacceptable frame"},
      {hdlc::kDm, LinkFault::kDisconnectMode, "disconnect mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Client client({});
    (void)client.GetRequest({kClassClock, *ParseObis("0.0.1.0.0.255"), 2});
    hdlc::Frame f{.dest = hdlc::Address::Client(48), .src = {1, 17, 2}, .control = c.control};
    auto step = client.Accept(f);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message(), c.error);
    EXPECT_EQ(client.fault(), c.fault);
  }
}

TEST(Client, NotificationsRepeatsAndOtherStationsFramesAreSkipped) {
  Client client({});
  MiniMeter meter;
  ASSERT_TRUE(Exchange(client, meter, {client.SnrmRequest()}));
  (void)client.GetRequest({kClassClock, *ParseObis("0.0.1.0.0.255"), 2});
  hdlc::Frame ui{.dest = hdlc::Address::Client(48), .src = {1, 17, 2}, .control = hdlc::kUi};
  ui.info = Hx("E6 E7 00 0F 40 00 00 00 00 11 05");
  EXPECT_EQ(*client.Accept(ui), Client::Step::kIgnored);
  // A data-notification sent as an I-frame is numbered and skipped.
  auto push = meter.link.IFrames(Hx("0F 40 00 00 00 00 11 05"));
  EXPECT_EQ(*client.Accept(*hdlc::DecodeFrame(push[0])), Client::Step::kIgnored);
  // The same answer twice (a late reply to a request that was sent again): the copy is dropped.
  EXPECT_EQ(*client.Accept(*hdlc::DecodeFrame(push[0])), Client::Step::kIgnored);
  hdlc::Frame other{.dest = hdlc::Address::Client(16), .src = {1, 17, 2}, .control = hdlc::kDm};
  EXPECT_EQ(*client.Accept(other), Client::Step::kIgnored);
  auto answer = meter.link.IFrames(EncodeGetResponse({.data = Data::UInt(DataType::kUnsigned, 5)}));
  EXPECT_EQ(*client.Accept(*hdlc::DecodeFrame(answer[0])), Client::Step::kComplete);
  EXPECT_EQ(client.GetResult()->AsInt64(), 5);
}

TEST(Client, BadReplySequencesAreErrors) {
  struct Case {
    std::string name;
    std::vector<Bytes> answers;
    std::string error;
  };
  GetResponse block2{.kind = GetResponse::Kind::kWithDatablock, .last_block = false, .block_number = 2};
  block2.raw = Hx("11");
  GetResponse block1{.kind = GetResponse::Kind::kWithDatablock, .last_block = false, .block_number = 1};
  block1.raw = Bytes(40, 0x00);
  const Case cases[] = {
      {"exception", {Hx("D8 01 02")}, "exception response: service-not-allowed: service-not-supported"},
      {"block out of order", {EncodeGetResponse(block2)}, "get: data block 2 arrived, expected 1"},
      {"reply too long", {EncodeGetResponse(block1)}, "get: reply longer than 32 bytes"},
      {"malformed", {Hx("C4 01 C1 00 84")}, "get response: unsupported data type 132"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings settings;
    settings.max_reply_bytes = 32;
    Client client(settings);
    MiniMeter meter;
    ASSERT_TRUE(Exchange(client, meter, {client.SnrmRequest()}));
    meter.handler = [&](const Bytes&) { return c.answers[0]; };
    auto status =
        Exchange(client, meter, client.GetRequest({kClassRegister, *ParseObis("1.0.1.8.0.255"), 2}));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
  Client client({});
  MiniMeter meter;
  ASSERT_TRUE(Exchange(client, meter, {client.SnrmRequest()}));
  meter.handler = [](const Bytes&) { return Hx("C4 01 C1 01 03"); };
  ASSERT_TRUE(Exchange(client, meter, client.GetRequest({kClassRegister, *ParseObis("1.0.52.7.0.255"), 2})));
  auto denied = client.GetResult();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "read-write denied");
  EXPECT_EQ(client.access_result(), kAccessReadWriteDenied);
}

}  // namespace
}  // namespace orvek::dlms
