#include "support/data_root.h"

#include <stdlib.h>

namespace orvek {

TempDataRoot::TempDataRoot(std::string_view tag, std::string_view data_sub,
                           const std::filesystem::path& parent)
    : dir_(tag, parent), data_(data_sub.empty() ? dir_.path() : dir_.path() / data_sub) {
  ::setenv("ORVEK_PLAYER_DATA", data_.c_str(), 1);
}

TempDataRoot::~TempDataRoot() { ::unsetenv("ORVEK_PLAYER_DATA"); }

}  // namespace orvek
