// Small text helpers of the file manager.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace orvek::filemanager::internal {

using base::Trim;

}  // namespace orvek::filemanager::internal
