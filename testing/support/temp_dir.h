// A new, empty folder for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvek {

class TempDir {
 public:
  // Creates "orvek-<tag>-XXXXXX" under `parent`; throws std::system_error when it can't.
  explicit TempDir(std::string_view tag,
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvek
