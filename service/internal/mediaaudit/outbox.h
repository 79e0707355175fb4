// The show outbox (state/audit-shows.ndjson): one compact JSON show record per line, oldest first,
// bounded by kMaxOutboxLines and kMaxOutboxBytes; and the audit's status file
// (state/audit-runtime.json) for the diagnostics route. Every rewrite of the outbox runs under one
// process-wide lock; reading it for an upload does not, but uploads take turns.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mediaaudit/show.h"

namespace orvek::mediaaudit {

inline constexpr std::size_t kMaxOutboxLines = 5000;
inline constexpr std::size_t kMaxOutboxBytes = 4 * 1024 * 1024;  // lines joined by "\n"

// The outbox's lines: trimmed, empty ones dropped. A missing file has none; a file that exists but
// can't be read is an error (never taken for an empty one).
base::Result<std::vector<std::string>> ReadOutboxLines();
// The lines that decode as show records, in order; the others are left out.
std::vector<ShowRecord> DecodeOutboxRecords(const std::vector<std::string>& lines);

// Appends `line`, then keeps the last kMaxOutboxLines lines and drops the oldest while the rest
// exceeds kMaxOutboxBytes (never the last line). An outbox that can't be read is left as it is and
// the error returned.
base::Status AppendOutboxLine(std::string_view line);
// Removes one occurrence of each of `sent` (the lines an upload read); lines appended since stay
// in their order.
base::Status RemoveOutboxLines(const std::vector<std::string>& sent);
// `lines` with the bounds applied (the same trim AppendOutboxLine does).
void TrimOutboxLines(std::vector<std::string>& lines);

// Uploads of the outbox take turns: an upload holds its turn from reading the lines until it has
// removed those it sent, so the next one reads only what is left and no show goes out twice.
[[nodiscard]] std::unique_lock<std::mutex> TakeOutboxUploadTurn();
// Uploads waiting for their turn right now.
int OutboxUploadsWaiting();

// The status file's content. JSON keys: lastFlushAt, lastFlushError, lastFlushBatchId (each left
// out when empty), pendingCount.
struct RuntimeState {
  std::string last_flush_at;
  std::string last_flush_error;
  std::string last_flush_batch_id;
  int pending_count = 0;

  friend bool operator==(const RuntimeState&, const RuntimeState&) = default;
};
// A missing, unreadable or undecodable file gives the empty state.
RuntimeState LoadRuntime();
// Writes the three texts with the outbox's current line count; errors are ignored.
void SaveRuntime(std::string_view last_flush_at, std::string_view error, std::string_view batch_id);

// The audit's state for GET /debug/audit: the status file's three texts and the outbox's current
// line count.
RuntimeState Snapshot();

}  // namespace orvek::mediaaudit
