// The association answer and request from hostile bytes: AARE and AARQ decode or are refused, a
// decoded one encodes to bytes that decode the same, and the client judges any AARE.
#include <cstdint>
#include <cstdlib>

#include "dlms/acse.h"
#include "dlms/client.h"

using namespace orvek::dlms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan input(data, size);
  if (auto aare = DecodeAare(input)) {
    auto back = DecodeAare(EncodeAare(*aare));
    if (!back || !(*back == *aare)) std::abort();
    (void)DecodeInitiateResponse(aare->user_information);
    (void)DecodeConfirmedServiceError(aare->user_information);
  }
  if (auto aarq = DecodeAarq(input)) {
    auto back = DecodeAarq(EncodeAarq(*aarq));
    if (!back || !(*back == *aarq)) std::abort();
    (void)DecodeInitiateRequest(aarq->user_information);
  }
  (void)DecodeInitiateResponse(input);

  // The client's view of the same bytes as the AARE of a High-MD5 association.
  ClientSettings settings;
  settings.mechanism = Mechanism::kHighMd5;
  settings.secret = {'p', 'w'};
  Client client(settings);
  auto frames = client.AarqRequest();
  if (!frames) return 0;
  hdlc::Link meter(hdlc::Role::kServer, settings.server, settings.client);
  meter.SetParams({2030, 2030, 1, 1});
  for (const auto& raw : meter.IFrames(input)) {
    auto frame = hdlc::DecodeFrame(raw);
    if (!frame) std::abort();
    auto step = client.Accept(*frame);
    if (!step) return 0;
    if (*step == Client::Step::kComplete && client.AareResult() && client.needs_hls_action()) {
      (void)client.HlsActionRequest();
    }
  }
  return 0;
}
