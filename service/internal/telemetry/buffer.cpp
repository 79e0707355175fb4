// The log buffer file: one compact JSON record per line, at most 10000 lines and 10 MiB. Every
// read-modify-write holds the buffer lock. Appends that need no trimming go to the end of the file
// in place, and a trim makes room for many lines at once, so a full buffer is rewritten once per
// block of new lines rather than for each; every change but an append in place rewrites the file
// through a temporary file and a rename, so a crash leaves the old buffer or the new one, never a
// torn one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "paths/paths.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry.h"

namespace orvek::telemetry {
namespace {

using base::TrimView;

namespace fs = std::filesystem;
using internal::kMaxBytes;
using internal::kMaxLines;

// The buffer's state is never destroyed: the worker may still be appending while the process ends.
std::mutex& BufferMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// What the last write left in the file, so that an append needs neither to read nor to rewrite it.
// Trusted only while the file is the very one written (same inode, size and modification time).
struct FileCache {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::deque<std::size_t> lengths;  // of each line, oldest first
  std::size_t joined = 0;           // bytes of the lines joined by "\n"
};

FileCache& Cache() {
  static auto* cache = new FileCache;
  return *cache;
}

bool Matches(const FileCache& c, const struct stat& st) {
  return c.valid && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Requires: BufferMutex held.
void Remember(const fs::path& path, std::deque<std::size_t> lengths, std::size_t joined) {
  FileCache& c = Cache();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    c.valid = false;
    return;
  }
  c = FileCache{.valid = true,
                .dev = st.st_dev,
                .ino = st.st_ino,
                .size = st.st_size,
                .mtime = st.st_mtim,
                .lengths = std::move(lengths),
                .joined = joined};
}

enum class ReadOutcome { kOk, kMissing, kFailed };

// The buffer's lines: the content trimmed, split at "\n", each piece trimmed, empty ones skipped.
// Requires: BufferMutex held.
ReadOutcome ReadLines(const fs::path& path, std::vector<std::string>& lines) {
  lines.clear();
  auto content = base::ReadFile(path);
  if (!content)
    return content.error().Is(base::ErrorKind::kNotFound) ? ReadOutcome::kMissing : ReadOutcome::kFailed;
  std::string_view rest = TrimView(*content);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view piece = TrimView(rest.substr(0, nl));
    if (!piece.empty()) lines.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return ReadOutcome::kOk;
}

std::size_t Joined(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return lines.empty() ? 0 : n + lines.size() - 1;
}

// The buffer's limits: past 10000 lines only the last 9000 stay, then the oldest tenth of the
// lines (at least one) is dropped until the lines joined by "\n" fit in 10 MiB or one line is left.
// Either way a full buffer makes room for many lines at once: they are then appended in place, and
// the whole file is rewritten once for each of those blocks instead of once for every new line.
void TrimLines(std::vector<std::string>& lines) {
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - (kMaxLines - kMaxLines / 10));
  std::size_t joined = Joined(lines);
  while (joined > kMaxBytes && lines.size() > 1) {
    const std::size_t drop = std::max<std::size_t>(lines.size() / 10, 1);
    for (std::size_t i = 0; i < drop; ++i) joined -= lines[i].size() + 1;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

// Trims and writes `lines` as the whole buffer, or deletes the file when none are left. A failed
// write leaves the old file as it was.
// Requires: BufferMutex held.
void RewriteLines(const fs::path& path, std::vector<std::string> lines) {
  Cache().valid = false;
  TrimLines(lines);
  if (lines.empty()) {
    ::unlink(path.c_str());
    return;
  }
  std::string data;
  std::deque<std::size_t> lengths;
  for (const auto& l : lines) {
    data += l;
    data += '\n';
    lengths.push_back(l.size());
  }
  const std::size_t joined = data.size() - 1;
  if (base::WriteFileAtomic(path, data, {.mode = 0644})) Remember(path, std::move(lengths), joined);
}

// RewriteLines for `kept`, what a flush or a drop leaves of the buffer's `lines`; skipped when that
// is every line and within the limits. The flush runs every 90 s: rewriting a full buffer that
// often, unchanged, would wear the disk down while the player is offline.
// Requires: BufferMutex held.
void RewriteUnlessUnchanged(const fs::path& path, const std::vector<std::string>& lines,
                            std::vector<std::string> kept) {
  if (!kept.empty() && kept.size() == lines.size() && kept.size() <= kMaxLines && Joined(kept) <= kMaxBytes)
    return;
  RewriteLines(path, std::move(kept));
}

// Creates the state folder and its parents (0755) when missing.
bool EnsureStateDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(dir, ec);
}

// Appends `line` at the end of the file, which the cache describes. False when that could not be
// done cleanly; the cache is then forgotten and the caller rewrites the buffer.
// Requires: BufferMutex held.
bool AppendInPlace(const fs::path& path, const std::string& line) {
  FileCache& c = Cache();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !Matches(c, st)) return false;
  const std::size_t n = c.lengths.size();
  const std::size_t joined = n == 0 ? line.size() : c.joined + 1 + line.size();
  if (n + 1 > kMaxLines || joined > kMaxBytes) return false;

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const std::string data = line + "\n";
  std::string_view rest = data;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  struct stat after {};
  ok = ::fstat(fd, &after) == 0 && ok;
  ::close(fd);
  if (!ok) {
    // The line is lost, as with any failed write. A short write may have left part of it behind;
    // the next append rewrites the file and carries that piece as text until a flush drops it,
    // the way it treats any line that does not parse.
    c.valid = false;
    return true;
  }
  c.lengths.push_back(line.size());
  c.joined = joined;
  c.size = after.st_size;
  c.mtime = after.st_mtim;
  return true;
}

// Requires: BufferMutex held.
std::vector<BufferRecord> ParseRecords(const std::vector<std::string>& lines,
                                       std::vector<std::string>* texts) {
  std::vector<BufferRecord> out;
  for (const auto& l : lines) {
    auto r = DecodeBufferRecord(l);
    if (!r) continue;
    out.push_back(std::move(*r));
    if (texts) texts->push_back(l);
  }
  return out;
}

}  // namespace

namespace internal {

void AppendRecordLine(const std::string& line) {
  const fs::path path = paths::LogBufferPath();
  std::lock_guard lock(BufferMutex());
  if (!EnsureStateDir(path.parent_path())) return;
  if (AppendInPlace(path, line)) return;
  std::vector<std::string> lines;
  // A buffer that exists but can't be read is not replaced: the new line is lost, not the old ones.
  if (ReadLines(path, lines) == ReadOutcome::kFailed) return;
  lines.push_back(line);
  RewriteLines(path, std::move(lines));
}

void ForgetBufferCache() {
  std::lock_guard lock(BufferMutex());
  Cache().valid = false;
}

}  // namespace internal

void SyncBuffer() {
  const fs::path path = paths::LogBufferPath();
  std::lock_guard lock(BufferMutex());
  // Rewrites are synced as they are made (and name the file in its folder); appends are not.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::fsync(fd) != 0) base::Logf("telemetry: sync {}: {}", path.string(), base::ErrnoText(errno));
  ::close(fd);
}

base::Status ClearBuffer() {
  const fs::path path = paths::LogBufferPath();
  std::lock_guard lock(BufferMutex());
  Cache().valid = false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::Error::FromErrno("remove", path.string(), errno));
  }
  const fs::path pending = paths::PendingStatusDir();
  std::error_code ec;
  fs::directory_iterator it(pending, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(base::Error::FromErrno("open", pending.string(), ec.value()));
  }
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    std::error_code rm_ec;
    fs::remove(entry.path(), rm_ec);
  }
  return {};
}

std::vector<BufferRecord> ReadLogBufferRecords() {
  const fs::path path = paths::LogBufferPath();
  std::vector<std::string> lines;
  std::lock_guard lock(BufferMutex());
  if (ReadLines(path, lines) != ReadOutcome::kOk) return {};
  std::vector<BufferRecord> out;
  for (auto& r : ParseRecords(lines, nullptr)) {
    if (r.kind == "log" && r.log) out.push_back(std::move(r));
  }
  return out;
}

void DropLogBufferRecords(const std::vector<BufferRecord>& records) {
  std::set<std::string> sent;
  for (const auto& r : records) {
    if (r.log) sent.insert(EncodeBufferRecord(r));
  }
  if (sent.empty()) return;
  const fs::path path = paths::LogBufferPath();
  std::vector<std::string> lines;
  std::lock_guard lock(BufferMutex());
  if (ReadLines(path, lines) != ReadOutcome::kOk) return;
  std::vector<std::string> texts;
  const auto parsed = ParseRecords(lines, &texts);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (parsed[i].kind == "log" && sent.contains(EncodeBufferRecord(parsed[i]))) continue;
    kept.push_back(std::move(texts[i]));
  }
  RewriteUnlessUnchanged(path, lines, std::move(kept));
}

namespace internal {

void FlushBufferLines() {
  const fs::path path = paths::LogBufferPath();
  std::vector<std::string> lines;
  std::lock_guard lock(BufferMutex());
  if (ReadLines(path, lines) != ReadOutcome::kOk) return;
  std::vector<std::string> texts;
  const auto parsed = ParseRecords(lines, &texts);
  if (parsed.empty()) return;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const BufferRecord& r = parsed[i];
    if (r.kind == "log") {
      kept.push_back(std::move(texts[i]));
      continue;
    }
    if (r.kind == "status" || r.kind == "media_show") {
      if (const auto image = TrimView(r.status_jpeg_path); !image.empty()) {
        std::error_code ec;
        fs::remove(fs::path(std::string(image)), ec);
      }
    }
  }
  RewriteUnlessUnchanged(path, lines, std::move(kept));
}

}  // namespace internal

std::string EncodeBufferRecord(const BufferRecord& r) {
  nlohmann::ordered_json j;
  j["kind"] = r.kind;
  j["bufferedAt"] = r.buffered_at;
  if (r.log) j["log"] = *r.log;
  if (!r.media_id.empty()) j["mediaId"] = r.media_id;
  if (!r.status.empty()) j["status"] = r.status;
  if (!r.status_jpeg_path.empty()) j["statusJpegPath"] = r.status_jpeg_path;
  return base::DumpCompact(j);
}

base::Result<BufferRecord> DecodeBufferRecord(std::string_view line) {
  auto parsed = base::ParseOrderedJson(line);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(base::Error("buffer record: not a JSON object"));
  BufferRecord r;
  try {
    base::ReadMember(*parsed, "kind", r.kind);
    base::ReadMember(*parsed, "bufferedAt", r.buffered_at);
    if (auto it = parsed->find("log"); it != parsed->end() && !it->is_null())
      r.log = it->get<playerapi::LogEntry>();
    base::ReadMember(*parsed, "mediaId", r.media_id);
    base::ReadMember(*parsed, "status", r.status);
    base::ReadMember(*parsed, "statusJpegPath", r.status_jpeg_path);
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("buffer record: {}", e.what()));
  }
  return r;
}

}  // namespace orvek::telemetry
