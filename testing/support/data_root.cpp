#include "support/data_root.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "telemetry/telemetry.h"

namespace orvek {

TempDataRoot::TempDataRoot(std::string_view tag, std::string_view data_sub,
                           const std::filesystem::path& parent) {
  std::string tmpl = (parent / ("orvek-" + std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  dir_ = tmpl;
  data_ = data_sub.empty() ? dir_ : dir_ / data_sub;
  ::setenv("ORVEK_PLAYER_DATA", data_.c_str(), 1);
}

TempDataRoot::~TempDataRoot() {
  telemetry::WaitIdle();
  ::unsetenv("ORVEK_PLAYER_DATA");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace orvek
