// The association: AARQ and AARE (BER), the xDLMS InitiateRequest and InitiateResponse they carry,
// the authentication mechanisms, security policy and conformance block names, and the
// confirmed-service error a meter sends instead of an InitiateResponse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlms/bytes.h"

namespace orvek::dlms {

enum class Mechanism : uint8_t {
  kNone = 0,
  kLow = 1,
  kHigh = 2,
  kHighMd5 = 3,
  kHighSha1 = 4,
  kHighGmac = 5,
  kHighSha256 = 6,
  kHighEcdsa = 7,
};

// "None", "Low", "High", "HighMD5", "HighSHA1", "HighGMAC", "HighSHA256", "HighECDSA".
std::string_view MechanismName(Mechanism m);
// The names above, compared without regard to case.
std::optional<Mechanism> MechanismFromName(std::string_view name);
constexpr bool IsHighLevel(Mechanism m) { return m >= Mechanism::kHigh; }

enum class SecurityPolicy { kNone, kAuthentication, kEncryption, kAuthenticationEncryption };
// "None", "Authentication", "Encryption", "AuthenticationEncryption".
std::string_view SecurityPolicyName(SecurityPolicy p);
std::optional<SecurityPolicy> SecurityPolicyFromName(std::string_view name);

// The conformance block is a 24-bit BIT STRING; bit 0 is the most significant bit of its first byte.
inline constexpr uint32_t ConformanceBit(int index) { return 1u << (23 - index); }
inline constexpr uint32_t kConformanceBlockTransferWithGet = ConformanceBit(11);
inline constexpr uint32_t kConformanceBlockTransferWithAction = ConformanceBit(13);
inline constexpr uint32_t kConformanceGet = ConformanceBit(19);
inline constexpr uint32_t kConformanceSelectiveAccess = ConformanceBit(21);
inline constexpr uint32_t kConformanceAction = ConformanceBit(23);

// The names of the set bits in bit order ("BlockTransferWithGetOrRead", "Get", "SelectiveAccess",
// ...).
std::vector<std::string_view> ConformanceNames(uint32_t bits);
// One name as above, without regard to case; "None" gives 0.
std::optional<uint32_t> ConformanceFromName(std::string_view name);

enum class ApplicationContext : uint8_t {
  kLogicalName = 1,
  kShortName = 2,
  kLogicalNameCiphered = 3,
  kShortNameCiphered = 4,
};

struct InitiateRequest {
  std::optional<Bytes> dedicated_key;
  bool response_allowed = true;  // left out (the default) when true
  std::optional<int8_t> quality_of_service;
  uint8_t dlms_version = 6;
  uint32_t conformance = 0;
  uint16_t max_receive_pdu = 0xFFFF;

  friend bool operator==(const InitiateRequest&, const InitiateRequest&) = default;
};

struct InitiateResponse {
  std::optional<int8_t> quality_of_service;
  uint8_t dlms_version = 6;
  uint32_t conformance = 0;
  uint16_t max_receive_pdu = 0;
  uint16_t vaa_name = 0x0007;  // logical-name referencing

  friend bool operator==(const InitiateResponse&, const InitiateResponse&) = default;
};

Bytes EncodeInitiateRequest(const InitiateRequest& r);
base::Result<InitiateRequest> DecodeInitiateRequest(ByteSpan apdu);
Bytes EncodeInitiateResponse(const InitiateResponse& r);
base::Result<InitiateResponse> DecodeInitiateResponse(ByteSpan apdu);

// ConfirmedServiceError (tag 0x0E): which service failed, the error class and the value inside it.
struct ConfirmedServiceError {
  uint8_t service = 1;      // 1 initiateError, 5 read, 6 write, ...
  uint8_t error_class = 6;  // 6 initiate, 3 service, 5 access, ...
  uint8_t value = 0;

  // "confirmed service error: initiate: dlms-version-too-low" and the like.
  std::string Text() const;
  friend bool operator==(const ConfirmedServiceError&, const ConfirmedServiceError&) = default;
};
Bytes EncodeConfirmedServiceError(const ConfirmedServiceError& e);
base::Result<ConfirmedServiceError> DecodeConfirmedServiceError(ByteSpan apdu);

struct Aarq {
  ApplicationContext context = ApplicationContext::kLogicalName;
  std::optional<Bytes> calling_ap_title;
  // Anything but kNone adds the sender ACSE requirements and the mechanism name.
  Mechanism mechanism = Mechanism::kNone;
  // The password (Low) or the client's challenge (High levels); left out when empty.
  Bytes authentication_value;
  // The xDLMS APDU carried in user-information (an InitiateRequest); left out when empty.
  Bytes user_information;

  friend bool operator==(const Aarq&, const Aarq&) = default;
};

enum class AssociationResult : uint8_t { kAccepted = 0, kRejectedPermanent = 1, kRejectedTransient = 2 };

// Diagnostics of the ACSE service user (the meter's association).
inline constexpr uint8_t kDiagnosticNull = 0;
inline constexpr uint8_t kDiagnosticNoReason = 1;
inline constexpr uint8_t kDiagnosticContextNotSupported = 2;
inline constexpr uint8_t kDiagnosticMechanismNotRecognised = 11;
inline constexpr uint8_t kDiagnosticMechanismRequired = 12;
inline constexpr uint8_t kDiagnosticAuthenticationFailure = 13;
inline constexpr uint8_t kDiagnosticAuthenticationRequired = 14;

struct Aare {
  ApplicationContext context = ApplicationContext::kLogicalName;
  AssociationResult result = AssociationResult::kAccepted;
  uint8_t diagnostic_source = 1;  // 1 acse-service-user, 2 acse-service-provider
  uint8_t diagnostic = kDiagnosticNull;
  std::optional<Bytes> responding_ap_title;
  // Set with a high-level mechanism: adds the responder ACSE requirements and the mechanism name.
  Mechanism mechanism = Mechanism::kNone;
  Bytes authentication_value;  // the meter's challenge under the high levels; left out when empty
  Bytes user_information;      // InitiateResponse or ConfirmedServiceError; left out when empty

  friend bool operator==(const Aare&, const Aare&) = default;
};

// "authentication failure", "authentication required", ... for the ACSE service user;
// "no common acse version" and the like for the provider.
std::string AssociationDiagnosticText(uint8_t source, uint8_t diagnostic);

Bytes EncodeAarq(const Aarq& a);
base::Result<Aarq> DecodeAarq(ByteSpan apdu);
Bytes EncodeAare(const Aare& a);
base::Result<Aare> DecodeAare(ByteSpan apdu);

}  // namespace orvek::dlms
