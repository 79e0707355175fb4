#include "mediaaudit/photos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apireach/apireach.h"
#include "base/atomic_file.h"
#include "base/context_mutex.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "ingest/ingest.h"
#include "mediaaudit/camera.h"
#include "mediaaudit/show.h"
#include "paths/paths.h"
#include "playerapi/playerapi.h"

namespace orvek::mediaaudit {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPhotosPackage = "audit.photos";

std::mutex& StoreMutex() {
  static std::mutex mu;
  return mu;
}

// One photo upload at a time: the hourly flush and a cloud task's both list the stored photos, and
// one that went ahead would send the photos the other is sending. A flush takes its turn before it
// lists them and keeps it until it has deleted what it sent; a long upload can hold the turn, so
// the wait ends with the waiter's own context.
base::ContextMutex& UploadTurn() {
  static base::ContextMutex turn;
  return turn;
}

// Writes and syncs `data` to a new file `path` (replacing one of that name).
base::Status WriteSynced(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open", path.string(), errno));
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Error::FromErrno("write", path.string(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(base::Error::FromErrno("sync", path.string(), err));
  }
  if (::close(fd) != 0) return std::unexpected(base::Error::FromErrno("close", path.string(), errno));
  return {};
}

base::Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(base::Error::FromErrno("rename", from.string() + " " + to.string(), errno));
  return {};
}

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Requires: StoreMutex() held.
base::Result<std::vector<PendingPhoto>> ListLocked() {
  std::vector<PendingPhoto> out;
  const fs::path dir = paths::AuditPhotosDir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(base::Error::FromErrno("read dir", dir.string(), ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jpg")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    PendingPhoto p;
    p.id = name.substr(0, name.size() - 4);
    p.jpeg_path = it->path();
    p.meta_path = dir / (p.id + ".json");
    auto text = base::ReadFile(p.meta_path);
    if (!text) continue;
    auto parsed = base::ParseOrderedJson(*text);
    if (!parsed) continue;
    try {
      p.meta = parsed->get<PhotoMeta>();
    } catch (const std::exception&) {
      continue;
    }
    if (p.meta.client_event_id.empty()) p.meta.client_event_id = p.id;
    p.mod_time =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    p.bytes = static_cast<std::uint64_t>(st.st_size);
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PendingPhoto& a, const PendingPhoto& b) { return a.mod_time < b.mod_time; });
  return out;
}

void RemoveLocked(const PendingPhoto& p) {
  RemoveQuietly(p.jpeg_path);
  RemoveQuietly(p.meta_path);
}

// Requires: StoreMutex() held.
base::Status PruneLocked(base::Clock& clock) {
  auto photos = ListLocked();
  if (!photos) return std::unexpected(photos.error());
  const auto now = clock.Now();
  std::vector<PendingPhoto> kept;
  for (auto& p : *photos) {
    if (now - p.mod_time > kMaxPhotoAge) {
      RemoveLocked(p);
    } else {
      kept.push_back(std::move(p));
    }
  }
  std::size_t first = 0;
  while (kept.size() - first > kMaxStoredPhotos) RemoveLocked(kept[first++]);
  std::uint64_t total = 0;
  for (std::size_t i = first; i < kept.size(); ++i) total += kept[i].bytes;
  while (total > kMaxStoredPhotoBytes && first < kept.size()) {
    total -= kept[first].bytes;
    RemoveLocked(kept[first++]);
  }
  return {};
}

std::uint16_t DosTime(const std::chrono::hh_mm_ss<std::chrono::seconds>& t) {
  return static_cast<std::uint16_t>((t.hours().count() << 11) | (t.minutes().count() << 5) |
                                    (t.seconds().count() / 2));
}

std::uint16_t DosDate(const std::chrono::year_month_day& d) {
  return static_cast<std::uint16_t>(((static_cast<int>(d.year()) - 1980) << 9) |
                                    (static_cast<unsigned>(d.month()) << 5) | static_cast<unsigned>(d.day()));
}

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// Adds `data` (kept alive by the caller until the archive is closed) as `name`.
base::Status AddEntry(zip_t* za, const std::string& name, std::string_view data,
                      std::chrono::system_clock::time_point mod) {
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (!src) return std::unexpected(base::Errorf("zip {}: {}", name, zip_strerror(za)));
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return std::unexpected(base::Errorf("zip {}: {}", name, zip_strerror(za)));
  }
  // DOS time fields hold no zone: they carry the UTC time.
  const auto min_time = std::chrono::sys_days(std::chrono::year(1980) / 1 / 1);
  if (mod < min_time) mod = min_time;
  const auto day = std::chrono::floor<std::chrono::days>(mod);
  const std::chrono::hh_mm_ss<std::chrono::seconds> tod(std::chrono::floor<std::chrono::seconds>(mod - day));
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(za, static_cast<zip_uint64_t>(idx), DosTime(tod),
                           DosDate(std::chrono::year_month_day(day)), 0) != 0)
    return std::unexpected(base::Errorf("zip {}: {}", name, zip_strerror(za)));
  return {};
}

base::Status UploadPackage(std::vector<PhotoBatchItem>& items, const playerapi::Client& client,
                           std::string_view player_id, base::Clock& clock) {
  if (items.empty()) return {};
  auto zip = BuildPhotosZip(items, clock);
  if (!zip) return std::unexpected(zip.error());
  std::vector<PendingPhoto> photos;
  photos.reserve(items.size());
  for (auto& item : items) photos.push_back(std::move(item.photo));
  // The photos' bytes are in the zip now; holding both would double the peak.
  items.clear();
  items.shrink_to_fit();

  const std::size_t cap = ingest::MaxPayloadBytesFor(kPhotosPackage);
  if (zip->bytes.size() > cap)
    return std::unexpected(base::Errorf("audit.photos zip exceeds limit: {} > {}", zip->bytes.size(), cap));
  ingest::Manifest m{.package = std::string(kPhotosPackage),
                     .batch_id = NewUUID(),
                     .created_at = base::FormatRFC3339(clock.Now())};
  if (!zip->earliest.empty() || !zip->latest.empty()) m.period = ingest::Period{zip->earliest, zip->latest};
  m.stats = {{"photos", zip->photos}, {"bytes", static_cast<std::int64_t>(zip->bytes.size())}};
  m.filename = ingest::BuildFilename(kPhotosPackage, m.batch_id, "zip");
  m.content_type = "application/zip";
  // Not cut short by the job's time-out: the request has its own bound.
  if (auto st = ingest::Post(base::Background(), &client, player_id, zip->bytes, m); !st) {
    // The package's photos stay for the next flush.
    return st;
  }
  for (const auto& p : photos) RemovePendingPhoto(p);
  apireach::Mark();
  base::Logf("ingest audit.photos: uploaded zip batch {} ({} photos, {} bytes)", m.batch_id, zip->photos,
             zip->bytes.size());
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PhotoMeta& m) {
  j = nlohmann::ordered_json::object();
  j["client_event_id"] = m.client_event_id;
  base::PutIfNotEmpty(j, "kind", m.kind);
  base::PutIfNotEmpty(j, "media_id", m.media_id);
  base::PutIfNotEmpty(j, "media_object_id", m.media_object_id);
  base::PutIfNotEmpty(j, "show_at", m.show_at);
  j["captured_at"] = m.captured_at;
  base::PutIfNotEmpty(j, "time_zone", m.time_zone);
  base::PutIfNotEmpty(j, "post_id", m.post_id);
  base::PutIfNotEmpty(j, "widget_id", m.widget_id);
}

void from_json(const nlohmann::ordered_json& j, PhotoMeta& m) {
  base::ReadMember(j, "client_event_id", m.client_event_id);
  base::ReadMember(j, "kind", m.kind);
  base::ReadMember(j, "media_id", m.media_id);
  base::ReadMember(j, "media_object_id", m.media_object_id);
  base::ReadMember(j, "show_at", m.show_at);
  base::ReadMember(j, "captured_at", m.captured_at);
  base::ReadMember(j, "time_zone", m.time_zone);
  base::ReadMember(j, "post_id", m.post_id);
  base::ReadMember(j, "widget_id", m.widget_id);
}

std::string SanitizePhotoID(std::string_view text) {
  text = base::TrimView(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character: a well-formed UTF-8 sequence counts once, a stray byte alone.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    if (len > 1) {
      if (i + len > text.size()) {
        len = 1;
      } else {
        for (std::size_t k = 1; k < len; ++k) {
          if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            len = 1;
            break;
          }
        }
      }
    }
    out += '_';
    i += len;
  }
  return out.empty() ? NewUUID() : out;
}

base::Status SavePendingPhoto(std::string_view jpeg, PhotoMeta meta, base::Clock& clock) {
  std::lock_guard lock(StoreMutex());
  if (auto st = paths::EnsureLayout(); !st) return st;
  (void)PruneLocked(clock);
  if (meta.client_event_id.empty()) meta.client_event_id = NewUUID();
  const std::string id = SanitizePhotoID(meta.client_event_id);
  const fs::path dir = paths::AuditPhotosDir();
  const fs::path jpg = dir / (id + ".jpg"), json = dir / (id + ".json");
  const fs::path jpg_tmp = dir / (id + ".jpg.tmp"), json_tmp = dir / (id + ".json.tmp");

  if (auto st = WriteSynced(jpg_tmp, jpeg); !st) {
    RemoveQuietly(jpg_tmp);
    return st;
  }
  const std::string meta_text = base::DumpCompact(nlohmann::ordered_json(meta));
  if (auto st = WriteSynced(json_tmp, meta_text); !st) {
    RemoveQuietly(jpg_tmp);
    RemoveQuietly(json_tmp);
    return st;
  }
  if (auto st = Rename(jpg_tmp, jpg); !st) {
    RemoveQuietly(jpg_tmp);
    RemoveQuietly(json_tmp);
    return st;
  }
  if (auto st = Rename(json_tmp, json); !st) {
    RemoveQuietly(jpg);
    RemoveQuietly(json_tmp);
    return st;
  }
  (void)base::SyncDir(dir);
  (void)PruneLocked(clock);
  return {};
}

base::Result<std::vector<PendingPhoto>> ListPendingPhotos(base::Clock& clock) {
  std::lock_guard lock(StoreMutex());
  (void)PruneLocked(clock);
  return ListLocked();
}

void RemovePendingPhoto(const PendingPhoto& photo) {
  std::lock_guard lock(StoreMutex());
  RemoveLocked(photo);
}

std::chrono::system_clock::time_point ZipEntryModTime(std::string_view first, std::string_view second,
                                                      base::Clock& clock) {
  for (std::string_view text : {first, second}) {
    if (text.empty()) continue;
    if (auto t = base::ParseRFC3339(text); t && !t->IsZero()) return t->time();
  }
  return clock.Now();
}

base::Result<PhotoZip> BuildPhotosZip(const std::vector<PhotoBatchItem>& items, base::Clock& clock) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  std::unique_ptr<zip_source_t, SourceDeleter> out(zip_source_buffer_create(nullptr, 0, 0, &zerr));
  if (!out) {
    const std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return std::unexpected(base::Errorf("zip: {}", why));
  }
  std::unique_ptr<zip_t, ZipDeleter> za(zip_open_from_source(out.get(), ZIP_TRUNCATE, &zerr));
  if (!za) {
    const std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return std::unexpected(base::Errorf("zip: {}", why));
  }
  zip_error_fini(&zerr);
  // The archive owns the source from here; keep it past zip_close to read the bytes.
  zip_source_keep(out.get());

  PhotoZip result;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const PhotoBatchItem& item : items) {
    const PhotoMeta& m = item.photo.meta;
    const std::string name = SanitizePhotoID(m.client_event_id) + ".jpg";
    if (auto st = AddEntry(za.get(), name, item.jpeg, ZipEntryModTime(m.captured_at, m.show_at, clock)); !st)
      return std::unexpected(st.error());
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["client_event_id"] = m.client_event_id;
    e["filename"] = name;
    base::PutIfNotEmpty(e, "kind", m.kind);
    base::PutIfNotEmpty(e, "media_id", m.media_id);
    base::PutIfNotEmpty(e, "media_object_id", m.media_object_id);
    base::PutIfNotEmpty(e, "show_at", m.show_at);
    base::PutIfNotEmpty(e, "captured_at", m.captured_at);
    base::PutIfNotEmpty(e, "time_zone", m.time_zone);
    base::PutIfNotEmpty(e, "post_id", m.post_id);
    base::PutIfNotEmpty(e, "widget_id", m.widget_id);
    entries.push_back(std::move(e));
    ++result.photos;
    if (!m.captured_at.empty()) {
      if (result.earliest.empty() || m.captured_at < result.earliest) result.earliest = m.captured_at;
      if (result.latest.empty() || m.captured_at > result.latest) result.latest = m.captured_at;
    }
  }
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest["photos"] = std::move(entries);
  const std::string manifest_text = base::DumpCompact(manifest);
  if (auto st = AddEntry(za.get(), "manifest.json", manifest_text,
                         ZipEntryModTime(result.latest, result.earliest, clock));
      !st)
    return std::unexpected(st.error());
  if (zip_close(za.get()) != 0) return std::unexpected(base::Errorf("zip: {}", zip_strerror(za.get())));
  (void)za.release();

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out.get(), &st) != 0 || zip_source_open(out.get()) != 0)
    return std::unexpected(base::Error("zip: cannot read the archive back"));
  result.bytes.resize(static_cast<std::size_t>(st.size));
  const zip_int64_t n = zip_source_read(out.get(), result.bytes.data(), st.size);
  zip_source_close(out.get());
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
    return std::unexpected(base::Error("zip: short read back"));
  return result;
}

PhotoFlush FlushPhotosViaIngest(const base::Context& ctx, base::Clock& clock) {
  PhotoFlush result;
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return result;
  const auto turn = base::LockWhileLive(UploadTurn(), ctx);
  if (!turn) {
    result.error = ctx.Err().value_or(base::CanceledError());
    return result;
  }
  auto photos = ListPendingPhotos(clock);
  if (!photos) {
    result.error = photos.error();
    return result;
  }
  if (photos->empty()) return result;

  const playerapi::Client client = playerapi::New(cfg->player_api_base_url, cfg->token);
  const std::size_t cap = ingest::MaxPayloadBytesFor(kPhotosPackage);
  std::vector<PhotoBatchItem> package;
  std::size_t reserved = 0;
  auto upload = [&]() -> base::Status {
    if (package.empty()) return {};
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto st = UploadPackage(package, client, cfg->player_id, clock);
    package.clear();
    reserved = 0;
    if (st) ++result.packages;
    return st;
  };
  for (PendingPhoto& p : *photos) {
    auto bytes = base::ReadFile(p.jpeg_path);
    if (!bytes) {
      base::Logf("mediaaudit: read pending photo {}: {}", p.id, bytes.error());
      continue;
    }
    if (!LooksLikeJPEG(*bytes)) {
      base::Logf("mediaaudit: drop non-jpeg pending photo {}", p.id);
      RemovePendingPhoto(p);
      continue;
    }
    const std::size_t size = bytes->size();
    if (!package.empty() && size + reserved + kZipReservePerPhoto > cap) {
      if (auto st = upload(); !st) {
        result.error = st.error();
        return result;
      }
    }
    if (size + kZipReservePerPhoto > cap) {
      base::Logf("mediaaudit: drop oversized pending photo {} bytes={}", p.id, size);
      RemovePendingPhoto(p);
      continue;
    }
    reserved += size + kZipReservePerPhoto;
    package.push_back({std::move(p), std::move(*bytes)});
  }
  if (auto st = upload(); !st) result.error = st.error();
  return result;
}

}  // namespace orvek::mediaaudit
