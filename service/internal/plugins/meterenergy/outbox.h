// The meter outbox (state/meter-energy/outbox.ndjson): every reading waits there as one JSON line
// until it has gone up in a "meter.energy" ingest package. Bounded by kMaxOutboxLines and
// kMaxOutboxBytes, so an offline player loses its oldest readings first. One process-wide lock
// guards every read and rewrite of the file; it is not held while a package is posted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "plugins/meterenergy/config.h"

namespace orvek::plugins::meterenergy {

inline constexpr std::string_view kEnergyPackage = "meter.energy";
inline constexpr std::size_t kMaxOutboxLines = 2000;
inline constexpr std::size_t kMaxOutboxBytes = 2 * 1024 * 1024;  // the lines joined by "\n"

// One line. JSON keys: kind ("live" or "hourly"), bufferedAt (RFC 3339 UTC, up to nine fraction
// digits), payload (the reading as written).
struct OutboxRecord {
  std::string kind;
  std::string buffered_at;
  std::string payload;  // compact JSON text; empty when the line had none

  friend bool operator==(const OutboxRecord&, const OutboxRecord&) = default;
};

// Appends a line of kind "live" / "hourly" stamped with `clock`'s time, then trims. An outbox that
// exists but can't be read is left as it is, and a line over kMaxOutboxBytes is refused: the error
// is logged and returned.
base::Status AppendLiveOutbox(const LivePayload& p, base::Clock& clock = base::RealClock());
base::Status AppendHourlyOutbox(const HourlyPayload& p, base::Clock& clock = base::RealClock());

// Non-empty lines; 0 when the file is missing or unreadable.
std::size_t OutboxPendingCount();
// The lines that decode, in order. A file that exists but can't be read is an error.
base::Result<std::vector<OutboxRecord>> ReadOutboxRecords();
// Replaces the outbox with `records` (an empty list gives an empty file).
base::Status WriteOutboxRecords(const std::vector<OutboxRecord>& records);

// `lines` within the bounds: without any line over kMaxOutboxBytes, the newest kMaxOutboxLines,
// then the oldest tenth dropped (at least one line) while the rest joined exceeds kMaxOutboxBytes.
void TrimOutboxLines(std::vector<std::string>& lines);

// The whole hour of UTC before the one `now` is in: {from, to} as RFC 3339.
struct HourPeriod {
  std::string from;
  std::string to;
};
HourPeriod CalendarHourPeriod(base::SysTime now);

// Uploads the outbox as one "meter.energy" package for `period` and removes the lines it read
// (lines appended meanwhile stay). Uploads take turns, so no line is sent twice. True when a
// package was posted; false, with nothing changed, when the player is not linked, its
// configuration can't be read or no line has a payload. A failed post keeps every line and is
// returned.
base::Result<bool> FlushOutboxViaIngest(const HourPeriod& period, base::Clock& clock = base::RealClock());

// Uploads waiting for their turn right now.
int OutboxUploadsWaiting();

// The "meter.energy" flusher of the cloud task "ingest.upload": false when the outbox holds no
// readable record, else the upload for the previous whole hour.
base::Result<bool> FlushEnergyIngest(base::Clock& clock = base::RealClock());

}  // namespace orvek::plugins::meterenergy
