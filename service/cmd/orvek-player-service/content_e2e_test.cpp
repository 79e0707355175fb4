// The content store end to end against content that can't be had: the service program (a
// non-production copy) with a linked configuration, playing a newspaper whose posts point at
// pictures that are gone or are no address at all, or an attraction package that fails to install
// or would not fit on its disk.
#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "attraction/zip_for_test.h"
#include "base/atomic_file.h"
#include "base/disk_space.h"
#include "linked_service.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ContentEndToEnd : public LinkedService {
 protected:
  ContentEndToEnd() : LinkedService("content-e2e") {}

  void SetPlaylist(const json& objects) {
    cloud_.SetPlaylist("PL", json({{"id", "PL"}, {"media_objects", objects}}).dump());
  }
  json Attraction(const std::string& id, const std::string& path) const {
    return {{"id", "mo-" + id},
            {"type", "attraction"},
            {"duration", 30},
            {"media", {{"id", id}, {"minio_url", media_.URL(path)}, {"mime_type", "application/zip"}}}};
  }
  // The plan's items as stored, by media object id.
  std::map<std::string, json> Planned() const {
    const json doc =
        json::parse(base::ReadFile(root_.data() / "state" / "plan.json").value_or(""), nullptr, false);
    std::map<std::string, json> out;
    if (!doc.is_object() || !doc["items"].is_array()) return out;
    for (const auto& item : doc["items"]) out[item.value("mediaObjectId", "")] = item;
    return out;
  }
  std::size_t LogCount(std::string_view text) const {
    const std::string log = ServiceLog();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // A package of the usual entries and `extra`; its background is the file `background` when given,
  // `bg_sha256` the digest its manifest states for it.
  fs::path Package(const std::string& name, const std::string& bg_sha256, const fs::path& background,
                   const std::vector<attraction::testing::ZipEntry>& extra) const {
    auto entries = attraction::testing::ValidEntries(attraction::testing::ManifestJSON("game", bg_sha256));
    if (!background.empty()) entries[2] = {.name = "assets/bg.mp4", .from_file = background};
    entries.insert(entries.end(), extra.begin(), extra.end());
    const fs::path file = root_.dir() / name;
    EXPECT_TRUE(attraction::testing::WriteZip(file, entries));
    return file;
  }
  // A file of `bytes` zeros (sparse: it costs the disk nothing).
  fs::path Zeros(std::uint64_t bytes) const {
    const fs::path file = root_.dir() / ("zeros-" + std::to_string(bytes));
    std::ofstream(file).close();
    fs::resize_file(file, bytes);
    return file;
  }
};

// One post's picture lives on a dead host and another's address is no address: the newspaper is
// planned all the same, its good pictures are served from the cache, the others stay at their
// cloud addresses for the page, no half-written file stays, and a later pass tries again.
TEST_F(ContentEndToEnd, ANewspaperWithPicturesThatCantBeFetchedIsPlanned) {
  media_.AddFile("/n/i1.png", "picture one");
  media_.AddFile("/n/i4.png", "picture four");
  auto media = [](const std::string& id, const std::string& key, const std::string& url) {
    return json{{"id", id}, {"mime_type", "image/png"}, {key, url}};
  };
  auto post = [](const std::string& id, const json& m) {
    return json{{"post", {{"id", id}, {"text", "post " + id}, {"media_list", {m}}}}};
  };
  cloud_.SetNewspaperPosts(json{{"data",
                                 {post("p1", media("i1", "minio_url", media_.URL("/n/i1.png"))),
                                  post("p2", media("i2", "remote_url", "http://127.0.0.1:1/dead.png")),
                                  post("p3", media("i3", "minio_url", "http://[::1/broken.png")),
                                  post("p4", media("i4", "minio_url", media_.URL("/n/i4.png")))}}}
                               .dump());
  SetPlaylist(json::array(
      {{{"id", "mo-news"}, {"type", "newspaper"}, {"duration", 20}, {"config", {{"widget_id", "w1"}}}}}));
  StartService();

  ASSERT_TRUE(Eventually([&] { return Planned().contains("mo-news"); }, 90s)) << ServiceLog();
  const json item = Planned()["mo-news"];
  EXPECT_EQ(item["type"], "newspaper");
  const fs::path widget = root_.data() / "cache" / "newspaper" / "w1";
  EXPECT_EQ(item["localPath"], widget.string());
  EXPECT_NE(ServiceLog().find("newspaper cache: download i2.png: "), std::string::npos) << ServiceLog();
  EXPECT_NE(ServiceLog().find("newspaper cache: download i3.png: "), std::string::npos) << ServiceLog();

  // A later pass asks for the posts again for the pictures still missing (the test itself has not
  // asked for them yet).
  const auto asked = [&] { return cloud_.RequestsTo("GET", cloud_.Api("/newspaper/p-1/posts/w1/")).size(); };
  const std::size_t first = asked();
  ASSERT_GE(first, 1u);
  ASSERT_TRUE(Eventually([&] { return asked() > first; }, 90s)) << ServiceLog();

  // The posts as the page gets them.
  const json posts = Get("/newspaper/posts/w1");
  ASSERT_TRUE(posts.is_object()) << ServiceLog();
  std::map<std::string, json> by_post;
  for (const auto& entry : posts["data"]) by_post[entry["post"]["id"]] = entry["post"]["media_list"][0];
  httplib::Client client("127.0.0.1", port_);
  for (const auto& [id, want] :
       std::map<std::string, std::string>{{"p1", "picture one"}, {"p4", "picture four"}}) {
    SCOPED_TRACE(id);
    const std::string local = by_post[id].value("local_url", "");
    ASSERT_TRUE(local.starts_with("/media/newspaper/w1/")) << by_post[id].dump();
    auto res = client.Get(local);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, want);
  }
  EXPECT_FALSE(by_post["p2"].contains("local_url")) << by_post["p2"].dump();
  EXPECT_EQ(by_post["p2"]["remote_url"], "http://127.0.0.1:1/dead.png");
  EXPECT_FALSE(by_post["p3"].contains("local_url")) << by_post["p3"].dump();
  for (const auto& e : fs::recursive_directory_iterator(root_.data() / "cache"))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  Stop();
}

// A package that fails to install (its 32 MiB background's checksum is wrong) is unpacked once however
// many passes it stays in the playlist, its failure shown on each; the same file with another time
// is unpacked again, once.
TEST_F(ContentEndToEnd, AFailingPackageIsUnpackedOnceUntilItsFileChanges) {
  constexpr std::uint64_t kAsset = 32u << 20;
  media_.AddDiskFile("/m/x", Package("bad.zip", std::string(64, 'a'), Zeros(kAsset), {}));
  SetPlaylist(json::array({Attraction("x", "/m/x")}));
  StartService();

  const std::string failure = "file-manager: attraction mo-x: checksum mismatch for assets/bg.mp4";
  ASSERT_TRUE(Eventually([&] { return LogCount(failure) >= 1; }, 90s)) << ServiceLog();
  const std::uint64_t after_first = service_->BytesWritten().value_or(0);
  ASSERT_GE(after_first, kAsset) << "the first pass unpacks the package";
  ASSERT_TRUE(Eventually([&] { return LogCount(failure) >= 3; }, 120s)) << ServiceLog();
  EXPECT_LT(service_->BytesWritten().value_or(0) - after_first, kAsset / 4)
      << "a pass after the first unpacked the same file again";
  EXPECT_FALSE(Planned().contains("mo-x"));
  EXPECT_EQ(media_.HitCount("/m/x"), 1u);

  const fs::path package = root_.data() / "cache" / "media" / "x.attraction";
  fs::last_write_time(package, fs::last_write_time(package) + 1s);
  const std::size_t seen = LogCount(failure);
  const std::uint64_t before = service_->BytesWritten().value_or(0);
  ASSERT_TRUE(Eventually([&] { return LogCount(failure) > seen; }, 90s)) << ServiceLog();
  EXPECT_GE(service_->BytesWritten().value_or(0) - before, kAsset) << "the changed file was not unpacked";
  Stop();
}

// The data folder on its own small file system: a package whose entries would leave less than
// the free-space floor fails with that reason, the floor holds while it is tried, pass after pass,
// and nothing of it stays.
using SmallDiskContent = OnSmallDisk<ContentEndToEnd>;

TEST_F(SmallDiskContent, AnImportThatWouldCrossTheFloorFailsAndLeavesItIntact) {
  const auto free_bytes = [&] {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(root_.data().c_str(), &vfs), 0);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  // Four entries of 40 MiB of zeros, declared as they are, in a package of a few hundred KiB.
  const fs::path zeros = Zeros(40u << 20);
  std::vector<attraction::testing::ZipEntry> big;
  for (int i = 0; i < 4; ++i)
    big.push_back({.name = "assets/zeros" + std::to_string(i) + ".bin", .from_file = zeros});
  media_.AddDiskFile("/m/big", Package("big.zip", "", {}, big));
  SetPlaylist(json::array({Attraction("big", "/m/big")}));

  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> lowest = free_bytes();
  std::thread watch([&] {
    while (!done) {
      lowest = std::min<std::uint64_t>(lowest, free_bytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  StartService();
  const std::string reason = "file-manager: attraction mo-big: not enough disk space: ";
  const bool failed = Eventually([&] { return LogCount(reason) >= 2; }, 120s);
  done = true;
  watch.join();
  ASSERT_TRUE(failed) << ServiceLog();
  EXPECT_GE(lowest.load(), base::kKeepFreeBytes);
  EXPECT_FALSE(Planned().contains("mo-big"));
  for (const auto& e : fs::directory_iterator(root_.data() / "cache" / "attractions"))
    ADD_FAILURE() << "left in the attractions cache: " << e.path();
  Stop();
  const std::string log = ServiceLog();
  EXPECT_EQ(log.find("no space left"), std::string::npos) << log;
  EXPECT_EQ(log.find("No space left"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvek::cli
