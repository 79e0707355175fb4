// The photo store (state/audit-photos): camera photos waiting for upload, each a JPEG and its
// metadata under the same photo id, bounded by age (24 h), count (2000) and size (500 MiB); and
// their upload, oldest first, as zip packages "audit.photos" of at most 50 MiB. One process-wide
// lock guards every save, listing, pruning and removal; reading photos and uploading run outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace orvek::mediaaudit {

inline constexpr std::chrono::hours kMaxPhotoAge{24};
inline constexpr std::size_t kMaxStoredPhotos = 2000;
inline constexpr std::uint64_t kMaxStoredPhotoBytes = 524'288'000;
inline constexpr std::size_t kZipReservePerPhoto = 4096;

// JSON keys in this order: client_event_id, kind?, media_id?, media_object_id?, show_at?,
// captured_at, time_zone?, post_id?, widget_id? ("?": left out when empty).
struct PhotoMeta {
  std::string client_event_id;
  std::string kind;
  std::string media_id;
  std::string media_object_id;
  std::string show_at;
  std::string captured_at;  // UTC, RFC 3339, whole seconds
  std::string time_zone;
  std::string post_id;
  std::string widget_id;

  friend bool operator==(const PhotoMeta&, const PhotoMeta&) = default;
};
void to_json(nlohmann::ordered_json& j, const PhotoMeta& m);
void from_json(const nlohmann::ordered_json& j, PhotoMeta& m);

struct PendingPhoto {
  std::string id;
  std::filesystem::path jpeg_path;
  std::filesystem::path meta_path;
  PhotoMeta meta;                                  // client_event_id set to the id when it was empty
  std::chrono::system_clock::time_point mod_time;  // of the JPEG file
  std::uint64_t bytes = 0;
};

// Stores one photo (a photo with the same id is replaced), pruning the store before and after.
// A failure leaves no temporary or half photo behind.
base::Status SavePendingPhoto(std::string_view jpeg, PhotoMeta meta, base::Clock& clock = base::RealClock());
// Prunes (ignoring a failure), then lists the photos oldest first. Only photos whose metadata
// reads and decodes are listed.
base::Result<std::vector<PendingPhoto>> ListPendingPhotos(base::Clock& clock = base::RealClock());
// Deletes the photo's two files; errors are ignored.
void RemovePendingPhoto(const PendingPhoto& photo);

// ASCII letters, digits, "-" and "_" kept, one "_" for every other character (by character, not
// byte); the ends trimmed first; a new UUID when nothing remains.
std::string SanitizePhotoID(std::string_view text);

struct PhotoZip {
  std::string bytes;
  int photos = 0;
  std::string earliest;  // of the non-empty captured_at texts, compared as texts
  std::string latest;
};
struct PhotoBatchItem {
  PendingPhoto photo;
  std::string jpeg;
};
// A zip, in memory: each photo as "<sanitised id>.jpg" (Deflate, the time of its captured_at, else
// its show_at, in UTC), then "manifest.json" listing them in order.
base::Result<PhotoZip> BuildPhotosZip(const std::vector<PhotoBatchItem>& items,
                                      base::Clock& clock = base::RealClock());
// The first of the two texts that parses as RFC 3339, else now; in UTC.
std::chrono::system_clock::time_point ZipEntryModTime(std::string_view first, std::string_view second,
                                                      base::Clock& clock = base::RealClock());

struct PhotoFlush {
  int packages = 0;                  // packages uploaded
  std::optional<base::Error> error;  // the failure that ended the walk
};
// Uploads the stored photos, oldest first, in packages up to the "audit.photos" cap; each
// package's photos are deleted once it is uploaded. A failed package ends the walk; its photos and
// the later ones stay. Nothing to do for an unlinked player. A done context stops the walk before
// its next upload. Flushes take turns, so no photo goes out twice; one whose context ends while it
// waits for its turn returns that error and sends nothing.
PhotoFlush FlushPhotosViaIngest(const base::Context& ctx = base::Context(),
                                base::Clock& clock = base::RealClock());

}  // namespace orvek::mediaaudit
