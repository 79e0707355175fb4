// A-XDR data and the xDLMS answers that carry it, from hostile bytes: every decoder either decodes
// or refuses, a decoded value encodes to bytes that decode to a value with the same encoding, and date-times
// convert without overflow.
#include <cstdint>
#include <cstdlib>

#include "dlms/axdr.h"
#include "dlms/datetime.h"
#include "dlms/xdlms.h"

using namespace orvek::dlms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan input(data, size);
  // Compared as encodings: a NaN never equals itself.
  if (auto value = DecodeData(input)) {
    const Bytes encoded = EncodeData(*value);
    auto back = DecodeData(encoded);
    if (!back || EncodeData(*back) != encoded) std::abort();
  }
  if (auto resp = DecodeGetResponse(input)) {
    const Bytes encoded = EncodeGetResponse(*resp);
    auto back = DecodeGetResponse(encoded);
    if (!back || EncodeGetResponse(*back) != encoded) std::abort();
  }
  if (auto req = DecodeGetRequest(input)) {
    if (req->access) {
      (void)ParseEntryAccess(*req->access);
      if (auto range = ParseRangeAccess(*req->access)) {
        const Bytes encoded = EncodeData(RangeAccess(*range).parameters);
        auto again = ParseRangeAccess(RangeAccess(*range));
        if (!again || EncodeData(RangeAccess(*again).parameters) != encoded) std::abort();
      }
    }
  }
  (void)DecodeActionResponse(input);
  (void)DecodeActionRequest(input);
  (void)DecodeExceptionResponse(input);
  if (size >= 12) {
    auto dt = DecodeDateTime(input.first(12));
    if (!dt) std::abort();
    (void)ToUtc(*dt, DeviationSign::kUtcIsLocalPlusDeviation);
    (void)ToUtc(*dt, DeviationSign::kUtcIsLocalMinusDeviation);
    (void)LocalFields(*dt);
  }
  return 0;
}
