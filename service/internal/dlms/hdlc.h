// HDLC frames of the meter link (frame format type 3): addresses, control field, header and frame
// checks, the parameters negotiated by SNRM/UA, a scanner that finds frames in a byte stream, and
// the per-link state that numbers, segments and reassembles information frames.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dlms/bytes.h"

namespace orvek::dlms::hdlc {

inline constexpr uint8_t kFlag = 0x7E;
// The 11-bit length field counts everything between the flags.
inline constexpr size_t kMaxFrameLength = 0x7FF;

// An HDLC address: one byte for a client, two or four bytes (upper = logical device, lower =
// physical device) for a server.
struct Address {
  uint16_t upper = 0;
  uint16_t lower = 0;
  uint8_t size = 1;

  static Address Client(uint8_t address) { return {address, 0, 1}; }
  // Two bytes when both addresses are at most 127, four bytes when both are below 16384; anything
  // else fails with "Invalid logical or physical address.".
  static base::Result<Address> Server(uint32_t logical, uint32_t physical);
  // The address as one integer: upper << 7 | lower (two bytes), upper << 14 | lower (four bytes),
  // the address itself (one byte).
  uint32_t Value() const;

  friend bool operator==(const Address&, const Address&) = default;
};

void EncodeAddress(const Address& address, Bytes& out);
base::Result<Address> DecodeAddress(Reader& reader);

enum class FrameType { kI, kRR, kRNR, kREJ, kSNRM, kDISC, kUA, kDM, kFRMR, kUI, kUnknown };

inline constexpr uint8_t kSnrm = 0x93;
inline constexpr uint8_t kUa = 0x73;
inline constexpr uint8_t kDisc = 0x53;
inline constexpr uint8_t kDm = 0x1F;
inline constexpr uint8_t kFrmr = 0x97;
inline constexpr uint8_t kUi = 0x13;

// Why a frame was rejected (the W, X, Y and Z bits of a frame reject).
inline constexpr uint8_t kFrmrInvalidControl = 0x01;  // W: the control field is undefined or not implemented
inline constexpr uint8_t kFrmrInfoNotPermitted =
    0x02;  // X: an information field this frame may not carry (with W)
inline constexpr uint8_t kFrmrInfoTooLong = 0x04;  // Y: more information than negotiated
inline constexpr uint8_t kFrmrInvalidNr = 0x08;    // Z: N(R) acknowledges no frame that was sent

struct Control {
  FrameType type = FrameType::kUnknown;
  bool poll_final = false;
  uint8_t ns = 0;  // I-frames
  uint8_t nr = 0;  // I- and S-frames
};

Control ParseControl(uint8_t control);
uint8_t IControl(uint8_t ns, uint8_t nr, bool poll_final = true);
// RR, RNR or REJ.
uint8_t SControl(FrameType type, uint8_t nr, bool poll_final = true);
const char* FrameTypeName(FrameType type);

struct Frame {
  Address dest;
  Address src;
  uint8_t control = 0;
  bool segmented = false;  // the S bit: more segments of this information follow
  Bytes info;

  FrameType type() const { return ParseControl(control).type; }
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Flags, format, addresses, control, HCS (only with information), information, FCS. Fails when the
// frame would not fit the length field.
base::Result<Bytes> EncodeFrame(const Frame& frame);
// Exactly one frame, both flags included. Every field is checked: format type 3, the length
// against the bytes, 1-, 2- or 4-byte addresses, the HCS and the FCS.
base::Result<Frame> DecodeFrame(ByteSpan bytes);

// The link parameters of SNRM and UA, from the sender's point of view.
struct LinkParams {
  uint32_t max_info_tx = 128;
  uint32_t max_info_rx = 128;
  uint32_t window_tx = 1;
  uint32_t window_rx = 1;

  friend bool operator==(const LinkParams&, const LinkParams&) = default;
};

inline constexpr uint32_t kMinInfoLength = 32;
inline constexpr uint32_t kMaxInfoLength = 2030;

// 81 80 <len> then the four parameters: information lengths in two bytes, windows in four.
Bytes EncodeLinkParams(const LinkParams& params);
// An empty field gives the defaults (128, 128, 1, 1); absent parameters keep their default;
// unknown parameters are skipped; values of 1, 2 or 4 bytes; information lengths are clamped to
// 32..2030 and windows to 1..7.
base::Result<LinkParams> DecodeLinkParams(ByteSpan info);

// Finds frames in a stream of received bytes: skips bytes that cannot start a frame (line noise,
// a peer's garbage, stray flags) and frames whose checks fail. Once Next() has returned nothing, at
// most one incomplete frame (under 2050 bytes) stays buffered.
class FrameScanner {
 public:
  void Append(ByteSpan bytes);
  // The next whole frame, or nothing until more bytes arrive. Call it until it returns nothing after
  // each Append().
  std::optional<Frame> Next();
  // Bytes received and not yet returned as part of a frame.
  size_t buffered() const { return buf_.size() - start_; }
  // Bytes dropped as not belonging to any frame; frames dropped for a failed check.
  size_t skipped_bytes() const { return skipped_; }
  size_t bad_frames() const { return bad_frames_; }
  void Clear();

 private:
  void Drop(size_t n, bool garbage);
  Bytes buf_;
  size_t start_ = 0;
  size_t skipped_ = 0;
  size_t bad_frames_ = 0;
};

enum class Role { kClient, kServer };

// One side of a link: its addresses, the negotiated sizes, and the send and receive sequence
// numbers of information frames. Builds the frames this side sends and reassembles the segmented
// information it receives. Not thread-safe.
class Link {
 public:
  Link(Role role, Address local, Address remote);

  Role role() const { return role_; }
  const Address& local() const { return local_; }
  const Address& remote() const { return remote_; }

  // The sizes this side uses: max_info_tx bounds the information it puts in one frame.
  const LinkParams& params() const { return params_; }
  void SetParams(const LinkParams& params) { params_ = params; }
  // Sequence numbers back to zero and any partial reassembly dropped (after SNRM/UA).
  void Reset();
  // Largest reassembled information accepted (an APDU plus its LLC header).
  void SetMaxApdu(size_t bytes) { max_apdu_ = bytes; }

  // A frame to the remote station; fails only when `info` does not fit one frame.
  base::Result<Bytes> Build(uint8_t control, ByteSpan info = {}, bool segmented = false) const;
  Bytes Snrm(const std::optional<LinkParams>& proposal) const;
  Bytes Ua(const std::optional<LinkParams>& params) const;
  Bytes Disc() const;
  Bytes Dm() const;
  // A frame reject of a received frame with control field `rejected_control`. Its information
  // field has the basic (modulo 8) form of three bytes: the rejected control field; this side's
  // V(S) and V(R) with the C/R bit clear (the rejected frame was a command); and the reasons, any of
  // the kFrmr* bits.
  Bytes Frmr(uint8_t rejected_control, uint8_t reasons) const;
  // RR, RNR or REJ with this side's receive sequence number.
  Bytes Supervisory(FrameType type) const;

  // The I-frames of one APDU: this side's LLC header in front, at most max_info_tx bytes of
  // information each, the S bit on all but the last, consecutive send sequence numbers.
  std::vector<Bytes> IFrames(ByteSpan apdu);

  enum class Assembly { kSegment, kComplete };
  // Takes one received I-frame: checks its send sequence number, advances the receive sequence
  // number and collects its information. kSegment: more segments follow (answer with RR);
  // kComplete: TakeApdu() holds the APDU without its LLC header.
  base::Result<Assembly> AcceptI(const Frame& frame);
  Bytes TakeApdu();
  bool assembling() const { return !assembly_.empty(); }

  uint8_t send_seq() const { return vs_; }
  uint8_t recv_seq() const { return vr_; }

 private:
  Role role_;
  Address local_;
  Address remote_;
  LinkParams params_;
  size_t max_apdu_ = 65535 + 64;
  uint8_t vs_ = 0;
  uint8_t vr_ = 0;
  Bytes assembly_;
  Bytes complete_;
};

}  // namespace orvek::dlms::hdlc
