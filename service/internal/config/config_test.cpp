#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/process.h"
#include "support/data_root.h"

namespace orvek::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConfigTest : public ::testing::Test {
 protected:
  std::string ReadConfig() { return *base::ReadFile(dir_ / "config.json"); }
  // Many fsyncs below: a memory-backed folder keeps them cheap where there is one.
  TempDataRoot data_root_{
      "config", {}, fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()};
  const fs::path dir_ = data_root_.dir();
};

TEST_F(ConfigTest, EmptyRecordWritesOnlyTheAlwaysKeys) {
  EXPECT_EQ(*Load(), File{});  // no file yet
  ASSERT_TRUE(Save(File{}));
  EXPECT_EQ(ReadConfig(),
            "{\n  \"playerId\": \"\",\n  \"token\": \"\",\n  \"playerApiBaseUrl\": \"\",\n"
            "  \"projectDomain\": \"\",\n  \"environment\": \"\"\n}\n");
}

TEST_F(ConfigTest, FullRecordKeepsKeyOrderAndRoundTrips) {
  File f{.mode = "local",
         .player_id = "p1",
         .token = "t1",
         .player_api_base_url = "https://player.example.org/v1",
         .project_domain = "example.org",
         .environment = "prod",
         .player_name = "Lobby",
         .playlist_id = "local",
         .start_time = "08:00",
         .end_time = "22:00",
         .screen_resolution = "1920x1080",
         .window_position_x = 0,
         .window_position_y = -20,
         .pult_enabled = true,
         .local_media_last_dir = "/home/op/Видео"};
  ASSERT_TRUE(Save(f));
  auto j = nlohmann::ordered_json::parse(ReadConfig());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "playerId", "token", "playerApiBaseUrl", "projectDomain",
                                            "environment", "playerName", "playlistId", "startTime", "endTime",
                                            "screenResolution", "windowPositionX", "windowPositionY",
                                            "pultEnabled", "localMediaLastDir"}));
  EXPECT_EQ(j["windowPositionX"], 0);
  EXPECT_EQ(*Load(), f);

  // pultEnabled false and unset positions are left out.
  f.pult_enabled = false;
  f.window_position_x.reset();
  ASSERT_TRUE(Save(f));
  j = nlohmann::ordered_json::parse(ReadConfig());
  EXPECT_FALSE(j.contains("pultEnabled"));
  EXPECT_FALSE(j.contains("windowPositionX"));
  EXPECT_EQ(*Load(), f);
}

TEST_F(ConfigTest, DecodeIgnoresUnknownKeysAndRejectsWrongShapes) {
  auto f = Decode(R"({"playerId":"p","future":{"x":1},"windowPositionY":null,"mode":"cloud"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->player_id, "p");
  EXPECT_FALSE(f->window_position_y);
  for (const char* bad : {R"({"windowPositionX":1.5})", R"({"pultEnabled":"true"})", R"({"token":5})",
                          R"([])", R"({"windowPositionX":99999999999})", "{"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
  std::ofstream(dir_ / "config.json") << "{ not json";
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("decode " + (dir_ / "config.json").string() + ": "));
  EXPECT_EQ(ReadConfig(), "{ not json");  // left where it is
}

TEST_F(ConfigTest, FileIsOwnerOnlyEvenOverAStaleTemp) {
  ASSERT_TRUE(fs::create_directories(dir_ / "unused") || true);
  std::ofstream(dir_ / "config.json.tmp") << "stale";
  ::chmod((dir_ / "config.json.tmp").c_str(), 0644);
  ASSERT_TRUE(Save(File{.player_id = "p"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

TEST_F(ConfigTest, FailedReplaceKeepsTheOldConfiguration) {
  // A folder standing at config.json makes every rename fail.
  fs::create_directories(dir_ / "config.json" / "x");
  const auto start = std::chrono::steady_clock::now();
  auto st = Save(File{.player_id = "new"});
  ASSERT_FALSE(st);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // 8 attempts with their waits
  EXPECT_TRUE(st.error().message().starts_with("replace " + (dir_ / "config.json").string() + ": rename "))
      << st.error().message();
  EXPECT_TRUE(fs::is_directory(dir_ / "config.json" / "x"));
  EXPECT_NE(base::ReadFile(dir_ / "config.json.tmp")->find("\"new\""), std::string::npos);
}

TEST_F(ConfigTest, ConcurrentUpdatesLoseNoChange) {
  ASSERT_TRUE(Save(File{}));
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        auto r = Update([](File& f) -> base::Status {
          f.window_position_x = f.window_position_x.value_or(0) + 1;
          return {};
        });
        ASSERT_TRUE(r) << r.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Load()->window_position_x, kThreads * kEach);
}

TEST_F(ConfigTest, UpdateSavesNothingWhenRefusedOrUnreadable) {
  ASSERT_TRUE(Save(File{.player_id = "p", .token = "t"}));
  auto refused = Update([](File& f) -> base::Status {
    f.token.clear();
    return std::unexpected(base::Error("token changed meanwhile"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(Load()->token, "t");

  // Without a good copy to come back from, an undecodable file is not overwritten either.
  fs::remove(dir_ / "config.json.last-good");
  std::ofstream(dir_ / "config.json", std::ios::trunc) << "garbage";
  EXPECT_FALSE(Update([](File&) -> base::Status { return {}; }));
  EXPECT_EQ(ReadConfig(), "garbage");
}

// The files beside config.json that hold a set-aside copy of it.
std::vector<fs::path> SetAside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("config.json.corrupt-")) out.push_back(e.path());
  return out;
}

TEST_F(ConfigTest, EverySaveKeepsAnOwnerOnlyLastGoodCopy) {
  const fs::path copy = dir_ / "config.json.last-good";
  for (const File& f :
       {File{.player_id = "p", .token = "secret-1"}, File{.player_id = "p", .token = "secret-2"}, File{}}) {
    ASSERT_TRUE(Save(f));
    EXPECT_EQ(base::ReadFile(copy).value_or(""), ReadConfig());
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy holds the token";
  }
  // A copy that can't be written goes, so an older link never comes back from it.
  fs::remove(copy);
  fs::create_directories(copy / "x");
  base::LogCapture log;
  ASSERT_TRUE(Save(File{.player_id = "p", .token = "secret-3"})) << "config.json itself was saved";
  EXPECT_TRUE(log.Contains("config: keep last good copy: ")) << ::testing::PrintToString(log.Lines());
}

TEST_F(ConfigTest, ADamagedConfigurationComesBackFromItsLastGoodCopy) {
  const File linked{.mode = "cloud",
                    .player_id = "p-1",
                    .token = "tok-0123456789abcdef",
                    .player_api_base_url = "https://api.example.test/v1",
                    .project_domain = "example.test",
                    .environment = "prod",
                    .player_name = "Hall"};
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"cut to 99 bytes", [](const fs::path& p) { fs::resize_file(p, 99); }},
      {"zeros", [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << std::string(200, '\0'); }},
      {"random bytes",
       [](const fs::path& p) {
         std::mt19937 rng(7);
         std::string junk(300, ' ');
         for (char& c : junk) c = static_cast<char>(rng());
         std::ofstream(p, std::ios::trunc) << junk;
       }},
      {"cut in the token", [](const fs::path& p) { fs::resize_file(p, 60); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Save(linked));
    const std::string good = ReadConfig();
    c.damage(dir_ / "config.json");
    const std::string damaged = ReadConfig();
    for (const auto& old : SetAside(dir_)) fs::remove(old);

    base::LogCapture log;
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, linked);
    EXPECT_EQ(ReadConfig(), good) << "put back on disk";
    EXPECT_EQ(log.Count("does not decode; restored from its last good copy"), 1u)
        << ::testing::PrintToString(log.Lines());
    const auto aside = SetAside(dir_);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(base::ReadFile(aside[0]).value_or(""), damaged) << "the damaged bytes are kept";
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*Load(), linked);
    EXPECT_EQ(log.Count("restored"), 1u) << "restored once";
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
  }
}

TEST_F(ConfigTest, WithoutAGoodCopyOnlyANewLinkReplacesAnUndecodableFile) {
  std::ofstream(dir_ / "config.json") << "{\"playerId\": \"p-1\", \"token\": \"tok-012";
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Undecodable(loaded.error()));
  EXPECT_EQ(loaded.error().message().find("tok-"), std::string::npos) << loaded.error().message();
  EXPECT_FALSE(Update([](File& f) -> base::Status {
    f.pult_enabled = true;
    return {};
  }));
  EXPECT_TRUE(SetAside(dir_).empty()) << "a read sets nothing aside";

  base::LogCapture log;
  const File next{.mode = "cloud", .player_id = "p-2", .token = "tok-new"};
  auto saved = UpdateReplacingUndecodable([&](File& f) -> base::Status {
    EXPECT_EQ(f, File{});
    f = next;
    return {};
  });
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*Load(), next);
  const auto aside = SetAside(dir_);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(base::ReadFile(aside[0]).value_or(""), "{\"playerId\": \"p-1\", \"token\": \"tok-012");
  EXPECT_TRUE(log.Contains("does not decode and has no good copy; a new link replaces it"));
  EXPECT_TRUE(log.Contains("set aside as config.json.corrupt-"));
  EXPECT_EQ(base::ReadFile(dir_ / "config.json.last-good").value_or(""), ReadConfig());
}

TEST_F(ConfigTest, AFileThatCannotBeReadIsNeverReplaced) {
  ASSERT_TRUE(Save(File{.player_id = "p", .token = "t"}));
  // A folder where config.json should be reads as an I/O error, not as a file that does not decode.
  fs::remove(dir_ / "config.json");
  fs::create_directories(dir_ / "config.json" / "x");
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(Undecodable(loaded.error()));
  EXPECT_FALSE(UpdateReplacingUndecodable([](File& f) -> base::Status {
    f.player_id = "other";
    return {};
  }));
  EXPECT_TRUE(fs::is_directory(dir_ / "config.json" / "x"));
  EXPECT_TRUE(SetAside(dir_).empty());
}

TEST_F(ConfigTest, AnOlderDataFolderGetsItsCopyFromTheFirstLoad) {
  // Written by a version that kept no copy.
  std::ofstream(dir_ / "config.json") << R"({"playerId": "p", "token": "t"})";
  ASSERT_FALSE(fs::exists(dir_ / "config.json.last-good"));
  ASSERT_TRUE(Load());
  EXPECT_EQ(base::ReadFile(dir_ / "config.json.last-good").value_or(""), ReadConfig());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config.json.last-good").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, KilledWritersNeverLeaveAnUndecodableFile) {
  ASSERT_TRUE(Save(File{.player_id = "initial"}));
  std::string last = ReadConfig();
  // How long the saver takes to replace the file once: an instrumented build on a busy machine
  // starts slowly, and a kill before its first save would test nothing.
  std::chrono::milliseconds start{5};
  for (;;) {
    auto r =
        base::RunProcess(base::Background(), {.argv = {CONFIG_SAVE_LOOP, dir_.string()}, .timeout = start});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(Load());
    if (ReadConfig() != last) break;
    start *= 2;
    ASSERT_LT(start, std::chrono::seconds(30)) << "the saver never saved";
  }
  last = ReadConfig();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(0, 25);
  int changed = 0;
  for (int i = 0; i < 200; ++i) {
    auto r =
        base::RunProcess(base::Background(), {.argv = {CONFIG_SAVE_LOOP, dir_.string()},
                                              .timeout = start + std::chrono::milliseconds(delay_ms(rng))});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->timed_out) << "the saver stopped by itself: " << r->err;
    auto f = Load();
    ASSERT_TRUE(f) << "after kill " << i << ": " << f.error().message();
    std::string now = ReadConfig();
    changed += now != last;
    last = now;
  }
  EXPECT_GT(changed, 0);  // the saver got to replace the file
}

TEST(ConfigRulesTest, ModeLinkAndDisplay) {
  struct Case {
    File f;
    bool local, linked, on_when_idle;
  };
  const Case cases[] = {
      {{.mode = " local\t"}, true, false, false},  // local: the playing hours decide
      {{.mode = "Local", .player_id = "p", .token = "t"}, false, true, false},
      {{.mode = "local", .player_id = "p", .token = "t"}, true, false, false},
      {{.player_id = "p", .token = "   "}, false, false, true},
      {{.mode = "cloud", .player_id = " p ", .token = "t"}, false, true, false},
      {{}, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocal(c.f), c.local) << c.f.mode;
    EXPECT_EQ(Linked(c.f), c.linked) << c.f.mode << "/" << c.f.token;
    EXPECT_EQ(WantDisplayOn(false, c.f), c.on_when_idle);
    EXPECT_TRUE(WantDisplayOn(true, c.f));
  }
}

TEST(ConfigRulesTest, PreserveDeviceFields) {
  const File previous{.screen_resolution = " 1280x720 ",
                      .window_position_x = 0,
                      .window_position_y = 10,
                      .local_media_last_dir = " /media "};
  File next{.player_id = "new", .screen_resolution = "  ", .window_position_x = 500};
  File got = PreserveDeviceFields(next, previous);
  EXPECT_EQ(got.player_id, "new");
  EXPECT_EQ(got.screen_resolution, "1280x720");
  EXPECT_EQ(got.window_position_x, 0);  // the old position wins even over a new one
  EXPECT_EQ(got.window_position_y, 10);
  EXPECT_EQ(got.local_media_last_dir, "/media");

  next.screen_resolution = "1920x1080";
  next.local_media_last_dir = "/new";
  got = PreserveDeviceFields(next, File{});
  EXPECT_EQ(got.screen_resolution, "1920x1080");
  EXPECT_EQ(got.window_position_x, 500);
  EXPECT_EQ(got.local_media_last_dir, "/new");
}

TEST(ConfigPublicTest, ViewLeavesSecretsOutAndShortensTheDeviceId) {
  const File f{.mode = " local ",
               .player_id = "p",
               .token = "secret-token",
               .player_api_base_url = "https://player.x/v1",
               .screen_resolution = " 1920x1080 ",
               .window_position_x = 4,
               .local_media_last_dir = "/m"};
  EXPECT_EQ(
      nlohmann::ordered_json(ToPublic(f)).dump(),
      R"({"mode":"local","localMode":true,"linked":false,"playerId":"p","screenResolution":"1920x1080",)"
      R"("pultEnabled":false,"debug":false,"monitoringAvailable":false,"localAttractionAvailable":false,)"
      R"("allowDomainOverride":false})");

  PublicExtras x{.service_version = "1.2.3",
                 .build_environment = "prod",
                 .debug = true,
                 .device_token = "0123456789abcdef0123456789abcdef01234567",
                 .allow_domain_override = true};
  auto j = nlohmann::ordered_json(ToPublic(f, x));
  EXPECT_EQ(j["deviceId"],
            "01234567\xE2\x80\xA6"
            "4567");
  EXPECT_EQ(j["serviceVersion"], "1.2.3");
  EXPECT_EQ(j["debug"], true);
  EXPECT_FALSE(j.contains("token"));
  EXPECT_FALSE(j.contains("productVersion"));
  EXPECT_EQ(j.dump().find("secret-token"), std::string::npos);
  EXPECT_EQ(ShortDeviceId(""), "");
}

}  // namespace
}  // namespace orvek::config
