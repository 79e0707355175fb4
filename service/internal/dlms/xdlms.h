// xDLMS services with logical-name referencing: GET (normal, next, with data blocks, selective
// access by entry), ACTION (normal), the exception response, and the notifications a meter may
// push between replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dlms/axdr.h"
#include "dlms/bytes.h"
#include "dlms/obis.h"

namespace orvek::dlms {

// APDU tags.
inline constexpr uint8_t kTagInitiateRequest = 0x01;
inline constexpr uint8_t kTagInitiateResponse = 0x08;
inline constexpr uint8_t kTagConfirmedServiceError = 0x0E;
inline constexpr uint8_t kTagDataNotification = 0x0F;
inline constexpr uint8_t kTagAarq = 0x60;
inline constexpr uint8_t kTagAare = 0x61;
inline constexpr uint8_t kTagRlrq = 0x62;
inline constexpr uint8_t kTagRlre = 0x63;
inline constexpr uint8_t kTagGetRequest = 0xC0;
inline constexpr uint8_t kTagEventNotification = 0xC2;
inline constexpr uint8_t kTagActionRequest = 0xC3;
inline constexpr uint8_t kTagGetResponse = 0xC4;
inline constexpr uint8_t kTagActionResponse = 0xC7;
inline constexpr uint8_t kTagExceptionResponse = 0xD8;

// Invoke id 1, confirmed, high priority.
inline constexpr uint8_t kDefaultInvokeId = 0xC1;

// Interface classes the reader uses.
inline constexpr uint16_t kClassData = 1;
inline constexpr uint16_t kClassRegister = 3;
inline constexpr uint16_t kClassProfileGeneric = 7;
inline constexpr uint16_t kClassClock = 8;
inline constexpr uint16_t kClassAssociationLn = 15;

// A notification the meter sends unasked (data-notification, event-notification).
bool IsNotification(ByteSpan apdu);

struct AttributeDescriptor {
  uint16_t class_id = 0;
  Obis instance;
  int8_t attribute = 2;  // the method id in an ACTION

  friend bool operator==(const AttributeDescriptor&, const AttributeDescriptor&) = default;
};

struct AccessSelection {
  uint8_t selector = 0;
  Data parameters;

  friend bool operator==(const AccessSelection&, const AccessSelection&) = default;
};

// Selective access by entry (selector 2): entries and capture columns counted from 1; a last
// column of 0 means every column.
struct EntryRange {
  uint32_t from_entry = 1;
  uint32_t to_entry = 0;
  uint16_t from_column = 1;
  uint16_t to_column = 0;

  friend bool operator==(const EntryRange&, const EntryRange&) = default;
};
AccessSelection EntryAccess(const EntryRange& range);
// The range of a selector-2 access; empty for anything else.
std::optional<EntryRange> ParseEntryAccess(const AccessSelection& access);

// One column of a profile: a capture object definition. A data index of 0 means the whole
// attribute.
struct CaptureObjectDefinition {
  uint16_t class_id = 0;
  Obis logical_name;
  int8_t attribute_index = 2;
  uint16_t data_index = 0;

  friend bool operator==(const CaptureObjectDefinition&, const CaptureObjectDefinition&) = default;
};
Data EncodeCaptureObject(const CaptureObjectDefinition& c);
std::optional<CaptureObjectDefinition> ParseCaptureObject(const Data& d);

// Selective access by range (selector 1): the entries whose `restricting` column lies between
// `from_value` and `to_value`, both included; only the `selected` columns, every column when empty.
struct RangeDescriptor {
  CaptureObjectDefinition restricting;
  Data from_value;
  Data to_value;
  std::vector<CaptureObjectDefinition> selected;

  friend bool operator==(const RangeDescriptor&, const RangeDescriptor&) = default;
};
AccessSelection RangeAccess(const RangeDescriptor& range);
// The range of a selector-1 access; empty for anything else.
std::optional<RangeDescriptor> ParseRangeAccess(const AccessSelection& access);

struct GetRequest {
  enum class Kind : uint8_t { kNormal = 1, kNext = 2 };
  Kind kind = Kind::kNormal;
  uint8_t invoke_id = kDefaultInvokeId;
  AttributeDescriptor attribute;          // kNormal
  std::optional<AccessSelection> access;  // kNormal
  uint32_t block_number = 0;              // kNext: the last block received

  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};
Bytes EncodeGetRequest(const GetRequest& r);
base::Result<GetRequest> DecodeGetRequest(ByteSpan apdu);

struct GetResponse {
  enum class Kind : uint8_t { kNormal = 1, kWithDatablock = 2 };
  Kind kind = Kind::kNormal;
  uint8_t invoke_id = kDefaultInvokeId;
  // Set when the meter answered with a data-access-result instead of data.
  std::optional<uint8_t> access_result;
  Data data;                  // kNormal
  bool last_block = true;     // kWithDatablock
  uint32_t block_number = 0;  // kWithDatablock
  Bytes raw;                  // kWithDatablock: this block's part of the encoded value

  friend bool operator==(const GetResponse&, const GetResponse&) = default;
};
Bytes EncodeGetResponse(const GetResponse& r);
base::Result<GetResponse> DecodeGetResponse(ByteSpan apdu, const DecodeLimits& limits = {});

struct ActionRequest {
  uint8_t invoke_id = kDefaultInvokeId;
  AttributeDescriptor method;  // attribute = method id
  std::optional<Data> parameters;

  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};
Bytes EncodeActionRequest(const ActionRequest& r);
base::Result<ActionRequest> DecodeActionRequest(ByteSpan apdu);

struct ActionResponse {
  uint8_t invoke_id = kDefaultInvokeId;
  uint8_t result = 0;  // action-result: 0 success, 3 read-write-denied, ...
  std::optional<Data> return_data;
  std::optional<uint8_t> return_access_result;

  friend bool operator==(const ActionResponse&, const ActionResponse&) = default;
};
Bytes EncodeActionResponse(const ActionResponse& r);
base::Result<ActionResponse> DecodeActionResponse(ByteSpan apdu);

struct ExceptionResponse {
  uint8_t state_error = 1;    // 1 service-not-allowed, 2 service-unknown
  uint8_t service_error = 2;  // 1 operation-not-possible, 2 service-not-supported, 3 other-reason, ...

  // "exception response: service-not-allowed: service-not-supported".
  std::string Text() const;
  friend bool operator==(const ExceptionResponse&, const ExceptionResponse&) = default;
};
Bytes EncodeExceptionResponse(const ExceptionResponse& r);
base::Result<ExceptionResponse> DecodeExceptionResponse(ByteSpan apdu);

inline constexpr uint8_t kAccessSuccess = 0;
inline constexpr uint8_t kAccessHardwareFault = 1;
inline constexpr uint8_t kAccessTemporaryFailure = 2;
inline constexpr uint8_t kAccessReadWriteDenied = 3;
inline constexpr uint8_t kAccessObjectUndefined = 4;
inline constexpr uint8_t kAccessObjectClassInconsistent = 9;
inline constexpr uint8_t kAccessObjectUnavailable = 11;
inline constexpr uint8_t kAccessTypeUnmatched = 12;
inline constexpr uint8_t kAccessScopeOfAccessViolated = 13;
inline constexpr uint8_t kAccessDataBlockUnavailable = 14;
inline constexpr uint8_t kAccessOtherReason = 250;

// "read-write denied", "object undefined", ...; "data access result <n>" for codes without a name.
std::string DataAccessResultText(uint8_t code);

}  // namespace orvek::dlms
