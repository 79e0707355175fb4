// The cloud event log: short event lines for the cloud from every part of the service. Emitting
// returns at once; one worker thread stamps each line with the player's identity and appends it to
// the log buffer (state/logs-buffer.ndjson), which the ingest upload later sends and trims. A line
// is kept only while the player is linked (in non-production builds subject to the monitoring
// gates) or in local mode (where it also goes to the service log); otherwise it is dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "playerapi/logentry.h"

namespace orvek::telemetry {

// One line of the buffer. JSON keys in this order: kind, bufferedAt, log (when present), mediaId,
// status, statusJpegPath (each when not empty). This service writes only kind "log"; "status" and
// "media_show" come from buffers of older versions.
struct BufferRecord {
  std::string kind;
  std::string buffered_at;  // RFC 3339 UTC with fractional seconds
  std::optional<playerapi::LogEntry> log;
  std::string media_id;
  std::string status;
  std::string status_jpeg_path;

  friend bool operator==(const BufferRecord&, const BufferRecord&) = default;
};

// Emitting: none of these waits, touches the disk or the network, or reports anything back.
// `level` is "INFO", "WARNING" or "ERROR" (normalised: trimmed, upper case, "" -> "INFO",
// "WARN" -> "WARNING").
void EmitLog(std::string_view level, std::string_view message);
void EmitSchedule(std::string_view level, std::string_view message);   // "[schedule] "
void EmitUpdate(std::string_view level, std::string_view message);     // "[update] "
void EmitDisplay(std::string_view level, std::string_view message);    // "[display] "
void EmitCapture(std::string_view level, std::string_view message);    // "[media:capture] "
void EmitNewspaper(std::string_view level, std::string_view message);  // "[media:newspaper] "
// A display page's line: the tag by the trimmed kind ("[media:<kind>]" for image, video, stream,
// playlist, newspaper, attraction; "[display:state]" for state; "[playback]" for playback; else
// "[display]"), a blank and the trimmed message. A blank message emits nothing.
void EmitMediaLog(std::string_view kind, std::string_view level, std::string_view message);
// An attraction page's line "[media:attraction] <text>": written to the service log at once as
// "attraction <LEVEL>: <line>", whatever the player's state, then emitted.
void EmitAttraction(std::string_view level, std::string_view text);
// A shown playlist item (the caller builds the "[media:playlist] ..." line), under the media-show
// gates.
void EmitPlaylistShow(std::string_view message);
// A host-statistics line; callers ask AllowHostStatsLoki first.
void EmitHostStats(std::string_view line);
// The host-statistics gate: non-production, monitoring on, host statistics on, and the loki
// every-N of host statistics (counted). Never passes in production builds.
bool AllowHostStatsLoki();

// Blocks until every line emitted before the call has been kept or dropped.
void WaitIdle();
// WaitIdle with a bound, for the end of the service: the lines still waiting at `deadline` are
// dropped and counted in the service log ("telemetry: stop: N lines not written"); a line being
// kept at that moment is finished by the worker, unless the process ends first: its end does not
// wait for that line. False when lines were dropped.
bool DrainBefore(std::chrono::steady_clock::time_point deadline);
// Makes the lines kept so far durable: a power cut after it loses none of them (lines are appended
// without a sync of their own).
void SyncBuffer();

// The job "telemetry.flush": drops lines that don't parse and records of old kinds (deleting their
// pending status images). Does nothing while the cloud event log is switched off; a flush that
// finds another running returns at once.
void FlushBuffered();
// Deletes the buffer and every file in state/pending-status (a missing file or folder is fine).
// Returns the buffer's deletion failure or the folder's listing failure.
base::Status ClearBuffer();
// The buffer's "log" records that carry an entry, in file order; lines that don't parse are
// skipped. Empty when the buffer can't be read.
std::vector<BufferRecord> ReadLogBufferRecords();
// Removes from the buffer every "log" record equal (by its JSON form) to one of `records`; all
// other lines stay, also those appended since they were read. A buffer left empty is deleted.
void DropLogBufferRecords(const std::vector<BufferRecord>& records);
// The entry with its level and its metadata "level" normalised.
playerapi::LogEntry NormalizeLogEntry(playerapi::LogEntry entry);

// The record's buffer line (compact JSON) and the decoding of one line.
std::string EncodeBufferRecord(const BufferRecord& record);
base::Result<BufferRecord> DecodeBufferRecord(std::string_view line);

namespace internal {
inline constexpr std::size_t kMaxLines = 10000;
inline constexpr std::size_t kMaxBytes = 10485760;  // of the lines joined by "\n"
inline constexpr std::size_t kQueueLimit = 10000;   // lines waiting for the worker

std::string NormalizeLevel(std::string_view level);
std::string MapEnvironment(std::string_view environment);
// Appends one "log" record for `entry` to the buffer, trimming it to its limits (the worker's last
// step). Lines are added in place when no trimming is needed; anything else rewrites the file
// through a temporary file.
void AppendEntry(playerapi::LogEntry entry);
// The clock of time stamps; tests pass a FakeClock, nullptr restores the real one.
void SetClock(base::Clock* clock);
// Forgets what the buffer code remembers about the file (its line lengths).
void ForgetBufferCache();
}  // namespace internal

}  // namespace orvek::telemetry
