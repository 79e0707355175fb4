#include "plugincatalog/plugincatalog.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "support/data_root.h"

namespace orvek::plugins {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const std::string kMask(kSecretMask);

TEST(SanitizeConfig, MasksSecretLookingValues) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"({" Password ":"hunter2","host":"10.0.0.5"})",
       R"({" Password ":")" + kMask + R"(","host":"10.0.0.5"})"},
      {R"({"AccessTOKENValue":"abc","api_key":42,"apikey":true,"client_secret":null})",
       R"({"AccessTOKENValue":")" + kMask + R"(","api_key":")" + kMask + R"(","apikey":")" + kMask +
           R"(","client_secret":")" + kMask + R"("})"},
      {R"({"token":"","refresh_token":"   ","passwd":" x "})",
       R"({"passwd":")" + kMask + R"(","refresh_token":"","token":""})"},
      {R"({"private_key":{"pem":"..."},"secret":[1,2]})",
       R"({"private_key":")" + kMask + R"(","secret":")" + kMask + R"("})"},
      {R"({"z":1,"meter":{"password":"p","logical_address":1},"list":[{"secret":"s"},{"ok":"v"}],"a":[[{"token":1}]]})",
       R"({"a":[[{"token":")" + kMask + R"("}]],"list":[{"secret":")" + kMask +
           R"("},{"ok":"v"}],"meter":{"logical_address":1,"password":")" + kMask + R"("},"z":1})"},
      {R"({"pwd":"a","pass":"b","credentials":{"user":"u"},"auth":"c","Authorization":"Bearer x","SSH-Key":"k"})",
       R"({"Authorization":")" + kMask + R"(","SSH-Key":")" + kMask + R"(","auth":")" + kMask +
           R"(","credentials":")" + kMask + R"(","pass":")" + kMask + R"(","pwd":")" + kMask + R"("})"},
      // Addresses keep everything but their user information, at any depth.
      {R"({"url":"http://user:pass@cam.local:8080/a@b?x=@","list":["rtsp://admin@10.0.0.9/s","https://host/p"]})",
       R"({"list":["rtsp://)" + kMask + R"(@10.0.0.9/s","https://host/p"],"url":"http://)" + kMask +
           R"(@cam.local:8080/a@b?x=@"})"},
      // Query parameters named like secrets are masked, escaped names included; the rest and the
      // fragment stay, and an address in a parameter is masked in turn.
      {R"({"camera":{"url":"http://10.0.0.7/snapshot.cgi?user=admin&pwd=Secr3tCam&ch=1#Token=x"}})",
       R"({"camera":{"url":"http://10.0.0.7/snapshot.cgi?user=admin&pwd=)" + kMask + R"(&ch=1#Token=x"}})"},
      // "pw" is matched as a part of a name like the others, escaped or not.
      {R"({"pw":"a","cam_PW":"b","url":"http://10.0.0.7/snap.cgi?user=admin&pw=c&Login%50w=d&ch=1"})",
       R"({"cam_PW":")" + kMask + R"(","pw":")" + kMask +
           R"(","url":"http://10.0.0.7/snap.cgi?user=admin&pw=)" + kMask + "&Login%50w=" + kMask +
           R"(&ch=1"})"},
      {R"({"u":"https://h/p?access%5Ftoken=t;API-Key=k&password=&flag&next=http://a:b@c/?pass=q"})",
       R"({"u":"https://h/p?access%5Ftoken=)" + kMask + ";API-Key=" + kMask +
           R"(&password=&flag&next=http://)" + kMask + "@c/?pass=" + kMask + R"("})"},
      {R"({"note":"see rtsp://cam/s?pwd=abc and http://x/?token=y"})",
       R"({"note":"see rtsp://cam/s?pwd=)" + kMask + " and http://x/?token=" + kMask + R"("})"},
      // The meter's authentication level is shown; anything else under that key is not.
      {R"({"meter":{"authentication":"HighSHA1","password":"p"},"other":{"authentication":"s3cret"}})",
       R"({"meter":{"authentication":"HighSHA1","password":")" + kMask + R"("},"other":{"authentication":")" +
           kMask + R"("}})"},
      // A key that names a secret is masked whatever it holds, a level word too.
      {R"({"meter":{"password":"high","auth":"Low","pwd":" None ","auth_token":"highmd5","api_key":"low"}})",
       R"({"meter":{"api_key":")" + kMask + R"(","auth":"Low","auth_token":")" + kMask + R"(","password":")" +
           kMask + R"(","pwd":")" + kMask + R"("}})"},
      {"", "{}"},
      {"{not json", "{}"},
      {"null", "null"},
      {"  [1, \"password\"]  ", R"([1,"password"])"},
      {R"("token")", R"("token")"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeConfig(c.raw), c.want) << c.raw;
}

TEST(SnapshotsEqual, IgnoresWhiteSpaceButNotOrder) {
  const Entry a{.system_name = "meter_energy", .is_active = true, .config = R"({"b":1,"a":{"x":[1,2]}})"};
  Entry spaced = a;
  spaced.config = "{ \"b\" : 1,\n  \"a\": {\"x\": [1, 2]} }";
  Entry reordered = a;
  reordered.config = R"({"a":{"x":[1,2]},"b":1})";
  Entry in_string = a;
  in_string.config = R"({"b":1,"a":{"x":[1,2]}, "s":"a b"})";
  Entry in_string2 = a;
  in_string2.config = R"({"b":1,"a":{"x":[1,2]},"s":"ab"})";
  const Entry other{.system_name = "brightness_filter", .is_active = true};

  EXPECT_TRUE(SnapshotsEqual({a}, {spaced}));
  EXPECT_FALSE(SnapshotsEqual({a}, {reordered}));
  EXPECT_FALSE(SnapshotsEqual({in_string}, {in_string2}));
  EXPECT_TRUE(SnapshotsEqual({a, other}, {spaced, other}));
  EXPECT_FALSE(SnapshotsEqual({a, other}, {other, a}));
  EXPECT_TRUE(SnapshotsEqual({}, {}));
  EXPECT_FALSE(SnapshotsEqual({a}, {}));
  Entry inactive = a;
  inactive.is_active = false;
  EXPECT_FALSE(SnapshotsEqual({a}, {inactive}));
  Entry no_config{.system_name = "x"};
  Entry empty_config{.system_name = "x", .config = ""};
  EXPECT_TRUE(SnapshotsEqual({no_config}, {empty_config}));
}

class CatalogueTest : public ::testing::Test {
 protected:
  void Write(std::string_view text) {
    fs::create_directories(dir_ / "state");
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "state" / "plugins.json", text));
  }
  TempDataRoot data_root_{"plugins"};
  const fs::path dir_ = data_root_.dir();
};

TEST_F(CatalogueTest, MissingOrBlankFileIsAnEmptyCatalogue) {
  for (bool blank : {false, true}) {
    if (blank) Write(" \n\t ");
    EXPECT_THAT(*LoadSnapshot(), ElementsAre());
    EXPECT_THAT(*ListActive(), ElementsAre());
    EXPECT_EQ(*GetActiveDetail("meter_energy"), std::nullopt);
  }
}

TEST_F(CatalogueTest, SaveWritesTheFileAndLoadReadsItBack) {
  const std::vector<Entry> entries = {
      {.system_name = "meter_energy",
       .is_active = true,
       .player_hours_only = true,
       .config = R"({"meter":{"password":"p","port":4059},"a":1.5})"},
      {.system_name = "brightness_filter", .name = "Dimmer", .is_active = false},
  };
  ASSERT_TRUE(SaveSnapshot(entries));
  EXPECT_EQ(*base::ReadFile(dir_ / "state" / "plugins.json"), R"([
  {
    "system_name": "meter_energy",
    "is_active": true,
    "player_hours_only": true,
    "config": {
      "meter": {
        "password": "p",
        "port": 4059
      },
      "a": 1.5
    }
  },
  {
    "system_name": "brightness_filter",
    "name": "Dimmer",
    "is_active": false,
    "player_hours_only": false,
    "config": null
  }
]
)");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state" / "plugins.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "state" / "plugins.json.tmp"));

  auto loaded = LoadSnapshot();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(SnapshotsEqual(*loaded, entries));
  EXPECT_EQ((*loaded)[0].config, R"({"meter":{"password":"p","port":4059},"a":1.5})");

  ASSERT_TRUE(SaveSnapshot({}));
  EXPECT_EQ(*base::ReadFile(dir_ / "state" / "plugins.json"), "[]\n");
}

TEST_F(CatalogueTest, ActiveListAndDetail) {
  Write(R"([
    {"system_name": "meter_energy", "is_active": true, "config": {"gateway": {"host": "h"}, "meter": {"password": "x"}}},
    {"system_name": "mediaobject_audit", "is_active": true, "player_hours_only": true},
    {"system_name": "brightness_filter", "is_active": false},
    {"system_name": "brightness_filter", "name": "Later", "is_active": true},
    {"system_name": "custom", "name": "Named", "is_active": true}
  ])");
  auto active = ListActive();
  ASSERT_TRUE(active);
  EXPECT_THAT(*active, ElementsAre(ActiveSummary{"meter_energy", "Учёт энергии", false},
                                   ActiveSummary{"mediaobject_audit", "mediaobject_audit", true},
                                   ActiveSummary{"brightness_filter", "Later", false},
                                   ActiveSummary{"custom", "Named", false}));

  auto meter = GetActiveDetail("meter_energy");
  ASSERT_TRUE(meter && *meter);
  nlohmann::ordered_json j = **meter;
  EXPECT_EQ(j.dump(), R"({"system_name":"meter_energy","name":"Учёт энергии","player_hours_only":false,)"
                      R"("config":{"gateway":{"host":"h"},"meter":{"password":")" +
                          kMask + R"("}}})");
  // Only the first entry of a name counts, and it is inactive.
  EXPECT_EQ(*GetActiveDetail("brightness_filter"), std::nullopt);
  auto audit = GetActiveDetail("mediaobject_audit");
  ASSERT_TRUE(audit && *audit);
  EXPECT_EQ((*audit)->config, "null");
  EXPECT_EQ(DisplayName("brightness_filter"), "Фильтр яркости");
}

TEST_F(CatalogueTest, CorruptCatalogueIsAnError) {
  for (std::string_view text : {"{", R"({"system_name":"x"})", R"([{"system_name": 5}])", R"([1])"}) {
    Write(text);
    EXPECT_FALSE(LoadSnapshot()) << text;
    EXPECT_FALSE(ListActive()) << text;
    EXPECT_FALSE(GetActiveDetail("x")) << text;
  }
}

}  // namespace
}  // namespace orvek::plugins
