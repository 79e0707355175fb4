#include "plugins/meterenergy/outbox.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "apireach/apireach.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "ingest/ingest.h"
#include "paths/paths.h"
#include "playerapi/playerapi.h"

namespace orvek::plugins::meterenergy {
namespace {

using ojson = nlohmann::ordered_json;

std::mutex& OutboxMutex() {
  static std::mutex mu;
  return mu;
}

base::UploadTurns& UploadTurns() {
  static base::UploadTurns turns;
  return turns;
}

std::filesystem::path OutboxPath() {
  return std::filesystem::path(paths::MeterEnergyDir()) / "outbox.ndjson";
}

// Requires: OutboxMutex() held. A missing file has no lines; any other read failure is an error.
base::Result<std::vector<std::string>> ReadLines() {
  auto text = base::ReadFile(OutboxPath());
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::vector<std::string>{};
    return std::unexpected(text.error());
  }
  return base::SplitTrimmedLines(*text);
}

// Requires: OutboxMutex() held.
base::Status WriteLines(const std::vector<std::string>& lines) {
  std::error_code ec;
  std::filesystem::create_directories(paths::MeterEnergyDir(), ec);
  if (ec)
    return std::unexpected(base::Error::FromErrno("mkdir", paths::MeterEnergyDir().string(), ec.value()));
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  return base::WriteFileAtomic(OutboxPath(), text, {.mode = 0644, .dot_tmp_name = true});
}

std::optional<OutboxRecord> DecodeLine(std::string_view line) {
  auto j = base::ParseOrderedJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  OutboxRecord r;
  try {
    base::ReadMember(*j, "kind", r.kind);
    base::ReadMember(*j, "bufferedAt", r.buffered_at);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (auto it = j->find("payload"); it != j->end() && !it->is_null()) r.payload = base::DumpCompact(*it);
  return r;
}

std::string EncodeLine(const OutboxRecord& r) {
  ojson j = ojson::object();
  j["kind"] = r.kind;
  j["bufferedAt"] = r.buffered_at;
  auto payload = base::ParseOrderedJson(r.payload);
  j["payload"] = payload ? std::move(*payload) : ojson(nullptr);
  return base::DumpCompact(j);
}

base::Status Append(std::string_view kind, std::string payload, base::Clock& clock) {
  const std::string line = EncodeLine(
      {.kind = std::string(kind), .buffered_at = base::FormatRFC3339Nano(clock.Now()), .payload = payload});
  if (line.size() > kMaxOutboxBytes) {
    // Room for it would cost every buffered reading; the reading is refused instead.
    base::Logf("meterenergy: {} reading of {} bytes refused: over the outbox cap of {} bytes", kind,
               line.size(), kMaxOutboxBytes);
    return std::unexpected(base::Errorf("{} reading of {} bytes is over the outbox cap of {} bytes", kind,
                                        line.size(), kMaxOutboxBytes));
  }
  std::lock_guard lock(OutboxMutex());
  auto lines = ReadLines();
  if (!lines) {
    // Never replace lines that could not be read with the new one alone.
    base::Logf("meterenergy: outbox not readable, left as it is: {}", lines.error());
    return std::unexpected(lines.error());
  }
  lines->push_back(line);
  TrimOutboxLines(*lines);
  return WriteLines(*lines);
}

// The read time a batch record carries: the reading's own, else when the line was buffered.
std::string BatchReadAt(const OutboxRecord& r) {
  std::string read_at;
  if (r.kind == "live") {
    if (auto p = DecodeLive(r.payload)) read_at = p->read_at;
  } else if (r.kind == "hourly") {
    if (auto p = DecodeHourly(r.payload)) read_at = p->read_at;
  }
  return read_at.empty() ? r.buffered_at : read_at;
}

}  // namespace

void TrimOutboxLines(std::vector<std::string>& lines) {
  // A line over the cap alone (left by an older version) goes by itself, never older lines for it.
  std::erase_if(lines, [](const std::string& l) { return l.size() > kMaxOutboxBytes; });
  if (lines.size() > kMaxOutboxLines) lines.erase(lines.begin(), lines.end() - kMaxOutboxLines);
  std::size_t joined = 0;
  for (const auto& l : lines) joined += l.size();
  if (!lines.empty()) joined += lines.size() - 1;
  std::size_t start = 0;
  while (joined > kMaxOutboxBytes && lines.size() - start > 1) {
    const std::size_t drop = std::max<std::size_t>(1, (lines.size() - start) / 10);
    for (std::size_t i = start; i < start + drop; ++i) joined -= lines[i].size() + 1;
    start += drop;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start));
}

base::Status AppendLiveOutbox(const LivePayload& p, base::Clock& clock) {
  return Append("live", EncodeLive(p), clock);
}

base::Status AppendHourlyOutbox(const HourlyPayload& p, base::Clock& clock) {
  return Append("hourly", EncodeHourly(p), clock);
}

std::size_t OutboxPendingCount() {
  std::lock_guard lock(OutboxMutex());
  auto lines = ReadLines();
  return lines ? lines->size() : 0;
}

base::Result<std::vector<OutboxRecord>> ReadOutboxRecords() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(OutboxMutex());
    auto read = ReadLines();
    if (!read) return std::unexpected(read.error());
    lines = std::move(*read);
  }
  std::vector<OutboxRecord> records;
  for (const auto& l : lines) {
    if (auto r = DecodeLine(l)) records.push_back(std::move(*r));
  }
  return records;
}

base::Status WriteOutboxRecords(const std::vector<OutboxRecord>& records) {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (const auto& r : records) lines.push_back(EncodeLine(r));
  std::lock_guard lock(OutboxMutex());
  return WriteLines(lines);
}

HourPeriod CalendarHourPeriod(base::SysTime now) {
  const base::SysTime to = std::chrono::floor<std::chrono::hours>(now);
  return {.from = base::FormatRFC3339(to - std::chrono::hours(1)), .to = base::FormatRFC3339(to)};
}

base::Result<bool> FlushOutboxViaIngest(const HourPeriod& period, base::Clock& clock) {
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return false;

  // Held until the lines sent are removed: an upload that comes meanwhile reads only what is left.
  const auto turn = UploadTurns().Take();
  std::vector<std::string> read;
  {
    std::lock_guard lock(OutboxMutex());
    auto lines = ReadLines();
    if (!lines) return std::unexpected(lines.error());
    read = std::move(*lines);
  }
  ojson records = ojson::array();
  for (const auto& line : read) {
    auto r = DecodeLine(line);
    if (!r || r->payload.empty()) continue;
    auto payload = base::ParseOrderedJson(r->payload);
    if (!payload) continue;
    ojson rec = ojson::object();
    rec["kind"] = r->kind;
    rec["read_at"] = BatchReadAt(*r);
    rec["payload"] = std::move(*payload);
    records.push_back(std::move(rec));
  }
  if (records.empty()) return false;

  ojson batch = ojson::object();
  batch["period"] = ojson{{"from", period.from}, {"to", period.to}};
  batch["records"] = records;
  auto gz = ingest::internal::Gzip(base::DumpCompact(batch));
  if (!gz) return std::unexpected(gz.error());

  const std::string batch_id = ingest::NewBatchID();
  ingest::Manifest m{.package = std::string(kEnergyPackage),
                     .batch_id = batch_id,
                     .created_at = base::FormatRFC3339(clock.Now()),
                     .period = ingest::Period{.from = period.from, .to = period.to}};
  m.stats = {{"lines", static_cast<std::int64_t>(records.size())},
             {"bytes", static_cast<std::int64_t>(gz->size())}};
  m.filename = ingest::BuildFilename(kEnergyPackage, batch_id, "json.gz");
  m.content_type = "application/gzip";
  const playerapi::Client client = playerapi::New(cfg->player_api_base_url, cfg->token);
  // Not cut short by the job's time-out: the request has its own 60 s bound.
  if (auto st = ingest::Post(base::Background(), &client, cfg->player_id, *gz, m); !st)
    return std::unexpected(st.error());

  {
    // Only the lines this upload read go; lines appended meanwhile stay in their order.
    std::lock_guard lock(OutboxMutex());
    auto now = ReadLines();
    if (!now) return std::unexpected(now.error());
    const std::vector<std::string> kept = base::WithoutEachOnce(std::move(*now), read);
    if (auto st = WriteLines(kept); !st) return std::unexpected(st.error());
  }
  apireach::Mark();
  base::Logf("ingest {}: uploaded batch {} ({} records)", kEnergyPackage, batch_id, records.size());
  return true;
}

int OutboxUploadsWaiting() { return UploadTurns().waiting(); }

base::Result<bool> FlushEnergyIngest(base::Clock& clock) {
  auto records = ReadOutboxRecords();
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return false;
  return FlushOutboxViaIngest(CalendarHourPeriod(clock.Now()), clock);
}

}  // namespace orvek::plugins::meterenergy
