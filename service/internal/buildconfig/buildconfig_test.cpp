#include "buildconfig/buildconfig.h"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvek::buildconfig {
namespace {

namespace fs = std::filesystem;

class BuildConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_dir());
    fs::create_directories(install_root() / "service");
  }

  fs::path program_dir() const { return root_ / "bin"; }
  fs::path install_root() const { return root_ / "install"; }
  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  File Load() const { return internal::LoadFrom(internal::Candidates(program_dir(), install_root())); }

  TempDir tmp_{"buildconfig"};
  const fs::path root_ = tmp_.path();
};

constexpr const char* kFullCapture = R"({"debug": true, "environment": "dev", "captureUpload": {
  "enabled": true, "everyNthMo": 3, "minIntervalSec": 60, "newspaperEveryPost": true,
  "yandexDisk": {"rootPath": "/caps", "clientId": "id", "clientSecret": "s", "refreshToken": "r"}}})";

TEST_F(BuildConfigTest, AnswersPerFile) {
  struct Case {
    const char* name;
    std::optional<std::string> beside_program;
    std::optional<std::string> in_install;
    bool non_prod, debug, capture;
    std::string environment;
  };
  const Case cases[] = {
      {"no file anywhere", {}, {}, false, false, false, "prod"},
      {"only debug", R"({"debug": true})", {}, true, true, false, ""},
      {"Production with blanks",
       R"({"environment": " Production "})",
       {},
       false,
       false,
       false,
       " Production "},
      {"staging", R"({"environment": "staging"})", {}, true, false, false, "staging"},
      {"PROD upper case", R"({"environment": "PROD"})", {}, false, false, false, "PROD"},
      {"broken beside program, valid in install", "{not json", R"({"environment": "staging", "debug": true})",
       true, true, false, "staging"},
      {"wrong shape beside program", R"({"debug": "yes"})", R"({"environment": "production"})", false, false,
       false, "production"},
      {"beside program wins", R"({"environment": "prod"})", R"({"environment": "dev"})", false, false, false,
       "prod"},
      {"full capture settings", kFullCapture, {}, true, true, true, "dev"},
      {"capture in a production build",
       R"({"debug": true, "environment": "prod", "captureUpload": {"enabled": true,
        "yandexDisk": {"rootPath": "/c", "clientId": "i", "clientSecret": "s", "refreshToken": "r"}}})",
       {},
       false,
       true,
       false,
       "prod"},
      {"capture with empty refresh token",
       R"({"debug": true, "captureUpload": {"enabled": true,
        "yandexDisk": {"rootPath": "/c", "clientId": "i", "clientSecret": "s", "refreshToken": ""}}})",
       {},
       true,
       true,
       false,
       ""},
      {"capture without debug",
       R"({"captureUpload": {"enabled": true,
        "yandexDisk": {"rootPath": "/c", "clientId": "i", "clientSecret": "s", "refreshToken": "r"}}})",
       {},
       true,
       false,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(program_dir() / "build-config.json");
    fs::remove(install_root() / "service" / "build-config.json");
    if (c.beside_program) Write(program_dir() / "build-config.json", *c.beside_program);
    if (c.in_install) Write(install_root() / "service" / "build-config.json", *c.in_install);
    File f = Load();
    EXPECT_EQ(f.IsNonProd(), c.non_prod);
    EXPECT_EQ(f.debug, c.debug);
    EXPECT_EQ(f.CaptureEnabled(), c.capture);
    EXPECT_EQ(f.environment, c.environment);
  }
}

TEST_F(BuildConfigTest, DecodesEveryKey) {
  Write(program_dir() / "build-config.json",
        R"({"debug": false, "environment": "stage", "releasesAuth": {"user": "u", "password": " p "},
            "captureUpload": {"enabled": true, "everyNthMo": 3, "minIntervalSec": 60, "newspaperEveryPost": true,
            "yandexDisk": {"rootPath": "/caps", "clientId": "id", "clientSecret": "s", "refreshToken": "r"}}})");
  File f = Load();
  ASSERT_TRUE(f.releases_auth);
  EXPECT_EQ(*f.releases_auth, (FieldAuth{"u", " p "}));  // as written, not trimmed
  ASSERT_TRUE(f.capture_upload);
  EXPECT_EQ(*f.capture_upload, (CaptureUpload{true, 3, 60, true, {"/caps", "id", "s", "r"}}));
}

TEST_F(BuildConfigTest, CandidatesSkipUnknownFolders) {
  EXPECT_TRUE(internal::Candidates({}, {}).empty());
  EXPECT_EQ(internal::Candidates({}, "/opt/x"), std::vector<fs::path>{"/opt/x/service/build-config.json"});
  EXPECT_EQ(internal::Candidates("/p", {}), std::vector<fs::path>{"/p/build-config.json"});
}

TEST_F(BuildConfigTest, TestHooksOnlyInNonProductionBuilds) {
  ::setenv("ORVEK_TEST_SOME_HOOK", " https://127.0.0.1:9 ", 1);
  ::unsetenv("ORVEK_TEST_UNSET_HOOK");
  struct Case {
    const char* environment;
    std::string want;
  } cases[] = {
      {"prod", ""}, {" Production ", ""}, {"dev", "https://127.0.0.1:9"}, {"", "https://127.0.0.1:9"}};
  for (const Case& c : cases) {
    EXPECT_EQ(internal::TestHookFor(File{.environment = c.environment}, "ORVEK_TEST_SOME_HOOK"), c.want)
        << c.environment;
  }
  EXPECT_EQ(internal::TestHookFor(File{}, "ORVEK_TEST_SOME_HOOK"), "")
      << "no build configuration: production";
  EXPECT_EQ(internal::TestHookFor(File{.environment = "dev"}, "ORVEK_TEST_UNSET_HOOK"), "");
  // This test program has no build configuration beside it: a production build.
  EXPECT_EQ(TestHook("ORVEK_TEST_SOME_HOOK"), "");
  ::unsetenv("ORVEK_TEST_SOME_HOOK");
}

}  // namespace
}  // namespace orvek::buildconfig
