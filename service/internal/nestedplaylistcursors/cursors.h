// Where the display stopped in each nested playlist (state/nested-playlist-cursors.json), so the
// next visit goes on from there. A position is forgotten when its playlist changes or leaves the
// plan.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plan/plan.h"

namespace orvek::nestedplaylistcursors {

struct Entry {
  int index = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Cursor key -> position. Written as a JSON object of {"index": n} members, keys sorted, indented
// by two spaces plus a newline; an empty document as {}.
using Document = std::map<std::string, Entry>;

// Reads the cursors. Missing file or JSON null: empty. A file that does not decode is set aside as
// "<name>.corrupt-<UTC>" and the cursors start empty (they are only playback positions); an error
// only when setting it aside failed. Other read errors are returned.
base::Result<Document> Load();

// Replaces the file with `doc` (data folders made first; temporary file and rename).
base::Status Save(const Document& doc);

// Sets one cursor. Load, change and save happen under one lock, so concurrent callers never undo
// each other.
base::Status SetIndex(std::string_view key, int index);

// Forgets the cursors of playlists that changed or left the plan between `previous` and `next`.
// When neither plan has a playlist item the file is not touched at all. Saves only when something
// was removed. Runs under the same lock as SetIndex.
base::Status SyncWithPlan(const plan::Document& previous, const plan::Document& next);

// The first non-empty of config "sourcePlaylistId" and "source_playlist_id", else the trimmed
// mediaObjectId.
std::string CursorKey(const plan::Item& item);

namespace internal {
// key|config (compact, sorted keys; left out when empty)|one part per nested item:
// "mediaObjectId|type|config|mediaObjectUpdatedAt|mediaUpdatedAt".
std::string PlaylistSlotFingerprint(const plan::Item& item);
// Cursor key -> fingerprint over the plan's top-level playlists with a non-empty key; a later
// item with the same key wins.
std::map<std::string, std::string> PlaylistFingerprints(const plan::Document& doc);
}  // namespace internal

}  // namespace orvek::nestedplaylistcursors
