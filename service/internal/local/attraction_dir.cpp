#include <cctype>

#include "local/internal.h"
#include "paths/paths.h"

namespace orvek::local::internal {

std::string SanitizeAttractionID(std::string_view id) {
  const std::string trimmed = Trim(id);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
    // A whole UTF-8 character becomes one "-".
    std::size_t len = 1;
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    i += len;
  }
  auto b = out.find_first_not_of('-');
  if (b == std::string::npos) return "attraction";
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

base::Result<std::filesystem::path> AttractionPackageDir(std::string_view id) {
  return paths::AttractionDir(SanitizeAttractionID(id));
}

}  // namespace orvek::local::internal
