#include "paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvek::paths {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("ORVEK_PLAYER_DATA"); }
  TempDir tmp_{"paths"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(PathsTest, RootRules) {
  EXPECT_EQ(internal::RootFrom("  /srv/data \t", "/var/lib", "/tmp"), "/srv/data");
  EXPECT_EQ(internal::RootFrom("./rel//data/", "/var/lib", "/tmp"), "./rel//data/");  // used as given
  EXPECT_EQ(internal::RootFrom("   ", "/var/lib", "/tmp"), "/var/lib/OrvekPlayer");
  EXPECT_EQ(internal::RootFrom("", "", "/tmp/"), "/tmp/OrvekPlayer");

  ::setenv("ORVEK_PLAYER_DATA", " /srv/data ", 1);
  EXPECT_EQ(Root(), "/srv/data");
  EXPECT_EQ(PlanPath(), "/srv/data/state/plan.json");
  EXPECT_EQ(ConfigPath(), "/srv/data/config.json");  // beside the config folder, not inside it
  EXPECT_EQ(UpdatesDir(), "/srv/data/cache/updates");
  EXPECT_EQ(MeterEnergyDir(), "/srv/data/state/meter-energy");
  ::setenv("ORVEK_PLAYER_DATA", "./rel//data/", 1);
  EXPECT_EQ(StateDir(), "rel/data/state");  // joins clean the path
  ::unsetenv("ORVEK_PLAYER_DATA");
  EXPECT_EQ(Root(), "/var/lib/OrvekPlayer");
}

TEST_F(PathsTest, AttractionDirStaysInsideTheCache) {
  ::setenv("ORVEK_PLAYER_DATA", "/srv/data", 1);
  EXPECT_EQ(*AttractionDir("quiz_2-a"), "/srv/data/cache/attractions/quiz_2-a");
  for (std::string_view bad : {"", ".", "..", "../../etc", "a/b"}) EXPECT_FALSE(AttractionDir(bad)) << bad;
}

TEST_F(PathsTest, EnsureLayoutCreatesTheTreeAndIsRepeatable) {
  ::setenv("ORVEK_PLAYER_DATA", (dir_ / "root").c_str(), 1);
  ASSERT_TRUE(EnsureLayout());
  for (const char* sub :
       {"config", "cache/media", "cache/attractions", "cache/newspaper", "state", "cache/updates",
        "state/pending-status", "state/pending-capture", "state/meter-energy", "state/audit-photos"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "root" / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  ASSERT_TRUE(EnsureLayout());
}

TEST_F(PathsTest, AFileWhereAFolderBelongsStopsAtThatFolder) {
  ::setenv("ORVEK_PLAYER_DATA", dir_.c_str(), 1);
  std::ofstream(dir_ / "state") << "not a folder";
  auto st = EnsureLayout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (dir_ / "state").string() + ": not a directory");
  for (const char* made : {"config", "cache/media", "cache/attractions", "cache/newspaper"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / made)) << made;
  }
  EXPECT_FALSE(fs::exists(dir_ / "cache/updates"));
}

// A default data folder that can't be made names the way to another; one that was named does not.
TEST_F(PathsTest, AFailedDefaultFolderNamesTheWayOut) {
  const fs::path system = dir_ / "var-lib";
  std::ofstream(system) << "not a folder";
  const std::string mkdir_error = "mkdir " + system.string() + ": not a directory";
  auto st = internal::EnsureLayoutFor("", system, dir_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            mkdir_error + " (the default data folder; name another with -data-dir or ORVEK_PLAYER_DATA)");
  const fs::path named = system / "data";
  st = internal::EnsureLayoutFor(named.string(), system, dir_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), mkdir_error);
  EXPECT_TRUE(internal::EnsureLayoutFor("", dir_, dir_, false));
  EXPECT_TRUE(fs::is_directory(dir_ / "OrvekPlayer" / "state"));
}

TEST_F(PathsTest, TemporaryRootIsPrivateAndMustBeOurs) {
  const fs::path root = dir_ / "OrvekPlayer";
  ASSERT_TRUE(internal::EnsureLayoutAt(root, true, false));
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Planted by someone else: a symlink, or a folder others can write.
  const fs::path planted = dir_ / "planted";
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", planted);
  EXPECT_FALSE(internal::EnsureLayoutAt(planted, true, false));
  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  auto refused = internal::EnsureLayoutAt(open, true, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("writable by group or others"), std::string::npos);
  EXPECT_FALSE(fs::exists(open / "state"));
  // A service running as root refuses such a root wherever it is.
  EXPECT_FALSE(internal::EnsureLayoutAt(open, false, true));
  EXPECT_TRUE(internal::EnsureLayoutAt(open, false, false));
}

TEST_F(PathsTest, InstallRootAndDefaultDisplay) {
  const fs::path x64 = dir_ / "pf64", x86 = dir_ / "pf86";
  fs::create_directories(x64 / "Orvek Player/display");
  fs::create_directories(x86 / "Orvek Player/display");
  std::ofstream(x64 / "Orvek Player/display/start-display-kiosk.sh") << "";
  std::ofstream(x86 / "Orvek Player/display/orvek-player-display") << "";

  EXPECT_EQ(internal::InstallRootFrom("/srv/X/service/orvek-player-service", {x64}), "/srv/X");
  EXPECT_EQ(internal::InstallRootFrom("/srv/X/Service/orvek-player-service", {x64}), x64 / "Orvek Player");
  EXPECT_EQ(internal::InstallRootFrom("", {dir_ / "none", x86}), x86 / "Orvek Player");
  EXPECT_EQ(internal::InstallRootFrom("/srv/X/bin/p", {dir_ / "none"}), fs::path());

  // The launcher script under the first folder wins over the program under the second.
  EXPECT_EQ(internal::DefaultDisplayExeFrom({x64, x86}), x64 / "Orvek Player/display/start-display-kiosk.sh");
  std::ofstream(x64 / "Orvek Player/display/orvek-player-display") << "";
  EXPECT_EQ(internal::DefaultDisplayExeFrom({x64, x86}), x64 / "Orvek Player/display/orvek-player-display");
  EXPECT_EQ(internal::DefaultDisplayExeFrom({dir_ / "none"}), fs::path());
}

}  // namespace
}  // namespace orvek::paths
