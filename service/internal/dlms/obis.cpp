#include "dlms/obis.h"

#include <fmt/format.h>

namespace orvek::dlms {

std::string Obis::ToString() const {
  return fmt::format("{}.{}.{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
}

base::Result<Obis> ParseObis(std::string_view text) {
  Obis out;
  size_t part = 0;
  int value = -1;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (value < 0 || part >= 6) break;
      out.bytes[part++] = static_cast<uint8_t>(value);
      value = -1;
      if (i == text.size()) {
        if (part == 6) return out;
        break;
      }
      continue;
    }
    const char c = text[i];
    if (c < '0' || c > '9') break;
    value = (value < 0 ? 0 : value * 10) + (c - '0');
    if (value > 255) break;
  }
  return std::unexpected(
      base::Errorf("invalid logical name \"{}\"", text).WithKind(base::ErrorKind::kInvalidArgument));
}

}  // namespace orvek::dlms
