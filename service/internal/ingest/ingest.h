// Uploads of data packages to the cloud's ingest endpoint: one batch is a payload file with its
// manifest, sent as a multipart POST. The cloud event log's buffer goes up as the "logs" package;
// the plug-ins' outboxes use Post with packages of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "playerapi/playerapi.h"

namespace orvek::ingest {

struct Period {
  std::string from;  // RFC 3339; left out when empty
  std::string to;
};

// Sent as the form field "manifest"; JSON keys in this order: package, batch_id, created_at,
// period (when present), stats (when not empty), filename, content_type.
struct Manifest {
  std::string package;
  std::string batch_id;
  std::string created_at;  // filled by Post when empty: now, UTC, whole seconds
  std::optional<Period> period;
  std::map<std::string, std::int64_t> stats;
  std::string filename;      // filled by Post when empty: BuildFilename(package, batch id, "bin.gz")
  std::string content_type;  // filled by Post when empty: "application/gzip"
};

std::string EncodeManifest(const Manifest& manifest);

// 52,428,800 bytes for "audit.photos", 2,097,152 for every other package (trimmed name).
std::size_t MaxPayloadBytesFor(std::string_view package);
// The package trimmed, lower case, "." replaced by "-".
std::string PackageToSlug(std::string_view package);
// slug + "__" + trimmed batch id + "." + trimmed extension with one leading "." removed:
// BuildFilename("logs", id, "ndjson.gz") is "logs__<id>.ndjson.gz".
std::string BuildFilename(std::string_view package, std::string_view batch_id, std::string_view extension);
// A random version 4 UUID in its 36-character lower-case form.
std::string NewBatchID();

// How an upload is bounded instead of by one fixed time-out: it fails once it moves fewer than
// `min_bytes_per_second` for a whole `rate_window`, and it may take `base` plus the time its body
// takes at that rate. A slow uplink delivers a large package; a dead one ends within the window.
struct UploadBounds {
  std::chrono::seconds base{60};
  std::size_t min_bytes_per_second = 16 * 1024;
  std::chrono::seconds rate_window{60};
};
// The overall bound of an upload of `bytes` under `bounds`.
std::chrono::milliseconds UploadTimeout(std::size_t bytes, const UploadBounds& bounds);

// Sends one batch to <base URL>/ingest/<trimmed player id>/ with the client's token as bearer
// (always, even when empty) and its HTTP client, bounded by its size (UploadBounds) rather than by
// the client's time-out; `ctx` can end it sooner. Checks, in order: "nil ingest client", "empty
// player id", "empty payload", "payload too large: <bytes>", "invalid manifest". A transport
// failure is returned unchanged; a status outside 2xx is an APIError with the reply's message.
// Neither consults nor feeds the rate-limit cooldown. Blocks for the upload.
base::Status Post(const base::Context& ctx, const playerapi::Client* client, std::string_view player_id,
                  std::string_view payload, Manifest manifest);

// Uploads the cloud event log buffer as "logs" batches (normally one; a buffer too large for one
// upload goes in several) and removes from the buffer exactly the records each batch carried.
// Nothing to do (no readable configuration, not linked, empty buffer) is success. A batch refused
// for good (HTTP 401, 404, 413 or 422, or one record too large to send) is dropped from the buffer
// and its error returned; any other failure keeps the records for the next run. Runs one at a
// time: a run that starts while another uploads waits for it, so no line is sent twice.
base::Status FlushLogs(const base::Context& ctx = base::Context());
// FlushLogs, its error dropped.
void FlushAll();
// The "logs" flusher of the cloud task "ingest.upload": false without log records in the buffer,
// else FlushLogs' error or true.
base::Result<bool> FlushLogsPackage(const base::Context& ctx = base::Context());

namespace internal {
// The clock of creation times and periods; nullptr restores the real one.
void SetClock(base::Clock* clock);
// The bounds of every upload; nothing restores the defaults.
void SetUploadBounds(std::optional<UploadBounds> bounds);
// gzip (default level) of `data`.
base::Result<std::string> Gzip(std::string_view data);
}  // namespace internal

}  // namespace orvek::ingest
