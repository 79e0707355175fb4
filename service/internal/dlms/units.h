// Labels of the COSEM unit codes the reader shows (the unit of a register's scaler_unit).
#pragma once

#include <string>

namespace orvek::dlms {

// 27 "W", 28 "VA", 29 "var", 30 "Wh", 33 "A", 35 "V", 44 "Hz"; any other code "unit(<code>)".
std::string UnitLabel(int code);

}  // namespace orvek::dlms
