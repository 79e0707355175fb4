#include "mediaaudit/outbox.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/text.h"
#include "paths/paths.h"

namespace orvek::mediaaudit {
namespace {

std::mutex& OutboxMutex() {
  static std::mutex mu;
  return mu;
}

base::UploadTurns& UploadTurns() {
  static base::UploadTurns turns;
  return turns;
}

// Requires: OutboxMutex() held.
base::Status WriteLines(const std::vector<std::string>& lines) {
  std::string text;
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  text.reserve(total);
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  return base::WriteFileAtomic(paths::AuditOutboxPath(), text, {.mode = 0644, .dot_tmp_name = true});
}

}  // namespace

base::Result<std::vector<std::string>> ReadOutboxLines() {
  auto text = base::ReadFile(paths::AuditOutboxPath());
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::vector<std::string>{};
    return std::unexpected(text.error());
  }
  return base::SplitTrimmedLines(*text);
}

std::vector<ShowRecord> DecodeOutboxRecords(const std::vector<std::string>& lines) {
  std::vector<ShowRecord> records;
  records.reserve(lines.size());
  for (const auto& line : lines) {
    if (auto r = DecodeShowRecord(line)) records.push_back(std::move(*r));
  }
  return records;
}

void TrimOutboxLines(std::vector<std::string>& lines) {
  if (lines.size() > kMaxOutboxLines) lines.erase(lines.begin(), lines.end() - kMaxOutboxLines);
  std::size_t joined = 0;
  for (const auto& l : lines) joined += l.size();
  if (!lines.empty()) joined += lines.size() - 1;
  std::size_t drop = 0;
  while (joined > kMaxOutboxBytes && lines.size() - drop > 1) {
    joined -= lines[drop].size() + 1;
    ++drop;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
}

base::Status AppendOutboxLine(std::string_view line) {
  std::lock_guard lock(OutboxMutex());
  if (auto st = paths::EnsureLayout(); !st) return st;
  auto lines = ReadOutboxLines();
  if (!lines) return std::unexpected(lines.error());
  lines->emplace_back(line);
  TrimOutboxLines(*lines);
  return WriteLines(*lines);
}

base::Status RemoveOutboxLines(const std::vector<std::string>& sent) {
  std::lock_guard lock(OutboxMutex());
  auto lines = ReadOutboxLines();
  if (!lines) return std::unexpected(lines.error());
  const std::vector<std::string> kept = base::WithoutEachOnce(std::move(*lines), sent);
  return WriteLines(kept);
}

std::unique_lock<std::mutex> TakeOutboxUploadTurn() { return UploadTurns().Take(); }

int OutboxUploadsWaiting() { return UploadTurns().waiting(); }

RuntimeState LoadRuntime() {
  RuntimeState s;
  auto text = base::ReadFile(paths::AuditRuntimePath());
  if (!text) return s;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return s;
  try {
    base::ReadMember(*j, "lastFlushAt", s.last_flush_at);
    base::ReadMember(*j, "lastFlushError", s.last_flush_error);
    base::ReadMember(*j, "lastFlushBatchId", s.last_flush_batch_id);
    base::ReadMember(*j, "pendingCount", s.pending_count);
  } catch (const std::exception&) {
    return RuntimeState{};
  }
  return s;
}

void SaveRuntime(std::string_view last_flush_at, std::string_view error, std::string_view batch_id) {
  auto lines = ReadOutboxLines();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!last_flush_at.empty()) j["lastFlushAt"] = last_flush_at;
  if (!error.empty()) j["lastFlushError"] = error;
  if (!batch_id.empty()) j["lastFlushBatchId"] = batch_id;
  j["pendingCount"] = lines ? lines->size() : 0;
  // Written without the outbox lock, last writer wins: a unique temporary name keeps two writers
  // from mixing their bytes.
  (void)base::WriteFileAtomic(paths::AuditRuntimePath(), base::DumpCompact(j), {.mode = 0644});
}

RuntimeState Snapshot() {
  RuntimeState s = LoadRuntime();
  auto lines = ReadOutboxLines();
  s.pending_count = lines ? static_cast<int>(lines->size()) : 0;
  return s;
}

}  // namespace orvek::mediaaudit
