// The frame check of the meter's HDLC frames: CRC-16/X.25 (reflected polynomial 0x8408, initial
// value 0xFFFF, final XOR 0xFFFF), sent low byte first.
#pragma once

#include <cstdint>

#include "dlms/bytes.h"

namespace orvek::dlms {

uint16_t Crc16X25(ByteSpan bytes);

}  // namespace orvek::dlms
