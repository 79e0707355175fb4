// COSEM logical names (OBIS codes): six bytes, written as six decimal numbers joined by dots.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::dlms {

struct Obis {
  std::array<uint8_t, 6> bytes{};

  // "1.0.1.8.0.255".
  std::string ToString() const;
  friend auto operator<=>(const Obis&, const Obis&) = default;
};

// Six numbers from 0 to 255 joined by dots, nothing else (no blanks, signs or leading "+"); fails
// with `invalid logical name "<text>"`.
base::Result<Obis> ParseObis(std::string_view text);

}  // namespace orvek::dlms
