// The component manifest (state/component-manifest.json): which parts of the player are installed
// and in which versions. Written once per service start, served as it is by the local API and shown
// on the display's about page. Also finds the display's version for the public configuration.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace orvek::manifest {

// Builds the manifest (product "orvek-player", product version, now in UTC whole seconds, then the
// service, the display with `display_version` or "unknown", and the display's engine, newspaper
// module and playlist module when their versions are found) and replaces the file with it: data
// folders made first, JSON indented by two spaces plus a newline, temporary file and rename.
base::Status WriteComponentManifest(std::string_view display_version, base::Clock& clock = base::RealClock());

// The file's bytes as they are, or the read error (kNotFound when it was never written).
base::Result<std::string> ReadComponentManifest();

// ORVEK_DISPLAY_VERSION when set and not empty (trimmed, which may leave ""); else the first
// non-blank VERSION of the display folder, the installation's display/web and display; else the
// first readable VERSION of ../display/web, ../display, ../../display/web, ../../display (relative
// to the working folder), blank or not; else "".
std::string ReadDisplayVersion();
// ORVEK_DISPLAY_ENGINE_VERSION when not empty; else the first non-blank engine/VERSION of the
// display folder, the installation's display/web and display, then ../display/web, ../display,
// ../../display/web, ../../display, display/web, display; else "".
std::string ReadDisplayEngineVersion();
// The same search for ORVEK_MO_<NAME>_VERSION and mo/<name>/VERSION. Blank name: "".
std::string ReadBundledMoVersion(std::string_view module_name);

namespace internal {
// What the searches depend on, so tests can place the folders.
struct Sources {
  std::function<std::string(const char*)> getenv;  // "" for an unset variable
  std::filesystem::path cwd;
  std::filesystem::path display_dir;   // folder of the default display program; empty when none
  std::filesystem::path install_root;  // empty when there is none
  std::function<std::string()> service_version;
  std::function<std::string()> product_version;
};
Sources RealSources();
std::string ReadDisplayVersion(const Sources& s);
std::string ReadDisplayEngineVersion(const Sources& s);
std::string ReadBundledMoVersion(const Sources& s, std::string_view module_name);
// The file's text for `display_version` at `now`.
std::string Encode(const Sources& s, std::string_view display_version, base::SysTime now);
}  // namespace internal

}  // namespace orvek::manifest
