// Building attraction packages in tests and benchmarks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/zip_writer.h"

namespace orvek::attraction::testing {

using ::orvek::testing::PatchDeclaredSizes;
using ::orvek::testing::WriteZip;
using ::orvek::testing::ZipEntry;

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
