// The service's data folder: the one place where its folder and state-file names are spelled.
// Everything is worked out again on every call, so a change of ORVEK_PLAYER_DATA is seen at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvek::paths {

using Path = std::filesystem::path;

// File names of the display program and its launcher script in the display folder.
inline constexpr std::string_view kDisplayProgramName = "orvek-player-display";
inline constexpr std::string_view kDisplayLauncherName = "start-display-kiosk.sh";
// Folder of an installation below /opt.
inline constexpr std::string_view kInstallFolderName = "Orvek Player";

// The data root: ORVEK_PLAYER_DATA trimmed (used as given) when not blank; else
// /var/lib/OrvekPlayer; else (no /var/lib) the temporary folder's OrvekPlayer.
Path Root();

Path ConfigDir();          // root/config
Path ConfigPath();         // root/config.json
Path ConfigGoodCopyPath();  // root/config.json.last-good
Path CacheDir();           // root/cache/media
Path AttractionsDir();     // root/cache/attractions
Path NewspaperCacheDir();  // root/cache/newspaper
Path UpdatesDir();         // root/cache/updates
Path StateDir();           // root/state
Path PendingStatusDir();   // state/pending-status
Path PendingCaptureDir();  // state/pending-capture
Path MeterEnergyDir();     // state/meter-energy
Path AuditPhotosDir();     // state/audit-photos

Path PlanPath();                   // state/plan.json
Path DesiredPath();                // state/desired.json
Path ManifestPath();               // state/component-manifest.json
Path LogBufferPath();              // state/logs-buffer.ndjson
Path ServiceLogPath();             // state/service.log
Path DisplayOutputPath();          // state/display.log: the display program's own output
Path ServiceRuntimePath();         // state/service-runtime.json
Path ServiceLastDeathPath();       // state/service-last-death.json
Path ServiceExitPath();            // state/service-exit.json
Path MonitoringConfigPath();       // state/monitoring.json
Path AuditOutboxPath();            // state/audit-shows.ndjson
Path AuditRuntimePath();           // state/audit-runtime.json
Path NestedPlaylistCursorsPath();  // state/nested-playlist-cursors.json
Path PluginsStatePath();           // state/plugins.json
Path DevicesPlayerSessionPath();   // state/devices-player-session.id

// The folder name of an attraction id, the one every lookup of a package by id uses: the id trimmed,
// every character (a whole UTF-8 character) other than A-Z, a-z, 0-9, "-" and "_" replaced by "-",
// leading and trailing "-" stripped; "attraction" when nothing is left.
std::string AttractionFolderName(std::string_view attraction_id);

// One attraction package's folder below AttractionsDir. `folder_name` is the package's sanitised
// id; a name that is empty, "." or "..", or holds a separator or NUL is refused, so no caller can
// reach outside the attractions cache.
base::Result<Path> AttractionDir(std::string_view folder_name);

// Creates, each with missing parents and permissions 0755, in this order: config, cache/media,
// cache/attractions, cache/newspaper, state, cache/updates, state/pending-status,
// state/pending-capture, state/meter-energy, state/audit-photos. Stops at the first folder that
// can't be made and returns that error ("mkdir <path>: not a directory"); existing folders are
// fine. A root in the temporary folder is created with 0700 and must be this user's own; a service
// running as root refuses a root that another user owns or that others can write. When the root is
// the default (no ORVEK_PLAYER_DATA), the error adds how to name another: "... (the default data
// folder; name another with -data-dir or ORVEK_PLAYER_DATA)".
base::Status EnsureLayout();

// The installation root: the parent of the program's folder when that folder is named "service";
// else the first existing "Orvek Player" folder under /opt; else empty.
Path InstallRoot();

// The first that exists of /opt/Orvek Player/display/orvek-player-display and
// /opt/Orvek Player/display/start-display-kiosk.sh; else empty.
Path DefaultDisplayExe();

namespace internal {
// The parts of the rules above that depend on the machine, for tests.
Path RootFrom(std::string_view env_value, const Path& system_state_dir, const Path& temp_dir);
Path InstallRootFrom(const Path& program_path, const std::vector<Path>& program_roots);
Path DefaultDisplayExeFrom(const std::vector<Path>& program_roots);
// MkdirAll with the root checks of EnsureLayout; `temp_root` marks a root in the temporary folder.
base::Status EnsureLayoutAt(const Path& root, bool temp_root, bool running_as_root);
// EnsureLayout with the machine's facts given.
base::Status EnsureLayoutFor(std::string_view env_value, const Path& system_state_dir, const Path& temp_dir,
                             bool running_as_root);
}  // namespace internal

}  // namespace orvek::paths
