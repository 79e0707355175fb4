#include "dlms/hdlc.h"

#include <algorithm>

#include "dlms/crc.h"

namespace orvek::dlms::hdlc {
namespace {

constexpr uint16_t kFormatType3 = 0xA000;
constexpr uint16_t kSegmentBit = 0x0800;
// Format, one-byte addresses, control, FCS.
constexpr size_t kMinFrameLength = 7;
constexpr uint8_t kLlcClient[] = {0xE6, 0xE6, 0x00};
constexpr uint8_t kLlcServer[] = {0xE6, 0xE7, 0x00};

base::Error Bad(std::string_view what) { return base::Errorf("hdlc: {}", what); }

void PutCheck(Bytes& out, uint16_t crc) {
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(static_cast<uint8_t>(crc >> 8));
}

uint16_t ReadCheck(ByteSpan b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

}  // namespace

base::Result<Address> Address::Server(uint32_t logical, uint32_t physical) {
  if (logical <= 127 && physical <= 127) {
    return Address{static_cast<uint16_t>(logical), static_cast<uint16_t>(physical), 2};
  }
  if (logical < 0x4000 && physical < 0x4000) {
    return Address{static_cast<uint16_t>(logical), static_cast<uint16_t>(physical), 4};
  }
  return std::unexpected(
      base::Error("Invalid logical or physical address.").WithKind(base::ErrorKind::kInvalidArgument));
}

uint32_t Address::Value() const {
  switch (size) {
    case 2:
      return static_cast<uint32_t>(upper) << 7 | lower;
    case 4:
      return static_cast<uint32_t>(upper) << 14 | lower;
    default:
      return upper;
  }
}

void EncodeAddress(const Address& a, Bytes& out) {
  switch (a.size) {
    case 2:
      out.push_back(static_cast<uint8_t>((a.upper & 0x7F) << 1));
      out.push_back(static_cast<uint8_t>((a.lower & 0x7F) << 1 | 1));
      return;
    case 4:
      out.push_back(static_cast<uint8_t>(((a.upper >> 7) & 0x7F) << 1));
      out.push_back(static_cast<uint8_t>((a.upper & 0x7F) << 1));
      out.push_back(static_cast<uint8_t>(((a.lower >> 7) & 0x7F) << 1));
      out.push_back(static_cast<uint8_t>((a.lower & 0x7F) << 1 | 1));
      return;
    default:
      out.push_back(static_cast<uint8_t>((a.upper & 0x7F) << 1 | 1));
      return;
  }
}

base::Result<Address> DecodeAddress(Reader& r) {
  uint8_t b[4];
  size_t n = 0;
  while (true) {
    auto byte = r.U8();
    if (!byte) return std::unexpected(byte.error());
    b[n++] = *byte;
    if (*byte & 1) break;
    if (n == 4) return std::unexpected(Bad("address longer than four bytes"));
  }
  switch (n) {
    case 1:
      return Address{static_cast<uint16_t>(b[0] >> 1), 0, 1};
    case 2:
      return Address{static_cast<uint16_t>(b[0] >> 1), static_cast<uint16_t>(b[1] >> 1), 2};
    case 4:
      return Address{static_cast<uint16_t>((b[0] >> 1) << 7 | (b[1] >> 1)),
                     static_cast<uint16_t>((b[2] >> 1) << 7 | (b[3] >> 1)), 4};
    default:
      return std::unexpected(Bad("three-byte address"));
  }
}

Control ParseControl(uint8_t c) {
  Control out;
  out.poll_final = (c & 0x10) != 0;
  if ((c & 0x01) == 0) {
    out.type = FrameType::kI;
    out.ns = (c >> 1) & 0x07;
    out.nr = c >> 5;
    return out;
  }
  if ((c & 0x03) == 0x01) {
    out.nr = c >> 5;
    switch ((c >> 2) & 0x03) {
      case 0:
        out.type = FrameType::kRR;
        break;
      case 1:
        out.type = FrameType::kRNR;
        break;
      case 2:
        out.type = FrameType::kREJ;
        break;
      default:
        out.type = FrameType::kUnknown;
        break;
    }
    return out;
  }
  switch (c & 0xEF) {
    case 0x83:
      out.type = FrameType::kSNRM;
      break;
    case 0x43:
      out.type = FrameType::kDISC;
      break;
    case 0x63:
      out.type = FrameType::kUA;
      break;
    case 0x0F:
      out.type = FrameType::kDM;
      break;
    case 0x87:
      out.type = FrameType::kFRMR;
      break;
    case 0x03:
      out.type = FrameType::kUI;
      break;
    default:
      out.type = FrameType::kUnknown;
      break;
  }
  return out;
}

uint8_t IControl(uint8_t ns, uint8_t nr, bool poll_final) {
  return static_cast<uint8_t>((nr & 7) << 5 | (poll_final ? 0x10 : 0) | (ns & 7) << 1);
}

uint8_t SControl(FrameType type, uint8_t nr, bool poll_final) {
  uint8_t code = 0x01;
  if (type == FrameType::kRNR) code = 0x05;
  if (type == FrameType::kREJ) code = 0x09;
  return static_cast<uint8_t>((nr & 7) << 5 | (poll_final ? 0x10 : 0) | code);
}

const char* FrameTypeName(FrameType type) {
  switch (type) {
    case FrameType::kI:
      return "I";
    case FrameType::kRR:
      return "RR";
    case FrameType::kRNR:
      return "RNR";
    case FrameType::kREJ:
      return "REJ";
    case FrameType::kSNRM:
      return "SNRM";
    case FrameType::kDISC:
      return "DISC";
    case FrameType::kUA:
      return "UA";
    case FrameType::kDM:
      return "DM";
    case FrameType::kFRMR:
      return "FRMR";
    case FrameType::kUI:
      return "UI";
    default:
      return "unknown";
  }
}

base::Result<Bytes> EncodeFrame(const Frame& f) {
  const size_t header = 2 + f.dest.size + f.src.size + 1;
  const size_t length = header + (f.info.empty() ? 0 : 2 + f.info.size()) + 2;
  if (length > kMaxFrameLength) return std::unexpected(Bad("information field too long for one frame"));
  const uint16_t format = static_cast<uint16_t>(kFormatType3 | (f.segmented ? kSegmentBit : 0) | length);
  Bytes out;
  out.reserve(length + 2);
  out.push_back(kFlag);
  PutU16(out, format);
  EncodeAddress(f.dest, out);
  EncodeAddress(f.src, out);
  out.push_back(f.control);
  if (!f.info.empty()) {
    PutCheck(out, Crc16X25(ByteSpan(out).subspan(1)));
    Append(out, f.info);
  }
  PutCheck(out, Crc16X25(ByteSpan(out).subspan(1)));
  out.push_back(kFlag);
  return out;
}

base::Result<Frame> DecodeFrame(ByteSpan bytes) {
  if (bytes.size() < kMinFrameLength + 2) return std::unexpected(Bad("frame too short"));
  if (bytes.front() != kFlag || bytes.back() != kFlag) return std::unexpected(Bad("missing flag"));
  const ByteSpan body = bytes.subspan(1, bytes.size() - 2);  // between the flags
  const uint16_t format = static_cast<uint16_t>(body[0] << 8 | body[1]);
  if ((format & 0xF000) != kFormatType3) return std::unexpected(Bad("not a type 3 frame"));
  if ((format & 0x07FF) != body.size()) return std::unexpected(Bad("length field does not match the frame"));
  const uint16_t fcs = ReadCheck(body.subspan(body.size() - 2));
  if (Crc16X25(body.first(body.size() - 2)) != fcs) return std::unexpected(Bad("bad frame check sequence"));

  Frame f;
  f.segmented = (format & kSegmentBit) != 0;
  Reader r(body.first(body.size() - 2), "hdlc");
  (void)r.Take(2);
  auto dest = DecodeAddress(r);
  if (!dest) return std::unexpected(dest.error());
  auto src = DecodeAddress(r);
  if (!src) return std::unexpected(src.error());
  auto control = r.U8();
  if (!control) return std::unexpected(control.error());
  f.dest = *dest;
  f.src = *src;
  f.control = *control;
  if (r.empty()) return f;
  const size_t header_len = r.offset();
  if (r.remaining() < 3) return std::unexpected(Bad("information field without header check"));
  const uint16_t hcs = ReadCheck(r.rest().first(2));
  if (Crc16X25(body.first(header_len)) != hcs) return std::unexpected(Bad("bad header check sequence"));
  const ByteSpan info = r.rest().subspan(2);
  f.info.assign(info.begin(), info.end());
  return f;
}

Bytes EncodeLinkParams(const LinkParams& p) {
  Bytes out = {0x81, 0x80, 0x14};
  out.push_back(0x05);
  out.push_back(2);
  PutU16(out, static_cast<uint16_t>(p.max_info_tx));
  out.push_back(0x06);
  out.push_back(2);
  PutU16(out, static_cast<uint16_t>(p.max_info_rx));
  out.push_back(0x07);
  out.push_back(4);
  PutU32(out, p.window_tx);
  out.push_back(0x08);
  out.push_back(4);
  PutU32(out, p.window_rx);
  return out;
}

base::Result<LinkParams> DecodeLinkParams(ByteSpan info) {
  LinkParams p;
  if (info.empty()) return p;
  Reader r(info, "hdlc parameters");
  auto format = r.U8();
  auto group = format ? r.U8() : format;
  if (!group) return std::unexpected(group.error());
  if (*format != 0x81 || *group != 0x80) return std::unexpected(r.Fail("unknown format"));
  auto length = r.U8();
  if (!length) return std::unexpected(length.error());
  auto group_bytes = r.Take(*length);
  if (!group_bytes) return std::unexpected(group_bytes.error());
  Reader g(*group_bytes, "hdlc parameters");
  while (!g.empty()) {
    auto id = g.U8();
    auto len = id ? g.U8() : id;
    if (!len) return std::unexpected(len.error());
    auto value_bytes = g.Take(*len);
    if (!value_bytes) return std::unexpected(value_bytes.error());
    if (*id < 0x05 || *id > 0x08) continue;
    if (*len != 1 && *len != 2 && *len != 4) return std::unexpected(g.Fail("bad parameter length"));
    uint32_t v = 0;
    for (uint8_t b : *value_bytes) v = v << 8 | b;
    switch (*id) {
      case 0x05:
        p.max_info_tx = std::clamp(v, kMinInfoLength, kMaxInfoLength);
        break;
      case 0x06:
        p.max_info_rx = std::clamp(v, kMinInfoLength, kMaxInfoLength);
        break;
      case 0x07:
        p.window_tx = std::clamp<uint32_t>(v, 1, 7);
        break;
      case 0x08:
        p.window_rx = std::clamp<uint32_t>(v, 1, 7);
        break;
    }
  }
  return p;
}

void FrameScanner::Append(ByteSpan bytes) {
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void FrameScanner::Drop(size_t n, bool garbage) {
  n = std::min(n, buffered());
  if (garbage) skipped_ += n;
  start_ += n;
}

void FrameScanner::Clear() {
  buf_.clear();
  start_ = 0;
}

std::optional<Frame> FrameScanner::Next() {
  while (true) {
    const ByteSpan data = ByteSpan(buf_).subspan(start_);
    const auto flag = std::find(data.begin(), data.end(), kFlag);
    if (flag != data.begin()) Drop(static_cast<size_t>(flag - data.begin()), true);
    if (flag == data.end()) return std::nullopt;
    const ByteSpan at = ByteSpan(buf_).subspan(start_);
    if (at.size() < 3) return std::nullopt;
    const uint16_t format = static_cast<uint16_t>(at[1] << 8 | at[2]);
    const size_t length = format & 0x07FF;
    if ((format & 0xF000) != kFormatType3 || length < kMinFrameLength) {
      // A closing flag, a doubled flag or noise: not the start of a frame.
      Drop(1, false);
      continue;
    }
    const size_t total = length + 2;
    if (at.size() < total) {
      // Wait for the rest, unless a whole valid frame already starts further on: then this flag was
      // noise that happened to look like a frame start.
      bool later = false;
      for (size_t i = 1; i + kMinFrameLength + 2 <= at.size() && !later; ++i) {
        if (at[i] != kFlag) continue;
        const uint16_t f2 = static_cast<uint16_t>(at[i + 1] << 8 | at[i + 2]);
        const size_t t2 = (f2 & 0x07FF) + 2;
        if ((f2 & 0xF000) == kFormatType3 && i + t2 <= at.size() && DecodeFrame(at.subspan(i, t2)))
          later = true;
      }
      if (!later) return std::nullopt;
      Drop(1, true);
      continue;
    }
    auto frame = DecodeFrame(at.first(total));
    if (!frame) {
      ++bad_frames_;
      Drop(1, true);
      continue;
    }
    // The closing flag stays: it may also open the next frame.
    Drop(total - 1, false);
    return std::move(*frame);
  }
}

Link::Link(Role role, Address local, Address remote) : role_(role), local_(local), remote_(remote) {}

void Link::Reset() {
  vs_ = 0;
  vr_ = 0;
  assembly_.clear();
  complete_.clear();
}

base::Result<Bytes> Link::Build(uint8_t control, ByteSpan info, bool segmented) const {
  Frame f;
  f.dest = remote_;
  f.src = local_;
  f.control = control;
  f.segmented = segmented;
  f.info.assign(info.begin(), info.end());
  return EncodeFrame(f);
}

Bytes Link::Snrm(const std::optional<LinkParams>& proposal) const {
  const Bytes info = proposal ? EncodeLinkParams(*proposal) : Bytes{};
  return *Build(kSnrm, info);
}

Bytes Link::Ua(const std::optional<LinkParams>& params) const {
  const Bytes info = params ? EncodeLinkParams(*params) : Bytes{};
  return *Build(kUa, info);
}

Bytes Link::Disc() const { return *Build(kDisc); }
Bytes Link::Dm() const { return *Build(kDm); }

Bytes Link::Frmr(uint8_t rejected_control, uint8_t reasons) const {
  const uint8_t info[] = {rejected_control, static_cast<uint8_t>(vr_ << 5 | vs_ << 1),
                          static_cast<uint8_t>(reasons & 0x0F)};
  return *Build(kFrmr, info);
}

Bytes Link::Supervisory(FrameType type) const { return *Build(SControl(type, vr_)); }

std::vector<Bytes> Link::IFrames(ByteSpan apdu) {
  Bytes info(role_ == Role::kClient ? std::begin(kLlcClient) : std::begin(kLlcServer),
             role_ == Role::kClient ? std::end(kLlcClient) : std::end(kLlcServer));
  Append(info, apdu);
  const size_t max = std::clamp<size_t>(params_.max_info_tx, kMinInfoLength, kMaxInfoLength);
  std::vector<Bytes> frames;
  for (size_t off = 0; off < info.size(); off += max) {
    const size_t n = std::min(max, info.size() - off);
    const bool more = off + n < info.size();
    frames.push_back(*Build(IControl(vs_, vr_), ByteSpan(info).subspan(off, n), more));
    vs_ = static_cast<uint8_t>((vs_ + 1) & 7);
  }
  return frames;
}

base::Result<Link::Assembly> Link::AcceptI(const Frame& frame) {
  const Control c = ParseControl(frame.control);
  if (c.type != FrameType::kI) return std::unexpected(Bad("not an information frame"));
  if (c.ns != vr_) {
    return std::unexpected(base::Errorf("hdlc: unexpected send sequence number {}, expected {}", c.ns, vr_));
  }
  if (assembly_.size() + frame.info.size() > max_apdu_) {
    assembly_.clear();
    return std::unexpected(Bad("reassembled information too long"));
  }
  vr_ = static_cast<uint8_t>((vr_ + 1) & 7);
  Append(assembly_, frame.info);
  if (frame.segmented) return Assembly::kSegment;
  if (assembly_.size() < 3 || assembly_[0] != 0xE6 || (assembly_[1] != 0xE6 && assembly_[1] != 0xE7) ||
      assembly_[2] != 0x00) {
    assembly_.clear();
    return std::unexpected(Bad("missing LLC header"));
  }
  complete_.assign(assembly_.begin() + 3, assembly_.end());
  assembly_.clear();
  return Assembly::kComplete;
}

Bytes Link::TakeApdu() { return std::move(complete_); }

}  // namespace orvek::dlms::hdlc
