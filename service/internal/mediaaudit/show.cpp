#include "mediaaudit/show.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "ingest/ingest.h"
#include "localtime/localtime.h"

namespace orvek::mediaaudit {
namespace {

std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool CameraSettings::Ready() const { return !TrimSpaceTab(url).empty(); }

void to_json(nlohmann::ordered_json& j, const ShowRecord& r) {
  j = nlohmann::ordered_json::object();
  j["client_event_id"] = r.client_event_id;
  base::PutIfNotEmpty(j, "batch_id", r.batch_id);
  j["kind"] = r.kind;
  base::PutIfNotEmpty(j, "media_id", r.media_id);
  base::PutIfNotEmpty(j, "media_object_id", r.media_object_id);
  j["show_at"] = r.show_at;
  j["time_zone"] = r.time_zone;
  base::PutIfNotEmpty(j, "post_id", r.post_id);
  base::PutIfNotEmpty(j, "widget_id", r.widget_id);
  base::PutIfNotEmpty(j, "photo_id", r.photo_id);
  if (r.wants_photo) j["wants_photo"] = true;
}

void from_json(const nlohmann::ordered_json& j, ShowRecord& r) {
  base::ReadMember(j, "client_event_id", r.client_event_id);
  base::ReadMember(j, "batch_id", r.batch_id);
  base::ReadMember(j, "kind", r.kind);
  base::ReadMember(j, "media_id", r.media_id);
  base::ReadMember(j, "media_object_id", r.media_object_id);
  base::ReadMember(j, "show_at", r.show_at);
  base::ReadMember(j, "time_zone", r.time_zone);
  base::ReadMember(j, "post_id", r.post_id);
  base::ReadMember(j, "widget_id", r.widget_id);
  base::ReadMember(j, "photo_id", r.photo_id);
  base::ReadMember(j, "wants_photo", r.wants_photo);
}

std::string EncodeShowRecord(const ShowRecord& r) { return base::DumpCompact(nlohmann::ordered_json(r)); }

base::Result<ShowRecord> DecodeShowRecord(std::string_view line) {
  auto parsed = base::ParseOrderedJson(line);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    return parsed->get<ShowRecord>();
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
}

std::string CounterKey(std::string_view media_object_id, std::string_view media_id,
                       std::string_view post_id) {
  std::string key(TrimSpaceTab(media_object_id));
  key += '|';
  key += TrimSpaceTab(media_id);
  post_id = TrimSpaceTab(post_id);
  if (!post_id.empty()) {
    key += "|post:";
    key += post_id;
  }
  return key;
}

std::string GuessIANATimezone(SysTime now) {
  switch (localtime::OffsetAt(now)) {
    case 3 * 3600:
      return "Europe/Moscow";
    case 4 * 3600:
      return "Europe/Samara";
    case 5 * 3600:
      return "Asia/Yekaterinburg";
    case 6 * 3600:
      return "Asia/Omsk";
    case 7 * 3600:
      return "Asia/Krasnoyarsk";
    case 8 * 3600:
      return "Asia/Irkutsk";
    case 9 * 3600:
      return "Asia/Yakutsk";
    case 10 * 3600:
      return "Asia/Vladivostok";
    default:
      return "UTC";
  }
}

std::string NewUUID() { return ingest::NewBatchID(); }

}  // namespace orvek::mediaaudit
