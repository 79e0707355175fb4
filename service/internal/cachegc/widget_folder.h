// The name of a newspaper widget's folder in the newspaper cache. The newspaper cache and the
// keep-sets of cache pruning both name widget folders through this one function, so a kept widget
// is never taken for an unknown folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::cachegc {

// The widget id trimmed, every "\" replaced by "_", then every ".." by "_". A result that could
// not be one plain folder name of the cache (empty, ".", or holding "/" or NUL) is refused with
// kInvalidArgument.
base::Result<std::string> WidgetFolderName(std::string_view widget_id);

}  // namespace orvek::cachegc
