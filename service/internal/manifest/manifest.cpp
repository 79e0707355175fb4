#include "manifest/manifest.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "paths/paths.h"
#include "version/version.h"

namespace orvek::manifest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kParent = "orvek-player:display";

using base::Trim;

// The trimmed text of a readable file; nothing when it can't be read.
std::optional<std::string> ReadTrimmed(const fs::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return std::nullopt;
  return Trim(*text);
}

// The first non-blank version file of `rel` under each folder of `dirs`; empty folders are skipped.
std::string FirstNonBlank(const std::vector<fs::path>& dirs, const fs::path& rel) {
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    if (auto v = ReadTrimmed(dir / rel); v && !v->empty()) return *v;
  }
  return {};
}

// Folders of a display, in search order, ahead of the ones relative to the working folder.
std::vector<fs::path> InstalledDisplayDirs(const internal::Sources& s) {
  std::vector<fs::path> dirs{s.display_dir};
  if (!s.install_root.empty()) {
    dirs.push_back(s.install_root / "display" / "web");
    dirs.push_back(s.install_root / "display");
  }
  return dirs;
}

std::vector<fs::path> Relative(const internal::Sources& s, std::initializer_list<const char*> rels) {
  std::vector<fs::path> dirs;
  for (const char* rel : rels) dirs.push_back(s.cwd.empty() ? fs::path(rel) : s.cwd / rel);
  return dirs;
}

std::string ModuleSearch(const internal::Sources& s, const char* env, const fs::path& rel) {
  if (auto v = s.getenv(env); !v.empty()) return Trim(v);
  auto dirs = InstalledDisplayDirs(s);
  for (auto& d : Relative(s, {"../display/web", "../display", "../../display/web", "../../display",
                              "display/web", "display"})) {
    dirs.push_back(std::move(d));
  }
  return FirstNonBlank(dirs, rel);
}

nlohmann::ordered_json Entry(const char* id, const char* name, const std::string& version,
                             const char* parent = nullptr) {
  nlohmann::ordered_json e{
      {"id", id}, {"name", name}, {"version", version}, {"installSource", "bundled"}, {"enabled", true}};
  if (parent != nullptr) e["parent"] = parent;
  return e;
}

}  // namespace

namespace internal {

Sources RealSources() {
  // The environment, working folder and installation root as the version lookups read them.
  const version::internal::Sources machine = version::internal::RealSources();
  Sources s{.getenv = machine.getenv, .cwd = machine.cwd, .install_root = machine.install_root};
  if (auto exe = paths::DefaultDisplayExe(); !exe.empty()) s.display_dir = exe.parent_path();
  s.service_version = [] { return version::String(); };
  s.product_version = [] { return version::ProductString(); };
  return s;
}

std::string ReadDisplayVersion(const Sources& s) {
  if (auto v = s.getenv("ORVEK_DISPLAY_VERSION"); !v.empty()) return Trim(v);
  if (auto v = FirstNonBlank(InstalledDisplayDirs(s), "VERSION"); !v.empty()) return v;
  for (const auto& dir :
       Relative(s, {"../display/web", "../display", "../../display/web", "../../display"})) {
    // Here a readable file ends the search even when it is blank.
    if (auto v = ReadTrimmed(dir / "VERSION")) return *v;
  }
  return {};
}

std::string ReadDisplayEngineVersion(const Sources& s) {
  return ModuleSearch(s, "ORVEK_DISPLAY_ENGINE_VERSION", fs::path("engine") / "VERSION");
}

std::string ReadBundledMoVersion(const Sources& s, std::string_view module_name) {
  auto name = Trim(module_name);
  if (name.empty()) return {};
  const std::string env = "ORVEK_MO_" + base::Upper(name) + "_VERSION";
  return ModuleSearch(s, env.c_str(), fs::path("mo") / name / "VERSION");
}

std::string Encode(const Sources& s, std::string_view display_version, base::SysTime now) {
  nlohmann::ordered_json doc;
  doc["product"] = "orvek-player";
  doc["productVersion"] = s.product_version();
  doc["updatedAt"] = base::FormatRFC3339(now);
  auto& components = doc["components"] = nlohmann::ordered_json::array();
  components.push_back(Entry("orvek-player:service", "Service", s.service_version()));
  components.push_back(
      Entry("orvek-player:display", "Display",
            display_version.empty() ? std::string("unknown") : std::string(display_version)));
  if (auto v = ReadDisplayEngineVersion(s); !v.empty()) {
    components.push_back(Entry("orvek-player:display:engine", "Engine", v, kParent));
  }
  if (auto v = ReadBundledMoVersion(s, "newspaper"); !v.empty()) {
    components.push_back(Entry("orvek-player:display:mo:newspaper", "MO: newspaper", v, kParent));
  }
  if (auto v = ReadBundledMoVersion(s, "playlist"); !v.empty()) {
    components.push_back(Entry("orvek-player:display:mo:playlist", "MO: playlist", v, kParent));
  }
  return base::DumpIndented(doc);
}

}  // namespace internal

base::Status WriteComponentManifest(std::string_view display_version, base::Clock& clock) {
  auto text = internal::Encode(internal::RealSources(), display_version, clock.Now());
  if (auto st = paths::EnsureLayout(); !st) return st;
  return base::WriteFileAtomic(paths::ManifestPath(), text, {.mode = 0644});
}

base::Result<std::string> ReadComponentManifest() { return base::ReadFile(paths::ManifestPath()); }

std::string ReadDisplayVersion() { return internal::ReadDisplayVersion(internal::RealSources()); }

std::string ReadDisplayEngineVersion() { return internal::ReadDisplayEngineVersion(internal::RealSources()); }

std::string ReadBundledMoVersion(std::string_view module_name) {
  return internal::ReadBundledMoVersion(internal::RealSources(), module_name);
}

}  // namespace orvek::manifest
