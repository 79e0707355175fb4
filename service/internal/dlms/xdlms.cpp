#include "dlms/xdlms.h"

#include <array>

namespace orvek::dlms {
namespace {

void PutDescriptor(Bytes& out, const AttributeDescriptor& d) {
  PutU16(out, d.class_id);
  out.insert(out.end(), d.instance.bytes.begin(), d.instance.bytes.end());
  out.push_back(static_cast<uint8_t>(d.attribute));
}

base::Result<AttributeDescriptor> ReadDescriptor(Reader& r) {
  AttributeDescriptor d;
  auto cls = r.U16();
  if (!cls) return std::unexpected(cls.error());
  auto obis = r.Take(6);
  if (!obis) return std::unexpected(obis.error());
  auto attr = r.U8();
  if (!attr) return std::unexpected(attr.error());
  d.class_id = *cls;
  std::copy(obis->begin(), obis->end(), d.instance.bytes.begin());
  d.attribute = static_cast<int8_t>(*attr);
  return d;
}

base::Result<uint8_t> ExpectTag(Reader& r, uint8_t tag) {
  auto t = r.U8();
  if (!t) return std::unexpected(t.error());
  if (*t != tag) return std::unexpected(r.Fail(fmt::format("unexpected tag 0x{:02X}", *t)));
  auto choice = r.U8();
  if (!choice) return std::unexpected(choice.error());
  return *choice;
}

base::Result<bool> ReadFlag(Reader& r) {
  auto f = r.U8();
  if (!f) return std::unexpected(f.error());
  if (*f > 1) return std::unexpected(r.Fail("bad choice"));
  return *f == 1;
}

}  // namespace

bool IsNotification(ByteSpan apdu) {
  return !apdu.empty() && (apdu[0] == kTagDataNotification || apdu[0] == kTagEventNotification);
}

AccessSelection EntryAccess(const EntryRange& range) {
  AccessSelection a;
  a.selector = 2;
  a.parameters = Data::Structure({
      Data::UInt(DataType::kDoubleLongUnsigned, range.from_entry),
      Data::UInt(DataType::kDoubleLongUnsigned, range.to_entry),
      Data::UInt(DataType::kLongUnsigned, range.from_column),
      Data::UInt(DataType::kLongUnsigned, range.to_column),
  });
  return a;
}

std::optional<EntryRange> ParseEntryAccess(const AccessSelection& access) {
  const auto& items = access.parameters.items();
  if (access.selector != 2 || access.parameters.type() != DataType::kStructure || items.size() != 4) {
    return std::nullopt;
  }
  const auto from = items[0].AsUInt64();
  const auto to = items[1].AsUInt64();
  const auto from_col = items[2].AsUInt64();
  const auto to_col = items[3].AsUInt64();
  if (!from || !to || !from_col || !to_col || *from > UINT32_MAX || *to > UINT32_MAX ||
      *from_col > UINT16_MAX || *to_col > UINT16_MAX) {
    return std::nullopt;
  }
  return EntryRange{static_cast<uint32_t>(*from), static_cast<uint32_t>(*to),
                    static_cast<uint16_t>(*from_col), static_cast<uint16_t>(*to_col)};
}

Data EncodeCaptureObject(const CaptureObjectDefinition& c) {
  return Data::Structure({
      Data::UInt(DataType::kLongUnsigned, c.class_id),
      Data::OctetString(Bytes(c.logical_name.bytes.begin(), c.logical_name.bytes.end())),
      Data::Int(DataType::kInteger, c.attribute_index),
      Data::UInt(DataType::kLongUnsigned, c.data_index),
  });
}

std::optional<CaptureObjectDefinition> ParseCaptureObject(const Data& d) {
  const auto& f = d.items();
  if (d.type() != DataType::kStructure || f.size() != 4 || f[1].type() != DataType::kOctetString ||
      f[1].bytes().size() != 6) {
    return std::nullopt;
  }
  const auto class_id = f[0].AsUInt64();
  const auto attribute = f[2].AsInt64();
  const auto data_index = f[3].AsUInt64();
  if (!class_id || *class_id > UINT16_MAX || !attribute || *attribute < INT8_MIN || *attribute > INT8_MAX ||
      !data_index || *data_index > UINT16_MAX) {
    return std::nullopt;
  }
  CaptureObjectDefinition c;
  c.class_id = static_cast<uint16_t>(*class_id);
  std::copy(f[1].bytes().begin(), f[1].bytes().end(), c.logical_name.bytes.begin());
  c.attribute_index = static_cast<int8_t>(*attribute);
  c.data_index = static_cast<uint16_t>(*data_index);
  return c;
}

AccessSelection RangeAccess(const RangeDescriptor& range) {
  Data::List selected;
  for (const auto& c : range.selected) selected.push_back(EncodeCaptureObject(c));
  AccessSelection a;
  a.selector = 1;
  a.parameters = Data::Structure({EncodeCaptureObject(range.restricting), range.from_value, range.to_value,
                                  Data::Array(std::move(selected))});
  return a;
}

std::optional<RangeDescriptor> ParseRangeAccess(const AccessSelection& access) {
  const auto& items = access.parameters.items();
  if (access.selector != 1 || access.parameters.type() != DataType::kStructure || items.size() != 4 ||
      items[3].type() != DataType::kArray) {
    return std::nullopt;
  }
  auto restricting = ParseCaptureObject(items[0]);
  if (!restricting) return std::nullopt;
  RangeDescriptor r{*restricting, items[1], items[2], {}};
  for (const Data& item : items[3].items()) {
    auto c = ParseCaptureObject(item);
    if (!c) return std::nullopt;
    r.selected.push_back(*c);
  }
  return r;
}

Bytes EncodeGetRequest(const GetRequest& r) {
  Bytes out = {kTagGetRequest, static_cast<uint8_t>(r.kind), r.invoke_id};
  if (r.kind == GetRequest::Kind::kNext) {
    PutU32(out, r.block_number);
    return out;
  }
  PutDescriptor(out, r.attribute);
  if (r.access) {
    out.push_back(0x01);
    out.push_back(r.access->selector);
    EncodeData(r.access->parameters, out);
  } else {
    out.push_back(0x00);
  }
  return out;
}

base::Result<GetRequest> DecodeGetRequest(ByteSpan apdu) {
  Reader r(apdu, "get request");
  GetRequest out;
  auto kind = ExpectTag(r, kTagGetRequest);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != 1 && *kind != 2)
    return std::unexpected(r.Fail(fmt::format("unsupported request type {}", *kind)));
  out.kind = static_cast<GetRequest::Kind>(*kind);
  auto iid = r.U8();
  if (!iid) return std::unexpected(iid.error());
  out.invoke_id = *iid;
  if (out.kind == GetRequest::Kind::kNext) {
    auto block = r.U32();
    if (!block) return std::unexpected(block.error());
    out.block_number = *block;
  } else {
    auto d = ReadDescriptor(r);
    if (!d) return std::unexpected(d.error());
    out.attribute = *d;
    auto has_access = ReadFlag(r);
    if (!has_access) return std::unexpected(has_access.error());
    if (*has_access) {
      auto selector = r.U8();
      if (!selector) return std::unexpected(selector.error());
      auto params = DecodeData(r);
      if (!params) return std::unexpected(params.error());
      out.access = AccessSelection{*selector, std::move(*params)};
    }
  }
  if (!r.empty()) return std::unexpected(r.Fail("trailing bytes"));
  return out;
}

Bytes EncodeGetResponse(const GetResponse& r) {
  Bytes out = {kTagGetResponse, static_cast<uint8_t>(r.kind), r.invoke_id};
  if (r.kind == GetResponse::Kind::kWithDatablock) {
    out.push_back(r.last_block ? 1 : 0);
    PutU32(out, r.block_number);
    if (r.access_result) {
      out.push_back(0x01);
      out.push_back(*r.access_result);
    } else {
      out.push_back(0x00);
      PutLength(out, r.raw.size());
      Append(out, r.raw);
    }
    return out;
  }
  if (r.access_result) {
    out.push_back(0x01);
    out.push_back(*r.access_result);
  } else {
    out.push_back(0x00);
    EncodeData(r.data, out);
  }
  return out;
}

base::Result<GetResponse> DecodeGetResponse(ByteSpan apdu, const DecodeLimits& limits) {
  Reader r(apdu, "get response");
  GetResponse out;
  auto kind = ExpectTag(r, kTagGetResponse);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != 1 && *kind != 2)
    return std::unexpected(r.Fail(fmt::format("unsupported response type {}", *kind)));
  out.kind = static_cast<GetResponse::Kind>(*kind);
  auto iid = r.U8();
  if (!iid) return std::unexpected(iid.error());
  out.invoke_id = *iid;
  if (out.kind == GetResponse::Kind::kWithDatablock) {
    auto last = r.U8();
    if (!last) return std::unexpected(last.error());
    out.last_block = *last != 0;
    auto block = r.U32();
    if (!block) return std::unexpected(block.error());
    out.block_number = *block;
  }
  auto failed = ReadFlag(r);
  if (!failed) return std::unexpected(failed.error());
  if (*failed) {
    auto dar = r.U8();
    if (!dar) return std::unexpected(dar.error());
    out.access_result = *dar;
  } else if (out.kind == GetResponse::Kind::kWithDatablock) {
    auto len = ReadLength(r);
    if (!len) return std::unexpected(len.error());
    auto raw = r.Take(*len);
    if (!raw) return std::unexpected(raw.error());
    out.raw.assign(raw->begin(), raw->end());
  } else {
    auto data = DecodeData(r, limits);
    if (!data) return std::unexpected(data.error());
    out.data = std::move(*data);
  }
  if (!r.empty()) return std::unexpected(r.Fail("trailing bytes"));
  return out;
}

Bytes EncodeActionRequest(const ActionRequest& r) {
  Bytes out = {kTagActionRequest, 0x01, r.invoke_id};
  PutDescriptor(out, r.method);
  if (r.parameters) {
    out.push_back(0x01);
    EncodeData(*r.parameters, out);
  } else {
    out.push_back(0x00);
  }
  return out;
}

base::Result<ActionRequest> DecodeActionRequest(ByteSpan apdu) {
  Reader r(apdu, "action request");
  ActionRequest out;
  auto kind = ExpectTag(r, kTagActionRequest);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != 1) return std::unexpected(r.Fail(fmt::format("unsupported request type {}", *kind)));
  auto iid = r.U8();
  if (!iid) return std::unexpected(iid.error());
  out.invoke_id = *iid;
  auto d = ReadDescriptor(r);
  if (!d) return std::unexpected(d.error());
  out.method = *d;
  auto has_params = ReadFlag(r);
  if (!has_params) return std::unexpected(has_params.error());
  if (*has_params) {
    auto params = DecodeData(r);
    if (!params) return std::unexpected(params.error());
    out.parameters = std::move(*params);
  }
  if (!r.empty()) return std::unexpected(r.Fail("trailing bytes"));
  return out;
}

Bytes EncodeActionResponse(const ActionResponse& r) {
  Bytes out = {kTagActionResponse, 0x01, r.invoke_id, r.result};
  if (r.return_data) {
    out.insert(out.end(), {0x01, 0x00});
    EncodeData(*r.return_data, out);
  } else if (r.return_access_result) {
    out.insert(out.end(), {0x01, 0x01, *r.return_access_result});
  } else {
    out.push_back(0x00);
  }
  return out;
}

base::Result<ActionResponse> DecodeActionResponse(ByteSpan apdu) {
  Reader r(apdu, "action response");
  ActionResponse out;
  auto kind = ExpectTag(r, kTagActionResponse);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != 1) return std::unexpected(r.Fail(fmt::format("unsupported response type {}", *kind)));
  auto iid = r.U8();
  auto result = iid ? r.U8() : iid;
  if (!result) return std::unexpected(result.error());
  out.invoke_id = *iid;
  out.result = *result;
  auto has_return = ReadFlag(r);
  if (!has_return) return std::unexpected(has_return.error());
  if (*has_return) {
    auto is_error = ReadFlag(r);
    if (!is_error) return std::unexpected(is_error.error());
    if (*is_error) {
      auto dar = r.U8();
      if (!dar) return std::unexpected(dar.error());
      out.return_access_result = *dar;
    } else {
      auto data = DecodeData(r);
      if (!data) return std::unexpected(data.error());
      out.return_data = std::move(*data);
    }
  }
  if (!r.empty()) return std::unexpected(r.Fail("trailing bytes"));
  return out;
}

std::string ExceptionResponse::Text() const {
  static constexpr std::array<std::string_view, 3> kState = {"state error 0", "service-not-allowed",
                                                             "service-unknown"};
  static constexpr std::array<std::string_view, 7> kService = {
      "service error 0", "operation-not-possible", "service-not-supported",   "other-reason",
      "pdu-too-long",    "deciphering-error",      "invocation-counter-error"};
  const std::string state = state_error < kState.size() ? std::string(kState[state_error])
                                                        : fmt::format("state error {}", state_error);
  const std::string service = service_error < kService.size()
                                  ? std::string(kService[service_error])
                                  : fmt::format("service error {}", service_error);
  return fmt::format("exception response: {}: {}", state, service);
}

Bytes EncodeExceptionResponse(const ExceptionResponse& r) {
  return {kTagExceptionResponse, r.state_error, r.service_error};
}

base::Result<ExceptionResponse> DecodeExceptionResponse(ByteSpan apdu) {
  Reader r(apdu, "exception response");
  auto state = ExpectTag(r, kTagExceptionResponse);
  if (!state) return std::unexpected(state.error());
  auto service = r.U8();
  if (!service) return std::unexpected(service.error());
  // An invocation-counter error carries the expected counter after this; nothing here needs it.
  return ExceptionResponse{*state, *service};
}

std::string DataAccessResultText(uint8_t code) {
  switch (code) {
    case 0:
      return "success";
    case 1:
      return "hardware fault";
    case 2:
      return "temporary failure";
    case 3:
      return "read-write denied";
    case 4:
      return "object undefined";
    case 9:
      return "object class inconsistent";
    case 11:
      return "object unavailable";
    case 12:
      return "type unmatched";
    case 13:
      return "scope of access violated";
    case 14:
      return "data block unavailable";
    case 15:
      return "long get aborted";
    case 16:
      return "no long get in progress";
    case 17:
      return "long set aborted";
    case 18:
      return "no long set in progress";
    case 19:
      return "data block number invalid";
    case 250:
      return "other reason";
    default:
      return fmt::format("data access result {}", code);
  }
}

}  // namespace orvek::dlms
