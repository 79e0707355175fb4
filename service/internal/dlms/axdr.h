// A-XDR encoded COSEM data: the values of attributes, profile rows and method parameters.
// Decoding is bounded: every length and element count is checked against the bytes that remain,
// nesting is limited, and the number of elements of one value is capped, so hostile input can
// neither over-read nor make the decoder allocate more than a small multiple of its own size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dlms/bytes.h"

namespace orvek::dlms {

enum class DataType : uint8_t {
  kNull = 0,
  kArray = 1,
  kStructure = 2,
  kBoolean = 3,
  kBitString = 4,
  kDoubleLong = 5,          // int32
  kDoubleLongUnsigned = 6,  // uint32
  kOctetString = 9,
  kVisibleString = 10,
  kUtf8String = 12,
  kBcd = 13,
  kInteger = 15,       // int8
  kLong = 16,          // int16
  kUnsigned = 17,      // uint8
  kLongUnsigned = 18,  // uint16
  kLong64 = 20,
  kLong64Unsigned = 21,
  kEnum = 22,
  kFloat32 = 23,
  kFloat64 = 24,
  kDateTime = 25,  // 12 bytes
  kDate = 26,      // 5 bytes
  kTime = 27,      // 4 bytes
};

// "null-data", "visible-string", "double-long-unsigned", ...; "type <n>" for a code without a name.
std::string DataTypeName(DataType type);

// One COSEM value. Integers keep the width they were sent with (the type), floats keep whether
// they were 32-bit; strings, octet strings, bit strings, dates and times keep their bytes.
class Data {
 public:
  using List = std::vector<Data>;

  Data() = default;  // null-data

  static Data Bool(bool v);
  // kInteger, kLong, kDoubleLong or kLong64.
  static Data Int(DataType type, int64_t v);
  // kUnsigned, kLongUnsigned, kDoubleLongUnsigned, kLong64Unsigned, kEnum or kBcd.
  static Data UInt(DataType type, uint64_t v);
  static Data Float32(float v);
  static Data Float64(double v);
  static Data OctetString(Bytes v);
  static Data VisibleString(std::string_view v);
  static Data Utf8String(std::string_view v);
  // `bit_count` bits, most significant first, in ceil(bit_count / 8) bytes.
  static Data BitString(Bytes bytes, uint32_t bit_count);
  // kDateTime (12 bytes), kDate (5) or kTime (4).
  static Data Temporal(DataType type, Bytes v);
  static Data Array(List items);
  static Data Structure(List items);

  DataType type() const { return type_; }
  bool is_null() const { return type_ == DataType::kNull; }
  bool is_list() const { return type_ == DataType::kArray || type_ == DataType::kStructure; }
  bool is_integer() const;
  bool is_float() const { return type_ == DataType::kFloat32 || type_ == DataType::kFloat64; }

  // Array or structure elements; empty for every other type.
  const List& items() const;
  List& items();
  // The bytes of strings, octet and bit strings, dates and times; empty for every other type.
  const Bytes& bytes() const;
  std::string_view text() const;  // bytes() as characters
  uint32_t bit_count() const { return bits_; }
  bool boolean() const;

  // Integer types as a signed 64-bit value; empty for other types and for a 64-bit unsigned value
  // above INT64_MAX.
  std::optional<int64_t> AsInt64() const;
  // Integer types as unsigned; empty for other types and for negative values.
  std::optional<uint64_t> AsUInt64() const;
  // Any integer or float type as a double.
  std::optional<double> AsDouble() const;

  friend bool operator==(const Data&, const Data&) = default;

 private:
  template <class T>
  Data(DataType type, T&& value) : type_(type), v_(std::forward<T>(value)) {}

  DataType type_ = DataType::kNull;
  uint32_t bits_ = 0;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, Bytes, List> v_;
};

struct DecodeLimits {
  int max_depth = 16;                     // array/structure nesting
  size_t max_elements = size_t{1} << 20;  // values of every depth in one decode
};

// Decodes exactly one value from the front of `reader`.
base::Result<Data> DecodeData(Reader& reader, const DecodeLimits& limits = {});
// Decodes one value that must fill `bytes` exactly.
base::Result<Data> DecodeData(ByteSpan bytes, const DecodeLimits& limits = {});

void EncodeData(const Data& value, Bytes& out);
Bytes EncodeData(const Data& value);

// A-XDR length prefix: one byte below 128, else 0x81..0x84 followed by that many bytes.
void PutLength(Bytes& out, size_t length);
base::Result<size_t> ReadLength(Reader& reader);

}  // namespace orvek::dlms
