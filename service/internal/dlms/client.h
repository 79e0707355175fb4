// The client side of a meter session without any input or output: builds the frames of each
// request (SNRM, AARQ, the high-level authentication ACTION, GET with and without selective access,
// DISC), takes the frames received in reply one at a time, answers segmented replies and long GET
// replies with the next request, and decodes the completed reply. The caller moves the bytes and
// owns every wait, retry and trace.
//
// One exchange: send the request's frames in order (after each frame but the last the meter
// answers RR, which completes that frame's exchange); feed every received frame to Accept() until
// it says kComplete, sending pending_request() whenever it says kSend; then read the result.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dlms/acse.h"
#include "dlms/axdr.h"
#include "dlms/hdlc.h"
#include "dlms/xdlms.h"

namespace orvek::dlms {

// The services this client's own requests use: GET, selective access by entry, long answers in
// data blocks, and ACTION when `m` answers the meter's high-level challenge. A meter that enforces
// the conformance it negotiated refuses whatever of these the association did not propose.
constexpr uint32_t RequiredConformance(Mechanism m) {
  return kConformanceGet | kConformanceSelectiveAccess | kConformanceBlockTransferWithGet |
         (IsHighLevel(m) ? kConformanceAction : 0);
}

struct ClientSettings {
  hdlc::Address client = hdlc::Address::Client(48);
  hdlc::Address server = {1, 17, 2};
  Mechanism mechanism = Mechanism::kNone;
  Bytes secret;  // the password (Low) or the high-level secret
  // Proposed in the AARQ exactly as given.
  uint32_t proposed_conformance = RequiredConformance(Mechanism::kNone);
  uint16_t max_receive_pdu = 0xFFFF;
  // Sent in the SNRM; without it the SNRM carries no information and the defaults apply.
  std::optional<hdlc::LinkParams> proposed_link;
  size_t challenge_length = 16;
  // The value of one GET, every data block joined.
  size_t max_reply_bytes = size_t{16} << 20;
  DecodeLimits limits;
};

// An HDLC answer that ends the exchange without a reply.
enum class LinkFault {
  kNone,
  kRejected,         // REJ: "Rejected"
  kReceiveNotReady,  // RNR: "receive not ready"
  kFrameRejected,    // FRMR: "unacceptable frame"
  kDisconnectMode,   // DM: "disconnect mode"
};

class Client {
 public:
  explicit Client(ClientSettings settings);

  const ClientSettings& settings() const { return settings_; }
  const hdlc::Link& link() const { return link_; }

  // Requests. Each one starts a new exchange and drops any reply being collected.
  Bytes SnrmRequest();
  // Under a high-level mechanism, with a fresh client challenge.
  base::Result<std::vector<Bytes>> AarqRequest();
  // reply_to_HLS_authentication of the association object, with f(meter's challenge).
  base::Result<std::vector<Bytes>> HlsActionRequest();
  std::vector<Bytes> GetRequest(const AttributeDescriptor& attribute,
                                std::optional<AccessSelection> access = {});
  // The buffer (attribute 2) of a profile-generic object, entries first..first+count-1, all columns.
  std::vector<Bytes> ReadRowsByEntryRequest(const Obis& profile, uint32_t first, uint32_t count);
  Bytes DisconnectRequest();

  enum class Step {
    kIgnored,   // not part of this reply (another station's frame, a notification, a repeated frame)
    kSend,      // more of the reply follows: send pending_request(), keep receiving
    kComplete,  // the exchange is done; read its result
  };
  // Takes one received frame. Fails on an HDLC fault (fault() names it), an exception response or
  // confirmed-service error, a sequence error, a malformed reply, or a reply above the limits.
  base::Result<Step> Accept(const hdlc::Frame& frame);
  const Bytes& pending_request() const { return pending_; }
  LinkFault fault() const { return fault_; }

  // Results of the completed exchange.
  // After SNRM: the negotiated link sizes (already in effect).
  const hdlc::LinkParams& link_params() const { return link_.params(); }
  // After AARQ: accepted, or the reason of the refusal ("association rejected: authentication
  // failure", a confirmed-service error, ...).
  base::Status AareResult();
  bool needs_hls_action() const { return !server_challenge_.empty(); }
  // After the ACTION: the meter's answer is f(client challenge).
  base::Status HlsActionResult();
  // After GET, once: the value, every block joined; a data-access-result fails with its text and is
  // kept in access_result(). A meter that says the attribute is not there for this client fails as
  // kPermissionDenied (read-write denied) or kNotFound (object undefined, unavailable or of another
  // class); every other refusal is unclassified.
  base::Result<Data> GetResult();
  std::optional<uint8_t> access_result() const { return access_result_; }
  // The completed reply APDU (AARE, ACTION response, GET response).
  const Bytes& reply_apdu() const { return apdu_; }

  uint32_t negotiated_conformance() const { return negotiated_conformance_; }
  uint16_t server_max_pdu() const { return server_max_pdu_; }

 private:
  enum class Pending { kNone, kSnrm, kAarq, kAction, kGet, kDisc };
  void Start(Pending p, size_t frames);
  base::Result<Step> AcceptApdu();
  base::Result<Step> Fault(LinkFault f, std::string_view text);

  ClientSettings settings_;
  hdlc::Link link_;
  Pending pending_kind_ = Pending::kNone;
  size_t request_frames_ = 0;
  size_t acked_frames_ = 0;
  Bytes pending_;
  LinkFault fault_ = LinkFault::kNone;
  Bytes apdu_;
  // GET
  std::optional<uint8_t> access_result_;
  bool blocks_ = false;
  uint32_t next_block_ = 1;
  Bytes joined_;
  Data value_;
  // Association
  Bytes client_challenge_;
  Bytes server_challenge_;
  uint32_t negotiated_conformance_ = 0;
  uint16_t server_max_pdu_ = 0;
};

}  // namespace orvek::dlms
