#include "attraction/manifest.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "attraction/package.h"
#include "base/atomic_file.h"
#include "support/temp_dir.h"

namespace orvek::attraction {
namespace {

Manifest Valid() {
  Manifest m;
  m.format = "orvek-attraction";
  m.format_version = 1;
  m.id = "game-1";
  m.name = "Game";
  m.script = {"script/main.js", "script/meta.js", 1};
  m.hub = {"wss://devices.example/ws", "player:1", "https://devices.example/controller?session=player%3A1"};
  m.timing.slot_duration_sec = 45;
  m.content.background = {"video", "assets/bg.mp4"};
  m.assets = {{"assets/bg.mp4", "video/mp4", ""}, {"assets/logo.png", "image/png", ""}};
  return m;
}

TEST(ManifestTest, ValidationRulesInOrderWithTheirTexts) {
  struct Case {
    const char* want;
    std::function<void(Manifest&)> change;
  } cases[] = {
      {"", [](Manifest&) {}},
      {"", [](Manifest& m) { m.format = "  orvek-attraction "; }},
      {"unsupported format \"Orvek-Attraction\"", [](Manifest& m) { m.format = "Orvek-Attraction"; }},
      {"unsupported formatVersion 2", [](Manifest& m) { m.format_version = 2; }},
      {"id required", [](Manifest& m) { m.id = " "; }},
      {"name required", [](Manifest& m) { m.name = ""; }},
      {"script.entry required", [](Manifest& m) { m.script.entry = " "; }},
      {"script path must be under script/: \"./script/main.js\"",
       [](Manifest& m) { m.script.entry = "./script/main.js"; }},
      {"invalid script path \"script/../x.js\"", [](Manifest& m) { m.script.entry = "script/../x.js"; }},
      {"unsupported script.apiVersion 0", [](Manifest& m) { m.script.api_version = 0; }},
      {"invalid script path \"/script/meta.js\"", [](Manifest& m) { m.script.meta = "/script/meta.js"; }},
      {"timing.slotDurationSec required", [](Manifest& m) { m.timing.slot_duration_sec = 0; }},
      {"content.background.asset required", [](Manifest& m) { m.content.background.asset = ""; }},
      {"content.background.type must be video or image",
       [](Manifest& m) { m.content.background.type = "gif"; }},
      {"assets required", [](Manifest& m) { m.assets.clear(); }},
      {"asset path required", [](Manifest& m) { m.assets[1].path = " "; }},
      {"invalid asset path \"assets/../x.png\"", [](Manifest& m) { m.assets[1].path = "assets/../x.png"; }},
      {"invalid asset path \"/assets/x.png\"", [](Manifest& m) { m.assets[1].path = "/assets/x.png"; }},
      {"asset path must be under assets/: \"media/x.png\"",
       [](Manifest& m) { m.assets[1].path = "media/x.png"; }},
      {"", [](Manifest& m) { m.assets[1].path = "assets\\x.png"; }},
      {"duplicate asset path \"assets/bg.mp4\"", [](Manifest& m) { m.assets[1].path = " assets/bg.mp4"; }},
      {"content.background.asset \"assets/other.mp4\" not listed in assets",
       [](Manifest& m) { m.content.background.asset = "assets/other.mp4"; }},
      {"",
       [](Manifest& m) {
         m.brand = Brand{"Title", " "};
       }},
      {"brand.logoAsset not listed in assets",
       [](Manifest& m) {
         m.brand = Brand{"", "assets/nope.png"};
       }},
      {"hub.url required", [](Manifest& m) { m.hub.url = ""; }},
      {"hub.sessionId required", [](Manifest& m) { m.hub.session_id = " "; }},
      {"hub.controllerUrl required", [](Manifest& m) { m.hub.controller_url = ""; }},
  };
  for (const auto& c : cases) {
    Manifest m = Valid();
    c.change(m);
    auto st = ValidateManifest(m);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
  }
  Manifest no_hub = Valid();
  no_hub.hub = {};
  EXPECT_TRUE(ValidateManifestPackage(no_hub));
}

TEST(ManifestTest, ParseKeepsTheManifestBesideAValidationError) {
  Manifest out;
  auto st = ParseManifestJSON(R"({"format":"orvek-attraction","formatVersion":1,"id":"x"})", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "name required");
  EXPECT_EQ(out.id, "x");

  st = ParseManifestJSON(R"({"formatVersion":"one"})", out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("invalid manifest json: ")) << st.error().message();
  EXPECT_EQ(out, Manifest{});

  EXPECT_FALSE(ParseManifestJSON("", out));
  EXPECT_FALSE(ParseManifestJSON("[1]", out));
}

TEST(ManifestTest, EncodingKeepsKeyOrderAndLeavesOutEmptyOptionals) {
  Manifest m = Valid();
  m.script.meta.clear();
  m.scoring = Scoring{"", 10, 0, false};
  m.controller = Controller{};
  m.timing.play_duration_sec = 1.5;
  const std::string text = EncodeManifest(m);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text,
            R"({
  "format": "orvek-attraction",
  "formatVersion": 1,
  "id": "game-1",
  "name": "Game",
  "script": {
    "entry": "script/main.js",
    "apiVersion": 1
  },
  "hub": {
    "url": "wss://devices.example/ws",
    "sessionId": "player:1",
    "controllerUrl": "https://devices.example/controller?session=player%3A1"
  },
  "interaction": {},
  "scoring": {
    "winThreshold": 10
  },
  "controller": {
    "theme": {}
  },
  "timing": {
    "slotDurationSec": 45,
    "playDurationSec": 1.5
  },
  "content": {
    "background": {
      "type": "video",
      "asset": "assets/bg.mp4"
    }
  },
  "assets": [
    {
      "path": "assets/bg.mp4",
      "mime": "video/mp4"
    },
    {
      "path": "assets/logo.png",
      "mime": "image/png"
    }
  ]
})");
  Manifest back;
  ASSERT_TRUE(ParseManifestJSON(text, back));
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.SlotDurationSec(), 45);
  back.timing.slot_duration_sec = 0;
  EXPECT_EQ(back.SlotDurationSec(), 60);
}

TEST(ManifestTest, SaveIsAtomicAndLeavesAnUnchangedFileAlone) {
  const TempDir tmp("manifest");
  const std::filesystem::path dir = tmp.path();
  ASSERT_TRUE(SaveManifestToDir(dir, Valid()));
  struct stat first {};
  ASSERT_EQ(::stat((dir / "manifest.json").c_str(), &first), 0);
  ASSERT_TRUE(SaveManifestToDir(dir, Valid()));
  struct stat second {};
  ASSERT_EQ(::stat((dir / "manifest.json").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "an unchanged manifest was rewritten";

  Manifest changed = Valid();
  changed.name = "Other";
  ASSERT_TRUE(SaveManifestToDir(dir, changed));
  Manifest loaded;
  ASSERT_TRUE(LoadManifestFromDir(dir, loaded));
  EXPECT_EQ(loaded.name, "Other");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "temporary file left behind";

  auto missing = LoadManifestFromDir(dir / "nope", loaded);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
}

TEST(SanitizeIDTest, FolderNames) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"Game 2.0!", "Game-2-0"},
      {"  --a_b--  ", "a_b"},
      {"!!!", "attraction"},
      {"\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0\xd0\xb0", "attraction"},  // five Cyrillic letters
      {"x\xd0\x98y", "x-y"},                                       // one character, one hyphen
      {"x\xff\xfey", "x--y"},                                      // stray bytes, one each
      {"../../etc", "etc"},
      {"", "attraction"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeID(c.id), c.want) << c.id;
}

TEST(EndpointsTest, HubAndLabAddresses) {
  Manifest m = Valid();
  m.hub = {};
  const deviceshub::Hub stage{"stage", "d.test"};
  Manifest applied = ApplyDevicesEndpoints(m, " player:7 ", stage);
  EXPECT_EQ(applied.hub.url, "wss://devices-stage.d.test/ws");
  EXPECT_EQ(applied.hub.session_id, "player:7");
  EXPECT_EQ(applied.hub.controller_url, "https://devices-stage.d.test/controller?session=player%3A7");

  Manifest blank = ApplyDevicesEndpoints(m, "  ", stage);
  EXPECT_EQ(blank, m);
  EXPECT_EQ(ValidateManifest(blank).error().message(), "hub.url required");

  EXPECT_EQ(LabHTTPSBaseFromConfig(config::File{.project_domain = "d.test", .environment = "prod"}),
            "https://lab.d.test/attraction");
  EXPECT_EQ(LabHTTPSBaseFromConfig(config::File{.project_domain = "d.test", .environment = "stage"}),
            "https://lab-stage.d.test/attraction");
  EXPECT_EQ(LabHTTPSBaseFromConfig(config::File{.mode = "local", .project_domain = "d.test"}),
            "https://lab-dev.d.test/attraction");
}

}  // namespace
}  // namespace orvek::attraction
