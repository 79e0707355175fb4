#include "ingest/ingest.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "apireach/apireach.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "httpclient/urlescape.h"
#include "telemetry/telemetry.h"

namespace orvek::ingest {
namespace {

using base::TrimView;
using namespace std::chrono_literals;

std::atomic<base::Clock*>& ClockSlot() {
  static std::atomic<base::Clock*> clock{nullptr};
  return clock;
}

base::Clock& Clock() {
  base::Clock* c = ClockSlot().load();
  return c ? *c : base::RealClock();
}

std::mutex& BoundsMutex() {
  static std::mutex mu;
  return mu;
}
std::optional<UploadBounds>& BoundsSlot() {
  static std::optional<UploadBounds> bounds;
  return bounds;
}
UploadBounds Bounds() {
  std::lock_guard lock(BoundsMutex());
  return BoundsSlot().value_or(UploadBounds{});
}

const httpclient::Client& DefaultHTTP() {
  static const httpclient::Client client;
  return client;
}

// Keeps uploads of the log buffer apart (see FlushLogs).
std::mutex& FlushMutex() {
  static std::mutex mu;
  return mu;
}

struct Batch {
  std::vector<telemetry::BufferRecord> records;
  std::string payload;
  std::optional<base::SysTime> from;
  std::optional<base::SysTime> to;
};

// The NDJSON lines of `records`, gzipped, with the span of their times. The span starts at `start`
// for its beginning and at nothing for its end, as the records move them.
base::Result<Batch> Encode(std::vector<telemetry::BufferRecord> records, base::SysTime start) {
  Batch b;
  b.from = start;
  std::string ndjson;
  for (const auto& r : records) {
    ndjson += playerapi::EncodeLogEntry(telemetry::NormalizeLogEntry(*r.log));
    ndjson += '\n';
    auto t = base::ParseRFC3339(r.log->occurred_at);
    if (!t || t->IsZero()) t = base::ParseRFC3339(r.buffered_at);
    if (t && !t->IsZero()) {
      if (t->time() < *b.from) b.from = t->time();
      if (!b.to || t->time() > *b.to) b.to = t->time();
    }
  }
  auto gz = internal::Gzip(ndjson);
  if (!gz) return std::unexpected(gz.error());
  b.payload = std::move(*gz);
  b.records = std::move(records);
  return b;
}

// The records in batches whose payload fits one upload; halves until each fits or holds one record.
base::Status Split(std::vector<telemetry::BufferRecord> records, base::SysTime start, std::size_t cap,
                   std::vector<Batch>& out) {
  auto batch = Encode(records, start);
  if (!batch) return std::unexpected(batch.error());
  if (batch->payload.size() <= cap || records.size() == 1) {
    out.push_back(std::move(*batch));
    return {};
  }
  const auto mid = records.begin() + static_cast<std::ptrdiff_t>(records.size() / 2);
  std::vector<telemetry::BufferRecord> right(std::make_move_iterator(mid),
                                             std::make_move_iterator(records.end()));
  records.erase(mid, records.end());
  if (auto st = Split(std::move(records), start, cap, out); !st) return st;
  return Split(std::move(right), start, cap, out);
}

bool DroppedForGood(const base::Error& err) {
  const int s = err.http_status();
  return s == 401 || s == 404 || s == 413 || s == 422;
}

}  // namespace

std::string EncodeManifest(const Manifest& m) {
  nlohmann::ordered_json j;
  j["package"] = m.package;
  j["batch_id"] = m.batch_id;
  j["created_at"] = m.created_at;
  if (m.period) {
    auto& p = j["period"] = nlohmann::ordered_json::object();
    if (!m.period->from.empty()) p["from"] = m.period->from;
    if (!m.period->to.empty()) p["to"] = m.period->to;
  }
  if (!m.stats.empty()) {
    auto& s = j["stats"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : m.stats) s[key] = value;
  }
  j["filename"] = m.filename;
  j["content_type"] = m.content_type;
  return base::DumpCompact(j);
}

std::size_t MaxPayloadBytesFor(std::string_view package) {
  return TrimView(package) == "audit.photos" ? 52428800 : 2097152;
}

std::string PackageToSlug(std::string_view package) {
  std::string slug(TrimView(package));
  for (char& c : slug) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.') c = '-';
  }
  return slug;
}

std::string BuildFilename(std::string_view package, std::string_view batch_id, std::string_view extension) {
  extension = TrimView(extension);
  if (extension.starts_with('.')) extension.remove_prefix(1);
  return fmt::format("{}__{}.{}", PackageToSlug(package), TrimView(batch_id), extension);
}

std::string NewBatchID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The random source failing is not worth losing an upload over; ids only need to be unique.
    for (auto& byte : b) byte = static_cast<unsigned char>(std::random_device{}());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::chrono::milliseconds UploadTimeout(std::size_t bytes, const UploadBounds& bounds) {
  const std::size_t rate = std::max<std::size_t>(bounds.min_bytes_per_second, 1);
  return bounds.base + std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

base::Status Post(const base::Context& ctx, const playerapi::Client* client, std::string_view player_id,
                  std::string_view payload, Manifest manifest) {
  if (!client) return std::unexpected(base::Error("nil ingest client"));
  const std::string_view id = TrimView(player_id);
  if (id.empty()) return std::unexpected(base::Error("empty player id"));
  if (payload.empty()) return std::unexpected(base::Error("empty payload"));
  if (payload.size() > MaxPayloadBytesFor(manifest.package)) {
    return std::unexpected(base::Errorf("payload too large: {}", payload.size()));
  }
  if (TrimView(manifest.package).empty() || TrimView(manifest.batch_id).empty()) {
    return std::unexpected(base::Error("invalid manifest"));
  }
  if (manifest.created_at.empty()) manifest.created_at = base::FormatRFC3339(Clock().Now());
  if (manifest.content_type.empty()) manifest.content_type = "application/gzip";
  if (manifest.filename.empty())
    manifest.filename = BuildFilename(manifest.package, manifest.batch_id, "bin.gz");

  std::string manifest_text = EncodeManifest(manifest);
  // The boundaries and part headers come on top of the two parts.
  const std::size_t body_bytes = payload.size() + manifest_text.size() + 1024;
  const UploadBounds bounds = Bounds();
  httpclient::Request req{
      .method = "POST",
      .url = fmt::format("{}/ingest/{}/", client->base_url, httpclient::EscapePathSegment(id)),
      .headers = {{"Authorization", "Bearer " + client->token}},
      .multipart = {{.name = "manifest", .data = std::move(manifest_text)},
                    {.name = "payload",
                     .data = std::string(payload),
                     .filename = manifest.filename,
                     .content_type = "application/octet-stream"}},
      .timeout = UploadTimeout(body_bytes, bounds),
      .max_body_bytes = playerapi::kMaxReplyBytes,
      .min_bytes_per_second = bounds.min_bytes_per_second,
      .min_rate_window = bounds.rate_window,
      .partial_body_ok = true,
  };
  const httpclient::Client& http = client->http ? *client->http : DefaultHTTP();
  auto res = http.Do(ctx, req);
  if (!res) return std::unexpected(res.error());
  if (res->status >= 200 && res->status <= 299) return {};
  return std::unexpected(playerapi::APIError{res->status, playerapi::ParseAPIErrorBody(res->body)}.ToError());
}

base::Status FlushLogs(const base::Context& ctx) {
  // Runs that overlap (the end of playback starts two) would send the same records twice.
  std::lock_guard lock(FlushMutex());
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return {};
  auto records = telemetry::ReadLogBufferRecords();
  if (records.empty()) return {};

  const base::SysTime start = Clock().Now();
  constexpr std::string_view kPackage = "logs";
  std::vector<Batch> batches;
  if (auto st = Split(std::move(records), start, MaxPayloadBytesFor(kPackage), batches); !st) return st;

  const playerapi::Client client = playerapi::New(cfg->player_api_base_url, cfg->token);
  for (Batch& b : batches) {
    Manifest m{
        .package = std::string(kPackage), .batch_id = NewBatchID(), .created_at = base::FormatRFC3339(start)};
    m.filename = BuildFilename(kPackage, m.batch_id, "ndjson.gz");
    m.content_type = "application/gzip";
    m.stats = {{"bytes", static_cast<std::int64_t>(b.payload.size())},
               {"lines", static_cast<std::int64_t>(b.records.size())}};
    if (b.to) m.period = Period{base::FormatRFC3339(*b.from), base::FormatRFC3339(*b.to)};

    auto st = Post(ctx, &client, cfg->player_id, b.payload, m);
    if (st) {
      telemetry::DropLogBufferRecords(b.records);
      apireach::Mark();
      base::Logf("ingest logs: uploaded batch {} ({} lines)", m.batch_id, b.records.size());
      continue;
    }
    // A single record that can never fit goes the way of a batch the cloud refuses for good;
    // kept, it would hold back every line after it.
    const bool unsendable = b.records.size() == 1 && b.payload.size() > MaxPayloadBytesFor(kPackage);
    if (DroppedForGood(st.error()) || unsendable) {
      base::Logf("ingest logs: {} (dropped batch)", st.error());
      telemetry::DropLogBufferRecords(b.records);
    } else {
      base::Logf("ingest logs: {} (retry later)", st.error());
    }
    return st;
  }
  return {};
}

void FlushAll() { (void)FlushLogs(); }

base::Result<bool> FlushLogsPackage(const base::Context& ctx) {
  if (telemetry::ReadLogBufferRecords().empty()) return false;
  if (auto st = FlushLogs(ctx); !st) return std::unexpected(st.error());
  return true;
}

namespace internal {

void SetClock(base::Clock* clock) { ClockSlot().store(clock); }

void SetUploadBounds(std::optional<UploadBounds> bounds) {
  std::lock_guard lock(BoundsMutex());
  BoundsSlot() = bounds;
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(base::Error("gzip: cannot start the stream"));
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(base::Errorf("gzip: deflate failed ({})", rc));
  return out;
}

}  // namespace internal
}  // namespace orvek::ingest
