// A data root of its own for one test: a new folder that ORVEK_PLAYER_DATA names while the object
// lives. Tests whose code writes the cloud event log take telemetry's test data root instead, which
// also waits for the log's worker before the folder goes.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/temp_dir.h"

namespace orvek {

class TempDataRoot {
 public:
  // Creates "orvek-<tag>-XXXXXX" under `parent`; the data root is that folder, or its `data_sub`
  // sub-folder when given (for tests that look at what lands beside the data root).
  explicit TempDataRoot(std::string_view tag, std::string_view data_sub = {},
                        const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDataRoot();
  TempDataRoot(const TempDataRoot&) = delete;
  TempDataRoot& operator=(const TempDataRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }  // the new folder
  const std::filesystem::path& data() const { return data_; }       // what ORVEK_PLAYER_DATA names

 private:
  TempDir dir_;
  std::filesystem::path data_;
};

}  // namespace orvek
