// The local-mode editor: an operator builds a playlist of local files, web streams and attraction
// packages on the screen itself and sets playing hours and a window size. This turns the stored
// plan into editor rows and rows into a plan with fixed local ids, brings media files into the
// cache, clears the playback state when local mode is switched on or off, and applies a screen
// resolution to the player configuration.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "config/config.h"
#include "plan/plan.h"

namespace orvek::local {

inline constexpr std::string_view kLocalPlayerID = "00000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kLocalPlaylistID = "00000000-0000-4000-8000-000000000002";
// The largest media file an import accepts.
inline constexpr std::uint64_t kMaxImportBytes = 536870912;
// The longest time one row may stay on screen.
inline constexpr int kMaxDurationSec = 86400;
// Refusals of the editor's operations.
inline constexpr std::string_view kNotLocal = "local mode is not enabled";
inline constexpr std::string_view kSwitchedDuringUpload =
    "upload failed: the mode was switched during the upload";
inline constexpr std::string_view kUploadUnavailable =
    "local attraction upload is not available on prod builds";
// The player name stored when local mode is switched on.
inline constexpr std::string_view kLocalPlayerName = "Локальный плеер";

// One editor row. JSON keys in this order: mediaObjectId, mediaId (when not empty), type, name
// (when not empty), filename, streamUrl, attractionId (each when not empty), durationSec.
struct EditorItem {
  std::string media_object_id;
  std::string media_id;
  std::string type;  // "image", "video", "stream" or "attraction"
  std::string name;
  std::string filename;
  std::string stream_url;
  std::string attraction_id;
  double duration_sec = 0;  // 0 or less: the type's default

  friend bool operator==(const EditorItem&, const EditorItem&) = default;
};

// The editor's view. JSON keys: mode, startTime, endTime, items, mediaFiles (null when absent),
// mediaLastDir (when not empty), planOk, inventoryOk.
struct EditorState {
  std::string mode;
  std::string start_time;
  std::string end_time;
  std::vector<EditorItem> items;
  std::optional<std::vector<std::string>> media_files = std::vector<std::string>{};
  std::string media_last_dir;
  bool plan_ok = false;
  bool inventory_ok = false;
};

// Body of the schedule and enable routes: startTime, endTime, screenResolution.
struct SchedulePayload {
  std::string start_time;
  std::string end_time;
  std::string screen_resolution;
};

// Body of the playlist route: items.
struct PlaylistPayload {
  std::vector<EditorItem> items;
};

void to_json(nlohmann::ordered_json& j, const EditorItem& item);
void from_json(const nlohmann::json& j, EditorItem& item);
void to_json(nlohmann::ordered_json& j, const EditorState& state);
void from_json(const nlohmann::json& j, SchedulePayload& payload);
void from_json(const nlohmann::json& j, PlaylistPayload& payload);

// The editor's view for the configuration's mode, times and last folder. Outside local mode: empty
// rows and files, both flags false, nothing read. In local mode: rows from the stored plan, the
// media cache's files (null when there are none) and the plan's local validity and inventory.
// Errors: the plan's or the media folder's.
base::Result<EditorState> LoadEditor(std::string_view mode, std::string_view start_time,
                                     std::string_view end_time, std::string_view last_dir);

// The local plan of `rows`: version 4, the fixed local ids, the normalised hours as an active
// schedule, one item per row. The first bad row fails the build with "item <i>: <why>".
base::Result<plan::Document> BuildDocument(const std::vector<EditorItem>& rows, std::string_view start_time,
                                           std::string_view end_time);
// BuildDocument, then the plan saved. A failure leaves the stored plan as it was. A row whose
// durationSec is above kMaxDurationSec fails with "item <i>: durationSec must be at most 86400".
base::Status SavePlaylist(const std::vector<EditorItem>& rows, std::string_view start_time,
                          std::string_view end_time);

// Both times as "HH:MM", or empty when a time doesn't read as one.
std::pair<std::string, std::string> NormalizeSchedule(std::string_view start_time, std::string_view end_time);

// Names of the files in the media cache in directory order, without folders and dot-names. A
// missing folder is an empty list.
base::Result<std::vector<std::string>> ListMediaFiles();

// "image", "video" or "attraction" by the final path element's extension (any case); "" when
// unsupported.
std::string MediaTypeFromName(std::string_view name);

// A media file streamed into the media cache: written under a hidden, unique temporary name in the
// cache folder and moved over "<cache>/<name>" only when complete, so neither a failed upload nor
// two uploads of one name leave a damaged file. Abandoned without Commit, the temporary file is
// removed.
class MediaUpload {
 public:
  // `name` is a plain file name (no folder, not "." or ".."); the file gets the permission bits
  // `mode`. Makes the data folders first.
  static base::Result<MediaUpload> Begin(std::string_view name, mode_t mode = 0644);
  MediaUpload(MediaUpload&&) noexcept;
  MediaUpload& operator=(MediaUpload&&) = delete;
  ~MediaUpload();

  // Appends data. "file too large" once more than kMaxImportBytes came (the file is removed at
  // once); "upload failed: <reason>" ("no space left on device") when writing fails.
  base::Status Write(std::string_view data);
  // Syncs and moves the file into place, in local mode only (kNotLocal) and never while the mode is
  // being switched. A switch since Begin cleared the cache and the upload with it: kSwitchedDuringUpload.
  // Errors: "upload failed: <reason>", kNotLocal, kSwitchedDuringUpload; the file is removed.
  base::Status Commit();
  // A mode switch began since Begin: it cleared the cache, and the temporary file with it.
  bool ModeSwitched() const;
  // Bytes written so far.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  MediaUpload(int fd, std::filesystem::path temp, std::filesystem::path target, std::uint64_t mode_changes);
  void Discard();
  int fd_ = -1;
  std::uint64_t mode_changes_ = 0;  // the mode switches begun before the upload began
  std::filesystem::path temp_;
  std::filesystem::path target_;
  std::uint64_t size_ = 0;
};

// Copies what `read` gives (it returns the bytes read, 0 at the end, or -1 on failure) into the
// media cache under `name`, through a MediaUpload, with the permission bits `mode`.
base::Status ImportUploadedMedia(const std::function<long(char*, std::size_t)>& read, std::string_view name,
                                 mode_t mode = 0644);

struct ImportedMedia {
  std::string filename;
  std::string type;
};

// Copies the file at `path` into the media cache. The path must be absolute; the file must exist,
// not be a folder and not exceed kMaxImportBytes, and its name must have a media type, before it is
// opened with the rights of the user signed in at the screen (when the service runs as root), as a
// regular file. Errors, in that order: "invalid path", "path must be absolute", "file not found",
// "path is a directory", "file too large", "invalid filename", "unsupported file type", "cannot
// read file", "not a regular file", and the import's.
base::Result<ImportedMedia> ImportMediaFromPath(std::string_view path);

// Installs the attraction package in the file `package` under the attractions cache (replacing an
// installed one of the same id), completes its manifest with this player's hub endpoints, checks
// and saves it, and gives the package's editor row: a new row id, the manifest's name (else id) as
// media id and name, the trimmed `source_name` (else "<id>.attraction") as file name, the
// manifest's id and slot duration. Errors come back as the import, the configuration, the hub
// session or the manifest gave them.
base::Result<EditorItem> ImportAttractionPackage(const std::filesystem::path& package,
                                                 std::string_view source_name);
// ImportAttractionPackage of the file at `path`, named by its last element. The file is opened
// with the rights of the user signed in at the screen (when the service runs as root) and must be a
// regular file. Errors: "invalid path", "path must be absolute", "expected .attraction file" (any
// letter case), "file not found", "path is a directory", "cannot read file", "not a regular file",
// and the import's.
base::Result<EditorItem> ImportAttractionFromPath(std::string_view path);

// Switching local mode and the editor's writes. Each is decided as a whole: a refusal or failure
// leaves the configuration, plan and caches as they were, except where said. Errors that the
// caller answers as a refused request (400) carry base::ErrorKind::kInvalidArgument; any other is a
// failure of this machine (500). Outside local mode the writes are refused with kNotLocal.
//
// Local mode on: the screen resolution is checked first (a bad one is refused before anything is
// cleared); then, as a change of the mode gate (a content reconcile pass in progress is canceled
// and waited for), the playback state and the cloud event log buffer are cleared and the
// configuration is saved with mode "local", the cloud link emptied, the local player name and
// playlist id, the normalised hours (08:00 and 22:00 when absent or unreadable), an empty last
// folder and the resolution. Returns the saved configuration.
base::Result<config::File> EnableLocalMode(const SchedulePayload& request);
// Local mode off, as a change of the mode gate: the playback state and the cloud event log buffer
// cleared, then mode, player name, playlist id, hours and last folder emptied.
base::Result<config::File> DisableLocalMode();
// The playing hours ("invalid startTime", "invalid endTime" for a time that doesn't read as one)
// and the screen resolution (as ApplyScreenResolution) saved; a stored plan with items takes the
// new hours (a failure there is only logged).
base::Result<config::File> SetPlayingHours(const SchedulePayload& request);
// The rows saved as the local plan with the stored hours ("playlist must contain at least one
// item", a row's error as BuildDocument gives it). Returns the configuration it used.
base::Result<config::File> SaveLocalPlaylist(const std::vector<EditorItem>& rows);
// The folder the file picker opens in, made absolute ("dir required", "invalid dir"). Returns it.
base::Result<std::string> SetMediaLastDir(std::string_view dir);
// SetMediaLastDir with the folder of a picked file's path.
base::Result<std::string> RememberFolderOf(std::string_view picked_path);

// The build is non-production: attraction packages may be imported locally.
bool AttractionUploadAvailable();

// An empty local plan, the media and newspaper caches pruned to nothing (failures are only
// logged), and leftover upload files removed. Installed attraction packages stay.
base::Status ClearPlaybackState();

// Removes the temporary files of uploads in the media cache (an upload cut off by the end of the
// process leaves one). Not to be run beside uploads: for the service's start-up and
// ClearPlaybackState. A missing folder is fine.
base::Status RemoveUploadLeftovers();

// A blank resolution clears the fixed window size and the stored window position; another must
// parse ("invalid screen resolution") and is stored trimmed. Changes `file` only on success.
base::Status ApplyScreenResolution(config::File& file, std::string_view resolution);

namespace internal {
// Who opens files named by a request; the signed-in session's user when the service runs as root.
struct Identity {
  bool own = true;  // open with the service's own rights
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
// Test seam: replaces the lookup of the identity; empty restores it.
void SetIdentityForTest(std::function<base::Result<Identity>()> fn);
// Opens `path` read-only as `who` without following it into a FIFO's wait. Returns the descriptor
// or the errno.
base::Result<int> OpenAs(const Identity& who, const std::filesystem::path& path);
}  // namespace internal

}  // namespace orvek::local
