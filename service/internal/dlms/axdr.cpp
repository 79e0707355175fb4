#include "dlms/axdr.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace orvek::dlms {
namespace {

const Data::List kNoItems;
const Bytes kNoBytes;

int FixedSize(DataType type) {
  switch (type) {
    case DataType::kBoolean:
    case DataType::kBcd:
    case DataType::kInteger:
    case DataType::kUnsigned:
    case DataType::kEnum:
      return 1;
    case DataType::kLong:
    case DataType::kLongUnsigned:
      return 2;
    case DataType::kDoubleLong:
    case DataType::kDoubleLongUnsigned:
    case DataType::kFloat32:
    case DataType::kTime:
      return 4;
    case DataType::kDate:
      return 5;
    case DataType::kLong64:
    case DataType::kLong64Unsigned:
    case DataType::kFloat64:
      return 8;
    case DataType::kDateTime:
      return 12;
    default:
      return 0;
  }
}

bool IsSigned(DataType type) {
  return type == DataType::kInteger || type == DataType::kLong || type == DataType::kDoubleLong ||
         type == DataType::kLong64;
}

bool IsUnsigned(DataType type) {
  return type == DataType::kUnsigned || type == DataType::kLongUnsigned ||
         type == DataType::kDoubleLongUnsigned || type == DataType::kLong64Unsigned ||
         type == DataType::kEnum || type == DataType::kBcd;
}

class Decoder {
 public:
  Decoder(Reader& r, const DecodeLimits& limits) : r_(r), limits_(limits) {}

  base::Result<Data> Value(int depth) {
    if (++elements_ > limits_.max_elements) return std::unexpected(r_.Fail("too many elements"));
    auto tag = r_.U8();
    if (!tag) return std::unexpected(tag.error());
    const auto type = static_cast<DataType>(*tag);
    switch (type) {
      case DataType::kNull:
        return Data();
      case DataType::kArray:
      case DataType::kStructure:
        return List(type, depth);
      case DataType::kOctetString:
      case DataType::kVisibleString:
      case DataType::kUtf8String: {
        auto len = ReadLength(r_);
        if (!len) return std::unexpected(len.error());
        auto body = r_.Take(*len);
        if (!body) return std::unexpected(body.error());
        Bytes bytes(body->begin(), body->end());
        if (type == DataType::kOctetString) return Data::OctetString(std::move(bytes));
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return type == DataType::kVisibleString ? Data::VisibleString(text) : Data::Utf8String(text);
      }
      case DataType::kBitString: {
        auto bits = ReadLength(r_);
        if (!bits) return std::unexpected(bits.error());
        if (*bits > std::numeric_limits<uint32_t>::max())
          return std::unexpected(r_.Fail("bit string too long"));
        auto body = r_.Take((*bits + 7) / 8);
        if (!body) return std::unexpected(body.error());
        return Data::BitString(Bytes(body->begin(), body->end()), static_cast<uint32_t>(*bits));
      }
      default:
        break;
    }
    const int size = FixedSize(type);
    if (size == 0) return std::unexpected(r_.Fail(fmt::format("unsupported data type {}", *tag)));
    auto body = r_.Take(static_cast<size_t>(size));
    if (!body) return std::unexpected(body.error());
    uint64_t raw = 0;
    for (uint8_t b : *body) raw = raw << 8 | b;
    switch (type) {
      case DataType::kBoolean:
        return Data::Bool(raw != 0);
      case DataType::kInteger:
        return Data::Int(type, static_cast<int8_t>(raw));
      case DataType::kLong:
        return Data::Int(type, static_cast<int16_t>(raw));
      case DataType::kDoubleLong:
        return Data::Int(type, static_cast<int32_t>(raw));
      case DataType::kLong64:
        return Data::Int(type, static_cast<int64_t>(raw));
      case DataType::kFloat32:
        return Data::Float32(std::bit_cast<float>(static_cast<uint32_t>(raw)));
      case DataType::kFloat64:
        return Data::Float64(std::bit_cast<double>(raw));
      case DataType::kDateTime:
      case DataType::kDate:
      case DataType::kTime:
        return Data::Temporal(type, Bytes(body->begin(), body->end()));
      default:
        return Data::UInt(type, raw);
    }
  }

 private:
  base::Result<Data> List(DataType type, int depth) {
    if (depth >= limits_.max_depth) return std::unexpected(r_.Fail("nesting too deep"));
    auto count = ReadLength(r_);
    if (!count) return std::unexpected(count.error());
    // Every element takes at least one byte, so a count above what remains is a lie.
    if (*count > r_.remaining()) return std::unexpected(r_.Fail("element count exceeds the data"));
    Data::List items;
    // Grown as elements arrive; the declared count only bounds the loop.
    items.reserve(std::min<size_t>(*count, 1024));
    for (size_t i = 0; i < *count; ++i) {
      auto item = Value(depth + 1);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    return type == DataType::kArray ? Data::Array(std::move(items)) : Data::Structure(std::move(items));
  }

  Reader& r_;
  const DecodeLimits& limits_;
  size_t elements_ = 0;
};

}  // namespace

std::string DataTypeName(DataType type) {
  switch (type) {
    case DataType::kNull:
      return "null-data";
    case DataType::kArray:
      return "array";
    case DataType::kStructure:
      return "structure";
    case DataType::kBoolean:
      return "boolean";
    case DataType::kBitString:
      return "bit-string";
    case DataType::kDoubleLong:
      return "double-long";
    case DataType::kDoubleLongUnsigned:
      return "double-long-unsigned";
    case DataType::kOctetString:
      return "octet-string";
    case DataType::kVisibleString:
      return "visible-string";
    case DataType::kUtf8String:
      return "utf8-string";
    case DataType::kBcd:
      return "bcd";
    case DataType::kInteger:
      return "integer";
    case DataType::kLong:
      return "long";
    case DataType::kUnsigned:
      return "unsigned";
    case DataType::kLongUnsigned:
      return "long-unsigned";
    case DataType::kLong64:
      return "long64";
    case DataType::kLong64Unsigned:
      return "long64-unsigned";
    case DataType::kEnum:
      return "enum";
    case DataType::kFloat32:
      return "float32";
    case DataType::kFloat64:
      return "float64";
    case DataType::kDateTime:
      return "date-time";
    case DataType::kDate:
      return "date";
    case DataType::kTime:
      return "time";
  }
  return fmt::format("type {}", static_cast<int>(type));
}

Data Data::Bool(bool v) { return Data(DataType::kBoolean, v); }
Data Data::Int(DataType type, int64_t v) { return Data(type, v); }
Data Data::UInt(DataType type, uint64_t v) { return Data(type, v); }
Data Data::Float32(float v) { return Data(DataType::kFloat32, static_cast<double>(v)); }
Data Data::Float64(double v) { return Data(DataType::kFloat64, v); }
Data Data::OctetString(Bytes v) { return Data(DataType::kOctetString, std::move(v)); }
Data Data::VisibleString(std::string_view v) {
  return Data(DataType::kVisibleString, Bytes(v.begin(), v.end()));
}
Data Data::Utf8String(std::string_view v) { return Data(DataType::kUtf8String, Bytes(v.begin(), v.end())); }
Data Data::Temporal(DataType type, Bytes v) { return Data(type, std::move(v)); }
Data Data::Array(List items) { return Data(DataType::kArray, std::move(items)); }
Data Data::Structure(List items) { return Data(DataType::kStructure, std::move(items)); }

Data Data::BitString(Bytes bytes, uint32_t bit_count) {
  bytes.resize((static_cast<size_t>(bit_count) + 7) / 8);
  Data d(DataType::kBitString, std::move(bytes));
  d.bits_ = bit_count;
  return d;
}

bool Data::is_integer() const { return IsSigned(type_) || IsUnsigned(type_); }

const Data::List& Data::items() const {
  if (const auto* l = std::get_if<List>(&v_)) return *l;
  return kNoItems;
}

Data::List& Data::items() {
  if (!std::holds_alternative<List>(v_)) v_ = List{};
  return std::get<List>(v_);
}

const Bytes& Data::bytes() const {
  if (const auto* b = std::get_if<Bytes>(&v_)) return *b;
  return kNoBytes;
}

std::string_view Data::text() const {
  const Bytes& b = bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool Data::boolean() const {
  const bool* b = std::get_if<bool>(&v_);
  return b && *b;
}

std::optional<int64_t> Data::AsInt64() const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v_)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<uint64_t> Data::AsUInt64() const {
  if (const auto* u = std::get_if<uint64_t>(&v_)) return *u;
  if (const auto* i = std::get_if<int64_t>(&v_)) {
    if (*i < 0) return std::nullopt;
    return static_cast<uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<double> Data::AsDouble() const {
  if (const auto* f = std::get_if<double>(&v_)) return *f;
  if (const auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

void PutLength(Bytes& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  int n = 1;
  while (n < 4 && (length >> (8 * n)) != 0) ++n;
  out.push_back(static_cast<uint8_t>(0x80 | n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

base::Result<size_t> ReadLength(Reader& reader) {
  auto first = reader.U8();
  if (!first) return std::unexpected(first.error());
  if (*first < 0x80) return *first;
  const int n = *first & 0x7F;
  if (n < 1 || n > 4) return std::unexpected(reader.Fail("bad length prefix"));
  auto body = reader.Take(static_cast<size_t>(n));
  if (!body) return std::unexpected(body.error());
  size_t v = 0;
  for (uint8_t b : *body) v = v << 8 | b;
  return v;
}

base::Result<Data> DecodeData(Reader& reader, const DecodeLimits& limits) {
  Decoder decoder(reader, limits);
  return decoder.Value(0);
}

base::Result<Data> DecodeData(ByteSpan bytes, const DecodeLimits& limits) {
  Reader reader(bytes, "data");
  auto value = DecodeData(reader, limits);
  if (!value) return value;
  if (!reader.empty()) return std::unexpected(reader.Fail("trailing bytes"));
  return value;
}

void EncodeData(const Data& value, Bytes& out) {
  const DataType type = value.type();
  out.push_back(static_cast<uint8_t>(type));
  switch (type) {
    case DataType::kNull:
      return;
    case DataType::kArray:
    case DataType::kStructure:
      PutLength(out, value.items().size());
      for (const Data& item : value.items()) EncodeData(item, out);
      return;
    case DataType::kOctetString:
    case DataType::kVisibleString:
    case DataType::kUtf8String:
      PutLength(out, value.bytes().size());
      Append(out, value.bytes());
      return;
    case DataType::kBitString:
      PutLength(out, value.bit_count());
      Append(out, value.bytes());
      return;
    case DataType::kDateTime:
    case DataType::kDate:
    case DataType::kTime: {
      // Always the type's own size, whatever the caller put in.
      Bytes fixed = value.bytes();
      fixed.resize(static_cast<size_t>(FixedSize(type)), 0xFF);
      Append(out, fixed);
      return;
    }
    case DataType::kBoolean:
      out.push_back(value.boolean() ? 1 : 0);
      return;
    case DataType::kFloat32: {
      const auto bits = std::bit_cast<uint32_t>(static_cast<float>(value.AsDouble().value_or(0)));
      PutU32(out, bits);
      return;
    }
    case DataType::kFloat64:
      PutU64(out, std::bit_cast<uint64_t>(value.AsDouble().value_or(0)));
      return;
    default:
      break;
  }
  const int size = FixedSize(type);
  uint64_t raw = 0;
  if (auto s = value.AsInt64()) {
    raw = static_cast<uint64_t>(*s);
  } else if (auto u = value.AsUInt64()) {
    raw = *u;
  }
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(raw >> (8 * i)));
}

Bytes EncodeData(const Data& value) {
  Bytes out;
  EncodeData(value, out);
  return out;
}

}  // namespace orvek::dlms
