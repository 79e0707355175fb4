#include "support/written_bytes.h"

#include <fstream>
#include <string>

namespace orvek::testing {

std::optional<std::uint64_t> BytesWritten(pid_t pid) {
  std::ifstream io(pid == 0 ? std::string("/proc/self/io") : "/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return std::nullopt;
}

}  // namespace orvek::testing
