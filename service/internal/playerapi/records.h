// The cloud's player-API replies as the service reads them. Keys are decoded by their JSON names;
// unknown keys are ignored; a missing key or null leaves the zero value; a member of another JSON
// type than stated, or a time that is not RFC 3339, fails the whole reply. Objects of arbitrary
// content are kept as compact JSON text ("" when absent), so this header stays light.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"

namespace orvek::playerapi {

struct EntityRef {
  std::string id;
  std::string name;
};

struct Project {
  std::string domain;
  std::string system_name;
};

struct ScheduleSlotDTO {
  std::string id;
  std::string playlist_id;
  std::string effective_from_date;
  std::optional<std::string> effective_to_date;  // null: open-ended
  std::string start_time;
  std::string end_time;
  std::string recurrence;
  std::vector<std::int64_t> days_of_week;
  std::int64_t z = 0;
};

// Reply of GetPlayer and Connect.
struct Player {
  std::string id;
  std::string name;
  std::string description;
  std::string address;
  std::string screen_resolution;
  std::optional<std::int64_t> window_position_x;  // null: not set
  std::optional<std::int64_t> window_position_y;
  bool pult_enabled = false;
  EntityRef location;
  EntityRef capsule;
  std::optional<Project> project;
  std::vector<ScheduleSlotDTO> schedule_slots;
};

struct ShowRange {
  std::string from;
  std::string to;
};

struct Media {
  std::string id;
  std::string name;
  std::string minio_url;
  std::string mime_type;
  std::int64_t size = 0;
  base::Timestamp created_at;  // unset when null or absent
  base::Timestamp updated_at;
};

struct AuditPayload {
  bool enabled = false;
  std::optional<bool> photos_enabled;  // null: not said
  std::int64_t photo_every_n = 0;
  std::int64_t capture_offset_ms = 0;
};

struct MediaObject {
  std::string id;
  std::string name;
  std::string type;
  std::optional<double> duration;  // seconds; null: none
  std::string config;              // the object as compact JSON; "" when absent
  std::vector<ShowRange> show_ranges;
  std::optional<Media> media;
  std::string source_playlist_id;
  std::vector<MediaObject> media_objects;
  std::optional<AuditPayload> audit;
  base::Timestamp created_at;
  base::Timestamp updated_at;
};

// Reply of GetPlaylist.
struct Playlist {
  std::string id;
  std::string name;
  std::vector<MediaObject> media_objects;
};

// One element of GetPlugins.
struct ActivePlugin {
  std::string system_name;
  std::string name;
  bool is_active = false;
  bool player_hours_only = false;
  std::string config;  // the raw JSON as received, blanks outside strings removed; "" when absent
};

struct PlayerTaskRun {
  std::string mode;
};

// Reply of GetPendingTask.
struct PlayerTask {
  std::string id;
  std::string kind;
  PlayerTaskRun run;
  std::string payload;  // the object as compact JSON; "" when absent
  std::optional<std::string> expires_at;
};

// Reply of AckTask: decoded, nothing of it is used.
struct TaskAckResponse {
  std::string id;
  std::string status;
  std::optional<std::string> ack_result;
};

// Decoders of the reply bodies. A JSON null gives the zero record (an empty list for plug-ins).
base::Result<Player> DecodePlayer(std::string_view body);
// With `each`, the top-level media objects go to it one by one as they are decoded, in order, and
// the playlist returned holds none: a long playlist never exists as records beside what the caller
// makes of them. When an error is returned, what `each` was handed belongs to a reply that did not
// decode and must not be used. A reply whose top level repeats "media_objects" is then an error.
base::Result<Playlist> DecodePlaylist(std::string_view body,
                                      const std::function<void(MediaObject&&)>& each = nullptr);
base::Result<std::vector<ActivePlugin>> DecodePlugins(std::string_view body);
base::Result<PlayerTask> DecodePlayerTask(std::string_view body);
base::Result<TaskAckResponse> DecodeTaskAck(std::string_view body);

}  // namespace orvek::playerapi
