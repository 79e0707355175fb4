#include "paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/safe_join.h"
#include "base/text.h"

namespace orvek::paths {
namespace {

using base::TrimView;

constexpr std::string_view kDataFolderName = "OrvekPlayer";

// Joins and cleans like a path join: repeated separators, "." and ".." are resolved.
Path Join(const Path& base, std::initializer_list<std::string_view> elements) {
  Path p = base;
  for (auto e : elements) p /= Path(std::string(e));
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

Path TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? Path(t) : Path("/tmp");
}

// Where system services keep their state (/var/lib); empty when the machine has none.
Path SystemStateDir() {
  struct stat st {};
  return (::stat("/var/lib", &st) == 0 && S_ISDIR(st.st_mode)) ? Path("/var/lib") : Path();
}

// Where add-on programs are installed (/opt).
std::vector<Path> AddOnProgramRoots() { return {Path("/opt")}; }

Path State(std::string_view name) { return Join(Root(), {"state", name}); }

bool Exists(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

base::Status MkdirAll(const Path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::Error::FromErrno("mkdir", path.string(), ENOTDIR));
  }
  Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made by someone else in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::Error::FromErrno("mkdir", path.string(), err));
  }
  return {};
}

base::Status CheckOwnRoot(const Path& root, bool no_symlink) {
  struct stat st {};
  int rc = no_symlink ? ::lstat(root.c_str(), &st) : ::stat(root.c_str(), &st);
  if (rc != 0) return std::unexpected(base::Error::FromErrno("stat", root.string(), errno));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(base::Errorf("data root {}: not a directory", root.string()));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(base::Errorf("data root {}: owned by uid {}", root.string(), st.st_uid)
                               .WithKind(base::ErrorKind::kPermissionDenied));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return std::unexpected(base::Errorf("data root {}: writable by group or others", root.string())
                               .WithKind(base::ErrorKind::kPermissionDenied));
  }
  return {};
}

}  // namespace

namespace internal {

Path RootFrom(std::string_view env_value, const Path& system_state_dir, const Path& temp_dir) {
  auto trimmed = TrimView(env_value);
  if (!trimmed.empty()) return Path(std::string(trimmed));
  if (!system_state_dir.empty()) return Join(system_state_dir, {kDataFolderName});
  return Join(temp_dir, {kDataFolderName});
}

Path InstallRootFrom(const Path& program_path, const std::vector<Path>& program_roots) {
  if (!program_path.empty()) {
    Path dir = program_path.parent_path();
    if (dir.filename() == "service") return dir.parent_path();
  }
  for (const auto& root : program_roots) {
    Path candidate = Join(root, {kInstallFolderName});
    if (Exists(candidate)) return candidate;
  }
  return {};
}

Path DefaultDisplayExeFrom(const std::vector<Path>& program_roots) {
  for (const auto& root : program_roots) {
    for (auto name : {kDisplayProgramName, kDisplayLauncherName}) {
      Path candidate = Join(root, {kInstallFolderName, "display", name});
      if (Exists(candidate)) return candidate;
    }
  }
  return {};
}

base::Status EnsureLayoutAt(const Path& root, bool temp_root, bool running_as_root) {
  if (temp_root) {
    // A shared temporary folder: another user could have made this folder first.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      if (auto s = MkdirAll(root.parent_path(), 0755); !s) return s;
      if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(base::Error::FromErrno("mkdir", root.string(), errno));
      }
    }
    if (auto s = CheckOwnRoot(root, true); !s) return s;
  } else if (running_as_root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) {
      if (auto s = CheckOwnRoot(root, false); !s) return s;
    }
  }
  static constexpr std::string_view kFolders[][2] = {
      {"config", ""},
      {"cache", "media"},
      {"cache", "attractions"},
      {"cache", "newspaper"},
      {"state", ""},
      {"cache", "updates"},
      {"state", "pending-status"},
      {"state", "pending-capture"},
      {"state", "meter-energy"},
      {"state", "audit-photos"},
  };
  for (const auto& folder : kFolders) {
    Path p = folder[1].empty() ? Join(root, {folder[0]}) : Join(root, {folder[0], folder[1]});
    if (auto s = MkdirAll(p, 0755); !s) return s;
  }
  return {};
}

base::Status EnsureLayoutFor(std::string_view env_value, const Path& system_state_dir, const Path& temp_dir,
                             bool running_as_root) {
  const bool from_env = !TrimView(env_value).empty();
  const Path root = RootFrom(env_value, system_state_dir, temp_dir);
  auto st = EnsureLayoutAt(root, !from_env && system_state_dir.empty(), running_as_root);
  if (st || from_env) return st;
  // Nobody chose this folder: say how to choose one (a normal user may not write /var/lib).
  return std::unexpected(base::Error::Wrapping(
      fmt::format("{} (the default data folder; name another with -data-dir or ORVEK_PLAYER_DATA)",
                  st.error().message()),
      st.error()));
}

}  // namespace internal

Path Root() {
  const char* env = std::getenv("ORVEK_PLAYER_DATA");
  return internal::RootFrom(env ? env : "", SystemStateDir(), TempDir());
}

Path ConfigDir() { return Join(Root(), {"config"}); }
Path ConfigPath() { return Join(Root(), {"config.json"}); }
Path ConfigGoodCopyPath() { return Join(Root(), {"config.json.last-good"}); }
Path CacheDir() { return Join(Root(), {"cache", "media"}); }
Path AttractionsDir() { return Join(Root(), {"cache", "attractions"}); }
Path NewspaperCacheDir() { return Join(Root(), {"cache", "newspaper"}); }
Path UpdatesDir() { return Join(Root(), {"cache", "updates"}); }
Path StateDir() { return Join(Root(), {"state"}); }
Path PendingStatusDir() { return State("pending-status"); }
Path PendingCaptureDir() { return State("pending-capture"); }
Path MeterEnergyDir() { return State("meter-energy"); }
Path AuditPhotosDir() { return State("audit-photos"); }

Path PlanPath() { return State("plan.json"); }
Path DesiredPath() { return State("desired.json"); }
Path ManifestPath() { return State("component-manifest.json"); }
Path LogBufferPath() { return State("logs-buffer.ndjson"); }
Path ServiceLogPath() { return State("service.log"); }
Path DisplayOutputPath() { return State("display.log"); }
Path ServiceRuntimePath() { return State("service-runtime.json"); }
Path ServiceLastDeathPath() { return State("service-last-death.json"); }
Path ServiceExitPath() { return State("service-exit.json"); }
Path MonitoringConfigPath() { return State("monitoring.json"); }
Path AuditOutboxPath() { return State("audit-shows.ndjson"); }
Path AuditRuntimePath() { return State("audit-runtime.json"); }
Path NestedPlaylistCursorsPath() { return State("nested-playlist-cursors.json"); }
Path PluginsStatePath() { return State("plugins.json"); }
Path DevicesPlayerSessionPath() { return State("devices-player-session.id"); }

std::string AttractionFolderName(std::string_view attraction_id) {
  const std::string_view s = base::TrimView(attraction_id);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "-" per character: a valid UTF-8 sequence counts once, each stray byte once.
    out.push_back('-');
    i += std::max<std::size_t>(base::Utf8CharLength(s, i), 1);
  }
  const auto b = out.find_first_not_of('-');
  if (b == std::string::npos) return "attraction";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  return out;
}

base::Result<Path> AttractionDir(std::string_view folder_name) {
  return base::SafeJoin(AttractionsDir(), {folder_name});
}

base::Status EnsureLayout() {
  const char* env = std::getenv("ORVEK_PLAYER_DATA");
  return internal::EnsureLayoutFor(env ? env : "", SystemStateDir(), TempDir(), ::geteuid() == 0);
}

Path InstallRoot() {
  std::error_code ec;
  Path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return internal::InstallRootFrom(ec ? Path() : program, AddOnProgramRoots());
}

Path DefaultDisplayExe() { return internal::DefaultDisplayExeFrom(AddOnProgramRoots()); }

}  // namespace orvek::paths
