#include "dlms/units.h"

#include <fmt/format.h>

namespace orvek::dlms {

std::string UnitLabel(int code) {
  switch (code) {
    case 27:
      return "W";
    case 28:
      return "VA";
    case 29:
      return "var";
    case 30:
      return "Wh";
    case 33:
      return "A";
    case 35:
      return "V";
    case 44:
      return "Hz";
    default:
      return fmt::format("unit({})", code);
  }
}

}  // namespace orvek::dlms
