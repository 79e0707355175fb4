// HDLC frames from a hostile byte stream: the scanner finds frames in any chunking, every frame
// decodes or is refused, a decoded frame encodes back to a frame that decodes the same, and the
// client takes the frames of a GET reply (segments, data blocks, faults) without crashing.
#include <cstdint>
#include <cstdlib>

#include "dlms/client.h"
#include "dlms/hdlc.h"

using namespace orvek::dlms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan input(data, size);
  if (auto frame = hdlc::DecodeFrame(input)) {
    auto again = hdlc::EncodeFrame(*frame);
    if (!again) std::abort();
    auto back = hdlc::DecodeFrame(*again);
    if (!back || !(*back == *frame)) std::abort();
    (void)hdlc::DecodeLinkParams(frame->info);
  }

  ClientSettings settings;
  settings.max_reply_bytes = 4096;
  Client client(settings);
  (void)client.GetRequest({kClassProfileGeneric, Obis{{1, 0, 99, 1, 0, 255}}, 2}, EntryAccess({1, 10, 1, 0}));
  hdlc::FrameScanner scanner;
  // The first byte picks the chunk size, so the fuzzer also explores frames split across reads.
  const size_t chunk = size > 0 ? (data[0] % 16) + 1 : 1;
  for (size_t off = 0; off < size; off += chunk) {
    scanner.Append(input.subspan(off, std::min(chunk, size - off)));
    while (auto frame = scanner.Next()) {
      auto step = client.Accept(*frame);
      if (step && *step == Client::Step::kComplete) (void)client.GetResult();
    }
  }
  return 0;
}
