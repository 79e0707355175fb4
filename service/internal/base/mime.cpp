#include "base/mime.h"

#include "base/text.h"

namespace orvek::base {

std::string ExtensionFromMime(std::string_view mime) {
  const std::string m = Lower(TrimView(mime));
  if (m.find("jpeg") != std::string::npos || m.find("jpg") != std::string::npos) return "jpg";
  for (const char* ext : {"png", "webp", "mp4", "webm"}) {
    if (m.find(ext) != std::string::npos) return ext;
  }
  const auto slash = m.find('/');
  if (slash == std::string::npos || m.find('/', slash + 1) != std::string::npos) return {};
  std::string sub = m.substr(slash + 1);
  std::erase(sub, '+');
  return sub;
}

}  // namespace orvek::base
