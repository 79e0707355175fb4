// A data root of a benchmark's own: a new folder under the temporary folder, named by
// ORVEK_PLAYER_DATA for the rest of the run. The benchmark removes it when it ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvek::bench {

inline std::filesystem::path ScratchDataRoot(const std::string& prefix) {
  std::string tmpl = std::filesystem::temp_directory_path() / (prefix + "-XXXXXX");
  if (!::mkdtemp(tmpl.data())) std::abort();
  ::setenv("ORVEK_PLAYER_DATA", tmpl.c_str(), 1);
  return tmpl;
}

}  // namespace orvek::bench
