#include "deviceshub/deviceshub.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "buildconfig/buildconfig.h"
#include "paths/paths.h"
#include "support/data_root.h"

namespace orvek::deviceshub {
namespace {

const std::string kDefault(buildconfig::DefaultProjectDomain());

TEST(HubTest, EnvironmentAndDomainRules) {
  struct Case {
    std::string env, domain;
    Hub want;
  } cases[] = {
      {"Production", "", {"dev", kDefault}},
      {" STAGE ", " example.org ", {"stage", "example.org"}},
      {"prod", "example.org", {"prod", "example.org"}},
      {"", "example.org", {"dev", "example.org"}},
  };
  for (const auto& c : cases) EXPECT_EQ(New(c.env, c.domain), c.want) << c.env;

  // The build's environment: its usual synonyms name the three hubs.
  struct BuildCase {
    std::string env;
    std::string want;
  } build_cases[] = {
      {"production", "prod"}, {" Production ", "prod"}, {"PROD", "prod"},   {"staging", "stage"},
      {"stage", "stage"},     {"development", "dev"},   {"Develop", "dev"}, {"", "dev"},
      {"qa", "dev"}};
  for (const auto& c : build_cases)
    EXPECT_EQ(internal::FromBuildEnvironment(c.env), (Hub{c.want, kDefault})) << c.env;
  // This test program has no build configuration: a production build.
  EXPECT_EQ(FromBuildConfig(), (Hub{"prod", kDefault}));

  EXPECT_EQ(FromConfig(config::File{.mode = " local "}), (Hub{"dev", kDefault}));
  EXPECT_EQ(FromConfig(config::File{}), (Hub{"prod", kDefault}));
  EXPECT_EQ(FromConfig(config::File{.project_domain = "d.test", .environment = " STAGE "}),
            (Hub{"stage", "d.test"}));
}

TEST(HubTest, Addresses) {
  const Hub stage{"stage", "d.test"};
  EXPECT_EQ(stage.WSURL(), "wss://devices-stage.d.test/ws");
  EXPECT_EQ(Hub({"prod", "d.test"}).HTTPSBase(), "https://devices.d.test");
  EXPECT_EQ(Hub({"dev", "d.test"}).FQDN(), "devices-dev.d.test");
  EXPECT_EQ(ControllerURL(stage, "player:42"), "https://devices-stage.d.test/controller?session=player%3A42");
  EXPECT_EQ(ControllerURL(stage, " a b&c "), "https://devices-stage.d.test/controller?session=a+b%26c");
  EXPECT_EQ(ControllerURL(stage, "  "), "https://devices-stage.d.test/controller");
}

class SessionIdTest : public ::testing::Test {
 protected:
  std::filesystem::path IdFile() const { return dir_ / "state" / "devices-player-session.id"; }
  TempDataRoot data_root_{"hub"};
  const std::filesystem::path dir_ = data_root_.dir();
};

TEST_F(SessionIdTest, LinkedPlayerUsesItsIdAndNeverTouchesTheFile) {
  auto id = ResolveHubSessionID(config::File{.player_id = " 42 ", .token = "t"});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "player:42");
  EXPECT_FALSE(std::filesystem::exists(IdFile()));
}

TEST_F(SessionIdTest, InstallIdIsCreatedOnceAndKept) {
  // Local mode is not linked even with ids.
  auto first = ResolveHubSessionID(config::File{.mode = "local", .player_id = "42", .token = "t"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(*base::ReadFile(IdFile()), *first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(IdFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = EnsureInstallSessionID();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST_F(SessionIdTest, WhatTheIdFileHolds) {
  enum Want { kKept, kFresh, kError };
  struct Case {
    const char* name;
    std::function<void()> setup;
    Want want;
    std::string kept;
  };
  const Case cases[] = {
      {"missing", [] {}, kFresh, ""},
      {"seven characters and blanks", [&] { std::ofstream(IdFile()) << " 1234567 \n"; }, kFresh, ""},
      {"empty", [&] { std::ofstream(IdFile()) << ""; }, kFresh, ""},
      {"eight characters", [&] { std::ofstream(IdFile()) << "12345678"; }, kKept, "12345678"},
      {"any longer text", [&] { std::ofstream(IdFile()) << "  hand-written id  \n"; }, kKept,
       "hand-written id"},
      // Neither readable nor replaceable: a folder where the file belongs.
      {"unreadable", [&] { std::filesystem::create_directories(IdFile() / "x"); }, kError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(IdFile());
    ASSERT_TRUE(paths::EnsureLayout());
    c.setup();
    auto got = EnsureInstallSessionID();
    switch (c.want) {
      case kKept:
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.kept);
        break;
      case kFresh:
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(std::regex_match(*got, std::regex("[0-9a-f]{32}")));
        EXPECT_EQ(*base::ReadFile(IdFile()), *got + "\n");
        break;
      case kError:
        EXPECT_FALSE(got);
        // An unlinked player has no hub session then; a linked one never needs the file.
        EXPECT_FALSE(ResolveHubSessionID(config::File{}));
        EXPECT_EQ(ResolveHubSessionID(config::File{.player_id = "7", .token = "t"}).value_or(""), "player:7");
        break;
    }
  }
  std::filesystem::remove_all(IdFile());
  auto first = EnsureInstallSessionID();
  ASSERT_TRUE(first);
  std::filesystem::remove(IdFile());
  EXPECT_NE(EnsureInstallSessionID().value_or(*first), *first) << "a deleted file gives a new id";
}

}  // namespace
}  // namespace orvek::deviceshub
