#include "attraction/package.h"

#include <stdlib.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "attraction/zip_for_test.h"
#include "base/atomic_file.h"
#include "support/temp_dir.h"

namespace orvek::attraction {
namespace {

namespace fs = std::filesystem;
using testing::ManifestJSON;
using testing::ValidEntries;
using testing::WriteZip;
using testing::ZipEntry;

const std::string kBgSha = "96B050B919F3FCA2FC8B6923537136A197AD13C583BEB1438D1A12CCBC999C42";

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dest_); }

  fs::path Package(const std::vector<ZipEntry>& entries) {
    const fs::path p = root_ / "game.attraction";
    EXPECT_TRUE(WriteZip(p, entries));
    return p;
  }
  // Every path below the temporary root, relative to it.
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      out.insert(fs::relative(e.path(), root_).string());
    return out;
  }

  const TempDir tmp_{"import"};
  const fs::path root_ = tmp_.path();
  const fs::path dest_ = root_ / "cache" / "attractions";
};

TEST_F(ImportTest, UnpacksAValidPackageUnderItsSanitisedId) {
  auto res = ImportZip(Package(ValidEntries(ManifestJSON("Game 2.0!", kBgSha))), "  src.attraction ", dest_);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->dir, dest_ / "Game-2-0");
  EXPECT_EQ(res->source_name, "src.attraction");
  EXPECT_EQ(res->manifest.id, "Game 2.0!");
  EXPECT_EQ(*base::ReadFile(res->dir / "assets" / "bg.mp4"), "video bytes");
  EXPECT_EQ(*base::ReadFile(res->dir / "assets" / "logo.png"), "png bytes");
  EXPECT_EQ(*base::ReadFile(res->dir / "script" / "lib" / "util.js"), "util();");
  // The manifest is the caller's to complete and save: until then the package is not installed.
  EXPECT_FALSE(fs::exists(res->dir / "manifest.json"));
  for (const auto& p : Tree()) EXPECT_FALSE(p.ends_with(".part")) << p;

  // A second import replaces the folder: nothing of the first stays.
  fs::create_directories(res->dir / "assets" / "stale");
  auto again = ImportZip(Package(ValidEntries(ManifestJSON("Game 2.0!"))), "", dest_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->source_name, "package.attraction");
  EXPECT_FALSE(fs::exists(res->dir / "assets" / "stale"));
}

TEST_F(ImportTest, HostilePackagesAreRefusedAndWriteNothingOutsideTheCache) {
  const std::string manifest = ManifestJSON("game");
  auto with = [&](std::vector<ZipEntry> extra) {
    auto entries = ValidEntries(manifest);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  std::vector<ZipEntry> many = ValidEntries(manifest);
  for (int i = 0; i < 20000; ++i) many.push_back({"assets/many/" + std::to_string(i), ""});

  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want;
    ImportLimits limits = {};
    std::uint32_t declare_size = 0;  // patch every entry's declared size
  } cases[] = {
      {"parent escape", with({{"../evil", "x"}}), "zip entry \"../evil\": unexpected zip entry \"../evil\""},
      {"escape through assets", with({{"assets/../../evil", "x"}}),
       "zip entry \"assets/../../evil\": invalid asset path \"assets/../../evil\""},
      {"absolute entry", with({{"/etc/evil", "x"}}),
       "zip entry \"/etc/evil\": unexpected zip entry \"/etc/evil\""},
      {"backslash escape", with({{"assets\\..\\..\\evil", "x"}}),
       "zip entry \"assets\\\\..\\\\..\\\\evil\": invalid asset path \"assets/../../evil\""},
      {"empty element", with({{"assets//x", "x"}}), "zip entry \"assets//x\": unsafe path element"},
      {"symbolic link", with({{"assets/link", "/etc/passwd", true}}),
       "zip entry \"assets/link\": not a regular file"},
      {"root file", with({{"readme.txt", "x"}}),
       "zip entry \"readme.txt\": unexpected zip entry \"readme.txt\""},
      {"20,000 entries", many, "package has too many entries (20006 > 10000)"},
      {"3 GiB declared",
       with({{"assets/extra.bin", "x"}}),
       "package unpacks to more than 2147483648 bytes",
       {},
       512000000u},
      {"entry over its cap", ValidEntries(manifest), "zip entry \"./assets/bg.mp4\": larger than 5 bytes",
       ImportLimits{.max_entry_bytes = 5}},
      {"package over its cap", ValidEntries(manifest), "package too large",
       ImportLimits{.max_package_bytes = 100}},
      {"no manifest", {{"assets/bg.mp4", "x"}}, "manifest.json missing in package"},
      {"empty manifest", {{"manifest.json", ""}}, "manifest.json missing in package"},
      {"missing asset",
       {{"manifest.json", manifest}, {"assets/bg.mp4", "x"}, {"script/main.js", "x"}},
       "asset missing in zip: assets/logo.png"},
      {"missing script",
       {{"manifest.json", manifest}, {"assets/bg.mp4", "x"}, {"assets/logo.png", "x"}},
       "script missing in zip: script/main.js"},
      {"checksum mismatch", ValidEntries(ManifestJSON("game", std::string(64, 'a'))),
       "checksum mismatch for assets/bg.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const fs::path pkg = Package(c.entries);
    if (c.declare_size) ASSERT_TRUE(testing::PatchDeclaredSizes(pkg, c.declare_size));
    auto res = ImportZip(pkg, "", dest_, c.limits);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().message().starts_with(c.want)) << res.error().message();
    for (const auto& p : Tree()) {
      EXPECT_TRUE(p == "game.attraction" || p == "cache" || p.starts_with("cache/attractions")) << p;
      EXPECT_EQ(p.find("evil"), std::string::npos) << p;
      EXPECT_FALSE(fs::exists(root_ / p / "manifest.json")) << p;
    }
  }
}

TEST_F(ImportTest, RealBytesCountAgainstTheCapsWhateverTheArchiveDeclares) {
  auto entries = ValidEntries(ManifestJSON("game"));
  entries[2].data = std::string(1 << 20, '\0');  // 1 MiB of zeros behind a declared 11 bytes
  const fs::path pkg = Package(entries);
  ASSERT_TRUE(testing::PatchDeclaredSizes(pkg, 11));
  auto res = ImportZip(pkg, "", dest_, ImportLimits{.max_entry_bytes = 4096});
  ASSERT_FALSE(res);
  EXPECT_FALSE(fs::exists(dest_ / "game" / "assets" / "bg.mp4"));
  EXPECT_FALSE(fs::exists(dest_ / "game" / "assets" / "bg.mp4.part"));
}

TEST_F(ImportTest, NotAZip) {
  const fs::path pkg = root_ / "junk.attraction";
  ASSERT_TRUE(base::WriteFileAtomic(pkg, "this is not a zip archive"));
  auto res = ImportZip(pkg, "", dest_);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("invalid attraction package (not zip): "))
      << res.error().message();

  auto missing = ImportZip(root_ / "missing.attraction", "", dest_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read package: ")) << missing.error().message();
}

TEST_F(ImportTest, TheLastOfDuplicateNamesCounts) {
  auto entries = ValidEntries(ManifestJSON("first"));
  entries.push_back({"assets/bg.mp4", "second video"});
  entries.push_back({"./manifest.json", ManifestJSON("second")});
  auto res = ImportZip(Package(entries), "", dest_);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->manifest.id, "second");
  EXPECT_EQ(*base::ReadFile(dest_ / "second" / "assets" / "bg.mp4"), "second video");
}

}  // namespace
}  // namespace orvek::attraction
