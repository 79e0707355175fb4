// The display program's own output (its standard output and error: its "[window]" lines, the web
// engine's messages) goes to one file in the service's state folder, where an operator looks beside
// service.log, and is kept small there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/timestamp.h"

namespace orvek::supervisor {

// How large the file may grow before it is cut; with the older part in "<file>.1" the display's
// output takes at most about twice this.
inline constexpr std::uint64_t kDisplayOutputMaxBytes = 1 << 20;

// Appends the line "YYYY/MM/DD HH:MM:SS supervisor: <what>" (local time) to `file`, created with mode 0600 when
// missing, so that each start of the display can be told apart. Errors: the file can't be opened
// or written.
base::Status MarkDisplayOutput(const std::filesystem::path& file, base::SysTime now, std::string_view what);

// Once `file` holds more than `max_bytes`, its last `max_bytes` (from the first line that begins
// in them) replace "<file>.1" and `file` is emptied; a display that appends to it goes on at its
// start. What the display writes between the copy and the emptying is lost. A missing file, or
// one within the bound, is left alone. Errors: the file can't be read, copied or emptied.
base::Status TrimDisplayOutput(const std::filesystem::path& file,
                               std::uint64_t max_bytes = kDisplayOutputMaxBytes);

}  // namespace orvek::supervisor
