// The versions the service reports: its own, the product's, and the build label. Versions that
// can't be found read "unknown". Nothing is cached: each call reads the environment and the
// version files again.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::version {

// ORVEK_BUILD_LABEL, trimmed; empty when unset.
std::string BuildLabel();

// The service version: ORVEK_SERVICE_VERSION trimmed when not blank; else the first non-blank file
// named "VERSION" in the working folder, the program's folder, or the service source tree of a
// build machine; else "unknown".
std::string String();

// The product version: ORVEK_PRODUCT_VERSION trimmed when not blank; else the version file
// ("VERSION", then "VERSION.txt") of the first of: the installation root (when there is one), "..",
// "../.." and the source repository of a build machine; else "unknown".
std::string ProductString();

namespace internal {
// What the lookups depend on, so tests can place the folders.
struct Sources {
  std::function<std::string(const char*)> getenv;  // empty text for an unset variable
  std::filesystem::path cwd;
  std::filesystem::path program_dir;   // empty when unknown
  std::filesystem::path install_root;  // empty when there is none
  std::filesystem::path service_source_root;
  std::filesystem::path repository_root;
};
Sources RealSources();
std::string String(const Sources& s);
std::string ProductString(const Sources& s);
}  // namespace internal

}  // namespace orvek::version
