#include "manifest/manifest.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "support/temp_dir.h"

namespace orvek::manifest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working folder sits two levels down, so "../.." stays inside the test's folder.
    cwd_ = tmp_ / "a" / "b";
    fs::create_directories(cwd_);
  }

  internal::Sources Sources() {
    internal::Sources s;
    s.getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    s.cwd = cwd_;
    s.display_dir = display_dir_;
    s.install_root = install_root_;
    s.service_version = [] { return std::string("1.2.3"); };
    s.product_version = [] { return std::string("2024.5"); };
    return s;
  }
  void Put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  const TempDir temp_{"manifest"};
  const fs::path tmp_ = temp_.path();
  fs::path cwd_, display_dir_, install_root_;
  std::map<std::string, std::string> env_;
};

TEST_F(ManifestTest, WithoutVersionFilesOnlyServiceAndDisplayAreListed) {
  const auto now = std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min + 9s + 500ms;
  EXPECT_EQ(internal::Encode(Sources(), internal::ReadDisplayVersion(Sources()), now),
            R"({
  "product": "orvek-player",
  "productVersion": "2024.5",
  "updatedAt": "2024-05-06T07:08:09Z",
  "components": [
    {
      "id": "orvek-player:service",
      "name": "Service",
      "version": "1.2.3",
      "installSource": "bundled",
      "enabled": true
    },
    {
      "id": "orvek-player:display",
      "name": "Display",
      "version": "unknown",
      "installSource": "bundled",
      "enabled": true
    }
  ]
}
)");
}

TEST_F(ManifestTest, DisplayVersionSearch) {
  // Blank environment value: the search ends with "", so the manifest says "unknown".
  env_["ORVEK_DISPLAY_VERSION"] = "   ";
  EXPECT_EQ(internal::ReadDisplayVersion(Sources()), "");
  env_.clear();

  Put(tmp_ / "a" / "display" / "VERSION", "from-relative\n");  // ../display
  EXPECT_EQ(internal::ReadDisplayVersion(Sources()), "from-relative");
  // An empty file earlier in the relative list ends the search with "".
  Put(tmp_ / "a" / "display" / "web" / "VERSION", "  \n");  // ../display/web
  EXPECT_EQ(internal::ReadDisplayVersion(Sources()), "");

  // Installed places come first and are passed over when blank.
  install_root_ = tmp_ / "install";
  Put(install_root_ / "display" / "web" / "VERSION", "");
  Put(install_root_ / "display" / "VERSION", "3.0");
  EXPECT_EQ(internal::ReadDisplayVersion(Sources()), "3.0");
  display_dir_ = tmp_ / "display-exe";
  Put(display_dir_ / "VERSION", " 4.0 ");
  EXPECT_EQ(internal::ReadDisplayVersion(Sources()), "4.0");
  env_["ORVEK_DISPLAY_VERSION"] = " 5.0 ";
  EXPECT_EQ(internal::ReadDisplayVersion(Sources()), "5.0");
}

TEST_F(ManifestTest, EngineAndModuleEntries) {
  // An empty engine file is passed over (unlike the display's own file).
  Put(tmp_ / "a" / "display" / "web" / "engine" / "VERSION", "");
  EXPECT_EQ(internal::ReadDisplayEngineVersion(Sources()), "");
  Put(cwd_ / "display" / "engine" / "VERSION", "e1\n");  // the last place of the list
  EXPECT_EQ(internal::ReadDisplayEngineVersion(Sources()), "e1");
  Put(tmp_ / "display" / "web" / "engine" / "VERSION", "e2");  // ../../display/web beats display
  EXPECT_EQ(internal::ReadDisplayEngineVersion(Sources()), "e2");

  EXPECT_EQ(internal::ReadBundledMoVersion(Sources(), "  "), "");
  env_["ORVEK_MO_PLAYLIST_VERSION"] = " 0.9 ";
  EXPECT_EQ(internal::ReadBundledMoVersion(Sources(), " playlist "), "0.9");
  EXPECT_EQ(internal::ReadBundledMoVersion(Sources(), "newspaper"), "");

  auto doc = nlohmann::json::parse(internal::Encode(Sources(), "7.7", std::chrono::system_clock::now()));
  const auto& c = doc["components"];
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1]["version"], "7.7");
  EXPECT_EQ(c[2]["id"], "orvek-player:display:engine");
  EXPECT_EQ(c[2]["version"], "e2");
  EXPECT_EQ(c[3]["id"], "orvek-player:display:mo:playlist");
  EXPECT_EQ(c[3]["name"], "MO: playlist");
  EXPECT_EQ(c[3]["parent"], "orvek-player:display");

  display_dir_ = tmp_ / "dx";
  Put(display_dir_ / "mo" / "newspaper" / "VERSION", "n1");
  EXPECT_EQ(internal::ReadBundledMoVersion(Sources(), "newspaper"), "n1");
}

TEST_F(ManifestTest, WrittenIntoTheStateFolder) {
  ::setenv("ORVEK_PLAYER_DATA", (tmp_ / "data").c_str(), 1);
  EXPECT_TRUE(ReadComponentManifest().error().Is(base::ErrorKind::kNotFound));
  base::FakeClock clock;
  ASSERT_TRUE(WriteComponentManifest("", clock));
  auto text = ReadComponentManifest();
  ::unsetenv("ORVEK_PLAYER_DATA");
  ASSERT_TRUE(text);
  auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["updatedAt"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(doc["components"][1]["version"], "unknown");
}

}  // namespace
}  // namespace orvek::manifest
