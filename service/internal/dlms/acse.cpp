#include "dlms/acse.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "dlms/axdr.h"

namespace orvek::dlms {
namespace {

constexpr std::array<uint8_t, 6> kContextOidPrefix = {0x60, 0x85, 0x74, 0x05, 0x08, 0x01};
constexpr std::array<uint8_t, 6> kMechanismOidPrefix = {0x60, 0x85, 0x74, 0x05, 0x08, 0x02};

constexpr std::array<std::string_view, 24> kConformanceNames = {
    "ReservedZero",
    "GeneralProtection",
    "GeneralBlockTransfer",
    "Read",
    "Write",
    "UnconfirmedWrite",
    "DeltaValueEncoding",
    "ReservedSeven",
    "Attribute0SupportedWithSet",
    "PriorityMgmtSupported",
    "Attribute0SupportedWithGet",
    "BlockTransferWithGetOrRead",
    "BlockTransferWithSetOrWrite",
    "BlockTransferWithAction",
    "MultipleReferences",
    "InformationReport",
    "DataNotification",
    "Access",
    "ParameterizedAccess",
    "Get",
    "Set",
    "SelectiveAccess",
    "EventNotification",
    "Action",
};

constexpr std::array<std::string_view, 8> kMechanismNames = {
    "None", "Low", "High", "HighMD5", "HighSHA1", "HighGMAC", "HighSHA256", "HighECDSA"};

// One BER element: its tag and contents.
struct Element {
  uint8_t tag;
  ByteSpan contents;
};

base::Result<Element> ReadElement(Reader& r) {
  auto tag = r.U8();
  if (!tag) return std::unexpected(tag.error());
  auto len = ReadLength(r);
  if (!len) return std::unexpected(len.error());
  auto contents = r.Take(*len);
  if (!contents) return std::unexpected(contents.error());
  return Element{*tag, *contents};
}

// The contents of a constructed [n] holding one primitive element with `inner` tag.
base::Result<ByteSpan> Inner(ByteSpan contents, uint8_t inner, std::string_view what) {
  Reader r(contents, what);
  auto e = ReadElement(r);
  if (!e) return std::unexpected(e.error());
  if (e->tag != inner || !r.empty()) return std::unexpected(r.Fail("unexpected encoding"));
  return e->contents;
}

void PutElement(Bytes& out, uint8_t tag, ByteSpan contents) {
  out.push_back(tag);
  PutLength(out, contents.size());
  Append(out, contents);
}

// [tag] holding an OCTET STRING.
void PutWrappedOctets(Bytes& out, uint8_t tag, uint8_t inner, ByteSpan value) {
  Bytes wrapped;
  PutElement(wrapped, inner, value);
  PutElement(out, tag, wrapped);
}

void PutContext(Bytes& out, ApplicationContext c) {
  const uint8_t body[] = {0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01, static_cast<uint8_t>(c)};
  PutElement(out, 0xA1, body);
}

void PutMechanism(Bytes& out, uint8_t tag, Mechanism m) {
  const uint8_t body[] = {0x60, 0x85, 0x74, 0x05, 0x08, 0x02, static_cast<uint8_t>(m)};
  PutElement(out, tag, body);
}

base::Result<ApplicationContext> ReadContext(ByteSpan contents) {
  auto oid = Inner(contents, 0x06, "application context");
  if (!oid) return std::unexpected(oid.error());
  if (oid->size() != 7 || !std::equal(kContextOidPrefix.begin(), kContextOidPrefix.end(), oid->begin()) ||
      (*oid)[6] < 1 || (*oid)[6] > 4) {
    return std::unexpected(base::Error("application context: unknown name"));
  }
  return static_cast<ApplicationContext>((*oid)[6]);
}

base::Result<Mechanism> ReadMechanism(ByteSpan oid) {
  if (oid.size() != 7 || !std::equal(kMechanismOidPrefix.begin(), kMechanismOidPrefix.end(), oid.begin()) ||
      oid[6] > 7) {
    return std::unexpected(base::Error("mechanism name: unknown"));
  }
  return static_cast<Mechanism>(oid[6]);
}

base::Result<uint8_t> ReadSmallInteger(ByteSpan contents, std::string_view what) {
  auto v = Inner(contents, 0x02, what);
  if (!v) return std::unexpected(v.error());
  if (v->size() != 1) return std::unexpected(base::Errorf("{}: unexpected value", what));
  return (*v)[0];
}

// [APPLICATION 31] IMPLICIT BIT STRING (SIZE(24)).
void PutConformance(Bytes& out, uint32_t bits) {
  out.insert(out.end(), {0x5F, 0x1F, 0x04, 0x00});
  out.push_back(static_cast<uint8_t>(bits >> 16));
  out.push_back(static_cast<uint8_t>(bits >> 8));
  out.push_back(static_cast<uint8_t>(bits));
}

base::Result<uint32_t> ReadConformance(Reader& r) {
  auto head = r.Take(4);
  if (!head) return std::unexpected(head.error());
  if ((*head)[0] != 0x5F || (*head)[1] != 0x1F || (*head)[2] != 0x04)
    return std::unexpected(r.Fail("bad conformance"));
  auto body = r.Take(3);
  if (!body) return std::unexpected(body.error());
  return static_cast<uint32_t>((*body)[0] << 16 | (*body)[1] << 8 | (*body)[2]);
}

// An OPTIONAL field of an A-XDR SEQUENCE: 00 absent, 01 present.
base::Result<bool> ReadPresence(Reader& r) {
  auto flag = r.U8();
  if (!flag) return std::unexpected(flag.error());
  if (*flag > 1) return std::unexpected(r.Fail("bad optional flag"));
  return *flag == 1;
}

// What InitiateRequest and InitiateResponse share: an optional quality of service, the DLMS version,
// the conformance block and the max receive PDU size.
struct InitiateCommon {
  std::optional<int8_t> quality_of_service;
  uint8_t dlms_version = 6;
  uint32_t conformance = 0;
  uint16_t max_receive_pdu = 0;
};

void PutInitiateCommon(Bytes& out, const InitiateCommon& c) {
  if (c.quality_of_service) {
    out.push_back(0x01);
    out.push_back(static_cast<uint8_t>(*c.quality_of_service));
  } else {
    out.push_back(0x00);
  }
  out.push_back(c.dlms_version);
  PutConformance(out, c.conformance);
  PutU16(out, c.max_receive_pdu);
}

base::Result<InitiateCommon> ReadInitiateCommon(Reader& r) {
  InitiateCommon c;
  auto has_qos = ReadPresence(r);
  if (!has_qos) return std::unexpected(has_qos.error());
  if (*has_qos) {
    auto qos = r.U8();
    if (!qos) return std::unexpected(qos.error());
    c.quality_of_service = static_cast<int8_t>(*qos);
  }
  auto version = r.U8();
  if (!version) return std::unexpected(version.error());
  c.dlms_version = *version;
  auto conformance = ReadConformance(r);
  if (!conformance) return std::unexpected(conformance.error());
  c.conformance = *conformance;
  auto pdu = r.U16();
  if (!pdu) return std::unexpected(pdu.error());
  c.max_receive_pdu = *pdu;
  return c;
}

// The fields AARQ and AARE share, under the tags each uses for them.
struct AssociationTags {
  uint8_t apdu;
  std::string_view what;
  uint8_t title;
  uint8_t requirements;
  uint8_t mechanism;
  uint8_t authentication_value;
};

constexpr AssociationTags kAarqTags = {0x60, "aarq", 0xA6, 0x8A, 0x8B, 0xAC};
constexpr AssociationTags kAareTags = {0x61, "aare", 0xA4, 0x88, 0x89, 0xAA};

struct AssociationFields {
  ApplicationContext context = ApplicationContext::kLogicalName;
  std::optional<Bytes> title;
  Mechanism mechanism = Mechanism::kNone;
  Bytes authentication_value;
  Bytes user_information;
};

// Writes an AARQ or AARE: the context, `extra` (the AARE's result and diagnostic), then the shared
// fields; ACSE requirements and mechanism name only with a mechanism, the others only when set.
Bytes WriteAssociation(const AssociationTags& tags, const AssociationFields& f, ByteSpan extra) {
  Bytes body;
  PutContext(body, f.context);
  Append(body, extra);
  if (f.title) PutWrappedOctets(body, tags.title, 0x04, *f.title);
  if (f.mechanism != Mechanism::kNone) {
    body.insert(body.end(), {tags.requirements, 0x02, 0x07, 0x80});
    PutMechanism(body, tags.mechanism, f.mechanism);
  }
  if (!f.authentication_value.empty())
    PutWrappedOctets(body, tags.authentication_value, 0x80, f.authentication_value);
  if (!f.user_information.empty()) PutWrappedOctets(body, 0xBE, 0x04, f.user_information);
  Bytes out;
  PutElement(out, tags.apdu, body);
  return out;
}

// Reads an AARQ or AARE: the shared fields into `out`, every other element through `other`.
template <class Other>
base::Status ReadAssociation(ByteSpan apdu, const AssociationTags& tags, AssociationFields& out,
                             Other&& other) {
  Reader outer(apdu, tags.what);
  auto top = ReadElement(outer);
  if (!top) return std::unexpected(top.error());
  if (top->tag != tags.apdu) return std::unexpected(outer.Fail("unexpected tag"));
  if (!outer.empty()) return std::unexpected(outer.Fail("trailing bytes"));
  bool have_context = false;
  Reader r(top->contents, tags.what);
  while (!r.empty()) {
    auto e = ReadElement(r);
    if (!e) return std::unexpected(e.error());
    if (e->tag == 0xA1) {
      auto c = ReadContext(e->contents);
      if (!c) return std::unexpected(c.error());
      out.context = *c;
      have_context = true;
    } else if (e->tag == tags.title) {
      auto title = Inner(e->contents, 0x04, "AP title");
      if (!title) return std::unexpected(title.error());
      out.title = Bytes(title->begin(), title->end());
    } else if (e->tag == tags.mechanism) {
      auto m = ReadMechanism(e->contents);
      if (!m) return std::unexpected(m.error());
      out.mechanism = *m;
    } else if (e->tag == tags.authentication_value) {
      auto value = Inner(e->contents, 0x80, "authentication value");
      if (!value) return std::unexpected(value.error());
      out.authentication_value.assign(value->begin(), value->end());
    } else if (e->tag == 0xBE) {
      auto info = Inner(e->contents, 0x04, "user information");
      if (!info) return std::unexpected(info.error());
      out.user_information.assign(info->begin(), info->end());
    } else if (auto st = other(*e); !st) {
      return st;
    }
  }
  if (!have_context) return std::unexpected(r.Fail("no application context"));
  return {};
}

}  // namespace

std::string_view MechanismName(Mechanism m) {
  const auto i = static_cast<size_t>(m);
  return i < kMechanismNames.size() ? kMechanismNames[i] : "Unknown";
}

std::optional<Mechanism> MechanismFromName(std::string_view name) {
  for (size_t i = 0; i < kMechanismNames.size(); ++i) {
    if (base::EqualFold(name, kMechanismNames[i])) return static_cast<Mechanism>(i);
  }
  return std::nullopt;
}

std::string_view SecurityPolicyName(SecurityPolicy p) {
  switch (p) {
    case SecurityPolicy::kNone:
      return "None";
    case SecurityPolicy::kAuthentication:
      return "Authentication";
    case SecurityPolicy::kEncryption:
      return "Encryption";
    case SecurityPolicy::kAuthenticationEncryption:
      return "AuthenticationEncryption";
  }
  return "Unknown";
}

std::optional<SecurityPolicy> SecurityPolicyFromName(std::string_view name) {
  for (auto p : {SecurityPolicy::kNone, SecurityPolicy::kAuthentication, SecurityPolicy::kEncryption,
                 SecurityPolicy::kAuthenticationEncryption}) {
    if (base::EqualFold(name, SecurityPolicyName(p))) return p;
  }
  return std::nullopt;
}

std::vector<std::string_view> ConformanceNames(uint32_t bits) {
  std::vector<std::string_view> out;
  for (int i = 0; i < 24; ++i) {
    if (bits & ConformanceBit(i)) out.push_back(kConformanceNames[static_cast<size_t>(i)]);
  }
  return out;
}

std::optional<uint32_t> ConformanceFromName(std::string_view name) {
  if (base::EqualFold(name, "None")) return 0;
  for (int i = 0; i < 24; ++i) {
    if (base::EqualFold(name, kConformanceNames[static_cast<size_t>(i)])) return ConformanceBit(i);
  }
  return std::nullopt;
}

Bytes EncodeInitiateRequest(const InitiateRequest& r) {
  Bytes out = {0x01};
  if (r.dedicated_key) {
    out.push_back(0x01);
    PutLength(out, r.dedicated_key->size());
    Append(out, *r.dedicated_key);
  } else {
    out.push_back(0x00);
  }
  if (r.response_allowed) {
    out.push_back(0x00);
  } else {
    out.insert(out.end(), {0x01, 0x00});
  }
  PutInitiateCommon(out, {r.quality_of_service, r.dlms_version, r.conformance, r.max_receive_pdu});
  return out;
}

base::Result<InitiateRequest> DecodeInitiateRequest(ByteSpan apdu) {
  Reader r(apdu, "initiate request");
  InitiateRequest out;
  auto tag = r.U8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != 0x01) return std::unexpected(r.Fail("not an initiate request"));
  auto has_key = ReadPresence(r);
  if (!has_key) return std::unexpected(has_key.error());
  if (*has_key) {
    auto len = ReadLength(r);
    if (!len) return std::unexpected(len.error());
    auto key = r.Take(*len);
    if (!key) return std::unexpected(key.error());
    out.dedicated_key = Bytes(key->begin(), key->end());
  }
  auto has_allowed = ReadPresence(r);
  if (!has_allowed) return std::unexpected(has_allowed.error());
  if (*has_allowed) {
    auto allowed = r.U8();
    if (!allowed) return std::unexpected(allowed.error());
    out.response_allowed = *allowed != 0;
  }
  auto common = ReadInitiateCommon(r);
  if (!common) return std::unexpected(common.error());
  out.quality_of_service = common->quality_of_service;
  out.dlms_version = common->dlms_version;
  out.conformance = common->conformance;
  out.max_receive_pdu = common->max_receive_pdu;
  if (!r.empty()) return std::unexpected(r.Fail("trailing bytes"));
  return out;
}

Bytes EncodeInitiateResponse(const InitiateResponse& r) {
  Bytes out = {0x08};
  PutInitiateCommon(out, {r.quality_of_service, r.dlms_version, r.conformance, r.max_receive_pdu});
  PutU16(out, r.vaa_name);
  return out;
}

base::Result<InitiateResponse> DecodeInitiateResponse(ByteSpan apdu) {
  Reader r(apdu, "initiate response");
  InitiateResponse out;
  auto tag = r.U8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != 0x08) return std::unexpected(r.Fail("not an initiate response"));
  auto common = ReadInitiateCommon(r);
  if (!common) return std::unexpected(common.error());
  out.quality_of_service = common->quality_of_service;
  out.dlms_version = common->dlms_version;
  out.conformance = common->conformance;
  out.max_receive_pdu = common->max_receive_pdu;
  auto vaa = r.U16();
  if (!vaa) return std::unexpected(vaa.error());
  out.vaa_name = *vaa;
  if (!r.empty()) return std::unexpected(r.Fail("trailing bytes"));
  return out;
}

std::string ConfirmedServiceError::Text() const {
  static constexpr std::array<std::string_view, 11> kClasses = {"application-reference",
                                                                "hardware-resource",
                                                                "vde-state-error",
                                                                "service",
                                                                "definition",
                                                                "access",
                                                                "initiate",
                                                                "load-data-set",
                                                                "change-scope",
                                                                "task",
                                                                "other"};
  std::string_view detail;
  if (error_class == 6) {
    static constexpr std::array<std::string_view, 5> kInitiate = {
        "other", "dlms-version-too-low", "incompatible-conformance", "pdu-size-too-short",
        "refused-by-the-vde-handler"};
    if (value < kInitiate.size()) detail = kInitiate[value];
  } else if (error_class == 3) {
    static constexpr std::array<std::string_view, 3> kService = {"other", "pdu-size", "service-unsupported"};
    if (value < kService.size()) detail = kService[value];
  } else if (error_class == 5) {
    static constexpr std::array<std::string_view, 5> kAccess = {"other", "scope-of-access-violated",
                                                                "object-access-violated", "hardware-fault",
                                                                "object-unavailable"};
    if (value < kAccess.size()) detail = kAccess[value];
  }
  const std::string cls = error_class < kClasses.size() ? std::string(kClasses[error_class])
                                                        : fmt::format("class {}", error_class);
  if (detail.empty()) return fmt::format("confirmed service error: {}: {}", cls, value);
  return fmt::format("confirmed service error: {}: {}", cls, detail);
}

Bytes EncodeConfirmedServiceError(const ConfirmedServiceError& e) {
  return {0x0E, e.service, e.error_class, e.value};
}

base::Result<ConfirmedServiceError> DecodeConfirmedServiceError(ByteSpan apdu) {
  Reader r(apdu, "confirmed service error");
  auto tag = r.U8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != 0x0E) return std::unexpected(r.Fail("not a confirmed service error"));
  ConfirmedServiceError e;
  auto service = r.U8();
  auto cls = service ? r.U8() : service;
  auto value = cls ? r.U8() : cls;
  if (!value) return std::unexpected(value.error());
  e.service = *service;
  e.error_class = *cls;
  e.value = *value;
  return e;
}

std::string AssociationDiagnosticText(uint8_t source, uint8_t diagnostic) {
  if (source == 2) {
    switch (diagnostic) {
      case 0:
        return "null";
      case 1:
        return "no reason given";
      case 2:
        return "no common acse version";
      default:
        return fmt::format("acse service provider diagnostic {}", diagnostic);
    }
  }
  switch (diagnostic) {
    case 0:
      return "null";
    case 1:
      return "no reason given";
    case 2:
      return "application context name not supported";
    case 3:
      return "calling AP title not recognized";
    case 4:
      return "calling AP invocation identifier not recognized";
    case 5:
      return "calling AE qualifier not recognized";
    case 6:
      return "calling AE invocation identifier not recognized";
    case 7:
      return "called AP title not recognized";
    case 8:
      return "called AP invocation identifier not recognized";
    case 9:
      return "called AE qualifier not recognized";
    case 10:
      return "called AE invocation identifier not recognized";
    case 11:
      return "authentication mechanism name not recognised";
    case 12:
      return "authentication mechanism name required";
    case 13:
      return "authentication failure";
    case 14:
      return "authentication required";
    default:
      return fmt::format("acse service user diagnostic {}", diagnostic);
  }
}

Bytes EncodeAarq(const Aarq& a) {
  return WriteAssociation(
      kAarqTags, {a.context, a.calling_ap_title, a.mechanism, a.authentication_value, a.user_information},
      {});
}

base::Result<Aarq> DecodeAarq(ByteSpan apdu) {
  Aarq a;
  AssociationFields f;
  auto status = ReadAssociation(apdu, kAarqTags, f, [](const Element&) -> base::Status {
    return {};  // protocol version, acse requirements, implementation information, ...
  });
  if (!status) return std::unexpected(status.error());
  a.context = f.context;
  a.calling_ap_title = std::move(f.title);
  a.mechanism = f.mechanism;
  a.authentication_value = std::move(f.authentication_value);
  a.user_information = std::move(f.user_information);
  return a;
}

Bytes EncodeAare(const Aare& a) {
  const uint8_t extra[] = {0xA2,
                           0x03,
                           0x02,
                           0x01,
                           static_cast<uint8_t>(a.result),
                           0xA3,
                           0x05,
                           static_cast<uint8_t>(a.diagnostic_source == 2 ? 0xA2 : 0xA1),
                           0x03,
                           0x02,
                           0x01,
                           a.diagnostic};
  return WriteAssociation(
      kAareTags, {a.context, a.responding_ap_title, a.mechanism, a.authentication_value, a.user_information},
      extra);
}

base::Result<Aare> DecodeAare(ByteSpan apdu) {
  Aare a;
  AssociationFields f;
  bool have_result = false;
  auto status = ReadAssociation(apdu, kAareTags, f, [&](const Element& e) -> base::Status {
    if (e.tag == 0xA2) {
      auto v = ReadSmallInteger(e.contents, "association result");
      if (!v) return std::unexpected(v.error());
      if (*v > 2) return std::unexpected(base::Error("aare: unknown association result"));
      a.result = static_cast<AssociationResult>(*v);
      have_result = true;
    } else if (e.tag == 0xA3) {
      Reader d(e.contents, "result source diagnostic");
      auto choice = ReadElement(d);
      if (!choice) return std::unexpected(choice.error());
      if ((choice->tag != 0xA1 && choice->tag != 0xA2) || !d.empty()) {
        return std::unexpected(d.Fail("unexpected encoding"));
      }
      auto v = ReadSmallInteger(choice->contents, "result source diagnostic");
      if (!v) return std::unexpected(v.error());
      a.diagnostic_source = choice->tag == 0xA2 ? 2 : 1;
      a.diagnostic = *v;
    }
    return {};
  });
  if (!status) return std::unexpected(status.error());
  if (!have_result) return std::unexpected(base::Error("aare: no association result"));
  a.context = f.context;
  a.responding_ap_title = std::move(f.title);
  a.mechanism = f.mechanism;
  a.authentication_value = std::move(f.authentication_value);
  a.user_information = std::move(f.user_information);
  return a;
}

}  // namespace orvek::dlms
