#include "version/version.h"

#include <cstdlib>

#include "base/atomic_file.h"
#include "base/text.h"
#include "paths/paths.h"

namespace orvek::version {
namespace {

namespace fs = std::filesystem;

using base::Trim;

// The trimmed content of dir/name; empty when it doesn't exist, can't be read or is blank.
std::string ReadVersionFile(const fs::path& dir, const char* name) {
  if (dir.empty()) return {};
  auto text = base::ReadFile(dir / name);
  return text ? Trim(*text) : std::string();
}

std::string FolderVersion(const fs::path& dir) {
  std::string v = ReadVersionFile(dir, "VERSION");
  return v.empty() ? ReadVersionFile(dir, "VERSION.txt") : v;
}

}  // namespace

std::string BuildLabel() { return Trim(internal::RealSources().getenv("ORVEK_BUILD_LABEL")); }
std::string String() { return internal::String(internal::RealSources()); }
std::string ProductString() { return internal::ProductString(internal::RealSources()); }

namespace internal {

Sources RealSources() {
  Sources s;
  s.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  std::error_code ec;
  s.cwd = fs::current_path(ec);
  auto program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) s.program_dir = program.parent_path();
  s.install_root = paths::InstallRoot();
  // This file's folder is service/internal/version in the source tree.
  const fs::path here = fs::path(ORVEK_VERSION_SOURCE_DIR);
  s.service_source_root = here.parent_path().parent_path();
  s.repository_root = s.service_source_root.parent_path();
  return s;
}

std::string String(const Sources& s) {
  if (auto v = Trim(s.getenv("ORVEK_SERVICE_VERSION")); !v.empty()) return v;
  for (const fs::path& dir : {s.cwd, s.program_dir, s.service_source_root}) {
    if (auto v = ReadVersionFile(dir, "VERSION"); !v.empty()) return v;
  }
  return "unknown";
}

std::string ProductString(const Sources& s) {
  if (auto v = Trim(s.getenv("ORVEK_PRODUCT_VERSION")); !v.empty()) return v;
  const fs::path candidates[] = {s.install_root, s.cwd.empty() ? fs::path() : s.cwd / "..",
                                 s.cwd.empty() ? fs::path() : s.cwd / ".." / "..", s.repository_root};
  for (const fs::path& dir : candidates) {
    if (auto v = FolderVersion(dir); !v.empty()) return v;
  }
  return "unknown";
}

}  // namespace internal
}  // namespace orvek::version
