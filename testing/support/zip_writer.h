// Writing zip files in tests and benchmarks, hostile ones included (symbolic-link entries, names
// that climb out of the folder). Header only; the user links libzip.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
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

// Rewrites the uncompressed size that the central directory declares for every entry (or only for
// the entry named `only`), so a test can show a package that claims gigabytes without writing them,
// or one that understates what it holds.
inline bool PatchDeclaredSizes(const std::filesystem::path& path, std::uint32_t size,
                               std::string_view only = {}) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  bool any = false;
  for (std::size_t i = 0; i + 46 <= data.size(); ++i) {
    if (data.compare(i, 4, "PK\x01\x02") != 0) continue;
    const std::size_t name_length = static_cast<unsigned char>(data[i + 28]) |
                                    static_cast<std::size_t>(static_cast<unsigned char>(data[i + 29])) << 8;
    if (!only.empty() && std::string_view(data).substr(i + 46, name_length) != only) continue;
    for (int b = 0; b < 4; ++b) data[i + 24 + b] = static_cast<char>((size >> (8 * b)) & 0xff);
    any = true;
  }
  f.seekp(0);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return any && f.good();
}

}  // namespace orvek::testing
