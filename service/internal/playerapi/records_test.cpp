#include "playerapi/records.h"

#include <gtest/gtest.h>

#include <functional>

#include "playerapi/logentry.h"
#include "base/rawjson.h"

namespace orvek::playerapi {
namespace {

TEST(DecodePlayer, ReadsEveryMemberAndIgnoresUnknownOnes) {
  auto p = DecodePlayer(R"({
    "id": "p1", "name": "Lobby", "description": "d", "address": "a", "screen_resolution": "1920:1080",
    "window_position_x": null, "window_position_y": -5, "pult_enabled": true,
    "location": {"id": "l", "name": "Hall"}, "capsule": null, "project": {"domain": "x.test", "system_name": "x"},
    "schedule_slots": [{"id": "s", "playlist_id": "pl", "effective_from_date": "2024-01-01",
                        "effective_to_date": null, "start_time": "09:00", "end_time": "18:00",
                        "recurrence": "weekly", "days_of_week": [1, 2, null], "z": 3, "extra": {"x": [1]}}],
    "unknown": 1})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->id, "p1");
  EXPECT_FALSE(p->window_position_x);
  EXPECT_EQ(p->window_position_y, -5);
  EXPECT_TRUE(p->pult_enabled);
  EXPECT_EQ(p->location.name, "Hall");
  EXPECT_EQ(p->capsule.name, "");
  ASSERT_TRUE(p->project);
  EXPECT_EQ(p->project->domain, "x.test");
  ASSERT_EQ(p->schedule_slots.size(), 1u);
  EXPECT_FALSE(p->schedule_slots[0].effective_to_date);
  EXPECT_EQ(p->schedule_slots[0].days_of_week, (std::vector<std::int64_t>{1, 2, 0}));
  EXPECT_EQ(p->schedule_slots[0].z, 3);

  auto empty = DecodePlayer("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, "");
}

TEST(Decode, WrongTypesFailTheWholeReply) {
  const char* bad_players[] = {
      R"({"schedule_slots":[{"z":"3"}]})",
      R"({"schedule_slots":[{"z":1.0}]})",
      R"({"schedule_slots":[{"z":1e2}]})",
      R"({"window_position_x":18446744073709551615})",
      R"({"pult_enabled":"true"})",
      R"({"id":5})",
      R"({"schedule_slots":{}})",
      R"({"location":"Hall"})",
      R"([1,2])",
      R"()",
      R"({"id":"p1")",
  };
  for (const char* body : bad_players) {
    auto p = DecodePlayer(body);
    EXPECT_FALSE(p) << body;
  }
  const char* bad_playlists[] = {
      R"({"media_objects":[{"created_at":"yesterday"}]})",
      R"({"media_objects":[{"media":{"updated_at":"2024-01-02 03:04:05"}}]})",
      R"({"media_objects":[{"config":[1]}]})",
      R"({"media_objects":[{"duration":"10"}]})",
      R"({"media_objects":[{"media_objects":[{"audit":{"photos_enabled":1}}]}]})",
  };
  for (const char* body : bad_playlists) EXPECT_FALSE(DecodePlaylist(body)) << body;
}

TEST(DecodePlaylist, NestedObjectsTimesAndConfig) {
  auto pl = DecodePlaylist(R"({"id":"pl","media_objects":[
    {"id":"m1","type":"video","duration":12.5,"config":{"b":1,"a":"x"},"show_ranges":[{"from":"09:00","to":"10:00"}],
     "media":{"id":"f","minio_url":"http://m/f","mime_type":"video/mp4","size":5000000000,
              "created_at":"2024-01-02T03:04:05.5+03:00","updated_at":null},
     "audit":{"enabled":true,"photos_enabled":null,"photo_every_n":3,"capture_offset_ms":250},
     "updated_at":"2024-05-06T07:08:09Z"},
    {"id":"n","type":"playlist","media_objects":[{"id":"inner","type":"image"}]}]})");
  ASSERT_TRUE(pl) << pl.error().message();
  ASSERT_EQ(pl->media_objects.size(), 2u);
  const MediaObject& v = pl->media_objects[0];
  EXPECT_EQ(v.duration, 12.5);
  EXPECT_EQ(v.config, R"({"a":"x","b":1})");
  ASSERT_TRUE(v.media);
  EXPECT_EQ(v.media->size, 5000000000);
  EXPECT_FALSE(v.media->created_at.IsZero());
  EXPECT_TRUE(v.media->updated_at.IsZero());
  ASSERT_TRUE(v.audit);
  EXPECT_FALSE(v.audit->photos_enabled);
  EXPECT_EQ(v.audit->photo_every_n, 3);
  EXPECT_EQ(pl->media_objects[1].config, "");
  ASSERT_EQ(pl->media_objects[1].media_objects.size(), 1u);
  EXPECT_EQ(pl->media_objects[1].media_objects[0].id, "inner");
}

// Read element by element, a reply decodes as a whole one: a later member of a name replaces an
// earlier one, unknown members are passed over whatever they hold, and the top-level objects can go
// to the caller one by one, nested ones inside them.
TEST(DecodePlaylist, ElementByElementAsAWhole) {
  const std::string deep_unknown = std::string(60, '[') + std::string(60, ']');
  auto pl = DecodePlaylist(R"({"media_objects":[{"id":"lost"}],"id":"pl","x":)" + deep_unknown +
                           R"(,"media_objects":[{"id":"a","extra":{"k":)" + deep_unknown +
                           R"(},"media_objects":null,"media_objects":[{"id":"a1"}]},null,{"id":"b"}]})");
  ASSERT_TRUE(pl) << pl.error().message();
  ASSERT_EQ(pl->media_objects.size(), 3u);
  EXPECT_EQ(pl->media_objects[0].id, "a");
  ASSERT_EQ(pl->media_objects[0].media_objects.size(), 1u);
  EXPECT_EQ(pl->media_objects[0].media_objects[0].id, "a1");
  EXPECT_EQ(pl->media_objects[1].id, "");
  EXPECT_EQ(pl->media_objects[2].id, "b");
  auto replaced = DecodePlaylist(R"({"media_objects":[{"id":"a"}],"media_objects":null})");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->media_objects.empty());

  std::vector<std::string> handed;
  auto head = DecodePlaylist(R"({"id":"pl","media_objects":[{"id":"a","media_objects":[{"id":"a1"}]},{"id":"b"}]})",
                             [&](MediaObject&& mo) { handed.push_back(mo.id + std::to_string(mo.media_objects.size())); });
  ASSERT_TRUE(head);
  EXPECT_EQ(head->id, "pl");
  EXPECT_TRUE(head->media_objects.empty());
  EXPECT_EQ(handed, (std::vector<std::string>{"a1", "b0"}));
  // What went to the caller can't be replaced.
  EXPECT_FALSE(DecodePlaylist(R"({"media_objects":[],"media_objects":[]})", [](MediaObject&&) {}));
  // Wrong types are found wherever they stand.
  EXPECT_FALSE(DecodePlaylist(R"({"media_objects":[{"id":"a"},[1]]})", [](MediaObject&&) {}));
  EXPECT_FALSE(DecodePlaylist(R"({"media_objects":{"id":"a"}})"));
  EXPECT_FALSE(DecodePlaylist(R"({"media_objects":[{"media_objects":"x"}]})"));
}

// A playlist whose media objects nest `depth` playlists deep; each level takes two of the nesting
// the decoder allows.
std::string NestedPlaylist(int depth) {
  std::string out = R"({"id":"pl","media_objects":[)";
  for (int i = 0; i < depth; ++i) out += R"({"id":"n","type":"playlist","media_objects":[)";
  for (int i = 0; i < depth; ++i) out += "]}";
  return out + "]}";
}

TEST(Decode, NestingIsBoundedNotForbidden) {
  auto pl = DecodePlaylist(NestedPlaylist(31));
  ASSERT_TRUE(pl) << pl.error().message();
  int levels = 0;
  for (const auto* list = &pl->media_objects; !list->empty(); list = &(*list)[0].media_objects) ++levels;
  EXPECT_EQ(levels, 31);

  auto error = [](const auto& decoded) {
    return decoded ? std::string("decoded") : decoded.error().message();
  };
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  const std::string errors[] = {
      error(DecodePlaylist(NestedPlaylist(32))),
      error(DecodePlaylist(NestedPlaylist(10000))),
      error(DecodePlugins(R"([{"system_name":"meter_energy","is_active":true,"config":)" + deep + "}]")),
      error(DecodePlayerTask(R"({"id":"t","kind":"ingest.upload","payload":{"packages":)" + deep + "}}")),
  };
  for (const std::string& e : errors) EXPECT_EQ(e, "json nested deeper than 64 levels");
}

// What a parser accepts before a value (a byte order mark at the very start, then blanks) changes
// nothing: a sound reply decodes as it does without, a deep one is refused before anything is built.
TEST(Decode, EveryReplyReadsTheSameWhateverLeadsIt) {
  using Decoded = std::function<std::string(const std::string&)>;
  auto text = [](const auto& decoded, auto&& show) {
    return decoded ? show(*decoded) : "error: " + decoded.error().message();
  };
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  struct Reply {
    const char* name;
    std::string sound;
    std::string deep;
    Decoded decode;
  };
  const Reply replies[] = {
      {"player", R"({"id":"p","schedule_slots":[{"id":"s","days_of_week":[1]}]})",
       R"({"id":"p","layout":)" + deep + "}",
       [&](const std::string& b) {
         return text(DecodePlayer(b), [](const Player& p) { return p.id + p.schedule_slots.at(0).id; });
       }},
      {"playlist", R"({"id":"pl","media_objects":[{"id":"m","media_objects":[{"id":"n"}]}]})",
       R"({"id":"pl","media_objects":[{"type":"playlist","media_objects":)" + deep + "}]}",
       [&](const std::string& b) {
         return text(DecodePlaylist(b), [](const Playlist& p) {
           return p.id + p.media_objects.at(0).id + p.media_objects[0].media_objects.at(0).id;
         });
       }},
      {"plugins", R"([{"system_name":"m","config":{"a": 1}}])",
       R"([{"system_name":"m","config":)" + deep + "}]",
       [&](const std::string& b) {
         return text(DecodePlugins(b), [](const std::vector<ActivePlugin>& l) { return l.at(0).system_name + l[0].config; });
       }},
      {"task", R"({"id":"t","kind":"ingest.upload","payload":{"packages":["logs"]}})",
       R"({"id":"t","kind":"ingest.upload","payload":{"packages":)" + deep + "}}",
       [&](const std::string& b) {
         return text(DecodePlayerTask(b), [](const PlayerTask& t) { return t.id + t.payload; });
       }},
      {"ack", R"({"id":"t","status":"done"})", R"({"id":"t","detail":)" + deep + "}",
       [&](const std::string& b) {
         return text(DecodeTaskAck(b), [](const TaskAckResponse& a) { return a.id + a.status; });
       }},
  };
  for (const Reply& r : replies) {
    const std::string want = r.decode(r.sound);
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << r.name << ": " << want;
    for (const std::string lead : {"", "\xEF\xBB\xBF", " \t", "\xEF\xBB\xBF\r\n "}) {
      EXPECT_EQ(r.decode(lead + r.sound), want) << r.name << " " << testing::PrintToString(lead);
      EXPECT_EQ(r.decode(lead + r.deep), "error: json nested deeper than 64 levels")
          << r.name << " " << testing::PrintToString(lead);
    }
  }
}

TEST(DecodePlugins, ConfigStaysAsTheCloudWroteIt) {
  auto list = DecodePlugins(R"( [ {"system_name":"meter_energy","is_active":true,
      "config" : { "z" : 1.50, "a" : "x y", "u": "\u00e9" , "n": [1, 2] } },
      {"system_name":"b","config":null}, null ] )");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].config, R"({"z":1.50,"a":"x y","u":"\u00e9","n":[1,2]})");
  EXPECT_EQ((*list)[1].config, "");
  EXPECT_EQ((*list)[2].system_name, "");

  auto none = DecodePlugins("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(DecodePlugins(R"({"system_name":"x"})"));
  EXPECT_FALSE(DecodePlugins(R"([{"config":{}, "is_active":"yes"}])"));
}

TEST(DecodePlayerTask, PayloadAndNull) {
  auto t = DecodePlayerTask(R"({"id":"t1","kind":"ingest.upload","run":{"mode":"once"},
                                "payload":{"packages":["logs",5]},"expires_at":null})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload, R"({"packages":["logs",5]})");
  EXPECT_EQ(t->run.mode, "once");
  EXPECT_FALSE(t->expires_at);
  auto empty = DecodePlayerTask("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, "");
  EXPECT_FALSE(DecodePlayerTask(R"({"payload":"x"})"));
}

TEST(LogEntry, KeyOrderOmissionsAndStrictDecode) {
  LogEntry e{.level = "INFO", .message = "m", .application = "player", .environment = "production"};
  EXPECT_EQ(EncodeLogEntry(e),
            R"({"level":"INFO","message":"m","application":"player","environment":"production"})");
  e.occurred_at = "2024-01-02T03:04:05Z";
  e.metadata = {{"player_id", "p1"}, {"level", "INFO"}};
  const std::string line = EncodeLogEntry(e);
  EXPECT_EQ(line,
            R"({"occurredAt":"2024-01-02T03:04:05Z","level":"INFO","message":"m","application":"player",)"
            R"("environment":"production","metadata":{"level":"INFO","player_id":"p1"}})");
  auto back = DecodeLogEntry(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(DecodeLogEntry(R"({"level":1})"));
  EXPECT_FALSE(DecodeLogEntry(R"({"metadata":{"level":2}})"));
}

TEST(RawJSON, MembersElementsCompact) {
  auto members = base::rawjson::Members(R"( {"a\"b" : "x,}" , "c":[1,{"d":"]"}] ,"e":null} )");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "a\"b");
  EXPECT_EQ(members[0].second, "\"x,}\"");
  EXPECT_EQ(members[1].second, R"([1,{"d":"]"}])");
  EXPECT_EQ(members[2].second, "null");
  EXPECT_EQ(base::rawjson::Elements("[ ]").size(), 0u);
  EXPECT_EQ(base::rawjson::Compact("{ \"a b\" : [ 1 , 2 ] }"), "{\"a b\":[1,2]}");
}

}  // namespace
}  // namespace orvek::playerapi
