// The device token: a stable SHA-1 of the machine's identity, sent with pairing, binding and the
// device report and shown (shortened) to the display.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace orvek::deviceid {

// 40 lower-case hexadecimal digits: the SHA-1 of "<installation id>,<board product>", where the
// installation id is /etc/machine-id and the board product /sys/class/dmi/id/board_name (each the
// first non-blank line, trimmed; unreadable counts as empty). When both are empty the host name
// is hashed instead; failing to get it is the only error. Reads the files on every call.
base::Result<std::string> Token();

namespace internal {
struct Sources {
  std::filesystem::path root = "/";  // where etc/machine-id and sys/class/dmi/id live
  std::function<base::Result<std::string>()> hostname;
};
base::Result<std::string> TokenFrom(const Sources& sources);
// The first line of `text` that is not blank after trimming and is not a column header
// ("SerialNumber", "Product", any case), trimmed; empty when none.
std::string FirstValueLine(std::string_view text);
// Lower-case hexadecimal SHA-1 of `data`.
std::string Sha1Hex(std::string_view data);
}  // namespace internal

}  // namespace orvek::deviceid
