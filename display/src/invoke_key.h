// The per-process invoke key that every command message must carry.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orvek::display {

// Z85 (ZeroMQ RFC 32) encoding of 16 bytes: four big-endian words, five digits each.
std::string z85_encode(const std::array<uint8_t, 16>& bytes);

// 16 bytes from the system's cryptographic generator, Z85-encoded (20 characters). Never log it.
std::string make_invoke_key();

}  // namespace orvek::display
