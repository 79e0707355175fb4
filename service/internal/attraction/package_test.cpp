#include "attraction/package.h"

#include <stdlib.h>
#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "attraction/zip_for_test.h"
#include "base/atomic_file.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace orvek::attraction {
namespace {

namespace fs = std::filesystem;
using testing::ManifestJSON;
using testing::ValidEntries;
using testing::WriteZip;
using testing::ZipEntry;

const std::string kBgSha = "96B050B919F3FCA2FC8B6923537136A197AD13C583BEB1438D1A12CCBC999C42";

// What a player does to a manifest before it is installed: its hub endpoints.
base::Result<Manifest> WithHub(Manifest m) {
  m.hub = {.url = "wss://devices.example.com/ws",
           .session_id = "s1",
           .controller_url = "https://c.example.com/s1"};
  return m;
}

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
  auto res = ImportZip(Package(ValidEntries(ManifestJSON("Game 2.0!", kBgSha))), "  src.attraction ", dest_,
                       WithHub);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->dir, dest_ / "Game-2-0");
  EXPECT_EQ(res->source_name, "src.attraction");
  EXPECT_EQ(res->manifest.id, "Game 2.0!");
  EXPECT_EQ(*base::ReadFile(res->dir / "assets" / "bg.mp4"), "video bytes");
  EXPECT_EQ(*base::ReadFile(res->dir / "assets" / "logo.png"), "png bytes");
  EXPECT_EQ(*base::ReadFile(res->dir / "script" / "lib" / "util.js"), "util();");
  // The manifest is installed as the caller completed it.
  Manifest saved;
  ASSERT_TRUE(LoadManifestFromDir(res->dir, saved));
  EXPECT_EQ(saved.hub.session_id, "s1");
  EXPECT_EQ(res->manifest.hub.session_id, "s1");
  for (const auto& p : Tree()) {
    EXPECT_FALSE(p.ends_with(".part")) << p;
    EXPECT_EQ(p.find(".import-"), std::string::npos) << p;
  }

  // A second import replaces the folder: nothing of the first stays.
  fs::create_directories(res->dir / "assets" / "stale");
  auto again = ImportZip(Package(ValidEntries(ManifestJSON("Game 2.0!"))), "", dest_, WithHub);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->source_name, "package.attraction");
  EXPECT_FALSE(fs::exists(res->dir / "assets" / "stale"));
  EXPECT_EQ(fs::directory_iterator(dest_)->path().filename(), "Game-2-0");
  EXPECT_EQ(std::distance(fs::directory_iterator(dest_), fs::directory_iterator()), 1);
}

TEST_F(ImportTest, ARejectedPackageLeavesTheInstalledVersionPlaying) {
  auto v1 = ValidEntries(ManifestJSON("game"));
  ASSERT_TRUE(ImportZip(Package(v1), "", dest_, WithHub));
  const std::set<std::string> installed = Tree();

  auto file_and_folder = ValidEntries(ManifestJSON("game"));
  file_and_folder.push_back({"assets/x", "a file"});
  file_and_folder.push_back({"assets/x/y", "a file where x must be a folder"});
  // A disk whose free space above the floor reads as `looks`, one look after another; the last
  // stays. (The first look is the one before anything is written.)
  const auto disk = [](std::vector<std::uint64_t> looks) {
    return ImportLimits{.free_space = [looks, next = std::make_shared<std::size_t>(0)](int) {
      const std::uint64_t free = looks[std::min(*next, looks.size() - 1)];
      ++*next;
      return std::optional<std::uint64_t>(base::kKeepFreeBytes + free);
    }};
  };
  // A package whose first entry claims 11 bytes and holds 1,000, with `more` after it.
  const auto lying = [](std::vector<ZipEntry> more) {
    auto entries = ValidEntries(ManifestJSON("game"));
    entries.push_back({"assets/a-lie.bin", std::string(1000, 'x')});
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  };
  const std::string lie = "zip entry \"assets/a-lie.bin\": holds more than the 11 bytes it declares";
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    CompleteManifest complete;
    std::string want;
    ImportLimits limits = {};
    std::string understated;  // the entry whose declared size is patched to 11 bytes
  } cases[] = {
      {"checksum mismatch", ValidEntries(ManifestJSON("game", std::string(64, 'a'))), WithHub,
       "checksum mismatch for assets/bg.mp4"},
      {"an entry that holds more than it declares, on a disk with room", lying({}), WithHub, lie, {},
       "assets/a-lie.bin"},
      {"the same, the floor then reached by a later entry that declares its size",
       lying({{"assets/z-true.bin", std::string(1000, 'z')}}), WithHub, lie, disk({1ull << 40, 1030, 30}),
       "assets/a-lie.bin"},
      {"declared sizes over the free-space floor", ValidEntries(ManifestJSON("game")), WithHub,
       "not enough disk space: package unpacks to ", disk({40})},
      {"bytes over the floor as they are unpacked (another writer took the space)",
       ValidEntries(ManifestJSON("game")), WithHub,
       "not enough disk space: unpacking zip entry \"./assets/bg.mp4\": 67108868 free, 67108864 must stay "
       "free",
       disk({1ull << 40, 4})},
      {"file where a folder belongs", file_and_folder, WithHub, "mkdir "},
      {"manifest not completed", ValidEntries(ManifestJSON("game")),
       [](Manifest) -> base::Result<Manifest> { return std::unexpected(base::Error("hub session: down")); },
       "hub session: down"},
      {"manifest incomplete", ValidEntries(ManifestJSON("game")), nullptr, "hub.url required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pkg = Package(c.entries);
    if (!c.understated.empty()) {
      ASSERT_TRUE(testing::PatchDeclaredSizes(pkg, 11, c.understated));
    }
    auto res = ImportZip(pkg, "", dest_, c.complete, c.limits);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().message().starts_with(c.want)) << res.error().message();
    EXPECT_EQ(res.error().Is(base::ErrorKind::kNoSpace), c.want.starts_with("not enough disk space"));
    EXPECT_EQ(Tree(), installed);
    EXPECT_EQ(*base::ReadFile(dest_ / "game" / "assets" / "bg.mp4"), "video bytes");
    Manifest kept;
    EXPECT_TRUE(LoadManifestFromDir(dest_ / "game", kept));
  }
}

// On a small file system of its own, an import whose bytes would leave less than the floor free
// fails, whether the archive declares its sizes (refused for lack of space before anything is
// written) or understates them (stopped at the first byte past the size claimed, the package's
// fault); the floor holds throughout and nothing stays staged.
TEST_F(ImportTest, AnImportNeverTakesTheDisksLastFreeSpace) {
  SmallDisk disk(dest_, "size=128m,mode=0755");
  if (disk.refused()) GTEST_SKIP() << "needs to mount a small file system (root): " << disk.error();
  ASSERT_TRUE(disk.mounted()) << "mount: " << disk.error();
  const auto free_now = [&] {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(dest_.c_str(), &vfs), 0);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  // 96 MiB of zeros, which 128 MiB can't hold above the floor: four entries of 24 MiB declared as
  // they are, or one entry, unpacked first, that claims 11 bytes.
  const auto zeros = [&](std::uint64_t bytes) {
    const fs::path file = root_ / ("zeros-" + std::to_string(bytes));
    std::ofstream(file).close();
    fs::resize_file(file, bytes);
    return file;
  };
  auto declared = ValidEntries(ManifestJSON("game"));
  for (int i = 0; i < 4; ++i)
    declared.push_back({.name = "assets/zeros" + std::to_string(i) + ".bin", .from_file = zeros(24u << 20)});
  auto understated = ValidEntries(ManifestJSON("game"));
  understated.push_back({.name = "assets/a-zeros.bin", .from_file = zeros(96u << 20)});
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    bool understated;
    std::string want;
  } cases[] = {
      {"sizes declared", declared, false, "not enough disk space: package unpacks to "},
      {"sizes understated", understated, true,
       "zip entry \"assets/a-zeros.bin\": holds more than the 11 bytes it declares"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pkg = Package(c.entries);
    if (c.understated) ASSERT_TRUE(testing::PatchDeclaredSizes(pkg, 11, "assets/a-zeros.bin"));
    std::atomic<bool> done = false;
    std::atomic<std::uint64_t> lowest = free_now();
    std::thread watch([&] {
      while (!done) {
        lowest = std::min<std::uint64_t>(lowest, free_now());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto res = ImportZip(pkg, "", dest_, WithHub);
    done = true;
    watch.join();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().message().starts_with(c.want)) << res.error().message();
    // Only a disk that is merely short is worth trying again; a package that lies fails for good.
    EXPECT_EQ(res.error().Is(base::ErrorKind::kNoSpace), !c.understated);
    EXPECT_GE(lowest.load(), base::kKeepFreeBytes);
    EXPECT_EQ(fs::directory_iterator(dest_), fs::directory_iterator()) << "something stayed staged";
    EXPECT_GT(free_now(), 120u << 20);
  }
}

// A package file tells its id without anything being unpacked, or why it can't.
TEST_F(ImportTest, APackageTellsItsIdWithoutBeingUnpacked) {
  auto entries = ValidEntries(ManifestJSON(" game "));
  entries.push_back({"./manifest.json", ManifestJSON("later")});  // the last one counts
  auto id = PackageManifestID(Package(entries));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "later");
  EXPECT_EQ(*PackageManifestID(Package(ValidEntries(ManifestJSON(" game ")))), "game");
  EXPECT_EQ(fs::directory_iterator(dest_), fs::directory_iterator()) << "something was unpacked";

  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want;
  } cases[] = {
      {"no manifest", {{"assets/bg.mp4", "x"}}, "manifest.json missing in package"},
      {"broken manifest", {{"manifest.json", "{\"id\": \"g\xff"}}, "invalid manifest json: "},
      {"manifest failing the rules", {{"manifest.json", R"({"format":"other"})"}}, "unsupported format "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = PackageManifestID(Package(c.entries));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().message().starts_with(c.want)) << res.error().message();
  }
  std::ofstream(root_ / "not.zip") << "plain text";
  auto res = PackageManifestID(root_ / "not.zip");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("invalid attraction package (not zip): ")) << res.error().message();
}

TEST_F(ImportTest, LeftoversOfUnfinishedImportsAreRemoved) {
  ASSERT_TRUE(ImportZip(Package(ValidEntries(ManifestJSON("game"))), "", dest_, WithHub));
  fs::create_directories(dest_ / ".import-game-4242-0" / "assets");
  fs::create_directories(dest_ / "half" / "assets");
  fs::create_directories(dest_ / ".kept");
  ASSERT_TRUE(base::WriteFileAtomic(dest_ / "note", "x"));
  ASSERT_TRUE(RemoveImportLeftovers(dest_));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dest_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"game", ".kept", "note"}));
  EXPECT_TRUE(fs::exists(dest_ / "game" / "manifest.json"));
  EXPECT_TRUE(RemoveImportLeftovers(root_ / "missing"));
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
    auto res = ImportZip(pkg, "", dest_, WithHub, c.limits);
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
  auto res = ImportZip(pkg, "", dest_, WithHub, ImportLimits{.max_entry_bytes = 4096});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("zip entry \"./assets/bg.mp4\": holds more than the 11 bytes"))
      << res.error().message();
  EXPECT_FALSE(fs::exists(dest_ / "game" / "assets" / "bg.mp4"));
  EXPECT_FALSE(fs::exists(dest_ / "game" / "assets" / "bg.mp4.part"));
}

TEST_F(ImportTest, NotAZip) {
  const fs::path pkg = root_ / "junk.attraction";
  ASSERT_TRUE(base::WriteFileAtomic(pkg, "this is not a zip archive"));
  auto res = ImportZip(pkg, "", dest_, WithHub);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("invalid attraction package (not zip): "))
      << res.error().message();

  auto missing = ImportZip(root_ / "missing.attraction", "", dest_, WithHub);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read package: ")) << missing.error().message();
}

TEST_F(ImportTest, TheLastOfDuplicateNamesCounts) {
  auto entries = ValidEntries(ManifestJSON("first"));
  entries.push_back({"assets/bg.mp4", "second video"});
  entries.push_back({"./manifest.json", ManifestJSON("second")});
  auto res = ImportZip(Package(entries), "", dest_, WithHub);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->manifest.id, "second");
  EXPECT_EQ(*base::ReadFile(dest_ / "second" / "assets" / "bg.mp4"), "second video");
}

}  // namespace
}  // namespace orvek::attraction
