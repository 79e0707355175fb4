#include "base/file_identity.h"

namespace orvek::base {
namespace {

long long Nanoseconds(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

}  // namespace

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{.dev = st.st_dev,
                      .ino = st.st_ino,
                      .size = st.st_size,
                      .mtime_ns = Nanoseconds(st.st_mtim),
                      .ctime_ns = Nanoseconds(st.st_ctim)};
}

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

}  // namespace orvek::base
