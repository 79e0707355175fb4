#include "dlms/bytes.h"

namespace orvek::dlms {

base::Error Reader::Fail(std::string_view detail) const { return base::Errorf("{}: {}", what_, detail); }

base::Result<uint8_t> Reader::Peek() const {
  if (remaining() < 1) return std::unexpected(Fail("truncated"));
  return data_[pos_];
}

base::Result<uint8_t> Reader::U8() {
  if (remaining() < 1) return std::unexpected(Fail("truncated"));
  return data_[pos_++];
}

base::Result<uint16_t> Reader::U16() {
  if (remaining() < 2) return std::unexpected(Fail("truncated"));
  const uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

base::Result<uint32_t> Reader::U32() {
  if (remaining() < 4) return std::unexpected(Fail("truncated"));
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 4;
  return v;
}

base::Result<uint64_t> Reader::U64() {
  if (remaining() < 8) return std::unexpected(Fail("truncated"));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 8;
  return v;
}

base::Result<ByteSpan> Reader::Take(size_t n) {
  if (remaining() < n) return std::unexpected(Fail("truncated"));
  ByteSpan out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Append(Bytes& out, ByteSpan more) { out.insert(out.end(), more.begin(), more.end()); }

std::string Hex(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

base::Result<Bytes> ParseHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') {
      continue;
    } else {
      return std::unexpected(base::Errorf("hex: unexpected character {:?}", c));
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::unexpected(base::Error("hex: odd number of digits"));
  return out;
}

}  // namespace orvek::dlms
