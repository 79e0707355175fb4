#include "dlms/client.h"

#include <algorithm>

#include "dlms/auth.h"

namespace orvek::dlms {
namespace {

constexpr Obis kAssociationLn = {{0, 0, 40, 0, 0, 255}};
constexpr int8_t kReplyToHlsAuthentication = 1;

}  // namespace

Client::Client(ClientSettings settings)
    : settings_(std::move(settings)), link_(hdlc::Role::kClient, settings_.client, settings_.server) {
  link_.SetMaxApdu(static_cast<size_t>(settings_.max_receive_pdu) + 64);
}

void Client::Start(Pending p, size_t frames) {
  pending_kind_ = p;
  request_frames_ = frames;
  acked_frames_ = 0;
  pending_.clear();
  fault_ = LinkFault::kNone;
  apdu_.clear();
  access_result_.reset();
  blocks_ = false;
  next_block_ = 1;
  joined_.clear();
  value_ = Data();
}

Bytes Client::SnrmRequest() {
  Start(Pending::kSnrm, 1);
  return link_.Snrm(settings_.proposed_link);
}

base::Result<std::vector<Bytes>> Client::AarqRequest() {
  Aarq aarq;
  aarq.mechanism = settings_.mechanism;
  client_challenge_.clear();
  server_challenge_.clear();
  if (settings_.mechanism == Mechanism::kLow) {
    aarq.authentication_value = settings_.secret;
  } else if (IsHighLevel(settings_.mechanism)) {
    // Fails for the mechanisms whose f() needs keys or titles that nothing here can set.
    if (auto probe = HlsResponse(settings_.mechanism, settings_.secret, Bytes(16)); !probe) {
      return std::unexpected(probe.error());
    }
    auto challenge = RandomBytes(settings_.challenge_length);
    if (!challenge) return std::unexpected(challenge.error());
    client_challenge_ = *challenge;
    aarq.authentication_value = client_challenge_;
  }
  InitiateRequest init;
  init.conformance = settings_.proposed_conformance;
  init.max_receive_pdu = settings_.max_receive_pdu;
  aarq.user_information = EncodeInitiateRequest(init);
  auto frames = link_.IFrames(EncodeAarq(aarq));
  Start(Pending::kAarq, frames.size());
  return frames;
}

base::Result<std::vector<Bytes>> Client::HlsActionRequest() {
  if (server_challenge_.empty())
    return std::unexpected(base::Error("high-level authentication: no meter challenge"));
  auto answer = HlsResponse(settings_.mechanism, settings_.secret, server_challenge_);
  if (!answer) return std::unexpected(answer.error());
  ActionRequest req;
  req.method = {kClassAssociationLn, kAssociationLn, kReplyToHlsAuthentication};
  req.parameters = Data::OctetString(std::move(*answer));
  auto frames = link_.IFrames(EncodeActionRequest(req));
  Start(Pending::kAction, frames.size());
  return frames;
}

std::vector<Bytes> Client::GetRequest(const AttributeDescriptor& attribute,
                                      std::optional<AccessSelection> access) {
  dlms::GetRequest req;
  req.attribute = attribute;
  req.access = std::move(access);
  auto frames = link_.IFrames(EncodeGetRequest(req));
  Start(Pending::kGet, frames.size());
  return frames;
}

std::vector<Bytes> Client::ReadRowsByEntryRequest(const Obis& profile, uint32_t first, uint32_t count) {
  const uint32_t last = count == 0 ? first : first + count - 1;
  return GetRequest({kClassProfileGeneric, profile, 2}, EntryAccess({first, last, 1, 0}));
}

Bytes Client::DisconnectRequest() {
  Start(Pending::kDisc, 1);
  return link_.Disc();
}

base::Result<Client::Step> Client::Fault(LinkFault f, std::string_view text) {
  fault_ = f;
  return std::unexpected(base::Error(std::string(text)));
}

base::Result<Client::Step> Client::Accept(const hdlc::Frame& frame) {
  if (!(frame.dest == settings_.client) || !(frame.src == settings_.server)) return Step::kIgnored;
  const hdlc::Control c = hdlc::ParseControl(frame.control);
  switch (c.type) {
    case hdlc::FrameType::kUA:
      if (pending_kind_ == Pending::kSnrm) {
        auto ua = hdlc::DecodeLinkParams(frame.info);
        if (!ua) return std::unexpected(ua.error());
        const uint32_t our_tx = settings_.proposed_link ? settings_.proposed_link->max_info_tx : 128;
        hdlc::LinkParams mine;
        mine.max_info_tx = std::min(ua->max_info_rx, std::max(our_tx, hdlc::kMinInfoLength));
        mine.max_info_rx = ua->max_info_tx;
        mine.window_tx = ua->window_rx;
        mine.window_rx = ua->window_tx;
        link_.Reset();
        link_.SetParams(mine);
        return Step::kComplete;
      }
      if (pending_kind_ == Pending::kDisc) return Step::kComplete;
      return Step::kIgnored;
    case hdlc::FrameType::kDM:
      if (pending_kind_ == Pending::kDisc) return Step::kComplete;
      return Fault(LinkFault::kDisconnectMode, "disconnect mode");
    case hdlc::FrameType::kREJ:
      return Fault(LinkFault::kRejected, "Rejected");
    case hdlc::FrameType::kRNR:
      return Fault(LinkFault::kReceiveNotReady, "receive not ready");
    case hdlc::FrameType::kFRMR:
      return Fault(LinkFault::kFrameRejected, "unacceptable frame");
    case hdlc::FrameType::kRR:
      // The meter took one segment of a request that has more.
      if (acked_frames_ + 1 < request_frames_) {
        ++acked_frames_;
        return Step::kComplete;
      }
      return Step::kIgnored;
    case hdlc::FrameType::kI: {
      // A late answer to a request that was sent again arrives twice; the copy is dropped.
      if (c.ns == ((link_.recv_seq() + 7) & 7)) return Step::kIgnored;
      auto assembly = link_.AcceptI(frame);
      if (!assembly) return std::unexpected(assembly.error());
      if (*assembly == hdlc::Link::Assembly::kSegment) {
        pending_ = link_.Supervisory(hdlc::FrameType::kRR);
        return Step::kSend;
      }
      apdu_ = link_.TakeApdu();
      return AcceptApdu();
    }
    default:
      // UI frames carry notifications; the meter never sends SNRM or DISC.
      return Step::kIgnored;
  }
}

base::Result<Client::Step> Client::AcceptApdu() {
  if (apdu_.empty()) return std::unexpected(base::Error("empty reply"));
  if (IsNotification(apdu_)) return Step::kIgnored;
  if (apdu_[0] == kTagExceptionResponse) {
    auto ex = DecodeExceptionResponse(apdu_);
    if (!ex) return std::unexpected(ex.error());
    return std::unexpected(base::Error(ex->Text()));
  }
  if (apdu_[0] == kTagConfirmedServiceError && pending_kind_ != Pending::kAarq) {
    auto e = DecodeConfirmedServiceError(apdu_);
    if (!e) return std::unexpected(e.error());
    return std::unexpected(base::Error(e->Text()));
  }
  if (pending_kind_ != Pending::kGet || apdu_[0] != kTagGetResponse) return Step::kComplete;

  auto resp = DecodeGetResponse(apdu_, settings_.limits);
  if (!resp) return std::unexpected(resp.error());
  if (resp->kind == GetResponse::Kind::kNormal) {
    if (blocks_) return std::unexpected(base::Error("get: normal response in the middle of data blocks"));
    access_result_ = resp->access_result;
    value_ = std::move(resp->data);
    return Step::kComplete;
  }
  blocks_ = true;
  if (resp->access_result) {
    access_result_ = resp->access_result;
    return Step::kComplete;
  }
  if (resp->block_number != next_block_) {
    return std::unexpected(
        base::Errorf("get: data block {} arrived, expected {}", resp->block_number, next_block_));
  }
  if (joined_.size() + resp->raw.size() > settings_.max_reply_bytes) {
    return std::unexpected(base::Errorf("get: reply longer than {} bytes", settings_.max_reply_bytes));
  }
  Append(joined_, resp->raw);
  if (resp->last_block) return Step::kComplete;
  dlms::GetRequest next;
  next.kind = dlms::GetRequest::Kind::kNext;
  next.invoke_id = resp->invoke_id;
  next.block_number = resp->block_number;
  auto frames = link_.IFrames(EncodeGetRequest(next));
  pending_ = std::move(frames.front());  // a few bytes: always one frame
  ++next_block_;
  return Step::kSend;
}

base::Status Client::AareResult() {
  auto aare = DecodeAare(apdu_);
  if (!aare) return std::unexpected(aare.error());
  if (aare->result != AssociationResult::kAccepted) {
    if (!aare->user_information.empty() && aare->user_information[0] == kTagConfirmedServiceError) {
      if (auto e = DecodeConfirmedServiceError(aare->user_information))
        return std::unexpected(base::Error(e->Text()));
    }
    return std::unexpected(base::Errorf(
        "association rejected: {}", AssociationDiagnosticText(aare->diagnostic_source, aare->diagnostic)));
  }
  if (aare->context != ApplicationContext::kLogicalName) {
    return std::unexpected(base::Error("association: the meter answered with another application context"));
  }
  if (!aare->user_information.empty() && aare->user_information[0] == kTagConfirmedServiceError) {
    auto e = DecodeConfirmedServiceError(aare->user_information);
    if (!e) return std::unexpected(e.error());
    return std::unexpected(base::Error(e->Text()));
  }
  auto init = DecodeInitiateResponse(aare->user_information);
  if (!init) return std::unexpected(init.error());
  negotiated_conformance_ = init->conformance;
  server_max_pdu_ = init->max_receive_pdu;
  server_challenge_.clear();
  if (IsHighLevel(settings_.mechanism)) {
    if (aare->authentication_value.empty()) {
      return std::unexpected(base::Error("high-level authentication: the meter sent no challenge"));
    }
    server_challenge_ = aare->authentication_value;
  }
  return {};
}

base::Status Client::HlsActionResult() {
  auto resp = DecodeActionResponse(apdu_);
  if (!resp) return std::unexpected(resp.error());
  if (resp->result != 0) {
    return std::unexpected(
        base::Errorf("high-level authentication failed: {}", DataAccessResultText(resp->result)));
  }
  auto expected = HlsResponse(settings_.mechanism, settings_.secret, client_challenge_);
  if (!expected) return std::unexpected(expected.error());
  if (!resp->return_data || resp->return_data->type() != DataType::kOctetString ||
      !ConstantTimeEqual(resp->return_data->bytes(), *expected)) {
    return std::unexpected(
        base::Error("high-level authentication failed: the meter's answer does not match"));
  }
  server_challenge_.clear();
  return {};
}

base::Result<Data> Client::GetResult() {
  if (access_result_) {
    base::Error err(DataAccessResultText(*access_result_));
    // The meter's own word that the attribute is not there for this client.
    switch (*access_result_) {
      case kAccessReadWriteDenied:
        err.WithKind(base::ErrorKind::kPermissionDenied);
        break;
      case kAccessObjectUndefined:
      case kAccessObjectClassInconsistent:
      case kAccessObjectUnavailable:
        err.WithKind(base::ErrorKind::kNotFound);
        break;
      default:
        break;
    }
    return std::unexpected(std::move(err));
  }
  if (!blocks_) return std::move(value_);
  return DecodeData(joined_, settings_.limits);
}

}  // namespace orvek::dlms
