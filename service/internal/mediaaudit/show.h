// One audited show: the event the display reported and the record that the show outbox keeps and
// the "audit.shows" package carries.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvek::mediaaudit {

using SysTime = std::chrono::system_clock::time_point;

// The player's one IP camera.
struct CameraSettings {
  std::string url;
  std::string username;
  std::string password;

  // A URL that is not only spaces and tabs.
  bool Ready() const;

  friend bool operator==(const CameraSettings&, const CameraSettings&) = default;
};

struct ShowEvent {
  std::string kind;  // "image", "video", "newspaper_post", "attraction", ...
  std::string media_object_id;
  std::string media_id;
  SysTime show_at{};                        // the epoch: not given
  std::string time_zone;                    // IANA name; empty: not given
  std::map<std::string, std::string> meta;  // the display's extensions
  CameraSettings camera;                    // filled only while the plug-in's photos are on
};

// JSON keys in this order: client_event_id, batch_id?, kind, media_id?, media_object_id?, show_at,
// time_zone, post_id?, widget_id?, photo_id?, wants_photo? (a "?" key is left out when empty or
// false).
struct ShowRecord {
  std::string client_event_id;
  std::string batch_id;
  std::string kind;
  std::string media_id;
  std::string media_object_id;
  std::string show_at;  // UTC, RFC 3339, whole seconds
  std::string time_zone;
  std::string post_id;
  std::string widget_id;
  std::string photo_id;
  bool wants_photo = false;

  bool IsZero() const { return client_event_id.empty(); }

  friend bool operator==(const ShowRecord&, const ShowRecord&) = default;
};
void to_json(nlohmann::ordered_json& j, const ShowRecord& r);
void from_json(const nlohmann::ordered_json& j, ShowRecord& r);
std::string EncodeShowRecord(const ShowRecord& r);  // compact JSON
base::Result<ShowRecord> DecodeShowRecord(std::string_view line);

// The counting key of a show: media object id "|" media id, then "|post:" and the post id when
// there is one; each part without surrounding spaces and tabs.
std::string CounterKey(std::string_view media_object_id, std::string_view media_id, std::string_view post_id);

// The zone name for the process zone's offset at `now`: +3 h "Europe/Moscow" through +10 h
// "Asia/Vladivostok"; every other offset "UTC".
std::string GuessIANATimezone(SysTime now);

// A random version 4 UUID, lower-case.
std::string NewUUID();

}  // namespace orvek::mediaaudit
