// Small text helpers shared by the graph and its evaluation.
#pragma once

#include <string_view>

#include "base/text.h"

namespace orvek::showschedule {

// Without leading and trailing blanks (space, tab, line ends, vertical tab, form feed).
inline std::string_view Trim(std::string_view s) { return base::TrimView(s); }

}  // namespace orvek::showschedule
