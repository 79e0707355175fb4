// Byte buffers of the meter protocol: a reader that checks every field against the bytes that
// remain, big-endian writers, and the hexadecimal form used in traces and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvek::dlms {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Reads big-endian fields from a span it does not own. A read past the end fails with
// "<what>: truncated" and leaves the position unchanged.
class Reader {
 public:
  Reader(ByteSpan data, std::string_view what) : data_(data), what_(what) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }
  size_t offset() const { return pos_; }
  ByteSpan rest() const { return data_.subspan(pos_); }

  base::Result<uint8_t> Peek() const;
  base::Result<uint8_t> U8();
  base::Result<uint16_t> U16();
  base::Result<uint32_t> U32();
  base::Result<uint64_t> U64();
  base::Result<ByteSpan> Take(size_t n);

  // An error "<what>: <detail>" for the caller's own checks.
  base::Error Fail(std::string_view detail) const;

 private:
  ByteSpan data_;
  std::string_view what_;
  size_t pos_ = 0;
};

void PutU16(Bytes& out, uint16_t v);
void PutU32(Bytes& out, uint32_t v);
void PutU64(Bytes& out, uint64_t v);
void Append(Bytes& out, ByteSpan more);

// "7E A0 07": upper-case byte pairs separated by blanks.
std::string Hex(ByteSpan bytes);
// Reads byte pairs, ignoring blanks, tabs, line breaks and colons; fails on an odd digit count or a
// character that is not a hexadecimal digit.
base::Result<Bytes> ParseHex(std::string_view text);

}  // namespace orvek::dlms
