// Writing zip files in tests and benchmarks, hostile ones included (symbolic-link entries, names
// that climb out of the folder). Header only; the user links libzip.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvek::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;  // a Unix symbolic link whose target is `data`
  // Read the content from this file instead of `data` (large packages).
  std::filesystem::path from_file;
  bool store = false;  // no compression
};

inline bool WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (const auto& e : entries) {
    zip_source_t* src = e.from_file.empty() ? zip_source_buffer(za, e.data.data(), e.data.size(), 0)
                                            : zip_source_file(za, e.from_file.c_str(), 0, -1);
    if (!src) return zip_discard(za), false;
    const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      zip_source_free(src);
      zip_discard(za);
      return false;
    }
    if (e.store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    if (e.symlink) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  return zip_close(za) == 0;
}

}  // namespace orvek::testing
