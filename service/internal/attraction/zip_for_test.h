// Building attraction packages in tests and benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/zip_writer.h"

namespace orvek::attraction::testing {

using ::orvek::testing::WriteZip;
using ::orvek::testing::ZipEntry;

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

// A manifest that passes the package rules, with the given id and two assets.
inline std::string ManifestJSON(const std::string& id, const std::string& bg_sha256 = "",
                                double slot_duration = 45) {
  std::string sha = bg_sha256.empty() ? "" : ",\"sha256\":\"" + bg_sha256 + "\"";
  return "{\"format\":\"orvek-attraction\",\"formatVersion\":1,\"id\":\"" + id +
         "\",\"name\":\"Game\",\"script\":{\"entry\":\"script/main.js\",\"apiVersion\":1},"
         "\"timing\":{\"slotDurationSec\":" +
         std::to_string(slot_duration) +
         "},\"content\":{\"background\":{\"type\":\"video\",\"asset\":\"assets/bg.mp4\"}},"
         "\"assets\":[{\"path\":\"assets/bg.mp4\",\"mime\":\"video/mp4\"" +
         sha + "},{\"path\":\"assets/logo.png\",\"mime\":\"image/png\"}]}";
}

// The entries of a small valid package with that manifest.
inline std::vector<ZipEntry> ValidEntries(const std::string& manifest) {
  return {{"manifest.json", manifest},        {"assets/", ""},
          {"./assets/bg.mp4", "video bytes"}, {"assets\\logo.png", "png bytes"},
          {"script/main.js", "play();"},      {"script/lib/util.js", "util();"}};
}

}  // namespace orvek::attraction::testing
