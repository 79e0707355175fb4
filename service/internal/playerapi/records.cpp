#include "playerapi/records.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_stream.h"
#include "base/rawjson.h"

namespace orvek::playerapi {
namespace {

using nlohmann::json;

// A reply member of the wrong shape; caught at the decoder's top and returned as its error.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Mismatch(const json& v, std::string_view where, std::string_view want) {
  std::string got = v.type_name();
  if (v.is_number()) got = "number " + v.dump();
  throw DecodeError(fmt::format("json: cannot unmarshal {} into {} of type {}", got, where, want));
}

// The member, or nullptr when it is missing or null.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Where(std::string_view record, const char* key) { return fmt::format("{}.{}", record, key); }

void Text(const json& v, std::string_view where, std::string& out) {
  if (!v.is_string()) Mismatch(v, where, "string");
  out = v.get<std::string>();
}

void Int(const json& v, std::string_view where, std::int64_t& out) {
  if (!v.is_number_integer()) Mismatch(v, where, "int");
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    Mismatch(v, where, "int");
  }
  out = v.get<std::int64_t>();
}

struct Obj {
  const json& j;
  std::string_view record;

  Obj(const json& value, std::string_view name) : j(value), record(name) {
    if (!j.is_object()) Mismatch(j, record, "object");
  }
  void Str(const char* key, std::string& out) const {
    if (const json* v = Member(j, key)) Text(*v, Where(record, key), out);
  }
  void OptStr(const char* key, std::optional<std::string>& out) const {
    if (const json* v = Member(j, key)) Text(*v, Where(record, key), out.emplace());
  }
  void Bool(const char* key, bool& out) const {
    if (const json* v = Member(j, key)) {
      if (!v->is_boolean()) Mismatch(*v, Where(record, key), "bool");
      out = v->get<bool>();
    }
  }
  void OptBool(const char* key, std::optional<bool>& out) const {
    if (Member(j, key)) Bool(key, out.emplace());
  }
  void Int64(const char* key, std::int64_t& out) const {
    if (const json* v = Member(j, key)) Int(*v, Where(record, key), out);
  }
  void OptInt64(const char* key, std::optional<std::int64_t>& out) const {
    if (const json* v = Member(j, key)) Int(*v, Where(record, key), out.emplace());
  }
  void OptNumber(const char* key, std::optional<double>& out) const {
    if (const json* v = Member(j, key)) {
      if (!v->is_number()) Mismatch(*v, Where(record, key), "float64");
      out = v->get<double>();
    }
  }
  void Time(const char* key, base::Timestamp& out) const {
    if (const json* v = Member(j, key)) {
      if (!v->is_string()) Mismatch(*v, Where(record, key), "time.Time");
      auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
      if (!t) throw DecodeError(t.error().message());
      out = *t;
    }
  }
  // An object of any values, kept as its compact JSON.
  void ObjectText(const char* key, std::string& out) const {
    if (const json* v = Member(j, key)) {
      // A text shape gives an object or an array as its text, never built.
      if (auto raw = base::RawJsonText(*v)) {
        if (raw->front() != '{') Mismatch(json::array(), Where(record, key), "map[string]interface {}");
        out = std::string(*raw);
        return;
      }
      if (!v->is_object()) Mismatch(*v, Where(record, key), "map[string]interface {}");
      out = base::DumpCompact(*v);
    }
  }
  template <class T, class Fn>
  void List(const char* key, std::vector<T>& out, Fn&& element) const {
    const json* v = Member(j, key);
    if (!v) return;
    if (!v->is_array()) Mismatch(*v, Where(record, key), "list");
    out.clear();
    for (const json& el : *v) {
      T item{};
      if (!el.is_null()) element(el, item);
      out.push_back(std::move(item));
    }
  }
  template <class T, class Fn>
  void Record(const char* key, T& out, Fn&& decode) const {
    if (const json* v = Member(j, key)) decode(*v, out);
  }
  template <class T, class Fn>
  void OptRecord(const char* key, std::optional<T>& out, Fn&& decode) const {
    if (const json* v = Member(j, key)) decode(*v, out.emplace());
  }
};

void DecodeEntityRef(const json& v, EntityRef& out) {
  Obj o(v, "EntityRef");
  o.Str("id", out.id);
  o.Str("name", out.name);
}

void DecodeProject(const json& v, Project& out) {
  Obj o(v, "Project");
  o.Str("domain", out.domain);
  o.Str("system_name", out.system_name);
}

void DecodeSlot(const json& v, ScheduleSlotDTO& out) {
  Obj o(v, "ScheduleSlotDTO");
  o.Str("id", out.id);
  o.Str("playlist_id", out.playlist_id);
  o.Str("effective_from_date", out.effective_from_date);
  o.OptStr("effective_to_date", out.effective_to_date);
  o.Str("start_time", out.start_time);
  o.Str("end_time", out.end_time);
  o.Str("recurrence", out.recurrence);
  o.List("days_of_week", out.days_of_week,
         [](const json& el, std::int64_t& d) { Int(el, "ScheduleSlotDTO.days_of_week", d); });
  o.Int64("z", out.z);
}

void DecodePlayerObject(const json& v, Player& out) {
  Obj o(v, "Player");
  o.Str("id", out.id);
  o.Str("name", out.name);
  o.Str("description", out.description);
  o.Str("address", out.address);
  o.Str("screen_resolution", out.screen_resolution);
  o.OptInt64("window_position_x", out.window_position_x);
  o.OptInt64("window_position_y", out.window_position_y);
  o.Bool("pult_enabled", out.pult_enabled);
  o.Record("location", out.location, DecodeEntityRef);
  o.Record("capsule", out.capsule, DecodeEntityRef);
  o.OptRecord("project", out.project, DecodeProject);
  o.List("schedule_slots", out.schedule_slots, DecodeSlot);
}

void DecodeMedia(const json& v, Media& out) {
  Obj o(v, "Media");
  o.Str("id", out.id);
  o.Str("name", out.name);
  o.Str("minio_url", out.minio_url);
  o.Str("mime_type", out.mime_type);
  o.Int64("size", out.size);
  o.Time("created_at", out.created_at);
  o.Time("updated_at", out.updated_at);
}

void DecodeAudit(const json& v, AuditPayload& out) {
  Obj o(v, "AuditPayload");
  o.Bool("enabled", out.enabled);
  o.OptBool("photos_enabled", out.photos_enabled);
  o.Int64("photo_every_n", out.photo_every_n);
  o.Int64("capture_offset_ms", out.capture_offset_ms);
}

void DecodeMediaObject(const json& v, MediaObject& out) {
  Obj o(v, "MediaObject");
  o.Str("id", out.id);
  o.Str("name", out.name);
  o.Str("type", out.type);
  o.OptNumber("duration", out.duration);
  o.ObjectText("config", out.config);
  o.List("show_ranges", out.show_ranges, [](const json& el, ShowRange& r) {
    Obj ro(el, "ShowRange");
    ro.Str("from", r.from);
    ro.Str("to", r.to);
  });
  o.OptRecord("media", out.media, DecodeMedia);
  o.Str("source_playlist_id", out.source_playlist_id);
  o.List("media_objects", out.media_objects, DecodeMediaObject);
  o.OptRecord("audit", out.audit, DecodeAudit);
  o.Time("created_at", out.created_at);
  o.Time("updated_at", out.updated_at);
}

void DecodePlaylistObject(const json& v, Playlist& out) {
  Obj o(v, "Playlist");
  o.Str("id", out.id);
  o.Str("name", out.name);
  o.List("media_objects", out.media_objects, DecodeMediaObject);
}

void DecodePluginObject(const json& v, ActivePlugin& out) {
  Obj o(v, "ActivePlugin");
  o.Str("system_name", out.system_name);
  o.Str("name", out.name);
  o.Bool("is_active", out.is_active);
  o.Bool("player_hours_only", out.player_hours_only);
}

void DecodeTaskObject(const json& v, PlayerTask& out) {
  Obj o(v, "PlayerTask");
  o.Str("id", out.id);
  o.Str("kind", out.kind);
  o.Record("run", out.run,
           [](const json& rv, PlayerTaskRun& run) { Obj(rv, "PlayerTaskRun").Str("mode", run.mode); });
  o.ObjectText("payload", out.payload);
  o.OptStr("expires_at", out.expires_at);
}

void DecodeAckObject(const json& v, TaskAckResponse& out) {
  Obj o(v, "TaskAckResponse");
  o.Str("id", out.id);
  o.Str("status", out.status);
  o.OptStr("ack_result", out.ack_result);
}

// What each reply's decoder reads of it; everything else is skipped unbuilt, and the long lists go
// to the decoder one element at a time, so a reply never exists as a whole tree.
using Shape = base::JsonShape;
using Kind = Shape::Kind;

enum Stream { kSlotStream = 1, kMediaObjectStream, kPluginStream };

const Shape& kAny = base::kAnyJson;
const Shape& kScalar = base::kScalarJson;
const Shape kScalars{.kind = Kind::kList, .element = &kScalar};
const Shape kEntityRef{.kind = Kind::kObject, .members = {{"id", &kScalar}, {"name", &kScalar}}};
const Shape kProject{.kind = Kind::kObject, .members = {{"domain", &kScalar}, {"system_name", &kScalar}}};
const Shape kSlot{.kind = Kind::kObject,
                  .members = {{"id", &kScalar},
                              {"playlist_id", &kScalar},
                              {"effective_from_date", &kScalar},
                              {"effective_to_date", &kScalar},
                              {"start_time", &kScalar},
                              {"end_time", &kScalar},
                              {"recurrence", &kScalar},
                              {"days_of_week", &kScalars},
                              {"z", &kScalar}}};
const Shape kSlots{.kind = Kind::kList, .element = &kSlot, .stream = kSlotStream};
const Shape kPlayer{.kind = Kind::kObject,
                    .members = {{"id", &kScalar},
                                {"name", &kScalar},
                                {"description", &kScalar},
                                {"address", &kScalar},
                                {"screen_resolution", &kScalar},
                                {"window_position_x", &kScalar},
                                {"window_position_y", &kScalar},
                                {"pult_enabled", &kScalar},
                                {"location", &kEntityRef},
                                {"capsule", &kEntityRef},
                                {"project", &kProject},
                                {"schedule_slots", &kSlots}}};

const Shape kShowRange{.kind = Kind::kObject, .members = {{"from", &kScalar}, {"to", &kScalar}}};
const Shape kShowRanges{.kind = Kind::kList, .element = &kShowRange};
const Shape kMedia{.kind = Kind::kObject,
                   .members = {{"id", &kScalar},
                               {"name", &kScalar},
                               {"minio_url", &kScalar},
                               {"mime_type", &kScalar},
                               {"size", &kScalar},
                               {"created_at", &kScalar},
                               {"updated_at", &kScalar}}};
const Shape kAudit{.kind = Kind::kObject,
                   .members = {{"enabled", &kScalar},
                               {"photos_enabled", &kScalar},
                               {"photo_every_n", &kScalar},
                               {"capture_offset_ms", &kScalar}}};
extern const Shape kMediaObjects;
const Shape kMediaObject{.kind = Kind::kObject,
                         .members = {{"id", &kScalar},
                                     {"name", &kScalar},
                                     {"type", &kScalar},
                                     {"duration", &kScalar},
                                     {"config", &base::kTextJson},
                                     {"show_ranges", &kShowRanges},
                                     {"media", &kMedia},
                                     {"source_playlist_id", &kScalar},
                                     {"media_objects", &kMediaObjects},
                                     {"audit", &kAudit},
                                     {"created_at", &kScalar},
                                     {"updated_at", &kScalar}}};
const Shape kMediaObjects{.kind = Kind::kList, .element = &kMediaObject, .stream = kMediaObjectStream};
const Shape kPlaylist{.kind = Kind::kObject,
                      .members = {{"id", &kScalar}, {"name", &kScalar}, {"media_objects", &kMediaObjects}}};

const Shape kPlugin{.kind = Kind::kObject,
                    .members = {{"system_name", &kScalar},
                                {"name", &kScalar},
                                {"is_active", &kScalar},
                                {"player_hours_only", &kScalar}}};
const Shape kPlugins{.kind = Kind::kList, .element = &kPlugin, .stream = kPluginStream};
const Shape kRun{.kind = Kind::kObject, .members = {{"mode", &kScalar}}};
const Shape kTask{.kind = Kind::kObject,
                  .members = {{"id", &kScalar},
                              {"kind", &kScalar},
                              {"run", &kRun},
                              {"payload", &kAny},
                              {"expires_at", &kScalar}}};
const Shape kAck{.kind = Kind::kObject,
                 .members = {{"id", &kScalar}, {"status", &kScalar}, {"ack_result", &kScalar}}};

// The elements of one streamed list as they are decoded, and whether the member that gave them
// (the last of its name) was a list.
template <class T>
struct Elements {
  std::vector<T> items;
  bool list = false;

  void Begins(bool is_list) {
    items.clear();
    list = is_list;
  }
  // Where the list goes once the record around it is decoded.
  void MoveInto(std::vector<T>& out) {
    if (list) out = std::move(items);
  }
};

template <class T, class Fn>
T DecodeElement(const json& el, Fn&& decode) {
  T item{};
  if (!el.is_null()) decode(el, item);
  return item;
}

// Decodes the streamed lists of every reply: the player's slots, the plug-in list and the media
// objects of a playlist at every depth (one open list per media object being read).
class Sink : public base::JsonListSink {
 public:
  Elements<ScheduleSlotDTO> slots;
  Elements<ActivePlugin> plugins;

  // `top`: where the top-level media objects go, instead of into TopMediaObjects.
  explicit Sink(const std::function<void(MediaObject&&)>& top = nullptr) : media_objects_(1), top_(top) {}
  Elements<MediaObject>& TopMediaObjects() { return media_objects_.front(); }

  void Begins(int stream, bool list) override {
    switch (stream) {
      case kSlotStream:
        slots.Begins(list);
        break;
      case kPluginStream:
        plugins.Begins(list);
        break;
      case kMediaObjectStream:
        // What went to `top` can't be taken back when a later member replaces the list.
        if (top_ && media_objects_.size() == 1 && top_seen_)
          throw DecodeError("json: Playlist.media_objects given more than once");
        top_seen_ = top_seen_ || media_objects_.size() == 1;
        media_objects_.back().Begins(list);
        break;
    }
  }
  void ElementBegins(int stream) override {
    if (stream == kMediaObjectStream) media_objects_.emplace_back();
  }
  void Element(int stream, json&& el) override {
    switch (stream) {
      case kSlotStream:
        slots.items.push_back(DecodeElement<ScheduleSlotDTO>(el, DecodeSlot));
        break;
      case kPluginStream:
        plugins.items.push_back(DecodeElement<ActivePlugin>(el, DecodePluginObject));
        break;
      case kMediaObjectStream: {
        Elements<MediaObject> nested = std::move(media_objects_.back());
        media_objects_.pop_back();
        MediaObject mo = DecodeElement<MediaObject>(el, DecodeMediaObject);
        nested.MoveInto(mo.media_objects);
        if (top_ && media_objects_.size() == 1) {
          top_(std::move(mo));
        } else {
          media_objects_.back().items.push_back(std::move(mo));
        }
        break;
      }
    }
  }

 private:
  std::vector<Elements<MediaObject>> media_objects_;
  const std::function<void(MediaObject&&)>& top_;
  bool top_seen_ = false;
};

// Reads `body` to `shape`; `decode` fills the record from what was built and from the sink. A
// JSON null gives the zero record.
template <class T, class Fn>
base::Result<T> Decode(std::string_view body, const Shape& shape, Fn&& decode,
                       const std::function<void(MediaObject&&)>& top = nullptr) {
  T out{};
  try {
    Sink sink(top);
    const json value = base::ParseShaped(body, shape, sink);
    // A plug-in list streams from the top, which leaves the value built null.
    if (!value.is_null() || sink.plugins.list) decode(value, sink, out);
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
  return out;
}

}  // namespace

base::Result<Player> DecodePlayer(std::string_view body) {
  return Decode<Player>(body, kPlayer, [](const json& v, Sink& sink, Player& out) {
    DecodePlayerObject(v, out);
    sink.slots.MoveInto(out.schedule_slots);
  });
}

base::Result<Playlist> DecodePlaylist(std::string_view body, const std::function<void(MediaObject&&)>& each) {
  return Decode<Playlist>(
      body, kPlaylist,
      [](const json& v, Sink& sink, Playlist& out) {
        DecodePlaylistObject(v, out);
        sink.TopMediaObjects().MoveInto(out.media_objects);
      },
      each);
}

base::Result<PlayerTask> DecodePlayerTask(std::string_view body) {
  return Decode<PlayerTask>(body, kTask, [](const json& v, Sink&, PlayerTask& out) { DecodeTaskObject(v, out); });
}

base::Result<TaskAckResponse> DecodeTaskAck(std::string_view body) {
  return Decode<TaskAckResponse>(body, kAck,
                                 [](const json& v, Sink&, TaskAckResponse& out) { DecodeAckObject(v, out); });
}

base::Result<std::vector<ActivePlugin>> DecodePlugins(std::string_view body) {
  auto list = Decode<std::vector<ActivePlugin>>(
      body, kPlugins, [](const json& v, Sink& sink, std::vector<ActivePlugin>& out) {
        // Only an array streams; anything else stays for the mismatch.
        if (!sink.plugins.list) Mismatch(v, "[]ActivePlugin", "list");
        out = std::move(sink.plugins.items);
      });
  if (!list || list->empty()) return list;
  // The configurations go on as the cloud wrote them, not as re-encoded values.
  const auto elements = base::rawjson::Elements(body);
  for (std::size_t i = 0; i < elements.size() && i < list->size(); ++i) {
    for (const auto& [key, value] : base::rawjson::Members(elements[i])) {
      if (key == "config") (*list)[i].config = value == "null" ? std::string() : base::rawjson::Compact(value);
    }
  }
  return list;
}

}  // namespace orvek::playerapi
