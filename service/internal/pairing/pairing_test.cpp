#include "pairing/pairing.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "deviceinfo/deviceinfo.h"
#include "fakecloud/fakecloud.h"
#include "filemanager/desired.h"
#include "paths/paths.h"
#include "plan/plan.h"
#include "plugincatalog/plugincatalog.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace orvek::pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::EnsureLayout());
    ASSERT_TRUE(cloud_.Start());
  }
  void TearDown() override { cloud_.Stop(); }

  // A linked player with a plan, a log buffer line, a desired list, a reported fingerprint and a
  // plug-in catalogue holding a secret.
  config::File Linked() {
    config::File f{.mode = "cloud",
                   .player_id = "p1",
                   .token = "tok",
                   .player_api_base_url = cloud_.PlayerAPIBase(),
                   .project_domain = "example.com",
                   .environment = "prod",
                   .player_name = "Lobby",
                   .playlist_id = "pl1",
                   .start_time = "08:00",
                   .end_time = "20:00",
                   .screen_resolution = "1280:720",
                   .window_position_x = 10,
                   .window_position_y = 20,
                   .pult_enabled = true,
                   .local_media_last_dir = "/media/usb"};
    EXPECT_TRUE(config::Save(f));
    plan::Document doc{
        .version = 4, .player_id = "p1", .playlist_id = "pl1", .items = std::vector<plan::Item>(1)};
    EXPECT_TRUE(plan::Save(doc));
    filemanager::Desired desired{
        .player_id = "p1", .playlist_id = "pl1", .items = std::vector<filemanager::DesiredItem>(1)};
    EXPECT_TRUE(filemanager::SaveDesired(desired));
    EXPECT_TRUE(base::WriteFileAtomic(paths::LogBufferPath(), "{\"kind\":\"log\"}\n"));
    EXPECT_TRUE(base::WriteFileAtomic(deviceinfo::internal::FingerprintPath(), "fp\n"));
    EXPECT_TRUE(plugins::SaveSnapshot(kSiteCatalogue));
    return f;
  }

  inline static const std::vector<plugins::Entry> kSiteCatalogue = {
      {.system_name = "meter_energy", .is_active = true, .config = R"({"meter":{"password":"site-1"}})"}};

  static config::File Stored() {
    auto f = config::Load();
    EXPECT_TRUE(f);
    return f ? *f : config::File{};
  }

  telemetry::testing::DataRoot data_root_{"pairing"};
  const fs::path root_ = data_root_.dir();
  fakecloud::FakeCloud cloud_;
};

TEST_F(PairingTest, ApplyCloudLinkStoresTheLinkKeepsDeviceFieldsAndStartsItsTasks) {
  ASSERT_TRUE(config::Save({.mode = "local",
                            .screen_resolution = "1920:1080",
                            .window_position_x = 5,
                            .window_position_y = 6,
                            .local_media_last_dir = "/media/usb"}));
  ASSERT_TRUE(plan::Save({.version = 4, .player_id = "local", .items = std::vector<plan::Item>(2)}));
  ASSERT_TRUE(base::WriteFileAtomic(paths::LogBufferPath(), "{\"kind\":\"log\"}\n"));
  ASSERT_TRUE(plugins::SaveSnapshot(kSiteCatalogue));

  const config::File next{.mode = "cloud",
                          .player_id = "p9",
                          .token = "dev-token",
                          .player_api_base_url = "https://player.example.com/v1",
                          .project_domain = "example.com",
                          .environment = "prod",
                          .player_name = "Hall",
                          .playlist_id = "pl3"};
  std::promise<void> synced;
  std::promise<config::File> reported;
  base::LogCapture log;
  LinkTasks tasks{.sync_once = [&](const base::Context&) { synced.set_value(); },
                  .report_device = [&](const base::Context&, const config::File& f) -> base::Status {
                    reported.set_value(f);
                    return std::unexpected(base::Error("cloud says no"));
                  }};
  ASSERT_TRUE(ApplyCloudLink(base::Background(), tasks, next));

  config::File want = next;
  want.screen_resolution = "1920:1080";
  want.window_position_x = 5;
  want.window_position_y = 6;
  want.local_media_last_dir = "/media/usb";
  EXPECT_EQ(Stored(), want);
  EXPECT_TRUE(plan::Load()->Items().empty());
  EXPECT_FALSE(fs::exists(paths::LogBufferPath()));
  EXPECT_FALSE(fs::exists(paths::PluginsStatePath())) << "an earlier link's plug-ins stayed";

  ASSERT_EQ(synced.get_future().wait_for(10s), std::future_status::ready);
  auto f = reported.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), want);
  for (int i = 0; i < 500 && !log.Contains("pairing: device-info: cloud says no"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.Contains("pairing: device-info: cloud says no"));
}

TEST_F(PairingTest, ApplyCloudLinkChangesNothingWhenTheStoredConfigurationIsUnreadable) {
  // A folder where config.json should be: the file can't be read, which is not for a link to mend.
  fs::create_directories(paths::ConfigPath() / "x");
  ASSERT_TRUE(base::WriteFileAtomic(paths::LogBufferPath(), "{\"kind\":\"log\"}\n"));
  EXPECT_FALSE(ApplyCloudLink(base::Background(), {}, {.player_id = "p", .token = "t"}));
  EXPECT_TRUE(fs::exists(paths::LogBufferPath()));
  EXPECT_TRUE(fs::is_directory(paths::ConfigPath() / "x"));
}

TEST_F(PairingTest, ApplyCloudLinkReplacesAConfigurationThatDoesNotDecode) {
  // No good copy to come back from: the new link is what the operator asked for.
  ASSERT_TRUE(base::WriteFileAtomic(paths::ConfigPath(), "{not json"));
  const config::File next{.mode = "cloud", .player_id = "p", .token = "t", .player_api_base_url = "u"};
  ASSERT_TRUE(ApplyCloudLink(
      base::Background(),
      {.sync_once = [](const base::Context&) {},
       .report_device = [](const base::Context&, const config::File&) -> base::Status { return {}; }},
      next));
  EXPECT_EQ(Stored(), next);
  bool aside = false;
  for (const auto& e : fs::directory_iterator(paths::Root())) {
    if (e.path().filename().string().starts_with("config.json.corrupt-"))
      aside = base::ReadFile(e.path()).value_or("") == "{not json";
  }
  EXPECT_TRUE(aside) << "the undecodable file is set aside first";
}

TEST_F(PairingTest, ClearCloudLinkEmptiesTheLinkAndKeepsTheDeviceFields) {
  config::File before = Linked();
  ASSERT_TRUE(ClearCloudLink());

  config::File want{.screen_resolution = "1280:720",
                    .window_position_x = 10,
                    .window_position_y = 20,
                    .pult_enabled = true,
                    .local_media_last_dir = "/media/usb"};
  EXPECT_EQ(Stored(), want);
  EXPECT_TRUE(plan::Load()->Items().empty());
  auto desired = filemanager::LoadDesired();
  ASSERT_TRUE(desired);
  EXPECT_EQ(desired->player_id, "");
  EXPECT_TRUE(desired->Items().empty());
  EXPECT_FALSE(fs::exists(paths::LogBufferPath()));
  EXPECT_FALSE(fs::exists(deviceinfo::internal::FingerprintPath()));
  EXPECT_FALSE(fs::exists(paths::PluginsStatePath())) << "the plug-ins and their secrets stayed";
}

TEST_F(PairingTest, ClearCloudLinkLeavesLocalUnlinkedAndNewerLinksAlone) {
  ASSERT_TRUE(config::Save({.mode = "local", .player_name = "Локальный плеер"}));
  auto st = ClearCloudLink();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local mode is enabled");
  EXPECT_EQ(Stored().player_name, "Локальный плеер");

  // Not linked: nothing is written at all.
  ASSERT_TRUE(config::Save({.player_id = "p1"}));
  EXPECT_TRUE(ClearCloudLink());
  EXPECT_FALSE(fs::exists(paths::DesiredPath()));
  EXPECT_EQ(Stored().player_id, "p1");

  // A rejection of a token that a newer link has already replaced.
  const config::File linked = Linked();
  EXPECT_TRUE(ClearCloudLink("old-token"));
  EXPECT_EQ(Stored(), linked);
  EXPECT_EQ(plan::Load()->Items().size(), 1u);
  EXPECT_EQ(plugins::LoadSnapshot().value_or(std::vector<plugins::Entry>{}), kSiteCatalogue);
  EXPECT_TRUE(ClearCloudLink(" tok "));
  EXPECT_FALSE(config::Linked(Stored()));
}

TEST_F(PairingTest, CloudUnlinkUnbindsAtTheCloudFirst) {
  Linked();
  cloud_.SetToken("tok");
  cloud_.Script("DELETE", cloud_.Api("/players/device/"), {.status = 500, .body = R"({"detail":"db down"})"});
  auto st = CloudUnlink(base::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cloud unlink: player api: db down");
  EXPECT_TRUE(config::Linked(Stored())) << "nothing cleared";

  ASSERT_TRUE(CloudUnlink(base::Background()));
  auto deletes = cloud_.RequestsTo("DELETE", cloud_.Api("/players/device/"));
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[1].Header("Authorization"), "Bearer tok");
  EXPECT_FALSE(config::Linked(Stored()));

  // A token the cloud no longer takes still unlinks.
  Linked();
  cloud_.SetToken("another");
  EXPECT_TRUE(CloudUnlink(base::Background()));
  EXPECT_FALSE(config::Linked(Stored()));
}

TEST_F(PairingTest, CloudUnlinkRefusals) {
  ASSERT_TRUE(config::Save({.mode = " local "}));
  auto st = CloudUnlink(base::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local mode is enabled");

  ASSERT_TRUE(config::Save({.player_id = "p1", .token = "tok", .player_api_base_url = "  "}));
  st = CloudUnlink(base::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cloud unlink: missing player api url or token");

  ASSERT_TRUE(config::Save({.player_id = "p1"}));
  EXPECT_TRUE(CloudUnlink(base::Background()));
  EXPECT_EQ(cloud_.RequestCount(), 0u);
}

TEST_F(PairingTest, StatusAndBootstrapJson) {
  EXPECT_EQ(nlohmann::ordered_json(Status{.state = "idle"}).dump(), R"({"state":"idle"})");
  Status s{.state = "connecting",
           .linked = Bootstrap{.project_domain = "d",
                               .environment = "prod",
                               .player_api_base_url = "u",
                               .player_id = "p",
                               .player_name = ""}};
  EXPECT_EQ(
      nlohmann::ordered_json(s).dump(),
      R"({"state":"connecting","linked":{"projectDomain":"d","environment":"prod","playerApiBaseUrl":"u","playerId":"p","playerName":""}})");

  EXPECT_EQ(BootstrapFromConfig(), std::nullopt);
  ASSERT_TRUE(
      config::Save({.player_id = " p1 ", .token = "t", .player_api_base_url = "u", .project_domain = "d"}));
  auto b = BootstrapFromConfig();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->player_id, " p1 ") << "as stored";
}

}  // namespace
}  // namespace orvek::pairing
