// High-level authentication (HLS): the processing f() by which each side proves that it knows the
// secret, applied to the other side's challenge, and the random challenges themselves.
#pragma once

#include "dlms/acse.h"
#include "dlms/bytes.h"

namespace orvek::dlms {

// f(challenge) for the mechanism:
//   High:     AES-128-ECB of the challenge zero-padded to a multiple of 16 bytes, keyed with the
//             secret zero-padded or cut to 16 bytes;
//   HighMD5:  MD5(challenge || secret);
//   HighSHA1: SHA-1(challenge || secret).
// The other mechanisms fail with "authentication <name> not supported".
base::Result<Bytes> HlsResponse(Mechanism mechanism, ByteSpan secret, ByteSpan challenge);

// `n` bytes from the system's cryptographic random source.
base::Result<Bytes> RandomBytes(size_t n);

// Compares in time independent of where the inputs differ.
bool ConstantTimeEqual(ByteSpan a, ByteSpan b);

}  // namespace orvek::dlms
